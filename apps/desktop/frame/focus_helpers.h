#pragma once

// Fusion buttons and combo boxes take keyboard focus on a click, which would steal the
// console's shortcuts and the playlist's Up/Down keys. These keep them reachable with Tab only.
// They cover the widgets that exist when called; panels call them once after building.

class QWidget;

namespace tavrin {

void preserveFocusOnButtonClick(QWidget* root);
// Editable combo boxes keep taking focus: the operator types into them.
void preserveFocusOnComboBoxClick(QWidget* root);

// Full screen and shown, as QWidget::showFullScreen, but a window that takes no focus (the ON
// AIR window) is not asked to take it: the request would only be refused with a warning.
void showFullScreenWithoutFocusRequest(QWidget* window);

}  // namespace tavrin
