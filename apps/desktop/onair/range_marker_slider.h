#pragma once

// The horizontal timeline of a deck: a media duration in milliseconds on a QSlider, with the
// item's IN and optional OUT markers and the parts outside them greyed. Hosts read seeks through
// the standard slider signals and timelinePosition().

#include <QSlider>

#include <optional>

class QStyleOptionSlider;

class RangeMarkerSlider : public QSlider {
public:
    enum class HardwareAccent : int { OnAir = 0, Edit = 1 };

    explicit RangeMarkerSlider(QWidget* parent = nullptr);

    void setTimelineDuration(long long durationMs);
    long long timelineDuration() const { return durationMs_; }
    void setTimelinePosition(long long positionMs);
    long long timelinePosition() const;
    long long timeForSliderValue(int value) const;
    int sliderValueForTime(long long timeMs) const;

    void setRangeMarkers(long long inMs, std::optional<long long> outMs);
    void clearRangeMarkers();
    std::optional<long long> inMarker() const { return inMs_; }
    std::optional<long long> outMarker() const { return outMs_; }

    void setHardwareSkinMode(bool enabled, HardwareAccent accent);
    bool hardwareSkinActive() const;

    void updateAccessibleDescription();
    static QString outPointMarkerDescription(long long inMs, std::optional<long long> outMs);

    // Where the handle's centre would stand for `value`; markers line up with it.
    int markerCenterX(const QStyleOptionSlider& option, int value) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void drawInactiveRanges(QPainter& painter, const QStyleOptionSlider& option);
    void drawMarker(QPainter& painter, const QStyleOptionSlider& option, int value, bool isIn);

private:
    void drawHardwareLook(QPainter& painter, const QStyleOptionSlider& option);
    void drawStandardLook(QPainter& painter, const QStyleOptionSlider& option);

    long long durationMs_ = -1;
    std::optional<long long> inMs_;
    std::optional<long long> outMs_;
    bool hardwareSkinMode_ = false;
    HardwareAccent accent_ = HardwareAccent::OnAir;
};
