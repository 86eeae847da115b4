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

    bool contains(quint64 itemId) const;
    // Null when the item is not watched.
    const MacroWatchedItem* find(quint64 itemId) const;
    QList<quint64> itemIds() const;
    int size() const { return watchedCount_; }

    // Equal when they watch the same items with the same snapshots.
    friend bool operator==(const MacroWatchedItems& a, const MacroWatchedItems& b);

private:
    // One table for everything known about an item, so a rebuild looks each item up once.
    struct Entry {
        int steps = 0;           // enabled cue, take and item-settings steps naming it
        int references = 0;      // those, patch GOTO targets and GOTO targets in target settings
        quint64 gotoTarget = 0;  // for a target: the GOTO target found in its settings
        bool watched = false;    // the item exists and `snapshot` holds it
        MacroWatchedItem snapshot;
    };

    void takeSnapshot(const PlaylistModel* model, quint64 itemId, Entry& entry);
    void addReference(const PlaylistModel* model, quint64 itemId, int count);
    void dropReference(quint64 itemId, int count);

    QHash<quint64, Entry> entries_;
    int watchedCount_ = 0;
};
