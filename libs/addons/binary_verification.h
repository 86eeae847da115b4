#pragma once

#include <QByteArray>
#include <QString>

// Checks that add-on binaries are native to this computer and signed by the maker.

namespace tavrin::addons {

// The platform test of one payload file of a package (`path` is below "payload/").
bool validatePlatformPayload(const QString& path, const QByteArray& contents,
                             QString* error = nullptr);

// Native test, code signature and signing team of an installed add-on binary. Blocks while the
// signing tool runs (normally well under a second, at most about 15 s).
bool verifyInstalledBinary(const QString& path, QString* error = nullptr);

}  // namespace tavrin::addons
