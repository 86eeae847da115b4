#pragma once

#include <QString>

namespace vsttest {

// The double, signed by the test CA whose root certificate this installation trusts; signed
// again when it was rebuilt. Empty with `failure` set when that cannot be done.
QString signedDouble(QString* failure);

// Makes the signed double this process's VST3 add-on, keeps the settings file in `folder` and
// switches plug-ins on; false with `failure` set when any step fails.
bool enablePlugins(const QString& folder, QString* failure);

}  // namespace vsttest
