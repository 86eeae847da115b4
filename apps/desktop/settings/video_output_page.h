#pragma once

#include <QPointer>

#include <functional>

class QAction;
class QMenu;
class QScreen;
class QSettings;
class QWidget;

// The video output page's controls: the ON AIR and controller window commands of the View menu
// again, and the maximum program output resolution, saved at once and used from the next start.

namespace tavrin {

// The View menu's side of the page: the menus and actions it takes its texts from, and the
// window operations it runs. Every pointer may be gone by the time the page uses it.
struct VideoOutputWindowControls {
    QPointer<QMenu> programWindowMenu;
    QPointer<QMenu> displayTargetMenu;
    QPointer<QMenu> controllerWindowMenu;
    QPointer<QAction> programAlwaysOnTopAction;
    QPointer<QAction> programMinimizeAction;
    QPointer<QAction> controllerFullScreenAction;
    std::function<void(bool)> setProgramAlwaysOnTop;
    std::function<void()> minimizeProgramWindow;
    std::function<void(bool)> setControllerFullScreen;
    std::function<void(QScreen*)> showProgramWindowOnScreen;
    std::function<void()> syncActionStates;
    std::function<bool()> canUseProgramAlwaysOnTop;
    std::function<bool()> programAlwaysOnTop;
    std::function<bool()> controllerFullScreen;
    std::function<QScreen*()> programScreen;
    // The resolution the running output was started with (true: 4K).
    bool startup4k = false;
};

// Builds the page ("videoOutputControls") as a child of `parent` and returns it; a 250 ms refresh
// follows the windows, the screens and the saved resolution while it exists.
QWidget* buildVideoOutputControls(QWidget* parent, VideoOutputWindowControls controls);

// Stores "video/programOutput4k"; false, with the earlier value put back, when the file is in
// error, not writable, or the write is not confirmed.
bool save4kProgramOutput(QSettings& settings, bool fourK);

}  // namespace tavrin
