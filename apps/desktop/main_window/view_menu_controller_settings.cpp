// The video output settings page's window controls, which repeat the View menu's commands.

#include "frame/controller_startup.h"
#include "main_window/view_menu_controller.h"
#include "settings/video_output_page.h"

#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace tavrin {

// Fills one struct with the controller's menus and actions, callbacks that change the windows, and
// queries that read their state, so the page's changes go through the controller's own methods.
QWidget* ViewMenuController::createSettingsWidget(QWidget* parent) {
    VideoOutputWindowControls controls;
    controls.programWindowMenu = programWindowMenu;
    controls.displayTargetMenu = displayTargetMenu;
    controls.controllerWindowMenu = controllerWindowMenu;
    controls.programAlwaysOnTopAction = programAlwaysOnTopAction;
    controls.programMinimizeAction = programMinimizeAction;
    controls.controllerFullScreenAction = controllerFullScreenAction;
    // The callbacks may be kept longer than the controller lives. A QPointer turns null when its
    // object is destroyed, so a late call then does nothing, or a query returns false or null.
    const QPointer<ViewMenuController> self(this);
    controls.setProgramAlwaysOnTop = [self](bool onTop) {
        if (self)
            self->setProgramAlwaysOnTop(onTop);
    };
    controls.minimizeProgramWindow = [self] {
        if (self)
            self->minimizeProgramWindow();
    };
    controls.setControllerFullScreen = [self](bool fullScreen) {
        if (self)
            self->setControllerFullScreen(fullScreen);
    };
    controls.showProgramWindowOnScreen = [self](QScreen* screen) {
        if (self)
            self->showProgramWindowOnScreen(screen);
    };
    controls.syncActionStates = [self] {
        if (self)
            self->syncActionStates();
    };
    controls.canUseProgramAlwaysOnTop = [self] { return self && self->canUseProgramAlwaysOnTop(); };
    // Reads the window's flag at the moment of the call; without a controller or program window
    // the answer is false.
    controls.programAlwaysOnTop = [self] {
        return self && self->programWindow
               && self->programWindow->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    };
    controls.controllerFullScreen = [self] {
        return self && self->controllerWindow && self->controllerWindow->isFullScreen();
    };
    controls.programScreen = [self]() -> QScreen* {
        if (!self || !self->programWindow)
            return nullptr;
        // Until the native window exists windowHandle() is null, and the widget's own screen
        // serves as the fallback.
        if (const QWindow* handle = self->programWindow->windowHandle()) {
            if (QScreen* screen = handle->screen())
                return screen;
        }
        return self->programWindow->screen();
    };
    controls.startup4k = initializeProgramOutputResolution(false);
    // The struct is moved from here, so every field must be set before this line.
    return buildVideoOutputControls(parent, std::move(controls));
}

}  // namespace tavrin
