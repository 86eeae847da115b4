/*
 * Paints the program picture with an overlay band below it and places the window on a named
 * screen. The setters store a frame or a JSON document and request a repaint; paintEvent reads
 * both afresh, so no layout is cached between paints. The band shows one kind of content at a
 * time: a cue wins over the timer, and the timer over the plain information fields. applyDisplay
 * reads the same document but compares it with the placement it remembered.
 */
#include "operator_monitor_widget.h"

#include <QColor>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QJsonArray>
#include <QPainter>
#include <QPen>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace {

QFont derivedFont(const QFont& base, bool bold, int pixelSize) {
    QFont font = base;
    font.setBold(bold);
    font.setPixelSize(std::max(1, pixelSize));
    return font;
}

struct Field {
    QString label;
    QString value;
    QString key;
};

// Missing or wrongly typed entries become empty strings, and a value that is no array gives an
// empty list. The order is kept, because paintEvent looks for special keys at the front.
QList<Field> fieldsOf(const QJsonValue& value) {
    QList<Field> fields;
    for (const QJsonValue& entry : value.toArray()) {
        const QJsonObject object = entry.toObject();
        fields.append({object.value("label").toString(), object.value("value").toString(),
                       object.value("key").toString()});
    }
    return fields;
}

void drawCell(QPainter& painter, const QFont& base, const QRect& cell, const Field& field,
              bool emphasised, int band) {
    // The label size follows the band, not the cell, so labels in half-height and full-height
    // cells match.
    const QFont labelFont = derivedFont(base, false, std::max(9, band / 8));
    const QFontMetrics labelMetrics(labelFont);
    const int labelHeight = labelMetrics.height();
    painter.setFont(labelFont);
    painter.setPen(QColor(190, 190, 190));
    painter.drawText(QRect(cell.left(), cell.top(), cell.width(), labelHeight),
                     Qt::AlignLeft | Qt::AlignTop,
                     labelMetrics.elidedText(field.label, Qt::ElideRight, cell.width()));

    // Starts from the cell height, 48 px for a plain value in a cell 100 px high, and shrinks by
    // one pixel until the text fits. At 10 px it stops and elidedText cuts the rest.
    int size = std::max(10, int((emphasised ? 0.45 : 0.48) * cell.height()));
    QFont valueFont = derivedFont(base, emphasised, size);
    while (size > 10 && QFontMetrics(valueFont).horizontalAdvance(field.value) > cell.width())
        valueFont = derivedFont(base, emphasised, --size);
    const QFontMetrics valueMetrics(valueFont);
    painter.setFont(valueFont);
    painter.setPen(Qt::white);
    const QRect below(cell.left(), cell.top() + labelHeight, cell.width(),
                      cell.height() - labelHeight);
    painter.drawText(below, Qt::AlignLeft | Qt::AlignVCenter,
                     valueMetrics.elidedText(field.value, Qt::ElideRight, cell.width()));
}

}  // namespace

OperatorMonitorWidget::OperatorMonitorWidget() {
    // Qt no longer erases the background, so paintEvent has to fill the whole widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void OperatorMonitorWidget::setFrame(QImage frame) {
    frame_ = std::move(frame);
    update();
}

void OperatorMonitorWidget::clearFrame() {
    frame_ = QImage();
    update();
}

void OperatorMonitorWidget::setOverlay(const QJsonObject& overlay) {
    overlay_ = overlay;
    update();
}

bool OperatorMonitorWidget::overlayPresent() const {
    return overlay_.value("information").toBool()
           || overlay_.value("timer").toObject().value("enabled").toBool()
           || !overlay_.value("cue").toString().isEmpty();
}

QRect OperatorMonitorWidget::videoRect() const {
    const int w = width();
    // A 960 x 540 window with an overlay leaves 432 rows, giving a 768 x 432 picture at x = 96;
    // without one the picture fills the window.
    const int available = overlayPresent() ? (4 * height()) / 5 : height();
    const QSize size = QSize(16, 9).scaled(w, available, Qt::KeepAspectRatio);
    return QRect((w - size.width()) / 2, (available - size.height()) / 2, size.width(),
                 size.height());
}

void OperatorMonitorWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!frame_.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(videoRect(), frame_);
    }
    const int w = width();
    const int h = height();
    const int top = (4 * h) / 5;
    const int band = h - top;
    // At 960 x 540 the band is 108 px high, m is 9, and inner measures 942 x 90.
    const int m = std::max(6, band / 12);
    const QRect inner(m, top + m, w - 2 * m, band - 2 * m);
    const int iw = inner.width();
    const int ih = inner.height();
    const QFont base = font();
    painter.setPen(Qt::white);

    const QString cue = overlay_.value("cue").toString();
    if (!cue.isEmpty()) {
        const int flags = Qt::AlignCenter | Qt::TextWordWrap | Qt::TextWrapAnywhere;
        int chosen = 8;
        // Takes the largest size whose wrapped text fits, from 52 px downwards when ih is 90. The
        // measuring height of 10,000 leaves the text room to grow, so the comparison below
        // decides. If nothing fits, 8 stays and the clip hides the excess.
        for (int size = std::max(12, int(ih * 0.58)); size >= 9; --size) {
            const QRect needed = QFontMetrics(derivedFont(base, true, size))
                                     .boundingRect(QRect(0, 0, iw, 10000), flags, cue);
            if (needed.width() <= iw && needed.height() <= ih) {
                chosen = size;
                break;
            }
        }
        painter.setFont(derivedFont(base, true, chosen));
        painter.setClipRect(inner);
        painter.drawText(inner, flags, cue);
        return;
    }

    const bool information = overlay_.value("information").toBool();
    const QList<Field> fields = information ? fieldsOf(overlay_.value("fields")) : QList<Field>();
    const QJsonObject timer = overlay_.value("timer").toObject();
    if (timer.value("enabled").toBool()) {
        // Fields reserve the right quarter. With iw 942 and m 9 the timer area is 697 wide, and
        // the box, capped at three times its height of 90, is 270 wide and centred in it.
        const int areaWidth = fields.isEmpty() ? iw : (3 * iw) / 4 - m;
        const int boxWidth = std::min(areaWidth, 3 * ih);
        const QRect box(inner.left() + (areaWidth - boxWidth) / 2, inner.top(), boxWidth, ih);
        const QString text = timer.value("text").toString();
        int size = std::max(12, int(ih * 0.75));
        QFont timerFont = derivedFont(base, true, size);
        while (size > 10 && QFontMetrics(timerFont).horizontalAdvance(text) > boxWidth - 2 * m)
            timerFont = derivedFont(base, true, --size);
        painter.setFont(timerFont);
        painter.drawText(box.adjusted(m, 0, -m, 0), Qt::AlignCenter | Qt::TextSingleLine, text);

        const QColor warningColour = QColor::fromString(timer.value("warningColor").toString());
        if (timer.value("warning").toInt() >= 1 && warningColour.isValid()) {
            const int penWidth = std::max(2, band / 54);
            painter.setPen(
                QPen(warningColour, penWidth, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
            painter.setBrush(Qt::NoBrush);
            // Qt centres a stroke on its path, so the path is moved in by half the pen to keep the
            // frame inside the box.
            const double half = penWidth / 2.0;
            painter.drawRect(QRectF(box.left() + half, box.top() + half, box.width() - penWidth,
                                    box.height() - penWidth));
            painter.setPen(Qt::white);
        }
        if (!fields.isEmpty()) {
            // Beside a timer there is room for the first field alone; the others are not drawn.
            const int left = (3 * iw) / 4 - 1 + m;
            const QRect side(left, inner.top(), (w - 2 - m) - left + 1, ih);
            painter.setFont(derivedFont(base, false, std::max(10, band / 6)));
            painter.drawText(side, Qt::AlignCenter | Qt::TextWordWrap,
                             fields.first().label + '\n' + fields.first().value);
        }
        return;
    }

    if (fields.isEmpty())
        return;
    int x = inner.left();
    int cellTop = inner.top();
    qsizetype next = 0;
    if (fields.first().key == QLatin1String("remaining")) {
        const int cellWidth = fields.size() == 1 ? iw : (iw * 28) / 100;
        drawCell(painter, base, QRect(x, inner.top(), cellWidth, ih), fields.first(), true, band);
        x += cellWidth + m;
        next = 1;
    }
    // A file field next in order spans the width that is left. It gets the full height as the last
    // field, otherwise the upper half, and cellTop moves the others below it.
    if (next < fields.size() && fields[next].key == QLatin1String("file")) {
        const int cellHeight = next == fields.size() - 1 ? ih : ih / 2;
        drawCell(painter, base, QRect(x, inner.top(), inner.right() - x + 1, cellHeight),
                 fields[next], false, band);
        cellTop = inner.top() + cellHeight;
        ++next;
    }
    const int count = int(fields.size() - next);
    if (count <= 0)
        return;
    const int remainingWidth = inner.right() + 1 - x;
    for (int k = 0; k < count; ++k) {
        // Multiplying before dividing keeps rounding from piling up: three cells in 670 px start
        // at offsets 0, 223 and 446, and are 214 wide after a gap of 9.
        const QRect cell(x + (k * remainingWidth) / count, cellTop, remainingWidth / count - m,
                         inner.bottom() + 1 - cellTop);
        drawCell(painter, base, cell, fields[next + k], false, band);
    }
}

void OperatorMonitorWidget::applyDisplay() {
    const QString name = overlay_.value("screen").toString();
    QScreen* found = nullptr;
    if (!name.isEmpty())
        for (QScreen* screen : QGuiApplication::screens())
            if (screen->name() == name)
                found = screen;
    const QString wantedName = found ? name : QString();
    const QRect wantedGeometry = found ? found->availableGeometry() : QRect();
    // This runs on each tick, so it acts on a change alone and a window moved by hand stays put. A
    // name without a matching screen counts as no name. The remembered values start empty, so
    // nothing is placed or shown here until a named screen is found.
    if (wantedName == placedScreen_ && wantedGeometry == placedGeometry_)
        return;
    placedScreen_ = wantedName;
    placedGeometry_ = wantedGeometry;
    QScreen* target = found ? found : QGuiApplication::primaryScreen();
    if (!target)
        return;
    setWindowFlag(Qt::FramelessWindowHint, false);
    // winId() creates the native window, without which windowHandle() may be null and the screen
    // could not be set.
    winId();
    if (QWindow* window = windowHandle())
        window->setScreen(target);
    const QRect available = target->availableGeometry();
    QSize size(960, 540);
    if (available.width() < 1280 || available.height() < 720)
        size = size.scaled((3 * available.width()) / 4, (3 * available.height()) / 4,
                           Qt::KeepAspectRatio);
    resize(size);
    // Changing a window flag hides the widget, so it is shown again; frameGeometry() is read
    // afterwards to include the decorations in the centring.
    showNormal();
    const QSize frame = frameGeometry().size();
    move((available.left() + available.right()) / 2 - frame.width() / 2,
         (available.top() + available.bottom()) / 2 - frame.height() / 2);
}
