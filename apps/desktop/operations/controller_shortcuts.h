#pragma once

#include <QString>

#include <memory>

class ControllerOperations;
class QAction;
class QObject;
class QWidget;

// Puts the shortcut definitions to work on the controller window: one window shortcut per
// editable definition running its action with the source "Shortcut", the same keys shown on
// the matching menu actions and in the panels' tooltips, a fixed Ctrl+Alt+S for the settings,
// and a trigger per definition key for MIDI. All shortcuts are off while a text input has the
// focus. Also creates the volume keys and wheel filter.
//
// The playlist panel and the program panel are reached through their meta-objects
// (setShortcutLabels(QString, QString), setPlayPauseShortcutLabel(QString), the child menu
// "playlistMenu"), so this library does not depend on theirs. Any pointer may be null.
class ControllerShortcuts {
public:
    ControllerShortcuts(QWidget* window, QWidget* playlistPanel, QWidget* programPanel,
                        ControllerOperations* operations, QAction* addFilesAction,
                        QAction* exitAction, QObject* viewMenu);
    ~ControllerShortcuts();
    ControllerShortcuts(const ControllerShortcuts&) = delete;
    ControllerShortcuts& operator=(const ControllerShortcuts&) = delete;

    // Re-reads the stored bindings and applies them to shortcuts, menu actions and tooltips.
    void reloadSavedSettings();

    // Runs the definition with that key (editable or fixed) with the given source tag; false
    // when no definition has that key.
    bool triggerAction(const QString& key, const char* source);

private:
    class Impl;
    std::unique_ptr<Impl> d;
};
