#pragma once

#include "settings/player_settings.h"
#include "switchers/switcher_control.h"

#include <QColor>
#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QStyledItemDelegate>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class UvcDeviceMonitor;
class AudioInputDeviceMonitor;
class UvcAudioMappingStore;

namespace tavrin {

class AppearanceSettingsPage;
class AudioOutputSettingsPage;
class OperatorMonitorSettingsPage;
class UvcAudioSettingsPage;
class VirtualCameraSettingsPage;
class FileManagementSettingsPage;
class GpuSettingsCard;
class MidiControlInput;
class MidiControlSettingsPage;
class ShortcutSettingsPage;
class SwitcherSettingsPages;
class TimeLanguageSettingsPage;
class SwitcherController;
class TestPatternSettingsPage;
class UiLanguageManager;

// Draws a thin line above the first row of each group of the navigation list and makes room
// for it.
class SettingsNavigationDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static bool hasSeparatorBefore(const QModelIndex& index);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The controller's one settings window: a navigation list and a stack of pages, each saving
// its keys of the settings file as soon as a control changes. Built fresh for each opening.
class ControllerSettingsDialog : public QDialog {
    Q_OBJECT

public:
    // The collaborators are not owned and may be null.
    ControllerSettingsDialog(UvcDeviceMonitor* uvcMonitor, AudioInputDeviceMonitor* audioMonitor,
                             UvcAudioMappingStore* mappingStore,
                             SwitcherController* switcherController,
                             UiLanguageManager* languageManager, QWidget* parent = nullptr);
    ~ControllerSettingsDialog() override;

    // The page keys in navigation order.
    static const QStringList& pageKeys();

    void reloadSavedSettings();
    void setSettingsFileStatus(const QString& text);
    int navigationRow(const QString& key) const;
    void showCurrentNavigationPage();
    void updateNavigationWidth();

    // Adds a page at its place in the navigation order. A page that is not shown is kept hidden
    // and gets no row. A page with a factory is built on the first visit to its row, inside
    // `page`, which must have a layout.
    void registerPage(const QString& key, QWidget* page, bool shown = true,
                      std::function<QWidget*(QWidget* container)> factory = {});

    // The controller's MIDI control input, not owned; the MIDI page follows it and sees null once
    // it is destroyed.
    void setMidiInput(MidiControlInput* input);
    // The MIDI page, once its row was first visited.
    MidiControlSettingsPage* midiPage() const;
    void setTimeSynchronizationState(bool inProgress, const QString& text);
    void applySelectedSkin();
    // The appearance page's skin status line.
    void setStatusText(const QString& text, bool error);
    // Runs the application at a text-size step (0...2) without storing it.
    void applyTextSize(int step);

    // Accessors: what the pages show.
    PlaylistEditActivationMode playlistEditActivationMode() const;
    bool autoSelectNextItemAfterOnAir() const;
    bool preferAudioAlbumArt() const;
    bool allowSameItemOnAirRetake() const;
    bool onAirToggleMode() const;
    bool showPlaybackRateControls() const;
    bool disableFtbButton() const;
    bool showBgmPlayerControls() const;

    // The stored values.
    static PlaylistEditActivationMode savedPlaylistEditActivationMode();
    static bool savedAutoSelectNextItemAfterOnAir();
    static bool savedPreferAudioAlbumArt();
    static bool savedAllowSameItemOnAirRetake();
    static bool savedOnAirToggleMode();
    static bool savedShowPlaybackRateControls();
    static bool savedDisableFtbButton();
    static bool savedShowBgmPlayerControls();
    static QColor savedPlayerBackgroundColor();

    // The switcher pages (Roland and ATEM share one record and one save).
    SwitcherControlSettings switcherControlSettings() const;
    void saveSwitcherControlSettings();
    void updateRolandModelControls(const SwitcherControlSettings& settings);
    void refreshSwitcherConnectionIndicators(bool ready, const QString& detail);
    void updateSwitcherConnectionState(bool ready, const QString& detail);
    static SwitcherControlSettings savedSwitcherControlSettings();

    // The video output page: the main window builds its controls as a child of this page and
    // places them on it; a widget with its own layout takes the GPU card in and scrolls.
    QWidget* videoOutputPage() const { return m_videoOutputPage; }
    void addVideoOutputControls(QWidget* controls);

    // The audio output and UVC audio pages.
    void refreshAudioOutputs();
    void refreshSavedAudioOutputs();
    // The ON AIR player's applied output and the text id of its state.
    void setProgramOutputState(const QString& appliedDeviceId, const QString& stateTextId);
    void showAudioOutputPage();
    void refreshUvcAudioMappings();

Q_SIGNALS:
    void addonRestartRequested();
    void operatorMonitorSettingsChanged();
    void operatorTimerSettingsRequested();
    void timeSettingsChanged(bool remainingDefaultChanged);
    void timeSynchronizationRequested();
    void shortcutsChanged();
    void midiSettingsChanged();
    void testPatternsChanged();
    void settingsReplaced();
    void exportSettingsRequested();
    void importSettingsRequested();
    void showBgmPlayerControlsChanged(bool visible);
    void audioThumbnailPreferenceChanged(bool preferAudioAlbumArt);
    void programOutputDeviceChanged(const QString& deviceId);
    void editPflOutputDeviceChanged(const QString& deviceId);
    void switcherControlSettingsChanged(const tavrin::SwitcherControlSettings& settings);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* createPage(QLabel** title, QLabel** description, QVBoxLayout** layout);
    QVBoxLayout* addCard(QVBoxLayout* pageLayout, const char* objectName, const char* titleId);
    QLabel* addStatusLabel(QWidget* parent, QVBoxLayout* layout, const char* objectName);
    void buildPlayerPages();
    void buildSaveResetPage();
    void buildAppearanceAndTimePages();
    void buildShortcutAndMidiPages();
    void buildUpdatesPage();
    void buildDevicePages();
    void loadPlayerControls();
    void loadUpdateControls();
    void retranslateUi();

    void savePlaylistSettings();
    void saveOnAirSettings();
    void saveAudioSettings();
    void showSaveStatus(QLabel* label, bool saved, const char* savedId, const char* failedId);
    void storeSwitch(QCheckBox* box, const QString& key);
    void resetSettings();

    struct PageText {
        QLabel* label;
        const char* id;
    };

    UvcDeviceMonitor* m_uvcMonitor = nullptr;
    AudioInputDeviceMonitor* m_audioMonitor = nullptr;
    UvcAudioMappingStore* m_mappingStore = nullptr;
    SwitcherController* m_switcherController = nullptr;
    UiLanguageManager* m_languageManager = nullptr;

    QWidget* m_navigationPane = nullptr;
    QLabel* m_title = nullptr;
    QListWidget* m_navigation = nullptr;
    QStackedWidget* m_pages = nullptr;
    QPushButton* m_closeButton = nullptr;
    QHash<QWidget*, std::function<QWidget*(QWidget*)>> m_lazyPages;
    QList<PageText> m_texts;

    QComboBox* m_editMode = nullptr;
    QCheckBox* m_autoSelectNext = nullptr;
    QComboBox* m_audioThumbnail = nullptr;
    QLabel* m_playlistStatus = nullptr;
    QCheckBox* m_allowRetake = nullptr;
    QCheckBox* m_toggleMode = nullptr;
    QCheckBox* m_showRate = nullptr;
    QCheckBox* m_disableFtb = nullptr;
    QLabel* m_onAirStatus = nullptr;
    QCheckBox* m_showBgm = nullptr;
    QLabel* m_bgmStatus = nullptr;
    QPushButton* m_resetButton = nullptr;
    QPushButton* m_exportButton = nullptr;
    QPushButton* m_importButton = nullptr;
    QLabel* m_settingsFileStatus = nullptr;
    QCheckBox* m_automaticUpdates = nullptr;
    QCheckBox* m_activityNotice = nullptr;
    QLabel* m_activityNoticeText = nullptr;
    QLabel* m_updatesStatus = nullptr;
    TestPatternSettingsPage* m_testPatternPage = nullptr;
    FileManagementSettingsPage* m_fileManagementPage = nullptr;
    AppearanceSettingsPage* m_appearancePage = nullptr;
    TimeLanguageSettingsPage* m_timeLanguagePage = nullptr;
    ShortcutSettingsPage* m_shortcutPage = nullptr;
    MidiControlSettingsPage* m_midiPage = nullptr;
    QPointer<MidiControlInput> m_midiInput;
    QWidget* m_videoOutputPage = nullptr;
    GpuSettingsCard* m_gpuCard = nullptr;
    SwitcherSettingsPages* m_switcherPages = nullptr;
    VirtualCameraSettingsPage* m_virtualCameraPage = nullptr;
    OperatorMonitorSettingsPage* m_operatorMonitorPage = nullptr;
    AudioOutputSettingsPage* m_audioOutputPage = nullptr;
    UvcAudioSettingsPage* m_uvcAudioPage = nullptr;
};

}  // namespace tavrin
