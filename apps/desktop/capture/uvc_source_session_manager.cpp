#include "capture/uvc_source_session_manager.h"

#include "capture/capture_device.h"
#include "capture/live_source_inputs.h"
#include "capture/uvc_source_session_impl.h"
#include "network_video/network_video_settings.h"

#include <system_error>
#include <thread>

using tavrin::capture::monotonicMs;

namespace {

constexpr qint64 kRetryDelayMs = 3000;
constexpr qint64 kShutdownWaitMs = 3000;

QString text(const char* literal) {
    return QString::fromLatin1(literal);
}

void setError(QString* error, const QString& value) {
    if (error)
        *error = value;
}

}  // namespace

// --- Impl -----------------------------------------------------------------------------------

UvcSourceSessionManager::Impl::Impl(UvcSourceSessionManager* facade, bool program4k)
    : manager(facade), frameWidth(program4k ? 3840 : 1920), frameHeight(program4k ? 2160 : 1080) {
    QObject::connect(&healthTimer, &QTimer::timeout, facade, [this] { pollBuses(); });
    healthTimer.setInterval(100);
    healthTimer.start();
}

UvcSourceSessionManager::Impl::~Impl() {
    healthTimer.stop();
    requestShutdown();
    abandonStartups();
    if (programContext)
        gst_context_unref(programContext);
    programContext = nullptr;
}

bool UvcSourceSessionManager::Impl::boundToProgramDeck(const QString& path) const {
    for (const QString& bound : programDeckPaths) {
        if (bound == path)
            return true;
    }
    return false;
}

bool UvcSourceSessionManager::Impl::bindPending(const QString& path) const {
    for (const QString& pending : pendingProgramDeckPaths) {
        if (pending == path)
            return true;
    }
    return false;
}

bool UvcSourceSessionManager::Impl::ensureSource(const QString& path, QString* error,
                                                 int priority) {
    if (error)
        error->clear();
    QString refusal;
    bool admitted = false;
    if (tavrin::isDeckLinkSource(path))
        admitted = tavrin::liveSourceInputs().deckLinkAllowed(path, &refusal);
    else if (tavrin::isNetworkVideoSource(path))
        admitted = tavrin::networkVideoInputAllowed(path, &refusal);
    else
        admitted = tavrin::uvcInputAllowed(path, &refusal);
    if (!admitted) {
        setError(error, refusal);
        return false;
    }
    if (shutdownRequested || path.isEmpty()) {
        setError(error, text("UVC device identification is missing."));
        return false;
    }
    if (availableKnown && !availablePaths.contains(path)) {
        setError(error, text("The UVC device is disconnected or disabled."));
        return false;
    }
    const qint64 now = monotonicMs();
    if (retryAfterMs.value(path, 0) > now) {
        setError(error, text("The UVC input is offline. Waiting to retry."));
        return false;
    }
    const int usePriority = std::max(priority, path == editPreviewPath ? 1 : 0);
    if (!selectDeckLinkInput(path, usePriority))
        return false;
    if (!deckLinkPhysicalKey(path).isEmpty() && !waitForDeckLinkChannel(path, error))
        return false;
    if (const std::shared_ptr<Retirement> retirement = retirements.value(path)) {
        if (!retirement->finished.load(std::memory_order_acquire))
            return false;
        if (!retirement->stoppedCleanly) {
            setError(error, text("The previous UVC session could not be stopped safely."));
            return false;
        }
        retirements.remove(path);
    }
    if (const SessionPtr session = sessions.value(path)) {
        if (session->failureSequence == 0)
            return true;
        setError(error, session->failureDetail);
        return false;
    }
    if (startups.contains(path))
        return true;

    auto session = std::make_shared<Session>();
    session->manager = manager;
    session->path = path;
    session->createdMs = now;
    auto startup = std::make_shared<Startup>();
    startup->session = session;
    GstContext* context = programContext ? gst_context_ref(programContext) : nullptr;
    const QString name = QStringLiteral("uvc-session-%1").arg(nextSessionNumber++);
    const int width = frameWidth;
    const int height = frameHeight;
    startups.insert(path, startup);
    try {
        std::thread([startup, context, name, width, height] {
            bool opened = false;
            try {
                opened = createSession(startup->session, name, width, height, context);
            } catch (...) {
                startup->session->failureDetail =
                    QStringLiteral("The UVC input worker failed while opening the device.");
                opened = false;
            }
            if (context)
                gst_context_unref(context);
            startup->opened = opened;
            std::unique_lock lock(startup->mutex);
            if (!startup->abandoned) {
                startup->finished.store(true);
                return;
            }
            lock.unlock();
            releaseSession(startup->session);
            startup->finished.store(true);
        }).detach();
    } catch (const std::system_error&) {
        if (context)
            gst_context_unref(context);
        startups.remove(path);
        setError(error, text("Could not start the UVC input worker."));
        return false;
    }
    return true;
}

bool UvcSourceSessionManager::Impl::bindProgramDeck(int deck, const QString& path,
                                                    ProgramSource& source, QString* error) {
    source = ProgramSource();
    if (deck != 0 && deck != 1)
        return false;
    pendingProgramDeckPaths.insert(deck, path);
    QString refusal;
    if (!ensureSource(path, &refusal, 2)) {
        if (!refusal.isEmpty())
            pendingProgramDeckPaths.remove(deck);
        setError(error, refusal);
        return false;
    }
    const SessionPtr session = sessions.value(path);
    const QString notConnected = text("Could not connect the shared UVC session to ON AIR.");
    if (!session) {
        if (startups.contains(path)) {
            setError(error, QString());
            return false;
        }
        pendingProgramDeckPaths.remove(deck);
        setError(error, notConnected);
        return false;
    }
    if (!session->pipeline || !session->programSinks[deck]) {
        pendingProgramDeckPaths.remove(deck);
        setError(error, notConnected);
        return false;
    }
    const QString previous = programDeckPaths.value(deck);
    if (!previous.isEmpty() && previous != path) {
        programDeckPaths.remove(deck);
        updateProgramValves(previous);
    }
    programDeckPaths.insert(deck, path);
    pendingProgramDeckPaths.remove(deck);
    updateProgramValves(path);
    releaseUnusedSessions();
    source.pipeline = session->pipeline;
    source.sink = session->programSinks[deck];
    return true;
}

void UvcSourceSessionManager::Impl::releaseProgramDeck(int deck) {
    pendingProgramDeckPaths.remove(deck);
    const QString path = programDeckPaths.take(deck);
    if (path.isEmpty())
        return;
    updateProgramValves(path);
    releaseUnusedSessions();
}

void UvcSourceSessionManager::Impl::setPreviewDevicePaths(const QSet<QString>& paths) {
    if (shutdownRequested)
        return;
    previewPaths = paths;
    previewPaths.remove(QString());
    const qint64 now = monotonicMs();
    for (const QString& path : QSet<QString>(previewPaths)) {
        if (availableKnown && !availablePaths.contains(path))
            continue;
        if (retryAfterMs.value(path, 0) > now)
            continue;
        QString error;
        if (!ensureSource(path, &error, 0) && !error.isEmpty())
            reportSourceFailure(path, error);
        if (shutdownRequested)
            return;
    }
    releaseUnusedSessions();
}

void UvcSourceSessionManager::Impl::setEditPreviewPath(const QString& path) {
    if (shutdownRequested || path == editPreviewPath)
        return;
    const QString old = editPreviewPath;
    editPreviewPath = path;
    updateEditValve(old);
    if (!path.isEmpty()) {
        QString error;
        if (!ensureSource(path, &error, 0) && !error.isEmpty())
            reportSourceFailure(path, error);
        updateEditValve(path);
    }
    releaseUnusedSessions();
}

void UvcSourceSessionManager::Impl::setRegisteredDevicePaths(const QSet<QString>& paths) {
    if (shutdownRequested)
        return;
    for (const QString& path : registeredPaths) {
        if (paths.contains(path))
            continue;
        if (const std::shared_ptr<Startup> startup = startups.value(path))
            startup->superseded = true;
        healthyPaths.remove(path);
        offlinePaths.remove(path);
        retryAfterMs.remove(path);
    }
    registeredPaths = paths;
    pruneDeckLinkOwners();
}

void UvcSourceSessionManager::Impl::setAvailableDevicePaths(const QSet<QString>& paths) {
    if (shutdownRequested)
        return;
    const bool hadOld = availableKnown;
    const QSet<QString> old = availablePaths;
    availableKnown = true;
    availablePaths = paths;
    QSet<QString> affected = registeredPaths;
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it)
        affected.insert(it.key());
    for (auto it = startups.cbegin(); it != startups.cend(); ++it)
        affected.insert(it.key());
    for (const QString& path : affected) {
        if (shutdownRequested)
            return;
        if (!paths.contains(path))
            reportSourceFailure(path, text("The UVC device is disconnected or disabled."));
        else if (!hadOld || !old.contains(path))
            retryAfterMs.remove(path);
    }
}

void UvcSourceSessionManager::Impl::reportSourceFailure(const QString& path,
                                                        const QString& detail) {
    if (shutdownRequested)
        return;
    if (const std::shared_ptr<Startup> startup = startups.value(path))
        startup->superseded = true;
    if (const SessionPtr session = sessions.value(path); session && session->failureSequence == 0) {
        session->failureSequence = 1;
        session->failureDetail = detail;
    }
    retryAfterMs.insert(path, monotonicMs() + kRetryDelayMs);
    const bool wasHealthy = healthyPaths.remove(path);
    const bool wasOffline = offlinePaths.contains(path);
    offlinePaths.insert(path);
    if (!boundToProgramDeck(path))
        releaseDeckLinkChannel(path);
    if (!wasOffline || wasHealthy)
        Q_EMIT manager->sourceAvailabilityChanged(path, false);
    if (!wasOffline)
        Q_EMIT manager->sourceError(path, detail);
    if (!shutdownRequested)
        releaseUnusedSessions();
}

void UvcSourceSessionManager::Impl::releaseUnusedSessions() {
    QSet<QString> wanted = previewPaths;
    if (!editPreviewPath.isEmpty())
        wanted.insert(editPreviewPath);
    for (const QString& path : programDeckPaths)
        wanted.insert(path);
    // A path whose bind is under way stays wanted: otherwise a registered path would be opened,
    // proven and closed again before the deck gets to bind it.
    for (const QString& path : pendingProgramDeckPaths)
        wanted.insert(path);
    for (const QString& path : sessions.keys()) {
        const SessionPtr session = sessions.value(path);
        if (!session)
            continue;
        const bool keep =
            boundToProgramDeck(path)
            || (!deckLinkSuppressed(path) && session->failureSequence == 0
                && (wanted.contains(path)
                    || (registeredPaths.contains(path) && !healthyPaths.contains(path))));
        if (keep)
            continue;
        sessions.remove(path);
        retireSession(session);
    }
}

void UvcSourceSessionManager::Impl::retireSession(const SessionPtr& session) {
    {
        std::lock_guard lock(session->mutex);
        session->callbacksEnabled = false;
        session->manager.clear();
    }
    auto retirement = std::make_shared<Retirement>();
    retirements.insert(session->path, retirement);
    try {
        std::thread([session, retirement] {
            retirement->stoppedCleanly = releaseSession(session);
            retirement->finished.store(true);
        }).detach();
    } catch (const std::system_error&) {
        quarantineSession(session);
        qCritical("Could not start UVC retirement worker; retaining disabled session");
        retirement->stoppedCleanly = false;
        retirement->finished.store(true);
    }
}

void UvcSourceSessionManager::Impl::requestShutdown() {
    if (shutdownRequested)
        return;
    shutdownRequested = true;
    shutdownRequestedAtMs = monotonicMs();
    previewPaths.clear();
    programDeckPaths.clear();
    pendingProgramDeckPaths.clear();
    const QHash<QString, SessionPtr> running = std::exchange(sessions, {});
    for (const SessionPtr& session : running)
        retireSession(session);
}

bool UvcSourceSessionManager::Impl::shutdownComplete() {
    if (!shutdownRequested)
        return false;
    if (monotonicMs() - shutdownRequestedAtMs < kShutdownWaitMs) {
        if (!startups.isEmpty())
            return false;
        for (const std::shared_ptr<Retirement>& retirement : retirements) {
            if (!retirement->finished.load(std::memory_order_acquire))
                return false;
        }
        return true;
    }
    abandonStartups();
    for (auto it = retirements.cbegin(); it != retirements.cend(); ++it) {
        const std::shared_ptr<Retirement>& retirement = it.value();
        if (retirement->finished.load(std::memory_order_acquire) || retirement->shutdownWarned)
            continue;
        retirement->shutdownWarned = true;
        qWarning("UVC shutdown stopped waiting for the isolated capture worker: %s",
                 qPrintable(it.key()));
    }
    return true;
}

void UvcSourceSessionManager::Impl::abandonStartups() {
    const QHash<QString, std::shared_ptr<Startup>> taken = std::exchange(startups, {});
    for (auto it = taken.cbegin(); it != taken.cend(); ++it) {
        const std::shared_ptr<Startup>& startup = it.value();
        {
            std::lock_guard lock(startup->session->mutex);
            startup->session->callbacksEnabled = false;
            startup->session->manager.clear();
        }
        bool finished = false;
        {
            std::lock_guard lock(startup->mutex);
            finished = startup->finished.load(std::memory_order_acquire);
            startup->abandoned = true;
        }
        if (finished) {
            retireSession(startup->session);
        } else {
            qWarning("UVC shutdown transferred late input cleanup to its opener: %s",
                     qPrintable(it.key()));
        }
    }
}

// --- facade ---------------------------------------------------------------------------------

UvcSourceSessionManager::UvcSourceSessionManager(bool program4k, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(this, program4k)) {}

UvcSourceSessionManager::~UvcSourceSessionManager() {
    d.reset();
}

void UvcSourceSessionManager::setProgramContext(GstContext* context) {
    if (d->shutdownRequested || context == d->programContext)
        return;
    if (d->programContext)
        gst_context_unref(d->programContext);
    d->programContext = context ? gst_context_ref(context) : nullptr;
}

bool UvcSourceSessionManager::ensureSource(const QString& path, QString* error) {
    return d->ensureSource(path, error, 0);
}

bool UvcSourceSessionManager::bindProgramDeck(int deck, const QString& path, ProgramSource& source,
                                              QString* error) {
    return d->bindProgramDeck(deck, path, source, error);
}

void UvcSourceSessionManager::releaseProgramDeck(int deck) {
    d->releaseProgramDeck(deck);
}

void UvcSourceSessionManager::setPreviewDevicePaths(const QSet<QString>& paths) {
    d->setPreviewDevicePaths(paths);
}

void UvcSourceSessionManager::setEditPreviewPath(const QString& path) {
    d->setEditPreviewPath(path);
}

void UvcSourceSessionManager::setRegisteredDevicePaths(const QSet<QString>& paths) {
    d->setRegisteredDevicePaths(paths);
}

void UvcSourceSessionManager::setAvailableDevicePaths(const QSet<QString>& paths) {
    d->setAvailableDevicePaths(paths);
}

bool UvcSourceSessionManager::sourceAvailable(const QString& path) const {
    return d->healthyPaths.contains(path);
}

bool UvcSourceSessionManager::sourceOffline(const QString& path) const {
    if (d->offlinePaths.contains(path))
        return true;
    return d->availableKnown && !d->availablePaths.contains(path);
}

bool UvcSourceSessionManager::sourceSuspendedForPriority(const QString& path) const {
    return d->deckLinkSuppressed(path);
}

QString UvcSourceSessionManager::conflictingDeckLinkInput(const QString& path) const {
    return d->conflictingDeckLinkInput(path);
}

void UvcSourceSessionManager::reportSourceFailure(const QString& path, const QString& detail) {
    d->reportSourceFailure(path, detail);
}

QImage UvcSourceSessionManager::latestThumbnail(const QString& path) const {
    const Impl::SessionPtr session = d->sessions.value(path);
    if (!session)
        return QImage();
    std::lock_guard lock(session->thumbnailMailbox->mutex);
    return session->thumbnailMailbox->image.copy();
}

bool UvcSourceSessionManager::sourceIsPlaying(const QString& path) const {
    const Impl::SessionPtr session = d->sessions.value(path);
    if (!session || !session->pipeline)
        return false;
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(session->pipeline, &current, &pending, 0) == GST_STATE_CHANGE_FAILURE)
        return false;
    return pending == GST_STATE_PLAYING
           || (pending == GST_STATE_VOID_PENDING && current == GST_STATE_PLAYING);
}

bool UvcSourceSessionManager::sourceErrorAfter(const QString& path, quint64 lastSeen,
                                               quint64& sequence, QString& detail) {
    const Impl::SessionPtr session = d->sessions.value(path);
    if (!session || session->failureSequence <= lastSeen)
        return false;
    sequence = session->failureSequence;
    detail = session->failureDetail;
    return true;
}

bool UvcSourceSessionManager::sourceIsRetiring(const QString& path) const {
    const std::shared_ptr<Impl::Retirement> retirement = d->retirements.value(path);
    return retirement && !retirement->finished.load(std::memory_order_acquire);
}

std::shared_ptr<void> UvcSourceSessionManager::startAudioReceiver(const QString& path,
                                                                  GstElement* appsrc) {
    if (!appsrc)
        return nullptr;
    const tavrin::LiveSourceInputs inputs = tavrin::liveSourceInputs();
    if (tavrin::isNetworkVideoSource(path))
        return inputs.networkVideoReceiver(path, appsrc, true);
    if (tavrin::isDeckLinkSource(path))
        return inputs.deckLinkReceiver(path, appsrc, true);
    return nullptr;
}

void UvcSourceSessionManager::requestShutdown() {
    d->requestShutdown();
}

void UvcSourceSessionManager::shutdown() {
    d->requestShutdown();
}

bool UvcSourceSessionManager::shutdownComplete() {
    return d->shutdownComplete();
}
