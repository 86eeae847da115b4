#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "playlist/playlist_play_sequence.h"
#include "playlist/playlist_types.h"

class PlaylistMediaAvailability;
class QRandomGenerator;

// The one store of every playlist and playlist item of the controller. Lives on the GUI thread;
// others read it through its accessors (always copies), change it only through its operations
// and follow it through its signals, which are emitted synchronously after the model changed.
// Refusals are silent: false, id 0 or an empty result, with the model unchanged.
class PlaylistModel : public QObject {
    Q_OBJECT

public:
    using MediaCheck = std::function<bool(const QString& path)>;

    struct BulkSettingsChange {
        quint64 itemId = 0;
        PlaylistItemSettings before;
        PlaylistItemSettings after;
    };

    struct BulkPlaylistChange {
        int playlistNumber = 0;
        PlaylistMode modeBefore = PlaylistMode::Standard;
        PlaylistMode modeAfter = PlaylistMode::Standard;
        QList<quint64> idsBefore;
        QList<quint64> idsAfter;
    };

    // What the last bulk operation changed, enough to put it back without overwriting later
    // edits.
    struct BulkUndo {
        std::optional<PlaylistState> deletedPlaylist;
        int deletedPlaylistIndex = 0;
        QList<BulkSettingsChange> settingsChanges;
        QList<BulkPlaylistChange> playlistChanges;
        QList<PlaylistItemState> removedItems;
        QSet<quint64> replacedItemIds;
    };

    explicit PlaylistModel(QObject* parent = nullptr);
    PlaylistModel(QObject* parent, MediaCheck mediaCheck, int offlineTimeoutMs);
    ~PlaylistModel() override;

    // Playlists.
    QList<PlaylistState> playlists() const;
    int createPlaylist();
    bool removeEmptyPlaylist(int playlistNumber);
    bool movePlaylist(int playlistNumber, int index);
    int activePlaylistNumber() const;
    bool setActivePlaylistNumber(int playlistNumber);
    QString playlistName(int playlistNumber) const;
    bool setPlaylistName(int playlistNumber, const QString& name);
    PlaylistMode playlistMode(int playlistNumber) const;
    bool setPlaylistMode(int playlistNumber, PlaylistMode mode);
    bool manualCrossfadeEnabled(int playlistNumber) const;
    void setManualCrossfadeEnabled(int playlistNumber, bool enabled);
    qint64 manualCrossfadeDurationMs() const;
    void setManualCrossfadeDurationMs(qint64 durationMs);

    // Item queries.
    std::optional<PlaylistItemState> itemState(quint64 itemId) const;
    // The item's record without a copy, or null; valid until the model next changes. For steps
    // that read many items at once.
    const PlaylistItemState* itemRecord(quint64 itemId) const;
    // Every item, in the order of the snapshot (tabs, then rows), without a copy.
    void forEachItem(const std::function<void(const PlaylistItemState&)>& visit) const;
    int indexOf(quint64 itemId) const;
    quint64 itemIdAt(int row) const;
    quint64 itemIdAt(int playlistNumber, int row) const;
    int itemCount() const;
    int itemCount(int playlistNumber) const;
    std::optional<PlaylistItemConversionState> itemConversionState(quint64 itemId) const;
    bool itemConversionInProgress(quint64 itemId) const;

    // Adding, completing and replacing items.
    quint64 addPendingMediaItem(const QString& path, int playlistNumber,
                                PlaylistSourceType sourceType);
    bool completePendingMediaItem(quint64 itemId, PlaylistMediaType mediaType,
                                  std::optional<long long> durationMs);
    bool completePendingNativeDocument(quint64 itemId);
    QList<quint64> addItems(const QList<PlaylistItemRegistration>& registrations);
    QList<quint64> addItemsAtomically(const QList<PlaylistItemRegistration>& registrations);
    QList<quint64> replaceItemAtomically(quint64 itemId,
                                         const QList<PlaylistItemRegistration>& registrations);

    // Moving, copying and removing items.
    bool moveItem(quint64 itemId, int delta);
    bool moveItemTo(quint64 itemId, int row);
    bool moveItemToPlaylist(quint64 itemId, int playlistNumber, int row);
    quint64 copyItemToPlaylist(quint64 itemId, int playlistNumber, int row);
    bool removeItem(quint64 itemId);
    // Removes the items in this order as removeItem would, up to the first one it refuses;
    // true when all were removed. More than one item is one bulk change.
    bool removeItems(const QList<quint64>& itemIds);

    // Item settings, locks and attributes.
    bool updateItemSettings(quint64 itemId, const PlaylistItemSettings& settings);
    bool itemSettingsLocked(quint64 itemId) const;
    void setItemSettingsLocked(quint64 itemId, bool locked);
    bool itemEditPointsLocked(quint64 itemId) const;
    bool itemSettingsWithinKnownDuration(quint64 itemId,
                                         const PlaylistItemSettings& settings) const;
    void setKnownMediaDuration(quint64 itemId, qint64 durationMs);
    bool setItemDisplayName(quint64 itemId, const QString& name);
    bool setItemColor(quint64 itemId, PlaylistItemColor color);
    bool setItemSeparatorBelow(quint64 itemId, bool separatorBelow);
    bool setItemConversionProgress(quint64 itemId, PlaylistItemConversionStage stage, int progress);
    int itemCurrentPlayCount(quint64 itemId) const;
    void setItemCurrentPlayCount(quint64 itemId, int count);
    bool itemMediaOffline(quint64 itemId) const;
    void setFileMediaOffline(quint64 itemId);
    // The item's file ended well short of its known end when it last played ON AIR. A mark of
    // this session, not of the document: it goes when the item plays through to its end, when
    // its file is found again after it was offline, and with the item.
    bool itemEndedEarly(quint64 itemId) const;
    void setItemEndedEarly(quint64 itemId, bool endedEarly);
    void setUvcDeviceAvailable(const QString& devicePath, bool available);

    // Playout references.
    quint64 onAirItemId() const;
    quint64 cueItemId() const;
    quint64 dskItemId() const;
    quint64 editItemId() const;
    quint64 bgmItemId() const;
    QString onAirErrorDetail() const;
    PlaylistCueState cueState() const;
    QString cueDetail() const;
    void setOnAirItemId(quint64 itemId);
    void clearOnAirItem();
    void setOnAirError(const QString& detail);
    void setCueItemState(quint64 itemId, PlaylistCueState state, const QString& detail);
    void clearCueItem();
    void setDskItemId(quint64 itemId);
    void setEditItemId(quint64 itemId);
    void setBgmItemId(quint64 itemId);
    void clearDskItem();
    void clearEditItem();
    void clearBgmItem();

    // Document identity and the macros that travel with it.
    QString documentId() const;
    QList<MacroDefinition> macros() const;
    bool setMacros(const QList<MacroDefinition>& macros, QString* error = nullptr);
    QStringList macroReferenceErrors() const;

    // The whole document. The two static checks read only their argument and may run on any
    // thread; they and restoreSnapshot report one English sentence through `error`.
    PlaylistModelSnapshot snapshot() const;
    static bool canRestoreSnapshot(const PlaylistModelSnapshot& snapshot, QString* error = nullptr);
    static std::optional<quint64> nextItemIdForSnapshot(const PlaylistModelSnapshot& snapshot,
                                                        QString* error = nullptr);
    bool restoreSnapshot(const PlaylistModelSnapshot& snapshot, QString* error = nullptr,
                         const QSet<quint64>* unavailableItemIds = nullptr);

    // Bulk playback operations and the one-level undo of the last bulk operation.
    bool applyBulkPlaybackOperation(int playlistNumber, PlaylistBulkPlaybackOperation operation);
    void rememberBulkOperation(const PlaylistModelSnapshot& before, int playlistNumber);
    bool hasBulkUndo() const;
    bool undoBulkOperation(QString* error = nullptr, bool* keptLaterChanges = nullptr);
    // Shuffles draw from `generator` (not owned; null: the global one), so that a test can
    // replay a sequence of changes.
    void setShuffleGenerator(QRandomGenerator* generator);

    // Play sequence, answered by the owned PlaylistPlaySequence.
    quint64 nextItemIdForPlayout(quint64 itemId, quint64 excludedItemId) const;
    quint64 automaticEndTargetItemIdForPlayout(quint64 itemId, quint64 excludedItemId) const;
    quint64 endTargetItemIdForPlayout(quint64 itemId, PlaylistEndMode mode,
                                      quint64 excludedItemId) const;
    PlaylistMapAnalysis analyzePlaySequence(
        quint64 startItemId, const std::optional<PlaylistMapPlaybackProgress>& progress,
        bool firstRowOnly) const;
    PlaylistMapRemaining totalRemainingForPlayout(
        quint64 onAirItemId, const PlaylistMapPlaybackProgress& progress) const;

    // Media availability.
    void refreshMediaAvailability();
    void requestShutdown();
    bool shutdownComplete() const;

Q_SIGNALS:
    void mediaAvailabilityCheckRequested();
    void itemAdded(quint64 itemId);
    void itemRemoved(quint64 itemId, int previousRow);
    void itemMoved(quint64 itemId, int previousRow, int currentRow);
    void itemMovedToPlaylist(quint64 itemId, int previousPlaylistNumber, int previousRow,
                             int currentPlaylistNumber, int currentRow);
    void itemCopiedToPlaylist(quint64 sourceItemId, quint64 copiedItemId, int playlistNumber,
                              int currentRow);
    void itemChanged(quint64 itemId);
    void itemMediaAvailabilityChanged(quint64 itemId, bool offline);
    void itemSettingsChanged(quint64 itemId, const PlaylistItemSettings& settings);
    void itemSettingsLockChanged(quint64 itemId, bool locked);
    void itemConversionStateChanged(quint64 itemId);
    void itemReplaced(quint64 retainedItemId);
    void countChanged(int count);
    void onAirStateChanged(quint64 previousItemId, quint64 currentItemId);
    void cueStateChanged(quint64 previousItemId, quint64 currentItemId);
    void dskStateChanged(quint64 previousItemId, quint64 currentItemId);
    void editStateChanged(quint64 previousItemId, quint64 currentItemId);
    void bgmStateChanged(quint64 previousItemId, quint64 currentItemId);
    void playlistAdded(int playlistNumber);
    void playlistOrderChanged();
    void playlistRemoved(int playlistNumber);
    void playlistNameChanged(int playlistNumber, const QString& name);
    void playlistModeChanged(int playlistNumber, PlaylistMode mode);
    void activePlaylistChanged(int previousPlaylistNumber, int currentPlaylistNumber);
    void modelReset();
    void macrosChanged();
    void bulkUndoAvailableChanged(bool available);
    // Around an operation that changes many items at once: removing several items, a bulk
    // playback operation and its undo. The signals in between are those of the single
    // operations, in their order, sent once the whole change is made; a receiver that shows
    // whole playlists may take in the result at the end instead of change by change.
    void bulkChangeStarted();
    void bulkChangeFinished();

private:
    friend class PlaylistMediaAvailability;
    struct Impl;
    std::unique_ptr<Impl> d;
};
