#pragma once

// Helpers shared by the ON AIR panel's source files.

#include <QColor>
#include <QIcon>

class QWidget;

namespace tavrin::program_panel {

// Applies the widget's style again so that a changed dynamic property shows at once.
void restyle(QWidget* widget);

// The "active" lamp: set (and restyled) only when it changes.
void setButtonActive(QWidget* button, bool active);

QIcon backgroundSwatch(const QColor& colour);

// "time/remainingTotal" of the settings file, false when unset.
bool savedRemainingTotal();

}  // namespace tavrin::program_panel
