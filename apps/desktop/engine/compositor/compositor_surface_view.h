#pragma once

#include <QImage>
#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>

namespace tavrin {

// What a presenter thread and its surface view share. The presenter draws each new program
// picture letterboxed into the back image and swaps it to the front; the view only paints the
// front image. The view detaches itself when it is destroyed, so a presenter never reaches a
// deleted widget.
struct PresenterChannel {
    std::atomic<bool> visible{false};
    std::atomic<int> drawableWidth{1};
    std::atomic<int> drawableHeight{1};
    std::atomic<quint64> presentedCount{0};

    std::mutex mutex;  // guards the members below
    QImage front;
    QWidget* view = nullptr;

    // Hands a drawn picture to the view and asks it to repaint; false when no view is left.
    bool present(QImage& drawn);
};

// The host view inside a program or monitor surface widget: it covers its parent and paints the
// newest picture its presenter drew.
class CompositorSurfaceView : public QWidget {
    Q_OBJECT
public:
    CompositorSurfaceView(QWidget* parent, std::shared_ptr<PresenterChannel> channel);
    ~CompositorSurfaceView() override;

    // GUI thread: pixel size and visibility of the surface for the presenter.
    void updateSurface();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::shared_ptr<PresenterChannel> channel_;
};

}  // namespace tavrin
