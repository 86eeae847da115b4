#pragma once

#include <QStringList>

class QLabel;

namespace tavrin {

// The width `label` needs to show the widest of `texts` whole in its current font: a glyph may
// reach past its advance (the painter clips it there), glyphs from a fallback font count, and
// the skin's border and padding come on top.
int labelWidthForTexts(const QLabel& label, const QStringList& texts);

}  // namespace tavrin
