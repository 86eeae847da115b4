/*
 * Shows the pictures that a presenter thread draws, inside a Qt widget covering its parent.
 * present() swaps a drawn image to the front under the channel's mutex and queues a repaint;
 * paintEvent() paints the front image under the same mutex. updateSurface() publishes pixel size
 * and visibility through atomics, without that lock. The view enters itself into the channel when
 * constructed and takes itself out when destroyed, after which present() returns false.
 */
#include "compositor/compositor_surface_view.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace tavrin {

bool PresenterChannel::present(QImage& drawn) {
    std::lock_guard lock(mutex);
    if (!view)
        return false;
    // The caller gets the former front image back in `drawn`, so two buffers can alternate without
    // copying pixels.
    std::swap(front, drawn);
    // Posted under the lock: the view cannot be destroyed before the call is queued, and
    // destroying it removes the queued call.
    QMetaObject::invokeMethod(
        view,
        [v = QPointer<QWidget>(view)] {
            if (v)
                v->update();
        },
        Qt::QueuedConnection);
    return true;
}

CompositorSurfaceView::CompositorSurfaceView(QWidget* parent,
                                             std::shared_ptr<PresenterChannel> channel)
    : QWidget(parent), channel_(std::move(channel)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(parent->rect());
    parent->installEventFilter(this);
    {
        std::lock_guard lock(channel_->mutex);
        channel_->view = this;
    }
    show();
}

CompositorSurfaceView::~CompositorSurfaceView() {
    std::lock_guard lock(channel_->mutex);
    channel_->view = nullptr;
    channel_->visible = false;
}

void CompositorSurfaceView::updateSurface() {
    const QWidget* window = this->window();
    const qreal scale = window ? window->devicePixelRatioF() : 1.0;
    // Logical size times the pixel ratio: 640 at 1.5 gives 960. At least 1, even for a collapsed
    // widget.
    channel_->drawableWidth = std::max(int(std::lround(scale * width())), 1);
    channel_->drawableHeight = std::max(int(std::lround(scale * height())), 1);
    const bool visible = window && window->isVisible() && !window->isMinimized() && isVisible()
                         && width() > 0 && height() > 0;
    channel_->visible.store(visible, std::memory_order_release);
}

void CompositorSurfaceView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    std::lock_guard lock(channel_->mutex);
    if (channel_->front.isNull()) {
        painter.fillRect(event->rect(), Qt::black);
        return;
    }
    // The drawn picture is opaque and covers the whole view, bars included.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // Stretched to the view, so a picture drawn for an earlier size still covers it after a
    // resize.
    painter.drawImage(QRectF(rect()), channel_->front);
}

bool CompositorSurfaceView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

}  // namespace tavrin
