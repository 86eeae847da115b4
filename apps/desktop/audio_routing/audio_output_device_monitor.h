#pragma once

#include "audio_routing/audio_output_choice.h"

#include <QObject>
#include <QString>

#include <memory>

// Learns the current output devices by running tavrin-audio-devices ("--list") and reading its
// one line of JSON. At most one lister runs at a time, each for at most 3 s. GUI thread only.
class AudioOutputDeviceMonitor : public QObject {
    Q_OBJECT

public:
    static constexpr int kMinimumIntervalMs = 1000;
    static constexpr int kRunLimitMs = 3000;

    // Runs the first refresh at once and then one a second. `programDirectory` holds the lister;
    // empty stands for the running program's directory.
    explicit AudioOutputDeviceMonitor(QObject* parent = nullptr,
                                      const QString& programDirectory = QString());
    ~AudioOutputDeviceMonitor() override;

    tavrin::AudioOutputDeviceList devices() const;
    QString defaultDeviceId() const;

    // ≤ 0 stops the periodic runs (refresh still works); otherwise at least 1,000 ms.
    void setRefreshInterval(int ms);
    int refreshInterval() const;  // 0 while stopped

    // From now on no run starts and nothing is emitted; a running lister is killed.
    void requestShutdown();
    bool shutdownComplete() const;

public Q_SLOTS:
    // Starts one lister run; dropped while one runs or after the shutdown request.
    void refresh();

Q_SIGNALS:
    // The list or the default changed, or the first result arrived.
    void devicesChanged();
    // One lister run ended.
    void refreshed(bool success);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
