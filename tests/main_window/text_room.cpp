#include "text_room.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QWidget>

namespace {

// What a button shows of its text: "&&" is an ampersand, a single "&" marks the mnemonic.
QString shownButtonText(QString text) {
    text.replace(QLatin1String("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// The box the painter lays the text out in, with the line heights of any fallback font the
// text needs (Japanese glyphs come from another font than Latin ones): a text larger than its
// rectangle is clipped to it.
QSize textSize(const QFontMetrics& metrics, const QString& text) {
    return metrics.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft | Qt::AlignTop, text)
        .size();
}

// Where a label lays out its text: inside its margin and, on the sides it aligns to, its
// indent, which a label with a frame (a skin's border or padding gives it one) takes as half
// an "x" when none is set.
QRect labelTextRoom(const QLabel* label) {
    const int margin = label->margin();
    QRect room = label->contentsRect().adjusted(margin, margin, -margin, -margin);
    int indent = label->indent();
    if (indent < 0 && label->frameWidth() > 0)
        indent = label->fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - margin;
    if (indent <= 0)
        return room;
    const Qt::Alignment align =
        QStyle::visualAlignment(label->layoutDirection(), label->alignment());
    if (align & Qt::AlignLeft)
        room.setLeft(room.left() + indent);
    if (align & Qt::AlignRight)
        room.setRight(room.right() - indent);
    if (align & Qt::AlignTop)
        room.setTop(room.top() + indent);
    if (align & Qt::AlignBottom)
        room.setBottom(room.bottom() - indent);
    return room;
}

QString nameOf(const QWidget* widget) {
    if (!widget->objectName().isEmpty())
        return widget->objectName();
    for (const QObject* each = widget->parent(); each; each = each->parent()) {
        if (!each->objectName().isEmpty())
            return QStringLiteral("%1 in %2")
                .arg(QLatin1String(widget->metaObject()->className()), each->objectName());
    }
    return QLatin1String(widget->metaObject()->className());
}

}  // namespace

QStringList controlsWithoutRoom(const QWidget* window) {
    QStringList found;
    for (const QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisible() || widget->window() != window)
            continue;
        QString text;
        QRect room;
        if (const auto* label = qobject_cast<const QLabel*>(widget)) {
            // Wrapped and rich texts lay themselves out in the room they get.
            if (label->wordWrap() || label->textFormat() == Qt::RichText
                || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text())))
                continue;
            text = label->text();
            room = labelTextRoom(label);
        } else if (const auto* button = qobject_cast<const QPushButton*>(widget)) {
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            option.icon = button->icon();
            option.iconSize = button->iconSize();
            text = shownButtonText(button->text());
            room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            if (!option.icon.isNull())
                room.setWidth(room.width() - option.iconSize.width() - 4);
        } else if (const auto* box = qobject_cast<const QCheckBox*>(widget)) {
            QStyleOptionButton option;
            option.initFrom(box);
            option.text = box->text();
            text = shownButtonText(box->text());
            room = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
        } else if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) {
            // A field (a spin box's too) shows its value from the start and cuts it at the end.
            QStyleOptionFrame option;
            option.initFrom(edit);
            option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(
                                   QStyle::PM_DefaultFrameWidth, &option, edit)
                                                : 0;
            text = edit->displayText();
            const QMargins inner = edit->textMargins();
            // The field's own margin on each side of its text.
            constexpr int kFieldMargin = 2;
            room = edit->style()
                       ->subElementRect(QStyle::SE_LineEditContents, &option, edit)
                       .adjusted(inner.left() + kFieldMargin, inner.top(),
                                 -inner.right() - kFieldMargin, -inner.bottom());
        } else {
            continue;
        }
        if (text.isEmpty())
            continue;
        const QSize needed = textSize(widget->fontMetrics(), text);
        if (needed.width() > room.width() || needed.height() > room.height())
            found << QStringLiteral("%1 '%2' needs %3x%4, has %5x%6")
                         .arg(nameOf(widget), text)
                         .arg(needed.width())
                         .arg(needed.height())
                         .arg(room.width())
                         .arg(room.height());
    }
    return found;
}
