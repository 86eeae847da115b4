#pragma once

#include <QString>

namespace tavrin {

// The settings style sheet of the resources with its dialog selector scoped to
// "QDialog#<objectName>", so another dialog can share the settings dialog's look. Empty, with a
// warning in the log, when the resource cannot be read.
QString settingsStyleSheet(const QString& objectName);

}  // namespace tavrin
