/*
 * Keeps the state of the panel next to the widgets that show it: the public setters take values
 * from the playout side, and the private update methods turn the stored values into text, lamps
 * and enabled states. Operator input travels the other way as signals, and the result comes back
 * through a setter, as with playbackRateRequested and setPlaybackRate. Audio has one more path,
 * because a manual fade of the item or master fader can be handed to an external renderer through
 * callbacks. The widget pointers start null, so the widgets must be built before anything uses
 * them. As a QWidget, the panel must be created and called on the GUI thread.
 */
#pragma once

// The ON AIR panel: a fixed-width column that shows what is ON AIR (monitor, file, seek bar,
// REMAIN, end mode, speed, document pages, DSK, BGM, return timer) and carries the master audio
// strip. It holds no playout logic: the playout side drives it through its setters, and operator
// input either emits a signal or runs an action through the action registry.

#include "onair/equalizer_editor.h"
#include "playlist/playlist_types.h"

#include <QColor>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

// Pointers and references are enough for these types here, so their headers are left to the source
// file. EqGains and PlaylistItemSettings are different: they are stored by value, directly or in
// an optional, and need their full definitions.
class AudioFaderWidget;
class AudioMeterWidget;
class ControllerOperations;
class HardwarePanelWidget;
class QDoubleSpinBox;
class QLabel;
class QMenu;
class QAction;
class QPushButton;
class QSpinBox;
class QTimer;
class QToolButton;
class QVariantAnimation;
class RangeMarkerSlider;

namespace tavrin {
// These must be declared inside the namespace. At global scope the same names would declare three
// unrelated types, and the members below would not match the real classes.
class AudioDelayControl;
class MasterEqDial;
class MasterEqWindow;
}  // namespace tavrin

class ProgramPanel : public QWidget {
    Q_OBJECT

public:
    // Describes how far the cue has got, not whether the DSK is on. On, pending and playing are
    // separate flags, so a Ready cue can be either on or off.
    enum class DskCueState : int { Idle = 0, Preparing = 1, Ready = 2, Error = 3 };
    enum class BgmPresentationState : int {
        Stopped = 0,
        Loading = 1,
        Playing = 2,
        Paused = 3,
        Error = 4
    };
    // Kept apart from BgmPresentationState because a fade runs on top of a playback state: BGM can
    // be Playing and FadeOut at the same time.
    enum class BgmFadeState : int { None = 0, FadeIn = 1, FadeOut = 2 };
    // BGM has no value here. Its fades are presented through BgmFadeState, and their lengths are
    // read with the configuredBgmFade methods.
    enum class ManualFadeTarget : int { None = 0, Item = 1, Master = 2 };

    // A bundle of plain pointers that is returned and stored by value. Copies point to the same
    // widgets and own none of them, but each copy has its own durationSeconds.
    struct FadeControlWidgets {
        QWidget* container = nullptr;
        QPushButton* fadeButton = nullptr;
        QDoubleSpinBox* durationSpinBox = nullptr;
        QToolButton* increaseButton = nullptr;
        QToolButton* decreaseButton = nullptr;
        // In seconds, while the BGM duration getters and the fade renderer use whole milliseconds:
        // 3.0 here corresponds to 3000 there.
        double durationSeconds = 3.0;
    };

    // Without a registry the panel binds to one of its own.
    explicit ProgramPanel(QWidget* parent = nullptr, ControllerOperations* operations = nullptr);
    ~ProgramPanel() override;

    QWidget* monitorWindow() const;
    // The caller gets a pointer without ownership and must not delete it.
    ControllerOperations* operations() const { return operations_; }
    void retranslateUi();

    // File and fault.
    void setFile(const QString& name, const QString& tooltip);
    void clearFile();
    // The fault has its own flag and text beside the file name and tooltip, so showing a fault
    // need not lose the file, and clearing it needs no new setFile.
    void setProgramFault(const QString& text);
    void clearProgramFault();

    // REMAIN timer.
    void setRemainingTime(qint64 ms);
    // Live is a separate flag rather than a special millisecond value, which leaves 0 ms free to
    // mean that no time remains.
    void setRemainingLive();
    void setTotalRemainingTime(qint64 ms);
    // The total has three cases: a number of milliseconds, infinite, or none at all. Infinite
    // needs its own flag because an empty optional already stands for none.
    void setTotalRemainingInfinite();
    void clearTotalRemainingTime();
    bool totalModeEnabled() const;
    void applyTimeSettings();

    // End mode.
    void setEndMode(const PlaylistItemSettings& settings, int count);
    // Leaves no end mode, which differs from an end mode with default settings. That is why the
    // field is an optional.
    void clearEndMode();

    // Transport and speed.
    void setPlaybackState(bool hasMedia, bool playing);
    void setPlaybackRate(double rate);
    void setPlaybackRateControlsEnabled(bool enabled);
    void setPlaybackRateControlsVisible(bool visible);
    void setOffAirButtonVisible(bool visible);
    void setFtbControlsVisible(bool visible);
    // The FTB state the button shows once its blinking ends; a change is logged.
    void setFtbButtonActive(bool active);
    // One phase of the blink while FTB fades: the light only, not a change of state.
    void setFtbButtonBlink(bool lit);

    // Documents.
    void setPowerPointNavigationState(bool active, bool canGoBack, bool canGoForward,
                                      int pageNumber, int pageCount, bool busy);
    // PDF and PowerPoint share one set of document fields, with documentIsPdf_ telling them apart.
    // The panel can therefore hold the state of one document at a time.
    void setPdfNavigationState(bool active, bool canGoBack, bool canGoForward, int pageNumber,
                               int pageCount, bool busy);

    // Seek bar.
    void setTimelineDuration(qint64 ms);
    void setTimelinePosition(qint64 ms);
    qint64 timelinePosition() const;
    // Lets the caller find out that the operator is holding the slider before it sends a new
    // position, which would otherwise compete with the drag.
    bool isTimelineSliderDown() const;
    // The in point is required and the out point may be absent. Pass nullopt for no out point,
    // since 0 is a valid position in milliseconds.
    void setRangeMarkers(qint64 inMs, std::optional<qint64> outMs);
    void clearRangeMarkers();

    // Remaining, file, modes, rate, pages, for the return monitor.
    QStringList operatorMonitorStatus() const;

    // DSK.
    void setDskSelectionAvailable(bool available);
    void setDskCueState(DskCueState state, const QString& name, const QString& detail);
    void setDskOn(bool on);
    void setDskPlaybackState(bool playing, bool enabled);
    // Covers the time between asking for the DSK and having it on. It is separate from setDskOn so
    // that a request is not shown as the finished state.
    void setDskPendingOn(bool pending);

    // BGM.
    void setBgmPresentation(BgmPresentationState state, const QString& playlistText,
                            const QString& itemText, const QString& detailText, bool faderSilent);
    // Carries faderSilent just as setBgmPresentation does. Both describe the same fader, so
    // callers should pass its current state in either call and not a fixed value.
    void setBgmFadePresentation(BgmFadeState fadeState, bool faderSilent);
    void setBgmSignalAppearance(bool signalPresent, bool clipping);
    void setBgmControlsVisible(bool visible);
    // Levels are in dBFS: 0 is digital full scale and quieter signals are negative, so 0 does not
    // mean silence.
    bool setBgmMeter(double leftDbfs, double rightDbfs, bool clipping);

    void setOperatorTimerPresentation(const QJsonObject& presentation);
    void setPlayerBackground(const QColor& colour);
    QColor playerBackground() const { return background_; }

    // Audio lamps and meters.
    void setInputSignalAppearance(bool active, bool clipped);
    // Takes two flags because sound can be muted in effect without an explicit mute, so (false,
    // true) is a meaningful combination.
    void setMuteAppearance(bool explicitlyMuted, bool effectivelyMuted);
    bool masterFaderAtSilence() const;
    bool setItemMeter(double leftDbfs, double rightDbfs, bool clipping);
    bool setMasterMeter(double leftDbfs, double rightDbfs, bool clipping);
    void resetAudioPresentation();

    // Faders, fades and EQ.
    void setItemFaderValue(int tenthsDb);
    void setItemFadeProgress(double progress);
    double itemGain() const;
    double bgmGain() const;
    double masterGain() const;
    void setBgmFaderGain(double gain);
    // Counted in frames, so the time depends on the frame rate: 2 frames last 80 ms at 25 fps but
    // 40 ms at 50 fps.
    int itemDelayFrames() const;
    void setItemDelayFrames(int frames);
    void setItemEqGains(const tavrin::EqGains& gains);
    // Returns a reference into the panel, which shows later changes and must not outlive it. Copy
    // the value to compare old and new gains. masterEqGains, by contrast, returns a copy.
    const tavrin::EqGains& itemEqGains() const { return itemEq_; }
    std::array<double, 3> masterEqGains() const { return masterEq_; }
    bool configuredBgmFadeAvailable() const;
    int configuredBgmFadeInDurationMs() const;
    int configuredBgmFadeOutDurationMs() const;

    // The fader, button and target are passed separately and must describe the same channel. There
    // is one fadeTarget_, one activeFadeButton_ and one animation, so the panel can track a single
    // manual fade at a time.
    void startManualFade(AudioFaderWidget* fader, QPushButton* button, double seconds,
                         double targetGain, ManualFadeTarget target);
    // For moves made by the operator, in contrast to setItemFaderValue and setBgmFaderGain, which
    // move a fader from code.
    void handleUserFaderOperation(AudioFaderWidget* fader);
    ManualFadeTarget manualFadeTarget() const { return fadeTarget_; }
    // Who renders the manual fades of the item and master faders on the audio side. With one,
    // the panel hands a fade over once (start), says when it ends early (stop), shows on the
    // fader where the sound has got (level), and tells when the operator or a manual fade takes
    // the item fader from the item's automatic fades (itemFaderTaken). Without one, the fader
    // itself moves the volume step by step.
    struct ManualFadeRenderer {
        // Receives the end gain and the length but no starting gain, so the renderer has to begin
        // from the level it currently has. A fade of 2.5 seconds is 2500 here.
        std::function<void(ManualFadeTarget, double targetGain, int durationMs)> start;
        std::function<void(ManualFadeTarget)> stop;
        // Calling an empty std::function throws std::bad_function_call, so each callback must be
        // set or tested before it is called.
        std::function<double(ManualFadeTarget)> level;
        std::function<void()> itemFaderTaken;
    };
    // The callbacks are stored in the panel. Whatever they capture must outlive the panel, or be
    // released by setting another renderer first; a default-constructed one has four empty
    // callbacks, as at startup.
    void setManualFadeRenderer(ManualFadeRenderer renderer);
    // Tells at any later moment what the itemFaderTaken callback announces as an event: the item's
    // automatic fades no longer control the fader.
    bool itemFaderOverridden() const { return itemOverride_; }
    bool bgmFaderShown() const { return bgmFaderShown_; }
    void showItemEqWindow();
    void showMasterEqWindow();

public Q_SLOTS:
    void setPlayPauseShortcutLabel(const QString& label);

Q_SIGNALS:
    void operatorTimerStartRequested();
    void operatorTimerPauseRequested();
    void operatorTimerResetRequested();
    void operatorTimerSettingsRequested();
    void playerBackgroundRequested(QColor color);
    void offAirRequested();
    void playRequested();
    void pauseRequested();
    void ftbRequested();
    void dskToggleRequested();
    void dskPlayRequested();
    void dskPauseRequested();
    void seekRequested(qint64 positionMs);
    // Linear gain, while setItemFaderValue takes tenths of a decibel. A setting of -60 is -6.0 dB,
    // and 10^(-6.0/20) gives a gain of about 0.501; 0 dB gives 1.0.
    void itemVolumeChanged(double linearGain);
    void bgmVolumeChanged(double linearGain);
    void masterVolumeChanged(double linearGain);
    // Band gains are in decibels, ordered low, mid, high. The three arguments share a type, so the
    // compiler will not notice a swapped order.
    void masterEqChanged(double lowDb, double midDb, double highDb);
    void itemDelayChanged(int frames);
    void masterDelayChanged(int frames);
    void itemEqChanged(double lowDb, double midDb, double highDb);
    void masterMuteChanged(bool muted);
    void powerPointPreviousRequested();
    void powerPointNextRequested();
    void playbackRateRequested(double rate);
    void bgmStopRequested();
    void bgmPlayRequested();
    void bgmPauseRequested();

protected:
    // Qt reports language, font, style and enabled changes here. Events must still reach
    // QWidget::changeEvent, or the base class misses them.
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // Returning true stops the event before the watched widget sees it, and false lets it through.
    // Once a filter is installed, events can arrive while other members are still null.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Has to run before wireButtons, bindActions and setFocusOrder, which work on widgets that do
    // not exist until then.
    void buildWidgets();
    FadeControlWidgets createFadeControl(const QString& base, const QString& text, QWidget* parent);
    // The struct is const, but the widgets behind its pointers are not, so the texts can still be
    // changed.
    void retranslateFadeControl(const FadeControlWidgets& control, const QString& prefix,
                                const QString& word);
    void wireButtons();
    void bindActions();
    void setFocusOrder();

    void updateFilePresentation();
    void updateRemainingPresentation();
    void updateEndModePresentation();
    void applyDocumentNavigationState(bool active, bool canGoBack, bool canGoForward,
                                      int pageNumber, int pageCount, bool busy);
    void updateDocumentTexts();
    void updateDskControls();
    void updateBgmPresentation();
    void updateBgmFadeLamps();
    void updateBackgroundPresentation();
    void applyOperatorTimerPresentation();
    void updateMasterEqPresentation();
    void setBgmFaderShown(bool shown);
    // A manual fade may be driven by fadeAnimation_ or by the external renderer, so ending one
    // early concerns both. A stale fadeTarget_ would make manualFadeTarget() report a fade that is
    // over.
    void cancelManualFade();
    void takeItemFader();
    void chooseOtherBackground();
    void buildMasterEqWindow();

    // The fader is a parameter here and in the next two methods, so one implementation can serve
    // the item, BGM and master faders. This one takes an absolute value, adjustVolume a
    // difference.
    bool setVolume(AudioFaderWidget* fader, int value);
    bool adjustVolume(AudioFaderWidget* fader, int delta);
    bool resetVolume(AudioFaderWidget* fader);

    ControllerOperations* operations_ = nullptr;

    // Widgets (owned by the parent chain).
    QWidget* monitor_ = nullptr;
    QLabel* sectionTitle_ = nullptr;
    QToolButton* backgroundButton_ = nullptr;
    QMenu* backgroundMenu_ = nullptr;
    QAction* backgroundTitle_ = nullptr;
    // The empty braces set the pointers to null. Without them the array elements would hold
    // indeterminate values until assigned.
    std::array<QAction*, 4> backgroundActions_{};
    QAction* backgroundOther_ = nullptr;
    QLabel* fileLabel_ = nullptr;
    RangeMarkerSlider* seekBar_ = nullptr;
    QWidget* actionPanel_ = nullptr;
    HardwarePanelWidget* remainingModule_ = nullptr;
    QLabel* remainingTitle_ = nullptr;
    QPushButton* totalModeButton_ = nullptr;
    QLabel* remainingLabel_ = nullptr;
    HardwarePanelWidget* endModeModule_ = nullptr;
    QLabel* endModeTitle_ = nullptr;
    QLabel* endModeValue_ = nullptr;
    HardwarePanelWidget* rateModule_ = nullptr;
    QLabel* rateTitle_ = nullptr;
    std::array<QPushButton*, 7> rateButtons_{};
    HardwarePanelWidget* bgmModule_ = nullptr;
    QLabel* bgmTitle_ = nullptr;
    QLabel* bgmItemLabel_ = nullptr;
    QLabel* bgmSignal_ = nullptr;
    QPushButton* bgmStop_ = nullptr;
    QPushButton* bgmPlay_ = nullptr;
    QPushButton* bgmPause_ = nullptr;
    QPushButton* bgmFaderButton_ = nullptr;
    // Works with bgmBlinkPhase_, which remembers which half of the blink is showing between two
    // timer ticks.
    QTimer* bgmBlinkTimer_ = nullptr;
    HardwarePanelWidget* documentPanel_ = nullptr;
    QLabel* documentTitle_ = nullptr;
    QPushButton* documentPrevious_ = nullptr;
    QLabel* documentPosition_ = nullptr;
    QPushButton* documentNext_ = nullptr;
    QWidget* effectsPanel_ = nullptr;
    QPushButton* dskOn_ = nullptr;
    QPushButton* dskPlay_ = nullptr;
    QPushButton* dskPause_ = nullptr;
    QWidget* transportPanel_ = nullptr;
    QWidget* ftbPanel_ = nullptr;
    QPushButton* offAir_ = nullptr;
    QPushButton* play_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPushButton* ftb_ = nullptr;
    HardwarePanelWidget* strip_ = nullptr;
    QLabel* itemFaderLabel_ = nullptr;
    QLabel* masterFaderLabel_ = nullptr;
    AudioFaderWidget* itemFader_ = nullptr;
    AudioFaderWidget* bgmFader_ = nullptr;
    AudioFaderWidget* masterFader_ = nullptr;
    QWidget* itemMeterContainer_ = nullptr;
    AudioMeterWidget* itemMeter_ = nullptr;
    AudioMeterWidget* bgmMeter_ = nullptr;
    AudioMeterWidget* masterMeter_ = nullptr;
    QLabel* itemSignal_ = nullptr;
    QPushButton* mute_ = nullptr;
    QPushButton* itemEqButton_ = nullptr;
    QPushButton* masterEqButton_ = nullptr;
    tavrin::AudioDelayControl* itemDelay_ = nullptr;
    tavrin::AudioDelayControl* masterDelay_ = nullptr;
    FadeControlWidgets bgmFadeIn_;
    FadeControlWidgets bgmFadeOut_;
    FadeControlWidgets itemFadeIn_;
    FadeControlWidgets itemFadeOut_;
    FadeControlWidgets masterFadeIn_;
    FadeControlWidgets masterFadeOut_;
    HardwarePanelWidget* timerModule_ = nullptr;
    QLabel* timerTitle_ = nullptr;
    QLabel* timerRemaining_ = nullptr;
    QPushButton* timerSettings_ = nullptr;
    QPushButton* timerStart_ = nullptr;
    QPushButton* timerPause_ = nullptr;
    QPushButton* timerReset_ = nullptr;
    QVariantAnimation* fadeAnimation_ = nullptr;
    // Starts with empty callbacks, which is the case where the panel moves the fader itself.
    ManualFadeRenderer fadeRenderer_;

    // File, timer, transport and document presentation.
    QString fileName_;
    QString fileTooltip_;
    bool fault_ = false;
    QString faultText_;
    qint64 remainingMs_ = 0;
    bool remainingLive_ = false;
    // Empty means that there is no total to show, which is different from a total of 0 ms.
    std::optional<qint64> totalRemainingMs_;
    bool totalInfinite_ = false;
    double playbackRate_ = 1.0;
    std::optional<PlaylistItemSettings> endMode_;
    int playCount_ = 0;
    bool hasMedia_ = false;
    bool ftbControlsVisible_ = true;
    // The last steady FTB state, needed to tell a change from a repeated call. Blink phases must
    // not alter it, or each flash would count as a change.
    bool ftbStateShown_ = false;
    bool documentActive_ = false;
    bool documentBusy_ = false;
    bool documentCanGoBack_ = false;
    bool documentCanGoForward_ = false;
    int documentPage_ = 0;
    int documentPageCount_ = 0;
    bool documentIsPdf_ = false;
    QString playPauseShortcut_;

    // DSK, BGM, return timer, background and lamps.
    DskCueState dskCueState_ = DskCueState::Idle;
    QString dskItemName_;
    QString dskDetail_;
    bool dskSelectionAvailable_ = false;
    bool dskPendingOn_ = false;
    bool dskOnState_ = false;
    bool dskPlaying_ = false;
    bool dskTransportEnabled_ = true;
    BgmPresentationState bgmState_ = BgmPresentationState::Stopped;
    BgmFadeState bgmFadeState_ = BgmFadeState::None;
    QString bgmPlaylistText_;
    QString bgmItemText_;
    QString bgmDetailText_;
    bool bgmFaderSilent_ = false;
    bool bgmBlinkPhase_ = false;
    bool bgmSignalPresent_ = false;
    bool bgmClipping_ = false;
    bool bgmControlsVisible_ = false;
    // Empty until the first presentation arrives. Looking up a missing key in a const QJsonObject
    // yields an undefined value, whose conversions return defaults, so reading it early does not
    // fail.
    QJsonObject operatorTimer_;
    QColor background_ = Qt::black;
    bool inputSignalActive_ = false;
    bool inputSignalClipped_ = false;

    // Faders, manual fades and EQ.
    ManualFadeTarget fadeTarget_ = ManualFadeTarget::None;
    // Points to the button of the running manual fade and does not own it. It belongs with
    // fadeTarget_, so the two should change together.
    QPushButton* activeFadeButton_ = nullptr;
    bool itemOverride_ = false;
    // Starts at unity gain, which leaves the level unchanged when multiplied in.
    double itemReferenceGain_ = 1.0;
    bool bgmFaderShown_ = false;
    // 0 dB in each band is a flat response, so neither equalizer colours the sound until a gain is
    // set.
    tavrin::EqGains itemEq_{0, 0, 0};
    std::array<double, 3> masterEq_{0.0, 0.0, 0.0};
    tavrin::EqualizerEditor* itemEqWindow_ = nullptr;
    tavrin::MasterEqWindow* masterEqWindow_ = nullptr;
    // The dials and the value labels below are parallel arrays with one entry per band, so an
    // index must mean the same band in both.
    std::array<tavrin::MasterEqDial*, 3> masterDials_{};
    std::array<QLabel*, 3> masterValueLabels_{};
    QPushButton* masterEqReset_ = nullptr;
};
