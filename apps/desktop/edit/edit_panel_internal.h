#pragma once

// Helpers shared by the EDIT panel's source files.

class QWidget;

namespace tavrin::edit_panel {

// Applies the widget's style again so that a changed dynamic property shows at once.
void restyle(QWidget* widget);

// The "active" lamp: set (and restyled) only when it changes.
void setButtonActive(QWidget* button, bool active);

}  // namespace tavrin::edit_panel
