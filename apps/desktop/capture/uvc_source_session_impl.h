#pragma once

// The state behind UvcSourceSessionManager: the capture sessions, their start-up and
// retirement hand-overs, the users' path sets and the DeckLink channel owners. Internal to the
// capture library.

#include "capture/uvc_source_session_manager.h"

#include <QHash>
#include <QImage>
#include <QPointer>
#include <QTimer>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// The latest frame of one preview branch, with at most one delivery queued to the GUI thread.
struct UvcThumbnailMailbox {
    std::mutex mutex;
    QImage image;
    bool notifyPending = false;

    QImage consume();
};

struct UvcSourceSessionManager::Impl {
    struct Session {
        QPointer<UvcSourceSessionManager> manager;  // under `mutex`
        QString path;
        GstElement* pipeline = nullptr;
        GstElement* source = nullptr;
        std::shared_ptr<void> networkVideoReceiver;
        std::shared_ptr<void> deckLinkReceiver;
        GstElement* programValves[2] = {nullptr, nullptr};
        GstElement* programSinks[2] = {nullptr, nullptr};
        GstElement* thumbnailSink = nullptr;
        GstElement* editValve = nullptr;
        GstElement* editSink = nullptr;
        GstBus* bus = nullptr;
        std::shared_ptr<UvcThumbnailMailbox> thumbnailMailbox =
            std::make_shared<UvcThumbnailMailbox>();
        std::shared_ptr<UvcThumbnailMailbox> editMailbox = std::make_shared<UvcThumbnailMailbox>();
        std::mutex mutex;
        std::condition_variable callbacksIdle;
        int callbacksInFlight = 0;
        bool callbacksEnabled = false;
        quint64 failureSequence = 0;
        QString failureDetail;
        std::atomic<qint64> lastThumbnailFrameMs{0};
        qint64 createdMs = 0;
        // When the GUI thread took the session over; the no-frame watchdog counts from here, so
        // a source that took most of its open time limit is not failed at its first poll.
        qint64 installedMs = 0;
    };
    using SessionPtr = std::shared_ptr<Session>;

    struct Startup {
        SessionPtr session;
        std::mutex mutex;
        std::atomic<bool> finished{false};
        bool opened = false;
        bool superseded = false;
        bool abandoned = false;  // under `mutex`
    };

    struct Retirement {
        std::atomic<bool> finished{false};
        bool stoppedCleanly = false;
        bool warned = false;
        bool shutdownWarned = false;
    };

    // Lowers the session's callback count when one appsink callback ends.
    struct CallbackScope {
        Session* session = nullptr;
        bool armed = false;
        ~CallbackScope();
    };

    explicit Impl(UvcSourceSessionManager* facade, bool program4k);
    ~Impl();

    // Manager.
    bool ensureSource(const QString& path, QString* error, int priority);
    bool bindProgramDeck(int deck, const QString& path, ProgramSource& source, QString* error);
    void releaseProgramDeck(int deck);
    void setPreviewDevicePaths(const QSet<QString>& paths);
    void setEditPreviewPath(const QString& path);
    void setRegisteredDevicePaths(const QSet<QString>& paths);
    void setAvailableDevicePaths(const QSet<QString>& paths);
    void reportSourceFailure(const QString& path, const QString& detail);
    void releaseUnusedSessions();
    void retireSession(const SessionPtr& session);
    void pollBuses();
    void requestShutdown();
    bool shutdownComplete();
    void abandonStartups();
    bool boundToProgramDeck(const QString& path) const;
    bool bindPending(const QString& path) const;

    // Shared capture pipeline.
    // The capture pipeline of `path` with its elements named after `name`.
    static QString launchDescription(const QString& path, const QString& name, int width,
                                     int height);
    // Points a camera element at its camera and lets its frames through the rate branches.
    static void prepareCameraSource(GstElement* source, const QString& path);
    static bool createSession(const SessionPtr& session, const QString& name, int width, int height,
                              GstContext* context);
    static bool releaseSession(const SessionPtr& session);
    static void quarantineSession(const SessionPtr& session);
    static QString pollBus(Session& session);
    // Appsink callbacks of the thumbnail and EDIT branches, on streaming threads.
    static GstFlowReturn storePreview(GstAppSink* sink, Session* session, bool preroll, bool edit);
    void updateProgramValves(const QString& path);
    void updateEditValve(const QString& path);
    void checkHealth(qint64 now);
    void deliverPreview(const QString& path, const std::shared_ptr<UvcThumbnailMailbox>& mailbox,
                        bool edit);

    // DeckLink arbitration.
    static QString deckLinkPhysicalKey(const QString& path);
    bool deckLinkOwnerInUse(const QString& path) const;
    int deckLinkOwnerPriority(const QString& path) const;
    bool selectDeckLinkInput(const QString& path, int priority);
    bool waitForDeckLinkChannel(const QString& path, QString* error) const;
    bool deckLinkSuppressed(const QString& path) const;
    QString conflictingDeckLinkInput(const QString& path) const;
    void releaseDeckLinkChannel(const QString& path);
    void pruneDeckLinkOwners();

    UvcSourceSessionManager* manager;
    QTimer healthTimer;
    QHash<QString, SessionPtr> sessions;
    QHash<int, QString> programDeckPaths;
    QHash<int, QString> pendingProgramDeckPaths;
    QHash<QString, QString> deckLinkOwners;
    QString editPreviewPath;
    QSet<QString> previewPaths;
    QSet<QString> registeredPaths;
    QSet<QString> availablePaths;
    bool availableKnown = false;
    QSet<QString> healthyPaths;
    QSet<QString> offlinePaths;
    QHash<QString, qint64> retryAfterMs;
    QHash<QString, std::shared_ptr<Startup>> startups;
    QHash<QString, std::shared_ptr<Retirement>> retirements;
    GstContext* programContext = nullptr;
    quint64 nextSessionNumber = 1;
    int frameWidth = 1920;
    int frameHeight = 1080;
    bool shutdownRequested = false;
    qint64 shutdownRequestedAtMs = 0;
};

namespace tavrin::capture {

// Milliseconds of the monotonic clock.
qint64 monotonicMs();

}  // namespace tavrin::capture
