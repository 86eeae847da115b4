#pragma once

// Fusion buttons and combo boxes take keyboard focus on a click, which would steal the
// console's shortcuts and the playlist's Up/Down keys. These keep them reachable with Tab only.
// They cover the widgets that exist when called; panels call them once after building.

class QWidget;

namespace tavrin {

void preserveFocusOnButtonClick(QWidget* root);
// Editable combo boxes keep taking focus: the operator types into them.
void preserveFocusOnComboBoxClick(QWidget* root);

// A press that no control takes travels up to the window: the operator clicked an empty part
// of it. A text field that holds the keyboard then lets it go, keeping what was typed, so that
// the window's shortcuts answer again. Other focus (the playlist, a control reached with Tab)
// stays where it is.
void releaseFieldFocusOnEmptyClick(QWidget* window);

// Over a combo box, spin box or slider of `window` that the operator has not given the keyboard,
// the wheel scrolls what holds the control instead of changing its value, and such controls no
// longer take the focus from the wheel. Controls added to the window later are covered too.
void scrollPastUnfocusedControls(QWidget* window);

// Full screen and shown, as QWidget::showFullScreen, but a window that takes no focus (the ON
// AIR window) is not asked to take it: the request would only be refused with a warning.
void showFullScreenWithoutFocusRequest(QWidget* window);

}  // namespace tavrin
