#pragma once

#include <QString>

namespace vsttest {

// The double, signed by the test CA whose root certificate this installation trusts; signed
// again when it was rebuilt. Empty with `failure` set when that cannot be done.
QString signedDouble(QString* failure);

}  // namespace vsttest
