#pragma once

// The vertical volume fader of the operator console, in tenths of a dB from -960 (silence) to
// +60. With a user-value handler installed, values chosen by mouse or slider actions go to the
// handler, which decides; setValue and setLinearGain always apply directly.

#include <QSlider>

#include <functional>

class AudioFaderWidget : public QSlider {
public:
    enum Role : int { Master = 0, Item = 1, Nominal = 2 };

    explicit AudioFaderWidget(QWidget* parent = nullptr);
    AudioFaderWidget(Role role, QWidget* parent = nullptr);
    ~AudioFaderWidget() override;

    void setUserValueHandler(std::function<void(int)> handler);
    void requestUserValue(int value);

    double linearGain() const;
    void setLinearGain(double gain);

    void setExtendedTopRange(bool extended);

    void retranslateUi();
    void updateValueDescription();

    QRect trackRect() const;
    int yForValue(int value) const;
    QRect faderCapRect() const;
    void setValueFromY(int y);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    // The readout texts follow every value, also one set with the signals blocked (a fade the
    // panel shows without sending the volume again).
    void sliderChange(SliderChange change) override;

private:
    struct Track {
        int left;
        int right;
        int centre;
        int top;
        int bottom;
        int span;
    };
    Track track() const;
    void routeAction(int action);

    std::function<void(int)> userValueHandler_;
    Role role_ = Master;
    bool extendedTopRange_ = false;
    bool dragging_ = false;
    bool snappedAtUnity_ = false;
    int grabDistance_ = 0;
};
