#pragma once

// Whether the texts of a window's controls have room: a label's or a button's text cut at the
// edge of its box is what the operator sees as "URRENT TIME" or ".75".

#include <QStringList>

class QWidget;

// One line per visible label, push button, check box and field (line edits, spin boxes) of
// `window` whose text is wider or taller than the room its box leaves for it (the contents
// rectangle, inside the border and padding of the style): "<object name> '<text>' needs WxH, has
// WxH".
QStringList controlsWithoutRoom(const QWidget* window);
