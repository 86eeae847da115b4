#pragma once

#include <QString>

class QWidget;

namespace tavrin {

// The settings style sheet of the resources with its dialog selector scoped to
// "QDialog#<objectName>", so another dialog can share the settings dialog's look. Empty, with a
// warning in the log, when the resource cannot be read.
QString settingsStyleSheet(const QString& objectName);

// Gives a dialog of the program the settings dialog's look, which it keeps whatever skin is
// applied: the classic palette and the style sheet above for its object name (set it first).
void styleLikeTheSettings(QWidget* dialog);

}  // namespace tavrin
