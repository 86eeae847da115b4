#pragma once

#include <QJsonObject>

// The operator's acceptance of a package's agreement documents, bound to the exact package.

namespace tavrin::addons {

struct Package;

// The receipt for a package whose agreements were just accepted; an empty object when the
// package has no agreement documents or is not of the current manifest format.
QJsonObject consentReceipt(const Package& package);

}  // namespace tavrin::addons
