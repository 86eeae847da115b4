#pragma once

#include <memory>

class ControllerOperations;
class QWidget;

namespace tavrin {
class UiLanguageManager;
}

// The composition root of the controller window. It owns the close of both top-level windows:
// a close request starts a staged close that stops every component without blocking, and only
// then lets the controller window close for real.
class MainController {
public:
    // Both windows stay owned by the caller; the controller window deletes itself when the
    // staged close has finished.
    MainController(QWidget* programWindow, QWidget* controllerWindow, bool programOutput4k,
                   tavrin::UiLanguageManager* languageManager);
    ~MainController();

    MainController(const MainController&) = delete;
    MainController& operator=(const MainController&) = delete;

    // True when the ON AIR playout exists and its players are available.
    bool isAvailable() const;

    // The window's action registry.
    ControllerOperations* operations() const;

    class Impl;

private:
    std::unique_ptr<Impl> d;
};
