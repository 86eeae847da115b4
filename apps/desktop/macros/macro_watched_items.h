#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include "macros/macro_definition.h"
#include "playlist/playlist_types.h"

class PlaylistModel;

// What a running macro last saw of every item it refers to: the targets of its enabled cue,
// take and item-settings steps, the GOTO targets in those items' settings and the GOTO targets
// its patches name. Only the fields whose change matters to the macro are kept.
struct MacroWatchedItem {
    QString filePath;
    PlaylistSourceType sourceType = PlaylistSourceType::File;
    PlaylistMediaType mediaType = PlaylistMediaType::Unknown;
    PlaylistItemSettings settings;

    static MacroWatchedItem of(const PlaylistItemState& state);
    friend bool operator==(const MacroWatchedItem& a, const MacroWatchedItem& b);
};

class MacroWatchedItems {
public:
    // Builds the whole set from the steps and the model's current items.
    void rebuild(const PlaylistModel* model, const QList<MacroStep>& steps);
    // After the macro changed the settings of `itemId`: takes its new snapshot and follows a
    // change of its GOTO target, without walking the steps again.
    void settingsApplied(const PlaylistModel* model, quint64 itemId);
    void clear();

    bool contains(quint64 itemId) const { return snapshots_.contains(itemId); }
    // Null when the item is not watched.
    const MacroWatchedItem* find(quint64 itemId) const;
    const QHash<quint64, MacroWatchedItem>& snapshots() const { return snapshots_; }

    // Equal when they watch the same items with the same snapshots.
    friend bool operator==(const MacroWatchedItems& a, const MacroWatchedItems& b) {
        return a.snapshots_ == b.snapshots_;
    }

private:
    void addReference(const PlaylistModel* model, quint64 itemId, int count);
    void dropReference(quint64 itemId, int count);

    // Enabled cue, take and item-settings steps per target item.
    QHash<quint64, int> stepTargets_;
    // Every reference (step targets, patch GOTO targets, GOTO targets in target settings).
    QHash<quint64, int> references_;
    // The GOTO target found in each target item's settings.
    QHash<quint64, quint64> gotoOfTarget_;
    QHash<quint64, MacroWatchedItem> snapshots_;
};
