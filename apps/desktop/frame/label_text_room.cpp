#include "frame/label_text_room.h"

#include <QFontMetrics>
#include <QLabel>
#include <QMargins>
#include <QRect>

#include <algorithm>

namespace tavrin {

int labelWidthForTexts(const QLabel& label, const QStringList& texts) {
    const QFontMetrics metrics = label.fontMetrics();
    int width = 0;
    for (const QString& text : texts)
        width = std::max(
            {width, metrics.horizontalAdvance(text),
             metrics.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft, text).width()});
    const QMargins box = label.contentsMargins();
    return width + box.left() + box.right() + 2 * label.margin();
}

}  // namespace tavrin
