/*
 * Paints the current still centred on black at the largest size that keeps its proportions, and
 * plain black while there is no image.
 */
#include "edit/edit_live_preview_widget.h"

#include <QPainter>

EditLivePreviewWidget::EditLivePreviewWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("editLivePreview"));
    // Every pixel is painted here, so nothing below needs painting first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

EditLivePreviewWidget::~EditLivePreviewWidget() = default;

void EditLivePreviewWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (liveImage.isNull())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // A 1000 by 1000 still in a 534 by 300 widget becomes 300 by 300 and starts at x = (534 - 300)
    // / 2 = 117, y = 0.
    const QSize scaled = liveImage.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2,
                       scaled.width(), scaled.height());
    painter.drawImage(target, liveImage);
}
