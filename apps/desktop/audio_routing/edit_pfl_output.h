#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

namespace tavrin {
class EditPflFeed;
}

// Turns EDIT PFL on and off by supervising tavrin-pfl-output, which reads the EDIT deck's PFL
// block as its standard input. Switching off only mutes the block, so the program keeps its
// device open; it is stopped for a device change, after a failure and at shutdown. The block's
// reader state and heartbeat are watched every 100 ms. GUI thread only.
class EditPflOutput : public QObject {
    Q_OBJECT

public:
    static constexpr int kPollIntervalMs = 100;
    static constexpr qint64 kStopGraceNs = 1'500'000'000;
    static constexpr qint64 kOpenLimitNs = 5'000'000'000;
    static constexpr qint64 kHeartbeatLimitNs = 2'000'000'000;

    // `programDirectory` holds tavrin-pfl-output; empty stands for the running program's
    // directory.
    explicit EditPflOutput(std::shared_ptr<tavrin::EditPflFeed> feed, QObject* parent = nullptr,
                           const QString& programDirectory = QString());
    ~EditPflOutput() override;

    void setEnabled(bool on);
    // A sink name or "@system-default"; empty = none.
    void setDeviceId(const QString& id);

    // PFL requested on, the program ready and no stop pending.
    bool enabled() const;
    bool canEnable() const;
    QString deviceId() const;
    // The status text id ("edit.pfl.off"...) and its text in the current UI language.
    QByteArray statusId() const;
    QString statusText() const;
    std::shared_ptr<tavrin::EditPflFeed> feed() const;
    // The running program's process id, 0 when none runs.
    qint64 programProcessId() const;

    // Stops everything for application exit; every later call is ignored.
    void shutdown();
    bool shutdownComplete() const;

Q_SIGNALS:
    void stateChanged();
    void outputError(const QString& message);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
