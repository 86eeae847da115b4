#pragma once

// The return monitor's window: the program frame in a 16:9 area and, in a band below it, the
// overlay the controller publishes (a cue, a timer with its warning frame, or information
// fields). The window places itself on the screen the overlay names.

#include <QImage>
#include <QJsonObject>
#include <QRect>
#include <QString>
#include <QWidget>

class OperatorMonitorWidget : public QWidget {
public:
    OperatorMonitorWidget();

    void setFrame(QImage frame);
    void clearFrame();
    bool holdsFrame() const { return !frame_.isNull(); }
    QSize frameSize() const { return frame_.size(); }

    void setOverlay(const QJsonObject& overlay);
    const QJsonObject& overlay() const { return overlay_; }

    // The area the frame is drawn into.
    QRect videoRect() const;
    // Moves the window to the screen the overlay names when that placement changed.
    void applyDisplay();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool overlayPresent() const;

    QImage frame_;
    QJsonObject overlay_;
    QString placedScreen_;
    QRect placedGeometry_;
};
