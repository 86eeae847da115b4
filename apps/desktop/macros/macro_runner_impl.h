#pragma once

// State of MacroRunner, shared by its run-loop and step-execution sources.

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "macros/macro_runner.h"
#include "macros/macro_watched_items.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_model.h"

struct MacroRunner::Impl {
    explicit Impl(MacroRunner* owner) : q(owner) {}

    MacroRunner* q;
    QPointer<PlaylistModel> model;
    QPointer<ControllerOperations> operations;
    std::function<QDateTime()> wallClock;
    std::function<qint64()> monotonicClock;
    QElapsedTimer elapsed;
    QTimer timer;

    MacroDefinition macro;
    State state = State::Stopped;
    State stateBeforePause = State::Running;
    int index = -1;
    quint64 requestCounter = 0;
    quint64 pendingRequestId = 0;
    // A playout request went out since the last cancellation: the playout side may hold
    // something of the macro's (a pending request, a reservation) that a cancellation drops.
    bool playoutRequestsSent = false;
    qint64 requestStartMs = 0;
    qint64 delayDeadlineMs = 0;
    qint64 remainingAtPauseMs = 0;
    bool stepInProgress = false;
    bool dispatching = false;
    bool ownChange = false;
    bool manualWaitPending = false;
    QDateTime lastWall;
    QByteArray lastZone;
    qint64 lastMono = 0;
    MacroWatchedItems watched;
    QString detail;
    QStringList log;

    bool waitingOrRunning() const { return state == State::Running || state == State::Waiting; }
    const MacroStep* currentStep() const {
        return index >= 0 && index < macro.steps.size() ? &macro.steps.at(index) : nullptr;
    }

    void setState(State next);
    void appendLog(const QString& message);
    void takeClockReadings(const QDateTime& now, qint64 mono);
    void advance();
    void cancelRequests();
    void complete();

    // Steps.
    bool targetCheck(const MacroStep& step, bool withSettings, QString* error) const;
    QDateTime effectiveTakeTime(const QList<MacroStep>& steps, int takeIndex) const;
    void executeCurrent(const QDateTime& now, qint64 mono);

    // Reactions.
    void beforeOperation(ControllerOperations::Action action, const QString& source);
    void itemChangedOrRemoved(quint64 itemId);
    void itemReplaced(quint64 itemId);
    void itemAvailabilityChanged(quint64 itemId, bool offline);
    void modelReset();
    void modelDestroyed();
};
