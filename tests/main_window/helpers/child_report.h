#pragma once

// How a controller child tells its test what it found: one "key=value" line per finding, on
// standard output, flushed at once.

#include <QGuiApplication>
#include <QString>
#include <QTextStream>
#include <QWidget>
#include <QWindow>

inline void report(const QString& key, const QString& value) {
    static QTextStream stream(stdout);
    stream << key << '=' << value << Qt::endl;
}

// Shortcuts answer only in the active window: the test waits for "active=true" before it types.
// The X focus may sit on one of the window's native children (the video previews).
inline void reportWhenActive(QWidget* window) {
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, window, [window](QWindow* focus) {
        bool active = false;
        for (QWindow* each = focus; each && !active; each = each->parent())
            active = each == window->windowHandle();
        report(QStringLiteral("active"), active ? QStringLiteral("true") : QStringLiteral("false"));
    });
}
