/*
 * Finds VST3 modules below the given folders and has a separate add-on process examine them one at
 * a time, so a module that crashes or hangs costs only its own result. start() runs the work on a
 * detached thread; callers follow it through snapshot(), a copy taken under the mutex, and end it
 * early through `cancel`. Each child writes JSON to a temporary file, from which the worker takes
 * the valid entries.
 */
#include "audio_routing/vst_scan.h"

#include "addons/addon_loader.h"
#include "platform/platform_profile.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <thread>

namespace tavrin {
namespace {

constexpr int kStartLimitMs = 5000;
constexpr int kPollMs = 50;
constexpr int kKillWaitMs = 3000;
// 8 MiB, or 8,388,608 bytes; a result of exactly that size is already refused.
constexpr qint64 kResultLimitBytes = 8 * 1024 * 1024;

// The entries of one module's result; elements that are not proper classes are dropped.
QJsonArray entriesOf(const QJsonArray& result, const QString& module) {
    QJsonArray entries;
    for (const QJsonValue& value : result) {
        QJsonObject entry = value.toObject();
        const QJsonValue uid = entry.value(QStringLiteral("uid"));
        const QJsonValue name = entry.value(QStringLiteral("name"));
        // An element that is not an object becomes an empty one and fails here, as does a uid that
        // is not exactly 32 characters long.
        if (!uid.isString() || uid.toString().size() != 32 || !name.isString()
            || name.toString().isEmpty())
            continue;
        // Set from the scanned module, replacing any path the result itself contained.
        entry.insert(QStringLiteral("path"), module);
        entries.append(entry);
    }
    return entries;
}

}  // namespace

VstScan::VstScan(std::shared_ptr<const addons::VerifiedAddon> verified, qint64 moduleLimitMs)
    : verified_(std::move(verified)), moduleLimitMs_(moduleLimitMs) {}

std::shared_ptr<VstScan> VstScan::start(const QString& addonPath, const QStringList& folders,
                                        qint64 parentPid) {
    return start(std::make_shared<VstScan>(), addonPath, folders, parentPid);
}

std::shared_ptr<VstScan> VstScan::start(std::shared_ptr<VstScan> scan, const QString& addonPath,
                                        const QStringList& folders, qint64 parentPid) {
    try {
        // The thread holds its own reference, so the scan outlives a caller that drops its
        // pointer.
        std::thread([scan, addonPath, folders, parentPid] {
            try {
                scan->run(addonPath, folders, parentPid);
            } catch (...) {
                // An exception leaving a thread function would end the whole application, so it
                // becomes an error in the snapshot.
                std::lock_guard lock(scan->mutex_);
                scan->snapshot_.error = QStringLiteral("The VST scan worker failed.");
            }
            std::lock_guard lock(scan->mutex_);
            // Set last on every way out of run(), including cancellation and errors, so a caller
            // waiting for it does not wait for ever.
            scan->snapshot_.finished = true;
        }).detach();
    } catch (...) {
        std::lock_guard lock(scan->mutex_);
        scan->snapshot_.error = QStringLiteral("Could not start the VST scan worker.");
        // No thread exists to set this, so it is done here.
        scan->snapshot_.finished = true;
    }
    return scan;
}

VstScan::Snapshot VstScan::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

void VstScan::run(const QString& addonPath, const QStringList& folders, qint64 parentPid) {
    const auto canceled = [this] { return cancel.load(std::memory_order_acquire); };

    // A module's inside is never searched, and a linked folder is never followed, so a link
    // cannot lead the walk in circles.
    QStringList pending = folders;
    QStringList modules;
    while (!pending.isEmpty() && !canceled()) {
        const QString folder = pending.takeLast();
        const QFileInfoList entries = QDir(folder).entryInfoList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
        for (const QFileInfo& entry : entries) {
            if (canceled())
                break;
            const QString path = QDir::cleanPath(entry.absoluteFilePath());
            // Tested before isDir(), so a module may be a single file or a bundle folder, and a
            // linked module is accepted too.
            if (path.endsWith(QLatin1String(".vst3"), Qt::CaseInsensitive))
                modules.append(path);
            else if (entry.isDir() && !entry.isSymLink())
                pending.append(path);
        }
    }
    if (canceled())
        return;
    // Overlapping folders, such as one nested in another, find the same module twice.
    modules.removeDuplicates();
    // Sorts without regard to case and breaks ties by exact comparison, so "Echo.vst3" and
    // "echo.vst3" always come in the same order.
    std::sort(modules.begin(), modules.end(), [](const QString& a, const QString& b) {
        const int folded = a.compare(b, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a < b;
    });
    {
        std::lock_guard lock(mutex_);
        // Changed together with the total under one lock, so no snapshot shows the search as
        // finished with the module count still missing.
        snapshot_.discovering = false;
        snapshot_.total = int(modules.size());
    }

    QTemporaryDir results;
    if (!results.isValid()) {
        std::lock_guard lock(mutex_);
        snapshot_.error = results.errorString();
        return;
    }
    const QString resultPath = results.filePath(QStringLiteral("scan.json"));

    for (const QString& module : std::as_const(modules)) {
        if (canceled())
            return;
        {
            std::lock_guard lock(mutex_);
            snapshot_.current = module;
        }
        qInfo().noquote() << "VST_SCAN_BEGIN" << module;
        QElapsedTimer timer;
        timer.start();
        QProcess process;
        // Nothing reads the child's output, so it is discarded instead of being buffered in this
        // process.
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        const QStringList arguments = {QStringLiteral("--scan"),   module,
                                       QStringLiteral("--result"), resultPath,
                                       QStringLiteral("--parent"), QString::number(parentPid)};
        if (verified_)
            verified_->start(process, arguments);
        else
            process.start(addonPath, arguments);
        const bool started = process.waitForStarted(kStartLimitMs);
        bool finished = false;
        while (started) {
            // Waiting in 50 ms slices lets a cancellation take effect quickly instead of after the
            // module's whole time limit. The state is checked as well because waitForFinished also
            // returns false for a process that has already ended.
            if (process.waitForFinished(kPollMs) || process.state() == QProcess::NotRunning) {
                finished = true;
                break;
            }
            // The clock started before the launch, so start-up time counts towards the limit. A
            // killed child leaves `finished` false and its module counts as failed.
            if (canceled() || timer.elapsed() >= moduleLimitMs_) {
                process.kill();
                process.waitForFinished(kKillWaitMs);
                break;
            }
        }
        if (canceled())
            return;

        // The exit code means something only after a normal exit, so the exit status is checked
        // first.
        bool valid =
            finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        QJsonArray entries;
        if (valid) {
            QFile file(resultPath);
            valid = file.open(QIODevice::ReadOnly) && file.size() < kResultLimitBytes;
            if (valid) {
                QJsonParseError parsed;
                const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parsed);
                valid = parsed.error == QJsonParseError::NoError && document.isArray();
                if (valid)
                    entries = entriesOf(document.array(), module);
            }
        }
        // All modules share one result path; a file left here could be taken for the result of a
        // next module that wrote nothing.
        QFile::remove(resultPath);
        qInfo().noquote() << "VST_SCAN_END" << module << "valid=" << (valid ? "true" : "false")
                          << "elapsedMs=" << timer.elapsed();
        {
            std::lock_guard lock(mutex_);
            for (const QJsonValue& entry : std::as_const(entries))
                snapshot_.plugins.append(entry);
            // Failed modules count as done too: 10 modules with 2 failures end at done 10 and
            // failed 2.
            ++snapshot_.done;
            if (!valid)
                ++snapshot_.failed;
        }
        // A child that cannot start points to the add-on and not to the module, so the scan ends
        // with an error instead of going on to the next module.
        if (!started) {
            std::lock_guard lock(mutex_);
            snapshot_.error = process.errorString();
            return;
        }
    }
}

QStringList vstScanFolders() {
    QStringList folders;
    for (const char* folder : platform::kVst3Folders) {
        QString path = QString::fromUtf8(folder);
        // Only a leading "~" standing alone or before a slash is expanded: with the home folder
        // /home/user, "~/x" becomes "/home/user/x", while "~x" stays as it is.
        if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
            path.replace(0, 1, QDir::homePath());
        folders.append(path);
    }
    return folders;
}

}  // namespace tavrin
