/*
 * Runs a horizontal Qt slider over a timeline in milliseconds and paints an in marker, an optional
 * out marker and the dimmed stretches outside them. Times are kept as 64-bit milliseconds and
 * turned into int slider values only when a position is set or the widget is painted. The duration
 * therefore has to be set before a position, because a position given while it is zero lands on 0,
 * whereas markers may be set earlier. Painting draws one of two looks first, then the bands and
 * markers on top, and takes its x coordinates from the style's own handle geometry so that
 * everything lines up.
 */
#include "onair/range_marker_slider.h"

#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "onair/console_look.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>
#include <climits>

namespace {

constexpr long long kMaxSliderValue = INT_MAX;

// The products of a time and the slider maximum reach about 2^94; they are formed in 128 bits
// before the division, so short times are not lost to truncation and long ones do not overflow.
using Wide = __int128;

}  // namespace

RangeMarkerSlider::RangeMarkerSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setMinimumHeight(tavrin::scalePx(22));
    // With tracking on, value() follows the handle during a drag, so timelinePosition() reports
    // the dragged place and not just the place of release.
    setTracking(true);
    setRange(0, 0);
    setAccessibleDescription(tavrin::uiText("range_markers.none"));
    update();
}

void RangeMarkerSlider::setTimelineDuration(long long durationMs) {
    durationMs_ = durationMs;
    // A negative duration gives the range 0 to 0, and one above INT_MAX is capped there. Below the
    // cap one slider step is one millisecond; above it a step stands for a fraction of the
    // duration.
    setRange(0, static_cast<int>(std::clamp(durationMs, 0LL, kMaxSliderValue)));
    // Two durations above the cap give the same range, so setRange() alone would not repaint
    // although the markers have moved.
    update();
}

int RangeMarkerSlider::sliderValueForTime(long long timeMs) const {
    const long long maximumValue = maximum();
    if (durationMs_ < 1 || maximumValue < 1)
        return 0;
    const long long time = std::clamp(timeMs, 0LL, durationMs_);
    if (durationMs_ <= kMaxSliderValue)
        return static_cast<int>(time);
    // With a duration of 4294967294 ms, twice the maximum, a time of 3000000000 ms becomes slider
    // value 1500000000. The division rounds down.
    return static_cast<int>(Wide(time) * maximumValue / durationMs_);
}

long long RangeMarkerSlider::timeForSliderValue(int value) const {
    const long long maximumValue = maximum();
    if (durationMs_ < 1 || maximumValue < 1)
        return 0;
    const long long v = std::clamp(value, minimum(), maximum());
    if (durationMs_ <= kMaxSliderValue)
        return v;
    // Inverse of the scaling in sliderValueForTime(), also rounding down. With a duration of
    // 4294967294 ms, value 1500000000 gives 3000000000 ms, and so does a position that was set as
    // 3000000001 ms, since one step there covers 2 ms.
    return static_cast<long long>(Wide(v) * durationMs_ / maximumValue);
}

void RangeMarkerSlider::setTimelinePosition(long long positionMs) {
    // setValue() emits valueChanged() when the value differs, so connected slots also run for
    // moves made by the program.
    setValue(sliderValueForTime(positionMs));
}

long long RangeMarkerSlider::timelinePosition() const {
    return timeForSliderValue(value());
}

void RangeMarkerSlider::setRangeMarkers(long long inMs, std::optional<long long> outMs) {
    // Only the lower bound is applied here. A marker past the end keeps its real time and is held
    // to the duration during painting, so it moves to its proper place once a longer duration is
    // set.
    const long long in = std::max(inMs, 0LL);
    std::optional<long long> out;
    if (outMs)
        out = std::max(*outMs, 0LL);
    // The comparison uses the clamped times, so an in time of -5 after one of 0 counts as no
    // change. An unset in marker never matches, which lets the first call through.
    if (inMs_ && *inMs_ == in && outMs_ == out)
        return;
    inMs_ = in;
    outMs_ = out;
    updateAccessibleDescription();
    update();
}

void RangeMarkerSlider::clearRangeMarkers() {
    inMs_.reset();
    outMs_.reset();
    updateAccessibleDescription();
    update();
}

void RangeMarkerSlider::setHardwareSkinMode(bool enabled, HardwareAccent accent) {
    if (hardwareSkinMode_ == enabled && accent_ == accent)
        return;
    hardwareSkinMode_ = enabled;
    accent_ = accent;
    update();
}

bool RangeMarkerSlider::hardwareSkinActive() const {
    // The flag alone is not enough: the application-wide look must be on too. Both are read again
    // at each paint, so nothing is cached here.
    return hardwareSkinMode_ && tavrin::consoleHardwareLook();
}

void RangeMarkerSlider::updateAccessibleDescription() {
    const QString text =
        inMs_ ? outPointMarkerDescription(*inMs_, outMs_) : tavrin::uiText("range_markers.none");
    // Setting the description notifies assistive technology, so identical text is not sent again.
    if (accessibleDescription() != text)
        setAccessibleDescription(text);
}

// Despite the name, the text covers the in time as well. Both are inserted as plain millisecond
// numbers, the in time filling the lowest-numbered placeholder.
QString RangeMarkerSlider::outPointMarkerDescription(long long inMs,
                                                     std::optional<long long> outMs) {
    if (outMs)
        return tavrin::uiText("range_markers.both").arg(inMs).arg(*outMs);
    return tavrin::uiText("range_markers.in_only").arg(inMs);
}

void RangeMarkerSlider::changeEvent(QEvent* event) {
    QSlider::changeEvent(event);
    // The description was looked up in the earlier language and stored as finished text, so it has
    // to be built again.
    if (event->type() == QEvent::LanguageChange)
        updateAccessibleDescription();
}

// Asks the style where the handle would sit for the given value and returns its middle. This takes
// in the style's end margins and reversed direction, which a plain proportion of the width would
// miss. A handle covering pixels 10 to 24 gives 17.
int RangeMarkerSlider::markerCenterX(const QStyleOptionSlider& option, int value) const {
    // The copy keeps the caller's option at the real slider position, which is still needed to
    // draw the handle.
    QStyleOptionSlider copy(option);
    const int v = std::clamp(value, minimum(), maximum());
    copy.sliderPosition = v;
    copy.sliderValue = v;
    const QRect handle =
        style()->subControlRect(QStyle::CC_Slider, &copy, QStyle::SC_SliderHandle, this);
    return (handle.left() + handle.right()) / 2;
}

void RangeMarkerSlider::paintEvent(QPaintEvent*) {
    QStyleOptionSlider option;
    initStyleOption(&option);
    QPainter painter(this);
    if (hardwareSkinActive())
        drawHardwareLook(painter, option);
    else
        drawStandardLook(painter, option);
    if (minimum() < maximum() && inMs_) {
        // The hardware look leaves antialiasing on; it is turned off so that the bands and markers
        // get hard pixel edges.
        painter.setRenderHint(QPainter::Antialiasing, false);
        drawInactiveRanges(painter, option);
        drawMarker(painter, option, sliderValueForTime(*inMs_), true);
        if (outMs_)
            drawMarker(painter, option, sliderValueForTime(*outMs_), false);
    }
}

void RangeMarkerSlider::drawStandardLook(QPainter& painter, const QStyleOptionSlider& option) {
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    QStyleOptionSlider groove(option);
    // Groove and handle are drawn in separate passes because only the groove is clipped. Clipping
    // the handle too would cut it in half at either end.
    groove.subControls = QStyle::SC_SliderGroove;
    if (option.tickPosition != QSlider::NoTicks)
        groove.subControls |= QStyle::SC_SliderTickmarks;
    painter.save();
    if (minimum() < maximum()) {
        const int a = markerCenterX(option, minimum());
        const int b = markerCenterX(option, maximum());
        // The groove shows only between the handle centres at both extremes, where markers at the
        // very start and end fall. A reversed slider has its minimum on the right, hence the min
        // and max.
        painter.setClipRect(QRect(QPoint(std::min(a, b), 0), QPoint(std::max(a, b), height() - 1)));
    }
    style()->drawComplexControl(QStyle::CC_Slider, &groove, &painter, this);
    painter.restore();
    QStyleOptionSlider handle(option);
    handle.subControls = QStyle::SC_SliderHandle;
    style()->drawComplexControl(QStyle::CC_Slider, &handle, &painter, this);
}

void RangeMarkerSlider::drawHardwareLook(QPainter& painter, const QStyleOptionSlider& option) {
    using tavrin::scalePx;
    const double scale = tavrin::uiScale();
    // A stroke is centred on its path, so insetting by half the pen width keeps the plate's
    // outline inside the widget.
    const double h = scale / 2;
    const bool onAir = accent_ == HardwareAccent::OnAir;
    painter.setRenderHint(QPainter::Antialiasing, true);

    const QRectF plate = QRectF(rect()).adjusted(h, h + scalePx(2), -h, -(h + scalePx(2)));
    QLinearGradient plateFill(0, plate.top(), 0, plate.bottom());
    plateFill.setColorAt(0, QColor("#5e6b70"));
    plateFill.setColorAt(0.18, QColor("#34444a"));
    plateFill.setColorAt(0.82, QColor("#172126"));
    plateFill.setColorAt(1, QColor("#080c0e"));
    painter.setPen(QPen(QColor("#748489"), scale));
    painter.setBrush(plateFill);
    painter.drawRoundedRect(plate, scalePx(4), scalePx(4));

    const bool hasRange = minimum() < maximum();
    // Fallback ends for an empty range. The margin is half the handle width used below, so a
    // handle resting at the left end still fits.
    int left = scalePx(9);
    int right = width() - 1 - scalePx(9);
    if (hasRange) {
        const int a = markerCenterX(option, minimum());
        const int b = markerCenterX(option, maximum());
        left = std::min(a, b);
        right = std::max(a, b);
    }
    // Keeps the track at least two pixels wide when the widget is very narrow.
    right = std::max(right, left + 1);
    const int trackHeight = scalePx(7);
    const int trackTop = (height() - trackHeight) / 2;
    // left and right are the outermost pixels included, while a QRectF ends at its edge, hence the
    // extra 1.
    const QRectF trackRect(QPointF(left, trackTop), QPointF(right + 1, trackTop + trackHeight));

    painter.setPen(QPen(QColor("#050708"), scale));
    painter.setBrush(QColor("#020405"));
    const int bezel = scalePx(2);
    painter.drawRoundedRect(trackRect.adjusted(-bezel, -bezel, bezel, bezel), scalePx(3),
                            scalePx(3));

    QLinearGradient trackFill(0, trackTop, 0, trackTop + trackHeight);
    trackFill.setColorAt(0, QColor("#111719"));
    trackFill.setColorAt(0.5, QColor("#303a3e"));
    trackFill.setColorAt(1, QColor("#070a0b"));
    painter.setPen(QPen(QColor("#566267"), scale));
    painter.setBrush(trackFill);
    painter.drawRoundedRect(trackRect, scalePx(2), scalePx(2));

    const int handleX = hasRange ? markerCenterX(option, value()) : left;
    if (hasRange) {
        const int end = std::max(handleX, left);
        QLinearGradient progress(0, trackTop, 0, trackTop + trackHeight);
        progress.setColorAt(0, QColor(onAir ? "#d4544e" : "#62b66f"));
        progress.setColorAt(0.5, QColor(onAir ? "#9f2628" : "#327842"));
        progress.setColorAt(1, QColor(onAir ? "#541015" : "#153c22"));
        painter.setPen(Qt::NoPen);
        painter.setBrush(progress);
        painter.drawRoundedRect(
            QRectF(QPointF(left, trackTop), QPointF(end + 1, trackTop + trackHeight)), scalePx(2),
            scalePx(2));
    }

    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QColor(255, 255, 255, 28));
    const int span = right - left + 1;
    for (int k = 1; k <= 19; ++k) {
        // Nineteen lines cut the track into twenty equal parts. With left 10 and span 200 they run
        // from x 20 to x 200.
        const int x = left + (span * k) / 20;
        painter.drawLine(x, trackTop + 1, x, trackTop + trackHeight - 2);
    }

    painter.setRenderHint(QPainter::Antialiasing, true);
    const int handleWidth = scalePx(18);
    const int handleHeight = scalePx(14);
    const QRectF handle(handleX - handleWidth / 2, (height() - handleHeight) / 2, handleWidth,
                        handleHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 145));
    painter.drawRoundedRect(handle.translated(0, scalePx(2)), scalePx(4), scalePx(4));
    QLinearGradient body(0, handle.top(), 0, handle.bottom());
    QColor outline;
    // The disabled colours take precedence over the accent for the handle, while the progress fill
    // keeps its accent colour.
    if (!isEnabled()) {
        body.setColorAt(0, QColor("#6b7376"));
        body.setColorAt(1, QColor("#2d3335"));
        outline = QColor("#747d80");
    } else if (onAir) {
        body.setColorAt(0, QColor("#ff766b"));
        body.setColorAt(0.2, QColor("#d53a38"));
        body.setColorAt(0.78, QColor("#95171c"));
        body.setColorAt(1, QColor("#5b0b10"));
        outline = QColor("#ff9288");
    } else {
        body.setColorAt(0, QColor("#78d383"));
        body.setColorAt(0.2, QColor("#429852"));
        body.setColorAt(0.78, QColor("#256334"));
        body.setColorAt(1, QColor("#12391f"));
        outline = QColor("#9ae3a2");
    }
    painter.setPen(QPen(outline, scale));
    painter.setBrush(body);
    painter.drawRoundedRect(handle, scalePx(4), scalePx(4));
    painter.setPen(QPen(QColor("#fff1e8"), scale));
    painter.drawLine(QPointF(handle.center().x(), handle.top() + scalePx(3)),
                     QPointF(handle.center().x(), handle.bottom() - scalePx(3)));
    // This look bypasses the style's drawing, so it has to show keyboard focus itself.
    if (hasFocus()) {
        const int grow = scalePx(2);
        painter.setPen(QPen(QColor("#90caf9"), scalePx(2)));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(handle.adjusted(-grow, -grow, grow, grow), scalePx(5), scalePx(5));
    }
}

void RangeMarkerSlider::drawInactiveRanges(QPainter& painter, const QStyleOptionSlider& option) {
    const QRect groove =
        style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    if (groove.isEmpty() || !inMs_)
        return;
    const bool hardware = hardwareSkinActive();
    const int bandHeight = hardware ? tavrin::scalePx(7) : 4;
    const QColor colour(hardware ? "#30383b" : "#44494b");
    const int bandTop = (groove.top() + groove.bottom()) / 2 - bandHeight / 2;
    const int a = markerCenterX(option, minimum());
    const int b = markerCenterX(option, maximum());
    const int s = std::min(a, b);
    const int e = std::max(a, b);
    const int i = markerCenterX(option, sliderValueForTime(*inMs_));
    // The band stops one pixel before the in marker's centre: from 10 with the marker at 50 it
    // covers 10 to 49. A marker at the very start leaves no band.
    if (s < i)
        painter.fillRect(QRect(s, bandTop, i - s, bandHeight), colour);
    if (outMs_) {
        const int o = markerCenterX(option, sliderValueForTime(*outMs_));
        if (o < e)
            painter.fillRect(QRect(o + 1, bandTop, e - o, bandHeight), colour);
    }
}

void RangeMarkerSlider::drawMarker(QPainter& painter, const QStyleOptionSlider& option, int value,
                                   bool isIn) {
    using tavrin::scalePx;
    const double scale = tavrin::uiScale();
    const QRect groove =
        style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    const int x = markerCenterX(option, value);
    const QColor colour(isIn ? "#66d19e" : "#f2a65a");
    const int half = scalePx(5);
    const int depth = scalePx(7);
    QPolygon triangle;
    QPoint lineFrom;
    QPoint lineTo;
    // The in marker hangs from the top edge pointing down and the out marker stands at the bottom
    // pointing up, so both stay readable when they share an x. A line joins each tip to the near
    // side of the groove.
    if (isIn) {
        const int y = scalePx(1);
        triangle << QPoint(x - half, y) << QPoint(x + half, y) << QPoint(x, y + depth);
        lineFrom = QPoint(x, y + depth);
        lineTo = QPoint(x, groove.top() - scalePx(1));
    } else {
        const int b = height() - scalePx(2);
        triangle << QPoint(x - half, b) << QPoint(x + half, b) << QPoint(x, b - depth);
        lineFrom = QPoint(x, groove.bottom() + scalePx(1));
        lineTo = QPoint(x, b - depth);
    }
    painter.setBrush(colour);
    painter.setPen(QPen(QColor("#101112"), scale));
    painter.drawPolygon(triangle);
    painter.setPen(QPen(colour, 2 * scale));
    painter.drawLine(lineFrom, lineTo);
}
