#include "onair/audio_meter_widget.h"

#include "frame/ui_scale.h"
#include "frame/ui_text.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kReleaseDbPerSecond = 72.0;
constexpr double kCellFadeSeconds = 0.08;
constexpr qint64 kClipHoldMs = 500;

struct Palette {
    QColor background;  // invalid: transparent
    QColor bar;
    QColor unlit;
    QColor top;
    QColor middle;
    QColor low;
    QColor separator;
    QColor outline;
    QColor letters;
};

const Palette& paletteFor(bool compact) {
    static const Palette full{QColor("#101214"), QColor("#333333"), QColor("#555555"),
                              QColor("#c05050"), QColor("#d2a078"), QColor("#5a825a"),
                              QColor("#444444"), QColor("#60666a"), QColor("#d7d9da")};
    static const Palette strip{QColor(),          QColor("#090a0a"), QColor("#17191a"),
                               QColor("#f01924"), QColor("#f5e500"), QColor("#16c733"),
                               QColor("#111313"), QColor("#050606"), QColor("#7c8387")};
    return compact ? strip : full;
}

const QColor& zoneColour(const Palette& palette, int cell) {
    if (cell == 0)
        return palette.top;
    const double level = -60.0 * cell / 59.0;
    if (level >= -9.0)
        return palette.top;
    if (level >= -20.0)
        return palette.middle;
    return palette.low;
}

qint64 steadyNowNs() {
    // QElapsedTimer's monotonic reference, read without keeping a timer object.
    static QElapsedTimer origin = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return origin.nsecsElapsed();
}

}  // namespace

AudioMeterWidget::AudioMeterWidget(QWidget* parent) : QWidget(parent), clock_(steadyNowNs) {
    setAccessibleName(tavrin::uiText("audio_meter.stereo_accessible"));
    setFixedWidth(tavrin::scalePx(64));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

void AudioMeterWidget::setClock(Clock clock) {
    clock_ = clock ? std::move(clock) : Clock(steadyNowNs);
}

qint64 AudioMeterWidget::now() const {
    return clock_();
}

void AudioMeterWidget::setCompactStripMode(bool compact) {
    if (compactStripMode_ == compact)
        return;
    compactStripMode_ = compact;
    setFixedWidth(tavrin::scalePx(compact ? 25 : 64));
    update();
}

void AudioMeterWidget::setExtendedTopRange(bool extended) {
    if (extendedTopRange_ == extended)
        return;
    extendedTopRange_ = extended;
    update();
}

int AudioMeterWidget::litCellCount(double levelDb) {
    if (std::isnan(levelDb))
        return 0;
    const double n = std::round(std::clamp(levelDb + 60.0, 0.0, 60.0));
    return static_cast<int>(n);
}

bool AudioMeterWidget::updateCellBrightness(Cells& cells, double levelDb, double elapsedSeconds,
                                            bool immediate) {
    const int firstLit = kCells - litCellCount(levelDb);
    const double step = immediate ? 1.0 : elapsedSeconds / kCellFadeSeconds;
    bool changed = false;
    for (int k = 0; k < kCells; ++k) {
        const double target = k >= firstLit ? 1.0 : std::max(cells[k] - step, 0.0);
        if (cells[k] != target) {
            cells[k] = target;
            changed = true;
        }
    }
    return changed;
}

bool AudioMeterWidget::cellFadePending(const Cells& cells, double levelDb) {
    const int firstLit = kCells - litCellCount(levelDb);
    for (int k = 0; k < kCells; ++k) {
        if (cells[k] != (k >= firstLit ? 1.0 : 0.0))
            return true;
    }
    return false;
}

bool AudioMeterWidget::setPeakLevelsDbfs(double leftDb, double rightDb, bool clipping) {
    // Settled on these very levels with the lamp dark: the full step below would apply no time
    // and change nothing, so the 8 ms poll of a steady signal costs next to nothing.
    if (!fadePending_ && !clipping && fadeClockStartNs_ >= 0 && leftDb == displayedLeft_
        && rightDb == displayedRight_)
        return false;
    const qint64 nowNs = now();
    if (clipClockStartNs_ < 0)
        clipClockStartNs_ = nowNs;
    const qint64 clipElapsedMs = (nowNs - clipClockStartNs_) / 1000000;
    if (clipping)
        clipHoldUntilMs_ = clipElapsedMs + kClipHoldMs;
    const bool wasLit = clipLit_;
    clipLit_ = clipElapsedMs < clipHoldUntilMs_;

    bool cellsChanged = false;
    if (fadeClockStartNs_ >= 0) {
        // After a settled period no time is applied, so nothing jumps when levels move again.
        const double dt = fadePending_ ? (nowNs - fadeClockStartNs_) / 1e9 : 0.0;
        fadeClockStartNs_ = nowNs;
        const auto release = [dt](double shown, double input) {
            const double fallen = shown - kReleaseDbPerSecond * dt;
            return shown > input && fallen > input ? fallen : input;
        };
        displayedLeft_ = release(displayedLeft_, leftDb);
        displayedRight_ = release(displayedRight_, rightDb);
        cellsChanged |= updateCellBrightness(leftCells_, displayedLeft_, dt, false);
        cellsChanged |= updateCellBrightness(rightCells_, displayedRight_, dt, false);
    } else {
        fadeClockStartNs_ = nowNs;
        displayedLeft_ = leftDb;
        displayedRight_ = rightDb;
        cellsChanged |= updateCellBrightness(leftCells_, displayedLeft_, 0.0, true);
        cellsChanged |= updateCellBrightness(rightCells_, displayedRight_, 0.0, true);
    }
    if (wasLit != clipLit_ || cellsChanged)
        update();

    fadePending_ = clipLit_ || displayedLeft_ > leftDb || displayedRight_ > rightDb
                   || cellFadePending(leftCells_, displayedLeft_)
                   || cellFadePending(rightCells_, displayedRight_);
    return fadePending_;
}

void AudioMeterWidget::resetToSilence() {
    const bool cellsDark =
        std::all_of(leftCells_.begin(), leftCells_.end(), [](double c) { return c == 0.0; })
        && std::all_of(rightCells_.begin(), rightCells_.end(), [](double c) { return c == 0.0; });
    const bool silent = displayedLeft_ == -60.0 && displayedRight_ == -60.0 && cellsDark
                        && fadeClockStartNs_ < 0 && clipClockStartNs_ < 0 && clipHoldUntilMs_ == 0
                        && !clipLit_ && !fadePending_;
    if (silent)
        return;
    displayedLeft_ = -60.0;
    displayedRight_ = -60.0;
    leftCells_.fill(0.0);
    rightCells_.fill(0.0);
    fadeClockStartNs_ = -1;
    clipClockStartNs_ = -1;
    clipHoldUntilMs_ = 0;
    clipLit_ = false;
    fadePending_ = false;
    update();
}

void AudioMeterWidget::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        setAccessibleName(tavrin::uiText("audio_meter.stereo_accessible"));
}

void AudioMeterWidget::paintEvent(QPaintEvent*) {
    using tavrin::scalePx;
    const bool compact = compactStripMode_;
    const Palette& palette = paletteFor(compact);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (!compact)
        painter.fillRect(rect(), palette.background);

    const int top = scalePx(compact ? (extendedTopRange_ ? 22 : 43) : 10);
    const int barBottom = std::max(top + 1, height() - scalePx(compact ? 55 : 26));
    const int barHeight = barBottom - top;
    const int barWidth = scalePx(compact ? 7 : 8);
    const int leftX = scalePx(compact ? 4 : 9);
    const int rightX = scalePx(compact ? 14 : 21);

    const int lamp = scalePx(6);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QColor(clipLit_ ? "#48171a" : "#151718"));
    painter.setBrush(QColor(clipLit_ ? "#85252b" : "#292c2e"));
    painter.drawEllipse((width() - lamp) / 2, scalePx(compact ? (extendedTopRange_ ? 8 : 29) : 1),
                        lamp, lamp);
    painter.setRenderHint(QPainter::Antialiasing, false);

    QFont scaleFont = painter.font();
    scaleFont.setPixelSize(scalePx(10));
    if (!compact) {
        painter.setFont(scaleFont);
        for (int mark : {0, -6, -12, -18, -24, -30, -40, -50, -60}) {
            const double f = mark < -60 ? 0.0 : (std::min(mark, 0) + 60) / 60.0;
            const int y = barBottom - static_cast<int>(std::lround(f * barHeight));
            painter.setPen(QColor("#454a4d"));
            painter.drawLine(scalePx(3), y, scalePx(38) - scalePx(3), y);
            painter.setPen(QColor("#b7babc"));
            painter.drawText(
                QRect(QPoint(scalePx(38), y - scalePx(8)),
                      QPoint(width() - 1 - scalePx(2), y - scalePx(8) + scalePx(16) - 1)),
                Qt::AlignLeft | Qt::AlignVCenter, QString::number(mark));
        }
    }

    const auto cellTop = [&](int k) {
        return top + static_cast<int>(std::lround(double(k) * barHeight / kCells));
    };
    const auto drawBar = [&](int x, const Cells& cells) {
        painter.fillRect(QRect(x, top, barWidth, barHeight), palette.bar);
        for (int k = 0; k < kCells; ++k) {
            const int y = cellTop(k);
            const int h = std::max(1, cellTop(k + 1) - y);
            const double b = std::clamp(cells[k], 0.0, 1.0);
            const QColor& zone = zoneColour(palette, k);
            const auto mix = [b](int from, int to) {
                return static_cast<int>(std::lround(from + (to - from) * b));
            };
            painter.fillRect(QRect(x, y, barWidth, h),
                             QColor(mix(palette.unlit.red(), zone.red()),
                                    mix(palette.unlit.green(), zone.green()),
                                    mix(palette.unlit.blue(), zone.blue())));
            if (k >= 1) {
                painter.setPen(palette.separator);
                painter.drawLine(x, y, x + barWidth - 1, y);
            }
        }
        painter.setPen(palette.outline);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(x, top, barWidth - 1, barHeight - 1);
    };
    drawBar(leftX, leftCells_);
    drawBar(rightX, rightCells_);

    painter.setFont(compact ? font() : scaleFont);
    painter.setPen(palette.letters);
    const int lettersTop = barBottom + scalePx(5);
    painter.drawText(QRect(leftX, lettersTop, barWidth, scalePx(17)),
                     Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("L"));
    painter.drawText(QRect(rightX, lettersTop, barWidth, scalePx(17)),
                     Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("R"));
}
