// One physical DeckLink capture channel serves one live source path at a time. Paths that differ
// only in connector or format share the channel; the use of higher priority (program deck 2,
// EDIT preview 1, thumbnails and registration 0) takes it over, a deck-bound path keeps it.

#include "capture/uvc_source_session_impl.h"
#include "outputs/decklink_source_path.h"

#include <algorithm>

using Impl = UvcSourceSessionManager::Impl;

// Device and channel form the key, so two paths for device 0, channel 1 with different connectors
// both give "0/1". An empty key means the path is not a DeckLink source, and callers test for
// that.
QString Impl::deckLinkPhysicalKey(const QString& path) {
    TavrinDeckLinkStreamOptions options;
    if (!tavrin::deckLinkSourceOptions(path, &options))
        return QString();
    return QStringLiteral("%1/%2").arg(options.device).arg(options.channel);
}

// An owner for which none of this holds is only a leftover entry, and selectDeckLinkInput lets
// another path take the channel without a contest.
bool Impl::deckLinkOwnerInUse(const QString& path) const {
    return sessions.contains(path) || startups.contains(path) || boundToProgramDeck(path)
           || bindPending(path) || path == editPreviewPath;
}

// A path already bound to a program deck is not ranked here; selectDeckLinkInput checks that
// separately and refuses whatever the priority.
int Impl::deckLinkOwnerPriority(const QString& path) const {
    if (bindPending(path))
        return 2;
    return path == editPreviewPath ? 1 : 0;
}

// Returns true when the path may go ahead, which includes paths that are not DeckLink. Equal
// priority keeps the owner: a preview at 1 is not displaced by another request at 1, but a request
// at 2 takes over.
bool Impl::selectDeckLinkInput(const QString& path, int priority) {
    const QString key = deckLinkPhysicalKey(path);
    if (key.isEmpty())
        return true;
    QString owner = deckLinkOwners.value(key);
    if (!owner.isEmpty() && !deckLinkOwnerInUse(owner))
        owner.clear();
    if (owner == path)
        return true;
    if (!owner.isEmpty()) {
        if (boundToProgramDeck(owner) || deckLinkOwnerPriority(owner) >= priority)
            return false;
        // A running startup is only marked and stays in the map, so waitForDeckLinkChannel holds
        // the new path back until it is gone.
        if (const std::shared_ptr<Startup> startup = startups.value(owner))
            startup->superseded = true;
        if (const SessionPtr session = sessions.take(owner))
            retireSession(session);
        healthyPaths.remove(owner);
        // The new owner is recorded before the signals, so a slot that runs at once and asks about
        // the channel gets the new answer. The empty images clear the old pictures.
        deckLinkOwners.insert(key, path);
        Q_EMIT manager->sourceSuspended(owner);
        Q_EMIT manager->thumbnailReady(owner, QImage());
        if (owner == editPreviewPath)
            Q_EMIT manager->editPreviewReady(owner, QImage());
    }
    deckLinkOwners.insert(key, path);
    return true;
}

// False with no error text set here means the channel is still busy and can be asked for again;
// false with the text means the earlier input failed to stop.
bool Impl::waitForDeckLinkChannel(const QString& path, QString* error) const {
    const QString key = deckLinkPhysicalKey(path);
    for (auto it = startups.cbegin(); it != startups.cend(); ++it) {
        if (it.key() != path && it.value()->superseded && deckLinkPhysicalKey(it.key()) == key)
            return false;
    }
    for (auto it = retirements.cbegin(); it != retirements.cend(); ++it) {
        if (deckLinkPhysicalKey(it.key()) != key)
            continue;
        // The acquire load must come before stoppedCleanly is read, so that the result belongs to
        // a finished retirement.
        if (!it.value()->finished.load(std::memory_order_acquire))
            return false;
        if (!it.value()->stoppedCleanly) {
            if (error)
                *error = QStringLiteral("The previous DeckLink input could not be stopped safely.");
            return false;
        }
    }
    return true;
}

// Goes by the recorded owner alone, without asking whether that owner is still in use.
bool Impl::deckLinkSuppressed(const QString& path) const {
    const QString key = deckLinkPhysicalKey(path);
    if (key.isEmpty())
        return false;
    const auto owner = deckLinkOwners.constFind(key);
    return owner != deckLinkOwners.cend() && owner.value() != path;
}

QString Impl::conflictingDeckLinkInput(const QString& path) const {
    const QString key = deckLinkPhysicalKey(path);
    if (key.isEmpty())
        return QString();
    QSet<QString> candidates = registeredPaths;
    for (const QString& bound : programDeckPaths)
        candidates.insert(bound);
    for (const QString& pending : pendingProgramDeckPaths)
        candidates.insert(pending);
    for (auto it = startups.cbegin(); it != startups.cend(); ++it)
        candidates.insert(it.key());
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it)
        candidates.insert(it.key());
    if (!editPreviewPath.isEmpty())
        candidates.insert(editPreviewPath);
    // A set has no fixed order, so sorting makes the same conflict name the same path each time.
    QStringList sorted(candidates.cbegin(), candidates.cend());
    std::sort(sorted.begin(), sorted.end());
    for (const QString& candidate : sorted) {
        if (candidate != path && deckLinkPhysicalKey(candidate) == key)
            return candidate;
    }
    return QString();
}

void Impl::releaseDeckLinkChannel(const QString& path) {
    const QString key = deckLinkPhysicalKey(path);
    // A path that has lost the channel may release late; the comparison keeps it from removing the
    // new owner's entry.
    if (!key.isEmpty() && deckLinkOwners.value(key) == path)
        deckLinkOwners.remove(key);
}

// Drops owners that are no longer registered, previewed, bound or waiting to be bound. Sessions
// and startups do not count here, unlike in deckLinkOwnerInUse.
void Impl::pruneDeckLinkOwners() {
    for (auto it = deckLinkOwners.begin(); it != deckLinkOwners.end();) {
        const QString& owner = it.value();
        if (!registeredPaths.contains(owner) && !previewPaths.contains(owner)
            && owner != editPreviewPath && !boundToProgramDeck(owner) && !bindPending(owner))
            it = deckLinkOwners.erase(it);
        else
            ++it;
    }
}
