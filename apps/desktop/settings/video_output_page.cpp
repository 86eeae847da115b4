/*
 * Keeps a set of controls in step with state that can also change elsewhere: the window operations
 * handed in, the screen list and the settings file. One shared state object is captured by the
 * signal handlers. A choice goes to a callback or into the file, and the widgets are then read
 * back from the real state, so a request without effect does not stay on show. A timer repeats
 * that read while the page is visible. Read-backs set the widgets under signal blockers, or they
 * would be handled as user input.
 */
#include "settings/video_output_page.h"

#include "frame/controller_settings_location.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/settings_style.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace tavrin {
namespace {

// Read and written under this one key with false as the default, so a file without it means 1080p.
const QString kProgramOutput4kKey = QStringLiteral("video/programOutput4k");
constexpr int kRefreshMs = 250;

bool saved4kProgramOutput() {
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    return settings.value(kProgramOutput4kKey, false).toBool();
}

// What the page's handlers share; it lives as long as the page.
struct VideoOutputPage {
    VideoOutputWindowControls controls;
    QWidget* page = nullptr;
    // Outcome of the last resolution choice. It stays set until the next choice, so the periodic
    // refresh keeps the failure text instead of replacing it.
    bool saveFailed = false;
    // Parallel to the entries of `display`: entry i stands for screens[i]. The pointer turns null
    // when its screen is deleted, which marks the entry as stale.
    QList<QPointer<QScreen>> screens;
    QGroupBox* programGroup = nullptr;
    QGroupBox* controllerGroup = nullptr;
    QCheckBox* alwaysOnTop = nullptr;
    QPushButton* minimize = nullptr;
    QLabel* displayLabel = nullptr;
    QComboBox* display = nullptr;
    QLabel* resolutionLabel = nullptr;
    QComboBox* resolution = nullptr;
    QLabel* note = nullptr;
    QLabel* status = nullptr;
    QCheckBox* controllerFullScreen = nullptr;

    // The box shows the saved resolution while the text names the running one. Started at 1080p
    // with 4K chosen since: the box shows 4K, saved is true and startup4k false, so the pending
    // text appears with the 1080p entry's name.
    void updateStatus() {
        const bool saved = saved4kProgramOutput();
        {
            // Without the blocker, a changed index would run the save handler, which calls this
            // method again.
            const QSignalBlocker blocker(resolution);
            resolution->setCurrentIndex(saved ? 1 : 0);
        }
        const QString current = resolution->itemText(controls.startup4k ? 1 : 0);
        // Tested first: after a failed save the earlier value is back and may equal the running
        // one, which would read as if all were well.
        if (saveFailed)
            status->setText(
                settingsWriteFailedText(uiText("settings.video_output.resolution_save_failed")));
        else if (saved == controls.startup4k)
            status->setText(uiText("settings.video_output.resolution_current").arg(current));
        else
            status->setText(uiText("settings.video_output.resolution_pending").arg(current));
    }

    // A menu or action that is gone leaves its widget with the last text it had.
    void updateTexts() {
        if (controls.programWindowMenu)
            programGroup->setTitle(controls.programWindowMenu->title());
        if (controls.programAlwaysOnTopAction)
            alwaysOnTop->setText(controls.programAlwaysOnTopAction->text());
        if (controls.programMinimizeAction)
            minimize->setText(controls.programMinimizeAction->text());
        if (controls.displayTargetMenu)
            displayLabel->setText(controls.displayTargetMenu->title());
        if (controls.controllerWindowMenu)
            controllerGroup->setTitle(controls.controllerWindowMenu->title());
        if (controls.controllerFullScreenAction)
            controllerFullScreen->setText(controls.controllerFullScreenAction->text());
        // Accessible names are copies of the labels, so they are set after the label texts.
        display->setAccessibleName(displayLabel->text());
        resolutionLabel->setText(uiText("settings.video_output.maximum_resolution"));
        resolution->setAccessibleName(resolutionLabel->text());
        note->setText(uiText("settings.video_output.mac_resolution_note"));
        updateStatus();
    }

    // Compares count, order, identity and name. Screens A, B becoming B, A keep their count but
    // differ at position 0, so the list is rebuilt; a renamed screen is caught by its entry text.
    bool screensUnchanged(const QList<QScreen*>& current) const {
        if (current.size() != screens.size() || display->count() != screens.size())
            return false;
        for (qsizetype i = 0; i < screens.size(); ++i) {
            if (!screens.at(i) || screens.at(i) != current.at(i)
                || display->itemText(int(i)) != current.at(i)->name())
                return false;
        }
        return true;
    }

    // A missing callback counts as false: the box is unticked, and always-on-top is also disabled.
    void refresh() {
        updateStatus();
        {
            // Otherwise a state read back would be sent to the window again, and the toggle
            // handler would call refresh from within refresh.
            const QSignalBlocker onTopBlocker(alwaysOnTop);
            const QSignalBlocker fullScreenBlocker(controllerFullScreen);
            alwaysOnTop->setChecked(controls.programAlwaysOnTop && controls.programAlwaysOnTop());
            alwaysOnTop->setEnabled(controls.canUseProgramAlwaysOnTop
                                    && controls.canUseProgramAlwaysOnTop());
            controllerFullScreen->setChecked(controls.controllerFullScreen
                                             && controls.controllerFullScreen());
        }
        const QList<QScreen*> current = QGuiApplication::screens();
        const QSignalBlocker blocker(display);
        // Rebuilt only on a difference, so a tick does not reset a list the user has open.
        if (!screensUnchanged(current)) {
            display->clear();
            screens.clear();
            for (QScreen* screen : current) {
                screens.append(screen);
                display->addItem(screen->name());
            }
        }
        display->setEnabled(!current.isEmpty());
        QScreen* programScreen = controls.programScreen ? controls.programScreen() : nullptr;
        // With screens A, B and the program window on B this ends as 1. Without a program screen,
        // or with one not listed, it stays -1 and the box shows no selection.
        int index = -1;
        for (qsizetype i = 0; programScreen && i < screens.size(); ++i) {
            if (screens.at(i) == programScreen)
                index = int(i);
        }
        display->setCurrentIndex(index);
    }
};

}  // namespace

bool save4kProgramOutput(QSettings& settings, bool fourK) {
    // Takes in changes made to the file elsewhere and brings up an existing error before anything
    // is altered.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return false;
    if (!settings.isWritable())
        return false;
    const bool previous = settings.value(kProgramOutput4kKey, false).toBool();
    settings.setValue(kProgramOutput4kKey, fourK);
    // setValue changes only the value in memory; the status tells whether it was written after
    // this sync.
    settings.sync();
    if (settings.status() == QSettings::NoError)
        return true;
    // Left in memory, the refused value would be seen by other QSettings on this file and written
    // by a later sync.
    settings.setValue(kProgramOutput4kKey, previous);
    settings.sync();
    return false;
}

QWidget* buildVideoOutputControls(QWidget* parent, VideoOutputWindowControls controls) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("videoOutputControls"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(scalePx(16));
    // Handlers must capture `state`, whose copies keep the object alive; `p` only shortens names
    // within this function.
    auto state = std::make_shared<VideoOutputPage>();
    VideoOutputPage& p = *state;
    p.controls = std::move(controls);
    p.page = page;

    p.programGroup = new QGroupBox(page);
    auto* programLayout = new QVBoxLayout(p.programGroup);
    programLayout->setSpacing(scalePx(10));
    p.alwaysOnTop = new QCheckBox(p.programGroup);
    p.alwaysOnTop->setObjectName(QStringLiteral("videoOutputAlwaysOnTopCheckBox"));
    p.minimize = new QPushButton(p.programGroup);
    p.minimize->setObjectName(QStringLiteral("videoOutputMinimizeButton"));
    p.displayLabel = new QLabel(p.programGroup);
    setSettingsRole(p.displayLabel, "fieldLabel");
    p.display = new QComboBox(p.programGroup);
    p.display->setObjectName(QStringLiteral("videoOutputDisplayComboBox"));
    p.displayLabel->setBuddy(p.display);
    p.resolutionLabel = new QLabel(p.programGroup);
    setSettingsRole(p.resolutionLabel, "fieldLabel");
    p.resolution = new QComboBox(p.programGroup);
    p.resolution->setObjectName(QStringLiteral("videoOutputResolutionComboBox"));
    // The order matters: updateStatus uses index 0 for 1080p and 1 for 4K. The item data is the
    // value that gets saved.
    p.resolution->addItem(QStringLiteral("1080p (1920 x 1080)"), false);
    p.resolution->addItem(QStringLiteral("4K (3840 x 2160)"), true);
    p.resolutionLabel->setBuddy(p.resolution);
    p.note = new QLabel(p.programGroup);
    p.note->setObjectName(QStringLiteral("videoOutputResolutionNote"));
    p.note->setWordWrap(true);
    setSettingsRole(p.note, "description");
    p.status = new QLabel(p.programGroup);
    p.status->setObjectName(QStringLiteral("videoOutputResolutionStatus"));
    p.status->setWordWrap(true);
    setSettingsRole(p.status, "status");
    programLayout->addWidget(p.alwaysOnTop);
    programLayout->addWidget(p.minimize, 0, Qt::AlignLeft);
    programLayout->addWidget(p.displayLabel);
    programLayout->addWidget(p.display);
    programLayout->addWidget(p.resolutionLabel);
    programLayout->addWidget(p.resolution);
    programLayout->addWidget(p.note);
    programLayout->addWidget(p.status);
    layout->addWidget(p.programGroup);

    p.controllerGroup = new QGroupBox(page);
    auto* controllerLayout = new QVBoxLayout(p.controllerGroup);
    p.controllerFullScreen = new QCheckBox(p.controllerGroup);
    p.controllerFullScreen->setObjectName(
        QStringLiteral("videoOutputControllerFullScreenCheckBox"));
    controllerLayout->addWidget(p.controllerFullScreen);
    layout->addWidget(p.controllerGroup);

    // Connected after the entries are added: the first one moves the index from -1 to 0, which
    // would store 1080p unasked.
    QObject::connect(p.resolution, &QComboBox::currentIndexChanged, page, [state](int index) {
        QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
        const bool fourK = state->resolution->itemData(index).toBool();
        state->saveFailed = !save4kProgramOutput(settings, fourK);
        state->updateStatus();
    });
    QObject::connect(p.alwaysOnTop, &QCheckBox::toggled, page, [state](bool checked) {
        if (state->controls.setProgramAlwaysOnTop)
            state->controls.setProgramAlwaysOnTop(checked);
        if (state->controls.syncActionStates)
            state->controls.syncActionStates();
        // Puts the tick back if the window did not take the change.
        state->refresh();
    });
    QObject::connect(p.minimize, &QPushButton::clicked, page, [state] {
        if (state->controls.minimizeProgramWindow)
            state->controls.minimizeProgramWindow();
    });
    QObject::connect(p.controllerFullScreen, &QCheckBox::toggled, page, [state](bool checked) {
        if (state->controls.setControllerFullScreen)
            state->controls.setControllerFullScreen(checked);
        if (state->controls.syncActionStates)
            state->controls.syncActionStates();
        state->refresh();
    });
    // activated comes only from the user, and also when the current entry is picked again. The
    // screen may have gone since the last refresh, hence the null check.
    QObject::connect(p.display, &QComboBox::activated, page, [state](int index) {
        if (index >= 0 && index < state->screens.size() && state->screens.at(index)
            && state->controls.showProgramWindowOnScreen)
            state->controls.showProgramWindowOnScreen(state->screens.at(index));
        state->refresh();
    });

    const auto retranslate = [state] { state->updateTexts(); };
    // A menu's title belongs to its menuAction, whose changed signal therefore announces a new
    // title.
    const QList<QAction*> sources = {
        p.controls.programWindowMenu ? p.controls.programWindowMenu->menuAction() : nullptr,
        p.controls.controllerWindowMenu ? p.controls.controllerWindowMenu->menuAction() : nullptr,
        p.controls.displayTargetMenu ? p.controls.displayTargetMenu->menuAction() : nullptr,
        p.controls.programAlwaysOnTopAction.data(),
        p.controls.programMinimizeAction.data(),
        p.controls.controllerFullScreenAction.data()};
    for (QAction* action : sources) {
        if (action)
            QObject::connect(action, &QAction::changed, page, retranslate);
    }

    p.updateTexts();
    auto* timer = new QTimer(page);
    QObject::connect(timer, &QTimer::timeout, page, [state] {
        // A hidden page is skipped, so once shown it can lag by up to one interval.
        if (state->page->isVisible())
            state->refresh();
    });
    timer->start(kRefreshMs);
    // The page is not visible yet, so the timer would not fill it before it is shown.
    p.refresh();
    return page;
}

}  // namespace tavrin
