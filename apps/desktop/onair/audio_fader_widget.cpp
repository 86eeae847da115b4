#include "onair/audio_fader_widget.h"

#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "onair/console_look.h"

#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr int kSilence = -960;
constexpr int kTop = 60;
constexpr double kUnityFraction = 0.8;

struct ScaleMark {
    int value;
    const char* label;
    bool major;
};

constexpr std::array<ScaleMark, 11> kMarks{{{60, "+6", false},
                                            {30, "+3", false},
                                            {0, "0", true},
                                            {-30, "-3", false},
                                            {-60, "-6", false},
                                            {-100, "-10", false},
                                            {-200, "-20", false},
                                            {-300, "-30", false},
                                            {-400, "-40", false},
                                            {-500, "-50", false},
                                            {kSilence, nullptr, false}}};

QString markLabel(const ScaleMark& mark) {
    return mark.label ? QString::fromLatin1(mark.label) : QString(QChar(0x221E));
}

QString valueText(int value) {
    if (value <= kSilence)
        return QString(QChar(0x2212)) + QChar(0x221E);
    return (value >= 0 ? QStringLiteral("+") : QString()) + QString::number(value / 10.0, 'f', 2);
}

// Halves away from zero, as std::lround does.
int roundAway(double value) {
    return static_cast<int>(std::lround(value));
}

struct CapColours {
    std::array<QColor, 4> stops;
    std::array<double, 4> positions;
    int count;
    QColor outline;
    QColor accent;
};

CapColours capColours(AudioFaderWidget::Role role, bool hardware, bool blue) {
    const bool master = role == AudioFaderWidget::Master;
    CapColours colours;
    if (hardware && master) {
        colours = {{QColor("#ff7065"), QColor("#d83936"), QColor("#9a171b"), QColor("#5e0c10")},
                   {0, 0.18, 0.72, 1},
                   4,
                   QColor("#ff8c82"),
                   QColor("#ff645b")};
    } else if (hardware) {
        colours = {{QColor("#f2f0e9"), QColor("#c9cbc7"), QColor("#8f9492"), QColor("#555d5e")},
                   {0, 0.2, 0.72, 1},
                   4,
                   QColor("#f6f3e9"),
                   QColor("#e8eceb")};
    } else {
        colours = {{QColor("#373d41"), QColor("#252a2d")},
                   {0, 1},
                   2,
                   QColor("#4d565b"),
                   QColor(master ? "#e0a05a" : "#66b889")};
    }
    if (blue) {
        colours.stops = {QColor("#90c8ec"), QColor("#62a9d8"), QColor("#3983b5"),
                         QColor("#24577c")};
        colours.positions = {0, 0.2, 0.72, 1};
        colours.count = 4;
        colours.outline = QColor("#acd9f3");
    }
    return colours;
}

}  // namespace

AudioFaderWidget::AudioFaderWidget(QWidget* parent) : AudioFaderWidget(Master, parent) {}

AudioFaderWidget::AudioFaderWidget(Role role, QWidget* parent)
    : QSlider(Qt::Vertical, parent), role_(role) {
    setRange(kSilence, kTop);
    setValue(0);
    setSingleStep(10);
    setPageStep(50);
    setTracking(true);
    setFixedWidth(tavrin::scalePx(61));
    setMinimumHeight(tavrin::scalePx(250));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractSlider::actionTriggered, this,
            [this](int action) { routeAction(action); });
    retranslateUi();
}

AudioFaderWidget::~AudioFaderWidget() = default;

void AudioFaderWidget::sliderChange(SliderChange change) {
    QSlider::sliderChange(change);
    if (change == SliderValueChange)
        updateValueDescription();
}

void AudioFaderWidget::setUserValueHandler(std::function<void(int)> handler) {
    userValueHandler_ = std::move(handler);
}

void AudioFaderWidget::requestUserValue(int value) {
    if (userValueHandler_)
        userValueHandler_(value);
    else
        setValue(value);
}

double AudioFaderWidget::linearGain() const {
    const int v = value();
    return v <= kSilence ? 0.0 : std::pow(10.0, v / 200.0);
}

void AudioFaderWidget::setLinearGain(double gain) {
    int v = kSilence;
    if (std::isfinite(gain) && gain > 0.0) {
        // Clamp before converting so a huge gain cannot overflow the integer.
        v = roundAway(std::clamp(std::log10(gain) * 200.0, double(kSilence), double(kTop)));
    }
    setValue(std::clamp(v, minimum(), maximum()));
}

void AudioFaderWidget::setExtendedTopRange(bool extended) {
    if (extendedTopRange_ == extended)
        return;
    extendedTopRange_ = extended;
    update();
}

void AudioFaderWidget::retranslateUi() {
    static constexpr const char* names[] = {"audio_fader.master_name", "audio_fader.item_name",
                                            "audio_fader.nominal_name"};
    setAccessibleName(tavrin::uiText(names[role_]));
    updateValueDescription();
}

void AudioFaderWidget::updateValueDescription() {
    static constexpr const char* descriptions[] = {"audio_fader.master_description",
                                                   "audio_fader.item_description",
                                                   "audio_fader.nominal_description"};
    static constexpr const char* tooltips[] = {
        "audio_fader.master_tooltip", "audio_fader.item_tooltip", "audio_fader.nominal_tooltip"};
    const QString text = valueText(value());
    const QString description = tavrin::uiText(descriptions[role_]).arg(text);
    if (accessibleDescription() != description)
        setAccessibleDescription(description);
    const QString tip = tavrin::uiText(tooltips[role_]).arg(text);
    if (toolTip() != tip)
        setToolTip(tip);
    update();
}

AudioFaderWidget::Track AudioFaderWidget::track() const {
    Track t;
    const int width = tavrin::scalePx(5);
    t.left = tavrin::scalePx(22) - width / 2;
    t.right = t.left + width - 1;
    t.centre = (t.left + t.right) / 2;
    t.top = tavrin::scalePx(extendedTopRange_ ? 22 : 43);
    t.bottom = std::max(t.top + 1, height() - tavrin::scalePx(55));
    t.span = std::max(1, t.bottom - t.top);
    return t;
}

QRect AudioFaderWidget::trackRect() const {
    const Track t = track();
    return QRect(QPoint(t.left, t.top), QPoint(t.right, t.bottom));
}

int AudioFaderWidget::yForValue(int v) const {
    const Track t = track();
    double f = 0.0;
    if (v < -959)
        f = 0.0;
    else if (v <= 0)
        f = kUnityFraction * std::pow(10.0, v / 800.0);
    else
        f = std::min(1.0, kUnityFraction + v * (1.0 - kUnityFraction) / 60.0);
    return t.bottom - roundAway(std::clamp(f, 0.0, 1.0) * t.span);
}

QRect AudioFaderWidget::faderCapRect() const {
    const Track t = track();
    const int w = tavrin::scalePx(20);
    const int h = tavrin::scalePx(tavrin::consoleHardwareLook() ? 40 : 34);
    return QRect(t.centre - w / 2, yForValue(value()) - h / 2, w, h);
}

void AudioFaderWidget::setValueFromY(int y) {
    const Track t = track();
    y = std::clamp(y, t.top, t.bottom);
    const int unityY = t.bottom - roundAway(kUnityFraction * t.span);
    const int distance = std::abs(y - unityY);
    if (snappedAtUnity_) {
        if (distance <= tavrin::scalePx(4)) {
            requestUserValue(0);
            return;
        }
        snappedAtUnity_ = false;
    }
    int v = 0;
    if (distance <= tavrin::scalePx(2)) {
        snappedAtUnity_ = true;
    } else {
        const double l = std::clamp(double(t.bottom - y) / t.span, 0.0, 1.0);
        if (l <= 0.0)
            v = kSilence;
        else if (l <= kUnityFraction)
            v = roundAway(800.0 * std::log10(l / kUnityFraction));
        else
            v = roundAway((l - kUnityFraction) * 60.0 / (1.0 - kUnityFraction));
        v = std::min(v, kTop);
        if (v <= kSilence)
            v = kSilence;
        v = std::clamp(v, minimum(), maximum());
    }
    requestUserValue(v);
}

void AudioFaderWidget::routeAction(int) {
    // The position only follows what the handler made of the request.
    const int requested = sliderPosition();
    requestUserValue(requested);
    setSliderPosition(value());
}

void AudioFaderWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QSlider::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    dragging_ = true;
    snappedAtUnity_ = value() == 0;
    const int y = roundAway(event->position().y());
    const QRect cap = faderCapRect();
    if (cap.contains(event->position().toPoint())) {
        grabDistance_ = y - yForValue(value());
    } else {
        grabDistance_ = 0;
        setValueFromY(y);
    }
    event->accept();
}

void AudioFaderWidget::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) {
        QSlider::mouseMoveEvent(event);
        return;
    }
    setValueFromY(roundAway(event->position().y()) - grabDistance_);
    event->accept();
}

void AudioFaderWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragging_) {
        QSlider::mouseReleaseEvent(event);
        return;
    }
    dragging_ = false;
    snappedAtUnity_ = false;
    event->accept();
}

void AudioFaderWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    dragging_ = false;
    snappedAtUnity_ = true;
    requestUserValue(0);
    event->accept();
}

void AudioFaderWidget::wheelEvent(QWheelEvent* event) {
    // The volume keys and actions move the faders; the wheel must not, nor scroll the panel.
    event->accept();
}

void AudioFaderWidget::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            event->ignore();
            return;
        case Qt::Key_Up:
        case Qt::Key_Down:
            event->accept();
            return;
        default:
            QAbstractSlider::keyPressEvent(event);
    }
}

void AudioFaderWidget::changeEvent(QEvent* event) {
    QAbstractSlider::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
}

void AudioFaderWidget::paintEvent(QPaintEvent*) {
    using tavrin::scalePx;
    const bool hw = tavrin::consoleHardwareLook();
    const bool blue = property("blueFaderCap").toBool();
    const double scale = tavrin::uiScale();
    const Track t = track();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // Slot and track.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(hw ? "#030506" : "#0a0b0c"));
    painter.drawRoundedRect(QRectF(QPointF(t.left - scalePx(3), t.top - scalePx(2)),
                                   QPointF(t.right + scalePx(3), t.bottom + scalePx(2))),
                            scalePx(3), scalePx(3));
    const QRectF trackArea(QPointF(t.left, t.top), QPointF(t.right, t.bottom));
    QLinearGradient trackFill(trackArea.left(), 0, trackArea.right(), 0);
    trackFill.setColorAt(0, QColor("#020303"));
    trackFill.setColorAt(0.42, QColor(hw ? "#4a5357" : "#292d2f"));
    trackFill.setColorAt(0.55, QColor("#101315"));
    trackFill.setColorAt(1, QColor("#020303"));
    painter.setBrush(trackFill);
    painter.drawRoundedRect(trackArea, scalePx(2), scalePx(2));
    painter.setPen(QPen(QColor(hw ? "#7c8588" : "#565b5e"), scale));
    painter.drawLine(QPointF(t.centre, t.top + scalePx(2)),
                     QPointF(t.centre, t.bottom - scalePx(2)));

    // Scale.
    QFont scaleFont = painter.font();
    scaleFont.setPixelSize(scalePx(10));
    scaleFont.setWeight(QFont::Normal);
    scaleFont.setLetterSpacing(QFont::PercentageSpacing, 100);
    painter.setFont(scaleFont);
    const QFontMetrics metrics(scaleFont);
    int labelWidth = 0;
    for (const ScaleMark& mark : kMarks)
        labelWidth = std::max(labelWidth, metrics.horizontalAdvance(markLabel(mark)));
    for (const ScaleMark& mark : kMarks) {
        const int y = yForValue(mark.value);
        const QColor colour(mark.major ? (hw ? "#f0e9d8" : "#c9cdcf")
                                       : (hw ? "#9ca6a8" : "#888f92"));
        painter.setPen(QPen(colour, scale));
        painter.drawLine(QPointF(scalePx(mark.major ? 2 : 5), y), QPointF(t.left - scalePx(5), y));
        painter.drawLine(QPointF(t.right + scalePx(4), y), QPointF(t.right + scalePx(8), y));
        painter.drawText(QRect(t.right + scalePx(10), y - scalePx(7), labelWidth, scalePx(14)),
                         Qt::AlignRight | Qt::AlignVCenter, markLabel(mark));
    }

    // Cap.
    const QRect cap = faderCapRect();
    const CapColours colours = capColours(role_, hw, blue);
    const double capCentre = cap.top() + cap.height() / 2.0;
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 105));
    painter.drawRoundedRect(QRectF(cap).translated(0, scalePx(2)), scalePx(6), scalePx(6));
    QLinearGradient capFill(0, cap.top(), 0, cap.bottom());
    for (int i = 0; i < colours.count; ++i)
        capFill.setColorAt(colours.positions[i], colours.stops[i]);
    painter.setBrush(capFill);
    painter.setPen(QPen(colours.outline, scale));
    const double inset = scale / 2;
    painter.drawRoundedRect(QRectF(cap).adjusted(inset, inset, -inset, -inset), scalePx(5),
                            scalePx(5));
    painter.restore();

    const double lineLeft = cap.left() + scalePx(3);
    const double lineRight = cap.right() - scalePx(3);
    if (hw) {
        const QColor grip(blue ? "#285d80" : role_ == Master ? "#6f1014" : "#6d7473");
        painter.setPen(QPen(grip, scale));
        for (int offset : {-7, -4, 4, 7}) {
            const double y = capCentre + scalePx(offset);
            painter.drawLine(QPointF(lineLeft, y), QPointF(lineRight, y));
        }
    }

    // Index line.
    const bool master = role_ == Master;
    const QColor bar = hw ? QColor(master ? "#fff0e3" : "#263033") : colours.accent;
    const QColor highlight =
        hw ? QColor(master ? "#ffffff" : "#f8f6ec") : colours.accent.lighter(125);
    const double barHeight = scalePx(4);
    const QRectF barRect(lineLeft, capCentre - barHeight / 2, lineRight - lineLeft, barHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, hw ? 155 : 90));
    painter.drawRoundedRect(barRect.translated(0, scalePx(1)), scalePx(2), scalePx(2));
    painter.setBrush(bar);
    painter.drawRoundedRect(barRect, scalePx(2), scalePx(2));
    painter.setPen(QPen(highlight, scale));
    painter.drawLine(QPointF(barRect.left() + scalePx(2), barRect.top()),
                     QPointF(barRect.right() - scalePx(2), barRect.top()));

    if (hasFocus()) {
        painter.setPen(QPen(QColor("#90caf9"), scalePx(2)));
        painter.setBrush(Qt::NoBrush);
        const int grow = scalePx(2);
        painter.drawRoundedRect(QRectF(cap.adjusted(-grow, -grow, grow, grow)), scalePx(5) + grow,
                                scalePx(5) + grow);
    }

    // Read-out.
    const QRectF readout(t.centre - scalePx(44) / 2.0, height() - scalePx(31), scalePx(44),
                         scalePx(22));
    painter.setPen(QPen(QColor(hw ? "#596368" : "#292c2e"), scale));
    painter.setBrush(QColor(hw ? "#030606" : "#0b0c0d"));
    painter.drawRoundedRect(readout, scalePx(3), scalePx(3));
    QFont readoutFont = scaleFont;
    readoutFont.setWeight(QFont::Bold);
    painter.setFont(readoutFont);
    painter.setPen(
        QColor(hw ? (master ? "#ffd0cb" : "#e7eee9") : (master ? "#c5c8ca" : "#b8cbbb")));
    painter.drawText(readout, Qt::AlignCenter, valueText(value()));
}
