/*
 * Builds the load strip and keeps its labels up to date from two sources. A sampling thread owns
 * the SystemLoadSampler and posts each snapshot to the widget's thread, where showSnapshot writes
 * the texts and warning states; setFullscreenOutput derives a frame rate from successive frame
 * counts. The sampling thread touches no label itself. The warning state lives in a dynamic
 * property of each label, which the style reads and showSnapshot reads back to decide whether a
 * warning stays on.
 */
#include "frame/system_load_widget.h"

#include "frame/label_text_room.h"
#include "frame/system_load_sampler.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QSize>
#include <QStyle>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kPcSlots = 4;
constexpr double kWarningOnPercent = 90;
constexpr double kWarningKeptPercent = 85;
const char kWarningProperty[] = "loadWarning";

const char* const kSlotNames[tavrin::SystemLoadSnapshot::kSlots] = {
    "CPU", "GPU", "RAM", "VRAM", "CPU", "Compositor", "RAM", "VRAM"};

QString figureName(int slot) {
    return QString::fromLatin1(kSlotNames[slot]);
}

void setWarning(QLabel* label, bool on) {
    if (label->property(kWarningProperty).toBool() == on)
        return;
    // Style sheet rules that select on a property are not evaluated again when the property
    // changes, so the label has to be unpolished and polished to take its new look. The early
    // return above spares this work when nothing has changed.
    label->setProperty(kWarningProperty, on);
    label->style()->unpolish(label);
    label->style()->polish(label);
    label->update();
}

void runSampling(SystemLoadWidget* widget) {
    // Created here so that it is used by this thread alone. Its constructor takes the baseline,
    // and the first snapshot follows about a second later.
    tavrin::SystemLoadSampler sampler;
    QThread* self = QThread::currentThread();
    while (!self->isInterruptionRequested()) {
        // The second is slept in steps of 100 ms, because the widget's destructor waits for this
        // thread and would otherwise hold up its caller for as much as the whole second.
        for (int i = 0; i < 10 && !self->isInterruptionRequested(); ++i)
            QThread::msleep(100);
        if (self->isInterruptionRequested())
            return;
        const tavrin::SystemLoadSnapshot snapshot = tavrin::systemLoadSnapshot(sampler.sample());
        // Bound to the widget: a post still queued when the widget goes is dropped with it.
        QMetaObject::invokeMethod(
            widget,
            [widget, snapshot] {
                widget->setToolTip(tavrin::uiText("system_load.mac_description"));
                widget->showSnapshot(snapshot);
            },
            Qt::QueuedConnection);
    }
}

}  // namespace

struct SystemLoadWidget::Impl {
    QLabel* title = nullptr;
    QLabel* figures[tavrin::SystemLoadSnapshot::kSlots] = {};
    QLabel* fullscreen = nullptr;
    QThread* samplingThread = nullptr;
    // The last frame count and size form the baseline for the next frame rate. The timer is valid
    // only while that baseline can be used.
    quint64 previousFrameCount = 0;
    QSize previousSize;
    QElapsedTimer sincePreviousFrameCount;
};

SystemLoadWidget::SystemLoadWidget(QWidget* parent) : QWidget(parent), d(std::make_unique<Impl>()) {
    using tavrin::scalePx;
    setObjectName(QStringLiteral("systemLoadWidget"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(scalePx(8), 0, scalePx(12), 0);
    layout->setSpacing(scalePx(10));

    auto addFigure = [&](int slot, const QString& objectName) {
        auto* label = new QLabel(figureName(slot) + QStringLiteral(" --%"), this);
        label->setObjectName(objectName);
        label->setProperty(kWarningProperty, false);
        // Reserves room for the longest value, so the strip does not shift when a figure gains a
        // digit.
        label->setMinimumWidth(
            tavrin::labelWidthForTexts(*label, {figureName(slot) + QStringLiteral(" 100.0%")}));
        layout->addWidget(label);
        d->figures[slot] = label;
    };
    auto addSeparator = [&] {
        layout->addSpacing(scalePx(6));
        layout->addWidget(new QLabel(QStringLiteral("|"), this));
        layout->addSpacing(scalePx(6));
    };

    d->title = new QLabel(tavrin::uiText("system_load.pc"), this);
    d->title->setObjectName(QStringLiteral("systemLoadTitle"));
    d->title->setProperty(kWarningProperty, false);
    layout->addWidget(d->title);
    // Slots 3 and 7 get no label here or below. Their pointers stay null, and showSnapshot skips
    // them.
    for (int slot = 0; slot < 3; ++slot)
        addFigure(slot, QStringLiteral("systemLoad") + figureName(slot));
    addSeparator();
    layout->addWidget(new QLabel(QStringLiteral("Tavrin"), this));
    // The object name takes the machine slot's name while the text takes the slot's own, so slot 5
    // reads "Compositor" but is named processLoadGPU.
    for (int slot = 4; slot < 7; ++slot)
        addFigure(slot, QStringLiteral("processLoad") + figureName(slot - kPcSlots));
    addSeparator();
    d->fullscreen = new QLabel(this);
    d->fullscreen->setObjectName(QStringLiteral("fullscreenOutputStatus"));
    layout->addWidget(d->fullscreen);

    setToolTip(tavrin::uiText("system_load.mac_description"));
    // Both calls write to labels made above, so they have to come after the layout is filled. They
    // put every figure at "--" until real values arrive.
    showSnapshot(tavrin::SystemLoadSnapshot());
    setFullscreenOutput(0, QSize());

    // Started last, when the widget is complete, since the thread posts its snapshots to it.
    d->samplingThread = QThread::create(runSampling, this);
    d->samplingThread->setObjectName(QStringLiteral("SystemLoadSampler"));
    d->samplingThread->start();
}

SystemLoadWidget::~SystemLoadWidget() {
    d->samplingThread->requestInterruption();
    // The join happens while the widget is still intact, so the thread cannot post to a widget
    // that is already gone.
    d->samplingThread->wait();
    delete d->samplingThread;
}

void SystemLoadWidget::showSnapshot(const tavrin::SystemLoadSnapshot& snapshot) {
    bool pcWarning = false;
    for (int slot = 0; slot < tavrin::SystemLoadSnapshot::kSlots; ++slot) {
        QLabel* label = d->figures[slot];
        if (!label)
            continue;
        const double v = snapshot.percent[slot];
        QString value = QStringLiteral("--");
        // Written as a negation so that NaN counts as unknown too.
        if (!(v >= 0)) {
            setWarning(label, false);
        } else {
            // Only the machine figures can warn. A process figure is shown without a warning
            // however high it is, and an infinite value shows as "--".
            const bool eligible = slot < kPcSlots && std::isfinite(v);
            if (std::isfinite(v))
                value = QString::number(std::min(v, 100.0), 'f', 1);
            // Two thresholds keep a figure near the limit from flickering: 91 turns the warning
            // on, 87 keeps it, 84 clears it, and a second 87 leaves it off.
            if (v >= kWarningOnPercent || !eligible)
                setWarning(label, eligible);
            else
                setWarning(label,
                           label->property(kWarningProperty).toBool() && v >= kWarningKeptPercent);
        }
        label->setText(figureName(slot) + QLatin1Char(' ') + value + QLatin1Char('%'));
        if (slot < kPcSlots && label->property(kWarningProperty).toBool())
            pcWarning = true;
    }
    const QString normal = tavrin::uiText("system_load.pc");
    const QString warning = tavrin::uiText("system_load.pc_warning");
    d->title->setText(pcWarning ? warning : normal);
    setWarning(d->title, pcWarning);
    // Room for the longer of the two titles, so the figures beside it stay in place when the
    // warning comes or goes.
    d->title->setMinimumWidth(tavrin::labelWidthForTexts(*d->title, {normal, warning}));
}

void SystemLoadWidget::setFullscreenOutput(quint64 frameCount, const QSize& size) {
    double fps = -1;
    if (size.width() > 0 && size.height() > 0) {
        // A rate needs an earlier reading at the same size and a count that has not gone back.
        // Otherwise this call shows "--" and only sets a new baseline.
        if (d->sincePreviousFrameCount.isValid() && size == d->previousSize
            && frameCount >= d->previousFrameCount) {
            // For example, 30 more frames after 500000000 ns give 30 × 1e9 / 5e8 = 60 frames per
            // second.
            const qint64 elapsedNs = d->sincePreviousFrameCount.nsecsElapsed();
            if (elapsedNs > 0)
                fps = double(frameCount - d->previousFrameCount) * 1e9 / double(elapsedNs);
        }
        d->sincePreviousFrameCount.start();
    } else {
        // Makes the next valid size start afresh, so the time without an output is not counted
        // into the rate.
        d->sincePreviousFrameCount.invalidate();
    }
    d->previousFrameCount = frameCount;
    d->previousSize = size;

    const QString format = tavrin::uiText("system_load.fullscreen");
    const QString fpsText = fps >= 0 ? locale().toString(fps, 'f', 1) : QStringLiteral("--");
    const QString sizeText = size.width() > 0 && size.height() > 0
                                 ? QStringLiteral("%1×%2").arg(size.width()).arg(size.height())
                                 : QStringLiteral("--");
    d->fullscreen->setText(format.arg(fpsText, sizeText));
    d->fullscreen->setMinimumWidth(d->fullscreen->fontMetrics().horizontalAdvance(
        format.arg(locale().toString(999.9, 'f', 1), QStringLiteral("9999×9999"))));
    d->fullscreen->setToolTip(tavrin::uiText("system_load.fullscreen_description"));
}
