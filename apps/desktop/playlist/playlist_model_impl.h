#pragma once

// State of PlaylistModel shared by the files that implement it.

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "playlist/playlist_document_budget.h"
#include "playlist/playlist_media_availability.h"
#include "playlist/playlist_model.h"
#include "playlist/playlist_play_sequence.h"
#include "playlist/playlist_types.h"

using DocumentCost = tavrin::playlist::document::Cost;

// Counts marked rows before a row in logarithmic time, so that a bulk change can tell the row
// each item had when the single operations would have moved it.
class MarkedRows {
public:
    MarkedRows() = default;
    explicit MarkedRows(int rows) : m_tree(rows + 1, 0) {}
    void mark(int row) {
        for (int i = row + 1; i < int(m_tree.size()); i += i & -i)
            ++m_tree[i];
    }
    // Marked rows below `row`.
    int before(int row) const {
        int count = 0;
        for (int i = row; i > 0; i -= i & -i)
            count += m_tree[i];
        return count;
    }

private:
    std::vector<int> m_tree;
};

// Emits the model's signals inside a bulk change, also when it ends early.
class BulkChangeScope {
public:
    explicit BulkChangeScope(PlaylistModel* model) : m_model(model) {
        Q_EMIT m_model->bulkChangeStarted();
    }
    ~BulkChangeScope() { Q_EMIT m_model->bulkChangeFinished(); }
    BulkChangeScope(const BulkChangeScope&) = delete;
    BulkChangeScope& operator=(const BulkChangeScope&) = delete;

private:
    PlaylistModel* m_model;
};

struct PlaylistModel::Impl {
    explicit Impl(PlaylistModel* owner) : q(owner) {}

    PlaylistModel* q;

    QHash<quint64, PlaylistItemState> items;
    QHash<int, QList<quint64>> order;
    QHash<int, PlaylistState> playlists;
    QList<int> tabOrder;
    QHash<quint64, PlaylistItemConversionState> conversions;
    QHash<quint64, qint64> knownDurations;
    QHash<quint64, int> playCounts;
    QSet<quint64> endedEarly;
    QSet<quint64> settingsLocks;
    // GOTO target id → items naming it, so a removal finds them without visiting every item.
    QHash<quint64, QSet<quint64>> gotoReferrers;
    // What the saved document would hold, bytes as the writer encodes them and values and
    // strings as the reader counts them; kept up to date edit by edit.
    DocumentCost documentCost;
    // The macros' share of it, and each macro's, measured when a macro changes.
    DocumentCost macrosCost;
    QList<tavrin::playlist::document::MacroCost> macroCosts;

    quint64 nextItemId = 1;
    int activePlaylist = 1;
    qint64 manualCrossfadeDurationMs = 1000;

    quint64 onAirItemId = 0;
    QString onAirErrorDetail;
    quint64 cueItemId = 0;
    PlaylistCueState cueState = PlaylistCueState::None;
    QString cueDetail;
    quint64 dskItemId = 0;
    quint64 editItemId = 0;
    quint64 bgmItemId = 0;

    QString documentId;
    QList<MacroDefinition> macros;
    // The number of a deleted playlist that a stored bulk undo can bring back; new playlists
    // are numbered above it.
    int undoReservedPlaylistNumber = 0;
    std::optional<BulkUndo> bulkUndo;
    QRandomGenerator* shuffleGenerator = nullptr;

    std::unique_ptr<PlaylistPlaySequence> playSequence;
    std::unique_ptr<PlaylistMediaAvailability> availability;

    // Largest id ever handed out, so that the id after it can still be formed.
    static constexpr quint64 kLastItemId = ~quint64(0) - 1;

    bool idsAvailable(quint64 count) const;
    bool roomForItems(qint64 count) const;
    bool roomFor(const DocumentCost& growth) const;
    // Replaces a stored text when the document has room for it; false changes nothing.
    bool replaceText(QString& field, const QString& text);
    static DocumentCost itemCost(const PlaylistItemState& item);
    static DocumentCost playlistCost(const PlaylistState& playlist);

    void renumber(int playlistNumber, int first, int last);
    void storeSettings(PlaylistItemState& item, const PlaylistItemSettings& settings);
    void insertItem(const PlaylistItemState& item, int row);
    // Drops every trace of an item except its id in its playlist's row list.
    void forgetItem(quint64 itemId);
    // Checks a registration and builds its item (id, playlist, item number left to the caller);
    // empty when it is not acceptable.
    std::optional<PlaylistItemState> itemFromRegistration(
        const PlaylistItemRegistration& registration) const;
    int targetPlaylist(int requested) const;
    // The signals of an item whose conversion or analysis ended in place.
    void emitReplaced(quint64 itemId);
    void setActive(int playlistNumber);
    void emitCountIfActive(int playlistNumber);
    bool isConverting(quint64 itemId) const { return conversions.contains(itemId); }

    // The restore-time availability rule of an item's media.
    static bool mediaFileAvailable(const PlaylistItemState& item);
    DocumentCost costOf(const QHash<int, PlaylistState>& playlistTable,
                        const QHash<quint64, PlaylistItemState>& itemTable) const;
    // Whether the tables fit the playlist document with the current macros, so that the model
    // can always be saved.
    bool withinDocumentLimits(const QHash<int, PlaylistState>& playlistTable,
                              const QHash<quint64, PlaylistItemState>& itemTable) const;
    // What `list` adds to the document and its longest string, with each macro's share in
    // `each`; macros equal to stored ones are not written again.
    DocumentCost measureMacros(const QList<MacroDefinition>& list,
                               QList<tavrin::playlist::document::MacroCost>* each,
                               qint64* longest) const;
    // Recounts the GOTO referrers and the document text from the tables.
    void rebuildDerivedState();
    void dropBulkUndo();
    // A conversion result replaced this item: a stored undo must not touch its settings or
    // order any more.
    void noteReplacedForUndo(quint64 itemId);
};
