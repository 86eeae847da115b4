#pragma once

#include <QWidget>

#include <memory>

class QSize;

namespace tavrin {
struct SystemLoadSnapshot;
}

// The one-line load strip of the controller's bottom bar: machine CPU, GPU and RAM, the same for
// the controller process, and the full-screen output's frame rate and size. A sampling thread
// of its own measures about once a second; a machine figure turns to a warning at 90 % and back
// below 85 %. GUI thread.
class SystemLoadWidget : public QWidget {
    Q_OBJECT

public:
    explicit SystemLoadWidget(QWidget* parent = nullptr);
    // Stops and joins the sampling thread.
    ~SystemLoadWidget() override;

    // Frames submitted to the full-screen output so far and its video size (invalid when there
    // is none); called about once a second.
    void setFullscreenOutput(quint64 frameCount, const QSize& size);

    // Renders the figures of one sample.
    void showSnapshot(const tavrin::SystemLoadSnapshot& snapshot);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
