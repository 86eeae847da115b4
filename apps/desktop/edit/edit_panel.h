#pragma once

// The EDIT deck's panel: the preview monitor with its seek bar and file label, the transport,
// the IN/OUT controls, the START MODE and END MODE controls of the loaded item and the nominal
// strip. It holds no playback logic: the EDIT session fills it through the state operations
// below, and operator input leaves as the panel's signals or as actions of the registry.

#include "frame/localized_text.h"
#include "onair/equalizer_editor.h"
#include "playlist/playlist_types.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>

class AudioFaderWidget;
class AudioMeterWidget;
class ControllerOperations;
class EditLivePreviewWidget;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QImage;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedLayout;
class QToolButton;
class RangeMarkerSlider;
class UserInfoCenter;

class EditPanel : public QWidget {
    Q_OBJECT

public:
    // A spin box with its two step buttons, enabled and disabled as one widget.
    struct SpinBoxEditor {
        QWidget* container = nullptr;
        QToolButton* increaseButton = nullptr;
        QToolButton* decreaseButton = nullptr;
    };

    // Without a registry the panel binds its actions in one of its own; without a message
    // centre error statuses are dropped.
    EditPanel(UserInfoCenter* userInfoCenter, QWidget* parent = nullptr,
              ControllerOperations* operations = nullptr);
    ~EditPanel() override;

    // The native surface the EDIT player's video sink draws into.
    QWidget* videoSurface() const;
    void retranslateUi();

    // Editor state.
    void setEditorState(const std::optional<PlaylistItemSettings>& settings, bool pointsEditable,
                        bool settingsEditable, const QList<PlaylistItemState>& items,
                        const QSet<quint64>& offlineItemIds, bool liveSource);
    // As above with the GOTO target list kept as it is: only the choice in it follows.
    void setEditorSettings(const std::optional<PlaylistItemSettings>& settings, bool pointsEditable,
                           bool settingsEditable, bool liveSource);

    // Statuses: only errors reach the operator.
    void setStatus(const QString& text, bool error);
    void setStatus(const tavrin::LocalizedText& text, bool error);
    void setStatusToolTip(const QString& detail);

    // Transport.
    void setTransportEnabled(bool enabled);
    void setPlaybackState(bool playing);

    // IN / OUT.
    void updateEditPointTimeDisplays();
    void updateEditPointButtonAppearance();
    void commitEditPointTime(QLineEdit* field, bool inPoint);

    // GOTO and repeat lists.
    void updateGotoTargetItems(unsigned long long selectedItemId);
    void selectGotoTarget(unsigned long long itemId);
    void updateGotoTargetAvailability(int index, const PlaylistItemState& item);
    void setGotoTargetOffline(unsigned long long itemId, bool offline);
    void selectRepeatEndMode(PlaylistRepeatEndMode mode);
    void updateRepeatEndModeItems(PlaylistRepeatEndMode mode);

    // PFL, meter and SIG.
    void setPflState(bool on, bool available, const QString& toolTip);
    void setAudioLevel(double leftDb, double rightDb, bool clipping);
    void setInputSignalAppearance(bool active, bool clipped);
    void resetAudioPresentation();

    // Seek bar.
    void setTimelineDuration(long long durationMs);
    void setTimelinePosition(long long positionMs);
    bool isTimelineSliderDown() const;
    void resetForLoadedMedia();

    // File label and monitor.
    void setFile(const QString& text, const QString& toolTip);
    void clearFile();
    void updateFilePresentation();
    void setLiveFrame(const QImage& image);
    void clearLiveFrame();

    int nominalVolumeValue() const;

    // Handler of OpenNominalEq: the EDIT plug-in window, or else the panel's own EQ window.
    void openNominalEq();

Q_SIGNALS:
    void playRequested();
    void pflRequested(bool enabled);
    void pauseRequested();
    void stopRequested();
    void jumpToStartRequested();
    void jumpToInRequested();
    void jumpToOutRequested();
    void jumpToEndRequested();
    void scanBackwardRequested();
    void scanForwardRequested();
    void scanStopRequested();
    void setInRequested();
    void setOutRequested();
    void inPointTimeRequested(qint64 positionMs);
    void outPointTimeRequested(qint64 positionMs);
    void startModeRequested(PlaylistStartMode mode);
    void endModeRequested(PlaylistEndMode mode);
    void gotoTargetRequested(quint64 itemId);
    // The operator is about to use the GOTO target list: a list that is behind should be
    // brought up to date now.
    void gotoTargetsWanted();
    void repeatOptionsRequested(int count, PlaylistRepeatEndMode endMode);
    void fadeInRequested(bool enabled, qint64 durationMs);
    void fadeOutRequested(bool enabled, qint64 durationMs);
    void endCrossfadeRequested(bool enabled, qint64 durationMs);
    void nominalVolumeRequested(int volumeTenthsDb);
    void nominalDelayRequested(int frames);
    void nominalEqRequested(int lowTenthsDb, int midTenthsDb, int highTenthsDb);
    void seekRequested(qint64 positionMs);
    void frameStepRequested(int frameCount);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyEditorSettings(const std::optional<PlaylistItemSettings>& settings,
                             bool pointsEditable, bool settingsEditable, bool liveSource,
                             bool newTargets);
    void buildWidgets();
    QWidget* buildNominalStrip(QWidget* parent);
    void buildLayout();
    void connectControls();
    void bindActions();
    void setTabOrderOfEditors();
    void flashButton(QPushButton* button);
    bool setEditVolume(int value);

    ControllerOperations* operations_ = nullptr;
    UserInfoCenter* userInfoCenter_ = nullptr;

    bool settingsEditable_ = false;
    bool pflOn_ = false;
    bool pflAvailable_ = false;
    tavrin::EqGains nominalEq_{0, 0, 0};
    tavrin::EqualizerEditor* eqEditor_ = nullptr;
    QString statusDetail_;
    QString fileText_;
    QString fileToolTip_;
    QList<PlaylistItemState> itemStates_;
    QSet<quint64> offlineItemIds_;
    std::optional<PlaylistItemSettings> editorSettings_;
    qint64 mediaDurationMs_ = -1;
    double peakLeftDb_ = -60.0;
    double peakRightDb_ = -60.0;
    bool peakClipping_ = false;
    bool inputSignalActive_ = false;
    bool inputSignalClipped_ = false;
    // The lamp shows the two flags above (false until it is first styled, or when its texts
    // must be set again).
    bool inputSignalShown_ = false;
    int wheelRemainder_ = 0;

    // Controls (children of the panel).
    AudioMeterWidget* meter_ = nullptr;
    AudioFaderWidget* nominalFader_ = nullptr;
    QWidget* monitorFrame_ = nullptr;
    QWidget* monitor_ = nullptr;
    QStackedLayout* monitorStack_ = nullptr;
    QWidget* videoSurface_ = nullptr;
    EditLivePreviewWidget* livePreview_ = nullptr;
    RangeMarkerSlider* seekBar_ = nullptr;
    QLabel* fileLabel_ = nullptr;
    QLabel* sectionTitle_ = nullptr;
    QPushButton* jumpToStart_ = nullptr;
    QPushButton* jumpToIn_ = nullptr;
    QPushButton* rewind_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPushButton* play_ = nullptr;
    QPushButton* forward_ = nullptr;
    QPushButton* jumpToOut_ = nullptr;
    QPushButton* jumpToEnd_ = nullptr;
    QPushButton* setIn_ = nullptr;
    QLineEdit* inTime_ = nullptr;
    QLineEdit* outTime_ = nullptr;
    QPushButton* setOut_ = nullptr;
    QPushButton* startPause_ = nullptr;
    QPushButton* startPlay_ = nullptr;
    QPushButton* endStop_ = nullptr;
    QPushButton* endPause_ = nullptr;
    QPushButton* endRepeat_ = nullptr;
    QPushButton* endNext_ = nullptr;
    QPushButton* endGoto_ = nullptr;
    QButtonGroup* startModeGroup_ = nullptr;
    QButtonGroup* endModeGroup_ = nullptr;
    QCheckBox* fadeIn_ = nullptr;
    QCheckBox* fadeOut_ = nullptr;
    QCheckBox* crossfade_ = nullptr;
    QDoubleSpinBox* fadeInDuration_ = nullptr;
    QDoubleSpinBox* fadeOutDuration_ = nullptr;
    QDoubleSpinBox* crossfadeDuration_ = nullptr;
    SpinBoxEditor fadeInEditor_;
    SpinBoxEditor fadeOutEditor_;
    SpinBoxEditor crossfadeEditor_;
    QLabel* gotoLabel_ = nullptr;
    QComboBox* gotoCombo_ = nullptr;
    QLabel* repeatOptionLabel_ = nullptr;
    QLabel* repeatCountLabel_ = nullptr;
    QSpinBox* repeatCount_ = nullptr;
    SpinBoxEditor repeatCountEditor_;
    QLabel* repeatEndModeLabel_ = nullptr;
    QComboBox* repeatEndModeCombo_ = nullptr;
    QPushButton* pflButton_ = nullptr;
    QPushButton* eqButton_ = nullptr;
    QSpinBox* nominalDelay_ = nullptr;
    QLabel* inputSignal_ = nullptr;
    QLabel* nominalVolumeLabel_ = nullptr;
    QWidget* modulesColumn_ = nullptr;
    QWidget* nominalStrip_ = nullptr;
};
