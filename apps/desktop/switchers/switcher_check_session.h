#pragma once

#include "switchers/roland_switcher_profiles.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// The record of one switcher check: what went over the link while it ran, kept apart from the
// operator's own answers. Passwords, the configured host and anything shaped like an IPv4
// address never reach it. GUI thread only.

namespace tavrin {

class SwitcherCheckSession {
public:
    SwitcherCheckSession() = default;

    // Resets the record and starts recording; a running check is simply replaced.
    void start(RolandSwitcherModel model, const RolandModelSettings& settings);
    // Records one event while recording (at most 2,000 kept, oldest dropped first).
    void append(const QString& kind, QString detail);
    // Ends recording; an empty reason is recorded as "Recording stopped.".
    void stop(const QString& reason);
    void setAnswers(const QString& firmware, const QJsonObject& answers, const QString& comment);
    // The "tavrin-switcher-check" report; empty when no check was ever started.
    QJsonObject report() const;

    bool isRecording() const { return recording; }
    bool hasReport() const { return !startedAt.isEmpty(); }

private:
    bool recording = false;
    RolandSwitcherModel model = RolandSwitcherModel::V8Hd;
    RolandModelSettings settings;
    QString startedAt;
    QString endedAt;
    QString stopReason;
    QString firmwareReportedByUser;
    QString operatorComment;
    QJsonObject operatorResults;
    QJsonArray events;
    qint32 droppedEventCount = 0;
};

}  // namespace tavrin
