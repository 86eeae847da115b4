// The two presenters: each shows every new program picture once, letterboxed in black, in its
// surface view, and does nothing while its surface cannot be seen.
#include "compositor/compositor_surface_view.h"
#include "compositor/program_gpu_compositor_impl.h"

#include <algorithm>

using namespace tavrin;

namespace {

constexpr auto kPresenterIdleWait = std::chrono::milliseconds(50);

}  // namespace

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
    // The picture last drawn, and whether the surface has stayed visible since: a picture is
    // drawn again only for a new size or a surface that is shown again.
    quint64 lastShown = 0;
    QSize lastSize;
    bool shownSinceVisible = false;
    QImage drawable;
    while (running.load(std::memory_order_acquire)) {
        Output picture = copyOutput(true);
        const bool visible = channel.visible.load(std::memory_order_acquire);
        const int drawableWidth = channel.drawableWidth.load();
        const int drawableHeight = channel.drawableHeight.load();
        if (!visible)
            shownSinceVisible = false;
        if (!visible || !picture.surface
            || (shownSinceVisible && picture.pictureNumber == lastShown
                && lastSize == QSize(drawableWidth, drawableHeight))) {
            picture = {};
            // Until a new picture, or the next look at the surface's visibility and size, which
            // the GUI thread updates at the same pace.
            std::unique_lock lock(outputLock);
            pictureComposed.wait_for(lock, kPresenterIdleWait, [&] {
                return !running.load(std::memory_order_acquire)
                       || (visible && output.pictureNumber != lastShown);
            });
            continue;
        }
        lastShown = picture.pictureNumber;
        lastSize = QSize(drawableWidth, drawableHeight);
        shownSinceVisible = true;
        if (picture.blank) {
            // The view paints black where it has no picture: a black picture needs none, and
            // the presenter keeps none of its own until there is something to show again.
            picture = {};
            drawable = QImage();
            QImage none;
            if (channel.present(none))
                channel.presentedCount.fetch_add(1);
            continue;
        }
        if (drawableWidth == width() && drawableHeight == height()) {
            // A surface of the picture's own size shows the picture as it is: the view draws it
            // straight from its output slot, which the shown image holds until the next one
            // replaces it, instead of a copy of 8 MB per picture.
            drawable = QImage();
            auto* held = new std::shared_ptr<OutputSurface>(std::move(picture.surface));
            QImage shared(
                picture.texture, width(), height(), width() * 4, QImage::Format_RGB32,
                [](void* surface) { delete static_cast<std::shared_ptr<OutputSurface>*>(surface); },
                held);
            picture = {};
            if (channel.present(shared))
                channel.presentedCount.fetch_add(1);
            // The picture shown before: its slot goes back here rather than on the GUI thread.
            shared = QImage();
            continue;
        }
        if (drawable.width() != drawableWidth || drawable.height() != drawableHeight)
            drawable = QImage(drawableWidth, drawableHeight, QImage::Format_RGB32);
        // Scaled on this thread alone, straight from the output slot: the painter's smooth
        // scaling hands each picture to Qt's pool of threads, whose wake-ups cost more than the
        // scaling itself at the monitor's size. The picture is opaque, so the layer's
        // premultiplication leaves it as it is.
        compositor::SourceFrame frame;
        frame.format = compositor::PixelFormat::Bgra;
        frame.width = width();
        frame.height = height();
        frame.planes[0] = picture.texture;
        frame.strides[0] = width() * 4;
        const compositor::Placement placement =
            compositor::placePicture(double(width()) / height(), drawableWidth, drawableHeight,
                                     double(drawableWidth) / drawableHeight);
        compositor::LayerSampler(frame, placement, drawableWidth, drawableHeight)
            .prepareRows(drawable.bits(), 0, drawableHeight);
        compositor::fillBarsOpaque(placement, drawable.bits(), drawableWidth, drawableHeight);
        picture = {};
        if (channel.present(drawable))
            channel.presentedCount.fetch_add(1);
    }
}
