// What the ON AIR panel shows: file, REMAIN, end mode, transport, documents, DSK, BGM, return
// timer, background and the audio lamps. Every setter stores first and redraws from the stored
// state, so a language change can redraw everything.

#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "onair/audio_delay_control.h"
#include "onair/audio_fader_widget.h"
#include "onair/audio_meter_widget.h"
#include "onair/hardware_panel_widget.h"
#include "onair/program_panel.h"
#include "onair/program_panel_internal.h"
#include "onair/range_marker_slider.h"
#include "playlist_panel/playlist_view.h"

#include <QAction>
#include <QColorDialog>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <utility>

using namespace tavrin::program_panel;
using tavrin::scalePx;
using tavrin::uiText;

namespace {

const QString kDash = QString(QChar(0x2014));

QString formatRemaining(qint64 ms) {
    const qint64 f = std::max<qint64>(ms, 0);
    auto two = [](qint64 value) {
        return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
    };
    return QStringLiteral("%1:%2:%3.%4")
        .arg(two(f / 3600000), two((f / 60000) % 60), two((f / 1000) % 60), two((f / 10) % 100));
}

template <typename Widget>
void setTextIfChanged(Widget* widget, const QString& text) {
    if (widget->text() != text)
        widget->setText(text);
}

template <typename Widget>
void setAccessibleNameIfChanged(Widget* widget, const QString& name) {
    if (widget->accessibleName() != name)
        widget->setAccessibleName(name);
}

}  // namespace

// File and fault.

void ProgramPanel::setFile(const QString& name, const QString& tooltip) {
    fileName_ = name;
    fileTooltip_ = tooltip;
    fault_ = false;
    faultText_.clear();
    updateFilePresentation();
}

void ProgramPanel::clearFile() {
    fileName_.clear();
    fileTooltip_.clear();
    faultText_.clear();
    fault_ = false;
    updateFilePresentation();
}

void ProgramPanel::setProgramFault(const QString& text) {
    fault_ = true;
    faultText_ = text;
    updateFilePresentation();
}

void ProgramPanel::clearProgramFault() {
    fault_ = false;
    faultText_.clear();
    updateFilePresentation();
}

void ProgramPanel::updateFilePresentation() {
    update();
    if (fault_) {
        fileLabel_->setText(fileName_.isEmpty()
                                ? uiText("program.error.label")
                                : uiText("program.error.file_label").arg(fileName_));
        fileLabel_->setToolTip(faultText_);
        fileLabel_->setAccessibleName(uiText("program.error.accessible").arg(faultText_));
    } else if (!fileName_.isEmpty()) {
        fileLabel_->setText(fileName_);
        fileLabel_->setToolTip(fileTooltip_);
        fileLabel_->setAccessibleName(uiText("program.file.current_accessible").arg(fileName_));
    } else {
        fileLabel_->setText(uiText("program.file.none_on_air"));
        fileLabel_->setToolTip(QString());
        fileLabel_->setAccessibleName(uiText("program.file.none_accessible"));
    }
    fileLabel_->setProperty("fault", fault_);
    restyle(fileLabel_);
}

// REMAIN timer.

void ProgramPanel::setRemainingTime(qint64 ms) {
    remainingLive_ = false;
    remainingMs_ = ms;
    updateRemainingPresentation();
}

void ProgramPanel::setRemainingLive() {
    remainingLive_ = true;
    updateRemainingPresentation();
}

void ProgramPanel::setTotalRemainingTime(qint64 ms) {
    const qint64 value = std::max<qint64>(ms, 0);
    if (totalRemainingMs_ && *totalRemainingMs_ == value && !totalInfinite_)
        return;
    totalRemainingMs_ = value;
    totalInfinite_ = false;
    updateRemainingPresentation();
}

void ProgramPanel::setTotalRemainingInfinite() {
    if (totalRemainingMs_)
        totalRemainingMs_.reset();
    else if (totalInfinite_)
        return;
    totalInfinite_ = true;
    updateRemainingPresentation();
}

void ProgramPanel::clearTotalRemainingTime() {
    if (totalRemainingMs_)
        totalRemainingMs_.reset();
    else if (!totalInfinite_)
        return;
    totalInfinite_ = false;
    updateRemainingPresentation();
}

bool ProgramPanel::totalModeEnabled() const {
    return totalModeButton_->isChecked();
}

void ProgramPanel::applyTimeSettings() {
    totalModeButton_->setChecked(savedRemainingTotal());
}

void ProgramPanel::updateRemainingPresentation() {
    const bool total = totalModeButton_->isChecked();
    QString text;
    const char* templateId = "program.remaining.accessible";
    bool endingSoonChecked = false;
    qint64 f = 0;
    if (total && totalRemainingMs_) {
        f = std::max<qint64>(*totalRemainingMs_, 0);
        templateId = "program.remaining.total_accessible";
        text = formatRemaining(f);
        endingSoonChecked = true;
    } else {
        const double x = double(std::max<qint64>(remainingMs_, 0)) / playbackRate_;
        f = qint64(std::ceil(x));
        if (total && totalInfinite_) {
            templateId = "program.remaining.total_accessible";
            text = QString(QChar(0x221E));
        } else if (remainingLive_) {
            text = uiText("common.live");
        } else {
            text = formatRemaining(f);
            endingSoonChecked = true;
        }
    }
    setTextIfChanged(remainingLabel_, text);
    setAccessibleNameIfChanged(remainingLabel_, uiText(templateId).arg(text));
    const bool endingSoon = endingSoonChecked && f >= 1 && f <= 5000;
    if (remainingLabel_->property("endingSoon").toBool() != endingSoon) {
        remainingLabel_->setProperty("endingSoon", endingSoon);
        restyle(remainingLabel_);
    }
}

// End mode.

void ProgramPanel::setEndMode(const PlaylistItemSettings& settings, int count) {
    endMode_ = settings;
    playCount_ = std::max(count, 0);
    updateEndModePresentation();
}

void ProgramPanel::clearEndMode() {
    endMode_.reset();
    playCount_ = 0;
    updateEndModePresentation();
}

void ProgramPanel::updateEndModePresentation() {
    const QString text =
        endMode_ ? tavrin::formatPlaylistItemEndMode(*endMode_, playCount_).toUpper() : kDash;
    setTextIfChanged(endModeValue_, text);
    setAccessibleNameIfChanged(endModeValue_, uiText("program.end_mode.accessible").arg(text));
}

// Transport and speed.

void ProgramPanel::setPlaybackState(bool hasMedia, bool playing) {
    itemEqButton_->setEnabled(hasMedia);
    itemDelay_->spinBox()->setEnabled(hasMedia);
    if (itemEqWindow_)
        itemEqWindow_->setEnabled(hasMedia);
    if (!(hasMedia_ == hasMedia && play_->property("active").toBool() == (playing && hasMedia)))
        qInfo() << "STATE PROGRAM playback hasMedia=" << hasMedia << "playing=" << playing;
    hasMedia_ = hasMedia;
    offAir_->setEnabled(hasMedia);
    play_->setEnabled(hasMedia && !documentActive_);
    pause_->setEnabled(hasMedia && !documentActive_);
    setButtonActive(offAir_, false);
    setButtonActive(pause_, hasMedia && !playing);
    setButtonActive(play_, hasMedia && playing);
}

void ProgramPanel::setPlaybackRate(double rate) {
    if (!std::isfinite(rate) || rate <= 0.0)
        return;
    playbackRate_ = rate;
    for (QPushButton* button : rateButtons_) {
        if (std::abs(button->property("playbackRate").toDouble() - rate) < 0.0001)
            button->setChecked(true);
    }
    if (remainingLabel_)
        updateRemainingPresentation();
}

void ProgramPanel::setPlaybackRateControlsEnabled(bool enabled) {
    for (QPushButton* button : rateButtons_)
        button->setEnabled(enabled);
}

void ProgramPanel::setPlaybackRateControlsVisible(bool visible) {
    rateModule_->setVisible(visible);
}

void ProgramPanel::setOffAirButtonVisible(bool visible) {
    offAir_->setVisible(visible);
}

void ProgramPanel::setFtbControlsVisible(bool visible) {
    ftbControlsVisible_ = visible;
    ftbPanel_->setVisible(visible);
}

void ProgramPanel::setFtbButtonActive(bool active) {
    if (std::exchange(ftbStateShown_, active) != active)
        qInfo() << "STATE FTB active=" << active;
    setButtonActive(ftb_, active);
}

void ProgramPanel::setFtbButtonBlink(bool lit) {
    setButtonActive(ftb_, lit);
}

void ProgramPanel::setPlayPauseShortcutLabel(const QString& label) {
    playPauseShortcut_ = label;
    pause_->setToolTip(uiText("program.pause.shortcut_tooltip").arg(label));
    play_->setToolTip(uiText("program.play.shortcut_tooltip").arg(label));
}

// Documents.

void ProgramPanel::setPowerPointNavigationState(bool active, bool canGoBack, bool canGoForward,
                                                int pageNumber, int pageCount, bool busy) {
    documentIsPdf_ = false;
    applyDocumentNavigationState(active, canGoBack, canGoForward, pageNumber, pageCount, busy);
}

void ProgramPanel::setPdfNavigationState(bool active, bool canGoBack, bool canGoForward,
                                         int pageNumber, int pageCount, bool busy) {
    documentIsPdf_ = true;
    applyDocumentNavigationState(active, canGoBack, canGoForward, pageNumber, pageCount, busy);
}

void ProgramPanel::updateDocumentTexts() {
    const bool pdf = documentIsPdf_;
    documentPanel_->setAccessibleName(
        uiText(pdf ? "program.pdf.panel_accessible" : "program.powerpoint.panel_accessible"));
    documentTitle_->setText(uiText(pdf ? "program.pdf.title" : "program.powerpoint.title"));
    documentPrevious_->setText(
        uiText(pdf ? "program.pdf.previous" : "program.powerpoint.previous"));
    documentPrevious_->setAccessibleName(
        uiText(pdf ? "program.pdf.previous.accessible" : "program.powerpoint.previous.accessible"));
    documentNext_->setText(uiText(pdf ? "program.pdf.next" : "program.powerpoint.next"));
    documentNext_->setAccessibleName(
        uiText(pdf ? "program.pdf.next.accessible" : "program.powerpoint.next.accessible"));
    const char* unavailable =
        pdf ? "program.pdf.position_unavailable" : "program.powerpoint.position_unavailable";
    if (!documentActive_) {
        documentPrevious_->setEnabled(false);
        documentNext_->setEnabled(false);
        documentPosition_->setText(QStringLiteral("0 / 0"));
        documentPosition_->setAccessibleName(uiText(unavailable));
        return;
    }
    const bool enabledByBusy = pdf ? !documentBusy_ : true;
    documentPrevious_->setEnabled(documentCanGoBack_ && enabledByBusy);
    documentNext_->setEnabled(documentCanGoForward_ && enabledByBusy);
    const bool unknown = documentPage_ < 1 || documentPageCount_ < 1;
    const QString position =
        unknown ? QStringLiteral("- / -")
                : QStringLiteral("%1 / %2").arg(documentPage_).arg(documentPageCount_);
    documentPosition_->setText(position);
    documentPosition_->setAccessibleName(
        unknown ? uiText(unavailable)
                : uiText(pdf ? "program.pdf.position_accessible"
                             : "program.powerpoint.position_accessible")
                      .arg(documentPage_)
                      .arg(documentPageCount_));
    documentPrevious_->setToolTip(
        uiText(pdf ? "program.pdf.previous.tooltip" : "program.powerpoint.previous.tooltip")
            .arg(position));
    const char* nextTip =
        documentCanGoForward_
            ? (pdf ? "program.pdf.next.tooltip" : "program.powerpoint.next.tooltip")
            : (pdf ? "program.pdf.last.tooltip" : "program.powerpoint.last.tooltip");
    documentNext_->setToolTip(uiText(nextTip).arg(position));
    const QString description =
        documentBusy_ ? uiText(pdf ? "program.pdf.busy" : "program.powerpoint.busy") : position;
    documentPrevious_->setAccessibleDescription(description);
    documentNext_->setAccessibleDescription(description);
}

void ProgramPanel::applyDocumentNavigationState(bool active, bool canGoBack, bool canGoForward,
                                                int pageNumber, int pageCount, bool busy) {
    documentPage_ = active ? pageNumber : 0;
    documentPageCount_ = active ? pageCount : 0;
    documentPanel_->setVisible(active);
    seekBar_->setEnabled(!active);
    documentActive_ = active;
    documentBusy_ = busy && active;
    documentCanGoBack_ = canGoBack && active;
    documentCanGoForward_ = canGoForward && active;
    play_->setEnabled(hasMedia_ && !active);
    pause_->setEnabled(hasMedia_ && !active);
    updateDocumentTexts();
}

// Seek bar.

void ProgramPanel::setTimelineDuration(qint64 ms) {
    seekBar_->setTimelineDuration(ms);
}

void ProgramPanel::setTimelinePosition(qint64 ms) {
    seekBar_->setTimelinePosition(ms);
}

qint64 ProgramPanel::timelinePosition() const {
    return seekBar_->timelinePosition();
}

bool ProgramPanel::isTimelineSliderDown() const {
    return seekBar_->isSliderDown();
}

void ProgramPanel::setRangeMarkers(qint64 inMs, std::optional<qint64> outMs) {
    std::optional<long long> out;
    if (outMs)
        out = *outMs;
    seekBar_->setRangeMarkers(inMs, out);
}

void ProgramPanel::clearRangeMarkers() {
    seekBar_->clearRangeMarkers();
}

QStringList ProgramPanel::operatorMonitorStatus() const {
    if (!hasMedia_)
        return {kDash, kDash, kDash, kDash, QString()};
    QString modes = kDash;
    if (endMode_) {
        modes =
            uiText(endMode_->startMode == PlaylistStartMode::Play ? "common.play" : "common.pause")
            + QStringLiteral(" / ") + tavrin::formatPlaylistItemEndMode(*endMode_, playCount_);
    }
    QString pages;
    if (documentActive_ && documentPage_ > 0 && documentPageCount_ > 0)
        pages = QStringLiteral("%1 / %2").arg(documentPageCount_).arg(documentPage_);
    return {remainingLabel_->text(), fileName_, modes,
            QStringLiteral("%1×").arg(playbackRate_, 0, 'g', 3), pages};
}

// DSK.

void ProgramPanel::setDskSelectionAvailable(bool available) {
    dskSelectionAvailable_ = available;
    updateDskControls();
}

void ProgramPanel::setDskCueState(DskCueState state, const QString& name, const QString& detail) {
    dskCueState_ = state;
    dskItemName_ = name;
    dskDetail_ = detail;
    updateDskControls();
}

void ProgramPanel::setDskOn(bool on) {
    dskOnState_ = on;
    if (!on)
        dskPlaying_ = false;
    updateDskControls();
}

void ProgramPanel::setDskPlaybackState(bool playing, bool enabled) {
    dskPlaying_ = playing;
    dskTransportEnabled_ = enabled;
    updateDskControls();
}

void ProgramPanel::setDskPendingOn(bool pending) {
    dskPendingOn_ = pending;
    updateDskControls();
}

void ProgramPanel::updateDskControls() {
    const bool preparing = dskCueState_ == DskCueState::Preparing;
    dskOn_->setEnabled(dskOnState_ || preparing || dskSelectionAvailable_);
    dskOn_->setChecked(dskOnState_);
    setTextIfChanged(dskOn_, QStringLiteral("DSK"));
    dskPlay_->setVisible(dskOnState_);
    dskPause_->setVisible(dskOnState_);
    dskPlay_->setEnabled(dskOnState_ && dskTransportEnabled_);
    dskPause_->setEnabled(dskOnState_ && dskTransportEnabled_);
    setButtonActive(dskPlay_, dskOnState_ && dskPlaying_);
    setButtonActive(dskPause_, dskOnState_ && !dskPlaying_);

    QString tip;
    QString name;
    const bool error = dskCueState_ == DskCueState::Error && !dskDetail_.isEmpty();
    if (dskOnState_) {
        tip = uiText("program.dsk.off_tooltip");
        name = uiText("program.dsk.on_accessible");
    } else if (preparing && dskPendingOn_) {
        tip = uiText("program.dsk.queued_tooltip").arg(dskItemName_);
        name = uiText("program.dsk.queued_accessible");
    } else if (preparing) {
        tip = uiText("program.dsk.preparing_tooltip").arg(dskItemName_);
        name = uiText("program.dsk.preparing_accessible");
    } else if (error && dskSelectionAvailable_) {
        tip = uiText("program.dsk.error_tooltip").arg(dskDetail_);
        name = uiText("program.dsk.retry_accessible").arg(dskDetail_);
    } else if (error) {
        tip = uiText("program.dsk.error_tooltip").arg(dskDetail_);
        name = uiText("program.dsk.select_accessible").arg(dskDetail_);
    } else if (dskSelectionAvailable_) {
        tip = uiText("program.dsk.send_tooltip");
        name = uiText("program.dsk.inactive_ready_accessible");
    } else {
        tip = uiText("program.dsk.select_tooltip");
        name = uiText("program.dsk.inactive_accessible");
    }
    if (dskOn_->toolTip() != tip)
        dskOn_->setToolTip(tip);
    setAccessibleNameIfChanged(dskOn_, name);
}

// BGM.

void ProgramPanel::setBgmPresentation(BgmPresentationState state, const QString& playlistText,
                                      const QString& itemText, const QString& detailText,
                                      bool faderSilent) {
    if (state != bgmState_ || itemText != bgmItemText_)
        qInfo() << "STATE BGM presentation=" << int(state) << "item=" << itemText
                << "detail=" << detailText;
    bgmState_ = state;
    bgmPlaylistText_ = playlistText;
    bgmItemText_ = itemText;
    bgmDetailText_ = detailText;
    bgmFaderSilent_ = faderSilent;
    updateBgmPresentation();
}

void ProgramPanel::setBgmFadePresentation(BgmFadeState fadeState, bool faderSilent) {
    bgmFadeState_ = fadeState;
    bgmFaderSilent_ = faderSilent;
    updateBgmPresentation();
}

void ProgramPanel::updateBgmFadeLamps() {
    if (bgmFadeState_ == BgmFadeState::FadeIn) {
        setButtonActive(bgmFadeIn_.fadeButton, bgmBlinkPhase_);
        setButtonActive(bgmFadeOut_.fadeButton, false);
    } else {
        setButtonActive(bgmFadeIn_.fadeButton, false);
        setButtonActive(bgmFadeOut_.fadeButton,
                        bgmFadeState_ == BgmFadeState::FadeOut ? bgmBlinkPhase_ : bgmFaderSilent_);
    }
}

void ProgramPanel::updateBgmPresentation() {
    setButtonActive(bgmPlay_, bgmState_ == BgmPresentationState::Playing);
    setButtonActive(bgmPause_, bgmState_ == BgmPresentationState::Paused);
    if (bgmFadeState_ == BgmFadeState::None) {
        bgmBlinkTimer_->stop();
        bgmBlinkPhase_ = false;
    } else if (!bgmBlinkTimer_->isActive()) {
        bgmBlinkPhase_ = true;
        bgmBlinkTimer_->start();
    }
    updateBgmFadeLamps();

    const char* stateId = "program.bgm.state.stopped";
    switch (bgmState_) {
        case BgmPresentationState::Loading:
            stateId = "program.bgm.state.loading";
            break;
        case BgmPresentationState::Playing:
            stateId = "program.bgm.state.playing";
            break;
        case BgmPresentationState::Paused:
            stateId = "program.bgm.state.paused";
            break;
        case BgmPresentationState::Error:
            stateId = "program.bgm.state.error";
            break;
        default:
            break;
    }
    QString stateText = uiText(stateId);
    if (bgmFadeState_ == BgmFadeState::FadeOut)
        stateText = QStringLiteral("%1 / %2").arg(stateText, uiText("program.bgm.state.fade_out"));
    else if (bgmFadeState_ == BgmFadeState::FadeIn)
        stateText = QStringLiteral("%1 / %2").arg(stateText, uiText("program.bgm.state.fade_in"));
    else if (bgmFaderSilent_)
        stateText = QStringLiteral("%1 / %2").arg(stateText, uiText("program.bgm.state.faded_out"));
    bgmModule_->setProperty("error", bgmState_ == BgmPresentationState::Error);
    restyle(bgmModule_);

    QString item;
    if (!bgmItemText_.isEmpty())
        item = bgmPlaylistText_.isEmpty()
                   ? bgmItemText_
                   : QStringLiteral("%1 / %2").arg(bgmPlaylistText_, bgmItemText_);
    else
        item = uiText("program.bgm.no_item");
    const int width = std::max(bgmItemLabel_->width(), scalePx(80));
    setTextIfChanged(bgmItemLabel_,
                     QFontMetrics(bgmItemLabel_->font()).elidedText(item, Qt::ElideMiddle, width));
    const QString tip = bgmDetailText_.isEmpty() ? item : bgmDetailText_;
    if (bgmItemLabel_->toolTip() != tip)
        bgmItemLabel_->setToolTip(tip);
    const QString current = uiText("program.bgm.current.accessible").arg(item);
    setAccessibleNameIfChanged(bgmItemLabel_, current);
    bgmModule_->setAccessibleDescription(QStringLiteral("%1. %2").arg(
        uiText("program.bgm.state.accessible").arg(stateText), current));
}

void ProgramPanel::setBgmSignalAppearance(bool signalPresent, bool clipping) {
    bgmSignalPresent_ = signalPresent;
    bgmClipping_ = clipping;
    bgmSignal_->setProperty("active", signalPresent);
    bgmSignal_->setProperty("clipped", clipping);
    bgmSignal_->setAccessibleDescription(uiText(clipping        ? "program.bgm.signal.clipped"
                                                : signalPresent ? "program.bgm.signal.active"
                                                                : "program.bgm.signal.inactive"));
    restyle(bgmSignal_);
}

void ProgramPanel::setBgmControlsVisible(bool visible) {
    bgmControlsVisible_ = visible;
    if (!visible)
        bgmFaderButton_->setChecked(false);
    bgmFaderButton_->setVisible(visible);
    bgmModule_->setVisible(visible);
}

bool ProgramPanel::setBgmMeter(double leftDbfs, double rightDbfs, bool clipping) {
    return bgmMeter_->setPeakLevelsDbfs(leftDbfs, rightDbfs, clipping);
}

// Return timer.

void ProgramPanel::setOperatorTimerPresentation(const QJsonObject& presentation) {
    operatorTimer_ = presentation;
    applyOperatorTimerPresentation();
}

void ProgramPanel::applyOperatorTimerPresentation() {
    const QJsonObject& p = operatorTimer_;
    const bool enabled = p.value(QStringLiteral("enabled")).toBool(false);
    timerModule_->setVisible(enabled);
    const QString text = p.value(QStringLiteral("text")).toString(QStringLiteral("05:00"));
    setTextIfChanged(timerRemaining_, text);
    timerStart_->setEnabled(enabled);
    timerPause_->setEnabled(enabled);
    timerReset_->setEnabled(enabled);
    const bool running = p.value(QStringLiteral("running")).toBool(false);
    const bool started = p.value(QStringLiteral("started")).toBool(false);
    setButtonActive(timerStart_, running && enabled);
    setButtonActive(timerPause_, enabled && started && !running);
    setButtonActive(timerReset_, false);

    QString border;
    const QColor warningColour(p.value(QStringLiteral("warningColor")).toString());
    if (p.value(QStringLiteral("warning")).toInt(0) > 0 && warningColour.isValid())
        border = QStringLiteral("border-color: %1;").arg(warningColour.name());

    remainingLabel_->ensurePolished();
    QFont font = remainingLabel_->font();
    // A skin may size the clock in pixels; the fitting works in points.
    double basePoints = font.pointSizeF();
    if (basePoints <= 0.0)
        basePoints = font.pixelSize() * 72.0 / std::max(1, remainingLabel_->logicalDpiY());
    double points = std::max(basePoints * 0.8, 1.0);
    const double availableWidth = timerRemaining_->width() - scalePx(16);
    const double availableHeight = timerRemaining_->height() - 2 * scalePx(2);
    for (;;) {
        font.setPointSizeF(points);
        const QFontMetricsF metrics(font);
        if (!((metrics.horizontalAdvance(text) > availableWidth
               || metrics.height() > availableHeight)
              && points > 1.0))
            break;
        points = std::max(points - 0.25 * tavrin::uiScale(), 1.0);
    }
    timerRemaining_->setFont(font);
    const QString sheet = tavrin::scaledStyleSheet(
        QStringLiteral("QLabel#operatorTimerRemaining { font-size: %1pt; %2 }"
                       "QWidget#operatorTimerControlModule QPushButton { padding: 1px 2px; "
                       "min-width: 0px; }")
            .arg(QString::number(points / tavrin::uiScale(), 'f', 4), border));
    if (timerModule_->styleSheet() != sheet)
        timerModule_->setStyleSheet(sheet);

    const int c = enabled ? timerModule_->sizeHint().height() + scalePx(6) : 0;
    strip_->setMinimumHeight(scalePx(400) - c);
    const int faderHeight = enabled ? scalePx(140) : scalePx(250);
    for (AudioFaderWidget* fader : {itemFader_, bgmFader_, masterFader_})
        fader->setMinimumHeight(faderHeight);
}

// Background.

void ProgramPanel::setPlayerBackground(const QColor& colour) {
    background_ =
        colour.isValid() ? QColor(colour.red(), colour.green(), colour.blue()) : QColor(Qt::black);
    updateBackgroundPresentation();
}

void ProgramPanel::updateBackgroundPresentation() {
    backgroundButton_->setIcon(backgroundSwatch(background_));
    const QString tip = uiText("settings.category.player_background")
                        + QStringLiteral(" (%1)").arg(background_.name().toUpper());
    backgroundButton_->setToolTip(tip);
    backgroundButton_->setAccessibleName(tip);
    for (QAction* action : backgroundActions_) {
        const QSignalBlocker blocker(action);
        action->setChecked(action->data().value<QColor>() == background_);
    }
    backgroundOther_->setIcon(backgroundSwatch(background_));
}

void ProgramPanel::chooseOtherBackground() {
    const QPointer<ProgramPanel> self(this);
    const QColor colour =
        QColorDialog::getColor(background_, this, uiText("settings.background.picker"));
    // The dialog runs its own event loop: the panel may be gone when it returns.
    if (!self)
        return;
    if (colour.isValid())
        Q_EMIT playerBackgroundRequested(colour);
}

// Audio lamps and meters.

void ProgramPanel::setInputSignalAppearance(bool active, bool clipped) {
    inputSignalActive_ = active;
    inputSignalClipped_ = clipped;
    itemSignal_->setProperty("signalActive", active);
    itemSignal_->setProperty("signalClipped", clipped);
    restyle(itemSignal_);
    itemSignal_->setAccessibleDescription(uiText(clipped  ? "audio.input.clipping"
                                                 : active ? "audio.input.detected"
                                                          : "audio.input.none"));
}

void ProgramPanel::setMuteAppearance(bool explicitlyMuted, bool effectivelyMuted) {
    mute_->setChecked(explicitlyMuted);
    mute_->setProperty("effectivelyMuted", effectivelyMuted);
    mute_->setProperty("explicitlyMuted", explicitlyMuted);
    restyle(mute_);
}

bool ProgramPanel::masterFaderAtSilence() const {
    return masterFader_->value() == masterFader_->minimum();
}

bool ProgramPanel::setItemMeter(double leftDbfs, double rightDbfs, bool clipping) {
    return itemMeter_->setPeakLevelsDbfs(leftDbfs, rightDbfs, clipping);
}

bool ProgramPanel::setMasterMeter(double leftDbfs, double rightDbfs, bool clipping) {
    return masterMeter_->setPeakLevelsDbfs(leftDbfs, rightDbfs, clipping);
}

void ProgramPanel::resetAudioPresentation() {
    bgmMeter_->resetToSilence();
    itemMeter_->resetToSilence();
    masterMeter_->resetToSilence();
    setInputSignalAppearance(false, false);
}
