// The two presenters: each shows every new program picture once, letterboxed in black, in its
// surface view, and does nothing while its surface cannot be seen.
#include "compositor/compositor_surface_view.h"
#include "compositor/program_gpu_compositor_impl.h"

#include <QPainter>

#include <algorithm>

using namespace tavrin;

void ProgramGpuCompositor::Impl::makeSurfaceViews() {
    for (Presenter& presenter : presenters) {
        if (presenter.surface && !presenter.view)
            presenter.view = new CompositorSurfaceView(presenter.surface, presenter.channel);
    }
}

void ProgramGpuCompositor::Impl::updateSurfaces() {
    for (Presenter& presenter : presenters) {
        if (presenter.view)
            presenter.view->updateSurface();
    }
}

void ProgramGpuCompositor::Impl::presenterLoop(int index) {
    PresenterChannel& channel = *presenters[index].channel;
    quint64 lastShown = 0;
    QImage drawable;
    while (running.load(std::memory_order_acquire)) {
        Output picture = copyOutput(true);
        if (!channel.visible.load(std::memory_order_acquire) || !picture.surface
            || picture.frameNumber == lastShown) {
            picture = {};
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
            continue;
        }
        const int drawableWidth = channel.drawableWidth.load();
        const int drawableHeight = channel.drawableHeight.load();
        if (drawable.width() != drawableWidth || drawable.height() != drawableHeight)
            drawable = QImage(drawableWidth, drawableHeight, QImage::Format_RGB32);
        // The picture stays in its output slot while it is drawn; no copy.
        const QImage source(picture.texture, width(), height(), width() * 4, QImage::Format_RGB32);
        const double scale =
            std::min(double(drawableWidth) / width(), double(drawableHeight) / height());
        const QRectF viewport((drawableWidth - width() * scale) / 2,
                              (drawableHeight - height() * scale) / 2, width() * scale,
                              height() * scale);
        {
            QPainter painter(&drawable);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.fillRect(drawable.rect(), Qt::black);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(viewport, source);
        }
        lastShown = picture.frameNumber;
        picture = {};
        if (channel.present(drawable))
            channel.presentedCount.fetch_add(1);
    }
}
