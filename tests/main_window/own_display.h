#pragma once

// An X server of the test's own (Xvfb) with one screen of a chosen size, and on request a
// window manager on it (openbox), for tests that need a screen size or a window manager the
// shared display of the test command does not have. Both end with the object.

#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>

class OwnDisplay {
public:
    OwnDisplay(const QSize& screen, bool windowManager);
    ~OwnDisplay();
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    // Starts the server (and the window manager, once it manages the screen); the reason when
    // it fails.
    bool start(QString* error);
    // ":N"
    QString name() const { return m_name; }
    // The environment of a child that shows its windows here.
    QProcessEnvironment environment() const;

private:
    QSize m_screen;
    bool m_windowManager;
    QString m_name;
    QProcess m_server;
    QProcess m_manager;
};
