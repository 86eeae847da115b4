#pragma once

#include <QList>
#include <QString>

#include <vector>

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
    // Everything known about one item, so a rebuild looks each item up once. An entry whose
    // references are gone stays in the table, unwatched, until the next rebuild.
    struct Entry {
        quint64 itemId = 0;
        int steps = 0;           // enabled cue, take and item-settings steps naming it
        int references = 0;      // those, patch GOTO targets and GOTO targets in target settings
        quint64 gotoTarget = 0;  // for a target: the GOTO target found in its settings
        bool watched = false;    // the item exists and `snapshot` holds it
        MacroWatchedItem snapshot;
    };
    // What the steps name, read once per step list: the target and the patch's GOTO target.
    struct StepTargets {
        quint64 itemId = 0;
        quint64 patchTarget = 0;
    };

    void readSteps(const QList<MacroStep>& steps);
    // Index of the item's entry, -1 when it has none.
    int indexOf(quint64 itemId) const;
    // Index of the item's entry, made when it has none.
    int entryFor(quint64 itemId);
    void takeSnapshot(const PlaylistModel* model, Entry& entry);
    void addReference(const PlaylistModel* model, quint64 itemId, int count);
    void dropReference(quint64 itemId, int count);

    std::vector<Entry> entries_;
    // Open addressing over `entries_`: entry index + 1 per slot, 0 for an empty slot.
    std::vector<int> slots_;
    int watchedCount_ = 0;
    // The step list last read, held so that an unchanged list (same shared data) is not read
    // again: a list that changed after it was read no longer shares that data.
    QList<MacroStep> readList_;
    std::vector<StepTargets> stepTargets_;
};
