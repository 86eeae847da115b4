#pragma once

// The plug-in scan: a detached worker finds every ".vst3" module in the given folders and runs
// the VST3 add-on once per module in its scan form, collecting the plug-in classes it reports.
// The worker and the plug-in service share only this object: the cancel flag and a snapshot of
// the progress under a mutex.

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

namespace tavrin {

namespace addons {
class VerifiedAddon;
}

class VstScan {
public:
    // How long one module's add-on run may take before it is killed.
    static constexpr qint64 kModuleLimitMs = 20000;

    struct Snapshot {
        QJsonArray plugins;  // catalogue entries found so far
        QString current;     // module being scanned
        QString error;       // why the scan stopped early
        int done = 0;        // modules finished
        int total = 0;       // modules found
        int failed = 0;      // finished modules without a valid result
        bool discovering = true;
        bool finished = false;
        bool operator==(const Snapshot&) const = default;
    };

    // `verified`, when set, is the checked add-on the worker starts instead of the file at the
    // add-on path, so a file swapped on disk is never run.
    explicit VstScan(std::shared_ptr<const addons::VerifiedAddon> verified = {},
                     qint64 moduleLimitMs = kModuleLimitMs);

    // Starts a detached worker on a new scan object and returns it.
    static std::shared_ptr<VstScan> start(const QString& addonPath, const QStringList& folders,
                                          qint64 parentPid);
    // The same on a scan object made by the caller.
    static std::shared_ptr<VstScan> start(std::shared_ptr<VstScan> scan, const QString& addonPath,
                                          const QStringList& folders, qint64 parentPid);

    // The worker body: discovery, then one add-on run per module, until done or cancelled.
    void run(const QString& addonPath, const QStringList& folders, qint64 parentPid);

    Snapshot snapshot() const;

    std::atomic<bool> cancel{false};

private:
    mutable std::mutex mutex_;
    Snapshot snapshot_;
    std::shared_ptr<const addons::VerifiedAddon> verified_;
    qint64 moduleLimitMs_;
};

// What the plug-in window shows of the scan.
struct VstScanProgress {
    QString current;
    QString error;
    int done = 0;
    int total = 0;
    int failed = 0;
    bool discovering = false;
    bool canceled = false;
};

// The folders the service scans: the platform's VST3 folders with "~" as the home folder.
QStringList vstScanFolders();

}  // namespace tavrin
