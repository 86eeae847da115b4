#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "macros/macro_definition.h"

class ControllerOperations;
class PlaylistModel;

// Runs one macro at a time on the GUI thread: checks it before it starts, walks its steps on a
// 25 ms timer, executes every effect through the action registry with the source "Macro" and
// pauses or fails when what it relies on changes under it (a manual operation, a referenced
// item, the clock, the document).
class MacroRunner : public QObject {
    Q_OBJECT

public:
    enum class State { Stopped, Running, Waiting, Paused, Completed, Error };
    Q_ENUM(State)

    // Either reader may be left empty: the wall clock then reads the system time, the
    // monotonic one an elapsed timer started with the runner.
    struct Clock {
        std::function<QDateTime()> wallClock;
        std::function<qint64()> monotonicClock;
    };

    MacroRunner(PlaylistModel* model, ControllerOperations* operations, Clock clock = {},
                QObject* parent = nullptr);
    ~MacroRunner() override;

    bool start(const MacroDefinition& macro);
    // The problems that keep the macro from starting; empty when it can start.
    QStringList validate(const MacroDefinition& macro) const;

    bool isActive() const;
    qint64 remainingMs() const;
    QString statusText() const;
    bool referencesItem(quint64 itemId) const;
    // The macro editor's immediate apply of a settings patch, refused while a macro is active.
    bool applyItemSettings(quint64 itemId, const QJsonObject& patch, QString* error = nullptr);

    State state() const;
    MacroDefinition currentMacro() const;
    int currentStepIndex() const;
    QStringList logLines() const;
    QDateTime currentDateTime() const;
    qint64 monotonicNow() const;

    static QString stateText(State state);

public Q_SLOTS:
    void pause();
    void resume();
    void stop();
    void poll();
    void finishRequest(quint64 requestId, bool success, const QString& detail);
    void interrupt(const QString& reason);
    void fail(const QString& reason);
    // Pauses for a selection that would prepare another item on the standby deck. Left
    // unconnected: the ON AIR playout reports such take-overs through its intervention signal.
    void selectionChanged();

Q_SIGNALS:
    void stateChanged();
    void progressChanged();
    void logAdded(const QString& line);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
