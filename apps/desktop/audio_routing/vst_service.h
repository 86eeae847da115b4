#pragma once

// Runs the VST3 plug-ins of the three insert points, each in its own add-on process: keeps the
// operator's selection, proves a new instance as a candidate beside the serving one, switches
// the audio over in one step, watches the instance and reports failures while audio passes dry.

#include "audio_routing/audio_routing_services.h"
#include "audio_routing/vst_scan.h"

#include <QJsonArray>

#include <QObject>
#include <QString>

#include <memory>

namespace tavrin {

class VstService : public QObject {
    Q_OBJECT

public:
    // How long an instance may take to become ready, between two heartbeats and for a
    // checkpoint. Tests lengthen them so that a loaded machine cannot decide a case that is not
    // about them, or shorten one for a case that waits for it to pass.
    struct Limits {
        qint64 readyMs = 15000;
        qint64 heartbeatMs = 2000;
        qint64 checkpointMs = 1500;
    };

    static VstService* instance();
    ~VstService() override;

    static QString addonPath();
    bool available() const;

    void reloadSettings();
    bool setEnabled(bool enabled);
    void select(VstSlot slot, const QString& path, const QString& uid, bool fresh = false);
    void activate(VstSlot slot);
    void bypass(VstSlot slot, bool on);
    void openEditor(VstSlot slot, quint64 owner, int x, int y);

    bool active(VstSlot slot) const;
    bool bypassed(VstSlot slot) const;
    bool applying(VstSlot slot) const;
    QString statusKey(VstSlot slot) const;
    QString detail(VstSlot slot) const;
    QString applyError(VstSlot slot) const;
    QString selectedPath(VstSlot slot) const;
    QString selectedUid(VstSlot slot) const;
    int latency(VstSlot slot) const;
    // The catalogue of the last scan (entries with "path", "uid", "name", "vendor", ...).
    QJsonArray plugins() const;

    // Starts a scan of the VST3 folders unless one runs or the add-on is not available.
    void scan();
    void cancelScan();
    bool scanning() const;
    // A scan was started in this process.
    bool catalogRequested() const;
    VstScanProgress scanProgress() const;

    // Asks every running and retired instance for a checkpoint and keeps what arrives within
    // 1,500 ms; false when any did not arrive or could not be kept.
    bool saveStates();

    void setLimits(const Limits& limits);

    // Saves the states and stops every instance; also run when the application quits.
    void shutdown();

Q_SIGNALS:
    void changed();
    void catalogChanged();
    void scanProgressChanged();
    void failure(const QString& channel, const QString& reason);
    void applicationFailed(const QString& channel, const QString& reason);

private:
    explicit VstService(QObject* parent);
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace tavrin
