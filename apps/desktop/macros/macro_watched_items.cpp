#include "macros/macro_watched_items.h"

#include <QJsonValue>
#include <QVarLengthArray>

#include "macros/macro_settings_patch.h"
#include "playlist/playlist_model.h"

namespace {

bool targetsItem(const MacroStep& step) {
    return step.enabled
           && (step.type == MacroStepType::Cue || step.type == MacroStepType::Take
               || step.type == MacroStepType::ItemSettings);
}

quint64 patchGotoTarget(const QJsonObject& patch) {
    if (patch.isEmpty()) {
        return 0;
    }
    const QJsonValue value = patch.value(QLatin1String("gotoTargetItemId"));
    if (!value.isString()) {
        return 0;
    }
    return tavrin::macros::canonicalItemId(value.toString()).value_or(0);
}

}  // namespace

MacroWatchedItem MacroWatchedItem::of(const PlaylistItemState& state) {
    return {state.filePath, state.sourceType, state.mediaType, state.settings};
}

bool operator==(const MacroWatchedItem& a, const MacroWatchedItem& b) {
    return a.sourceType == b.sourceType && a.mediaType == b.mediaType && a.settings == b.settings
           && a.filePath == b.filePath;
}

bool operator==(const MacroWatchedItems& a, const MacroWatchedItems& b) {
    if (a.watchedCount_ != b.watchedCount_) {
        return false;
    }
    for (auto it = a.entries_.constBegin(); it != a.entries_.constEnd(); ++it) {
        if (!it->watched) {
            continue;
        }
        const MacroWatchedItem* other = b.find(it.key());
        if (!other || !(*other == it->snapshot)) {
            return false;
        }
    }
    return true;
}

void MacroWatchedItems::clear() {
    entries_.clear();
    watchedCount_ = 0;
}

bool MacroWatchedItems::contains(quint64 itemId) const {
    auto it = entries_.constFind(itemId);
    return it != entries_.constEnd() && it->watched;
}

const MacroWatchedItem* MacroWatchedItems::find(quint64 itemId) const {
    auto it = entries_.constFind(itemId);
    return it != entries_.constEnd() && it->watched ? &it->snapshot : nullptr;
}

QList<quint64> MacroWatchedItems::itemIds() const {
    QList<quint64> ids;
    ids.reserve(watchedCount_);
    for (auto it = entries_.constBegin(); it != entries_.constEnd(); ++it) {
        if (it->watched) {
            ids.append(it.key());
        }
    }
    return ids;
}

void MacroWatchedItems::takeSnapshot(const PlaylistModel* model, quint64 itemId, Entry& entry) {
    const std::optional<PlaylistItemState> state = model->itemState(itemId);
    if (state) {
        entry.snapshot = MacroWatchedItem::of(*state);
    }
    if (bool(state) != entry.watched) {
        entry.watched = bool(state);
        watchedCount_ += entry.watched ? 1 : -1;
    }
}

void MacroWatchedItems::rebuild(const PlaylistModel* model, const QList<MacroStep>& steps) {
    clear();
    if (!model) {
        return;
    }
    // Sized once for long macros: growing the table would move every entry again.
    entries_.reserve(steps.size());
    for (const MacroStep& step : steps) {
        if (!targetsItem(step)) {
            continue;
        }
        if (step.itemId != 0) {
            Entry& entry = entries_[step.itemId];
            ++entry.steps;
            ++entry.references;
        }
        if (const quint64 target = patchGotoTarget(step.settingsPatch)) {
            ++entries_[target].references;
        }
    }
    // GOTO targets in the targets' settings are counted after the walk: adding entries while
    // walking the table would move them.
    QVarLengthArray<std::pair<quint64, int>, 64> gotoTargets;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->steps == 0) {
            continue;
        }
        takeSnapshot(model, it.key(), *it);
        if (!it->watched) {
            continue;
        }
        if (const quint64 target = it->snapshot.settings.gotoTargetItemId) {
            it->gotoTarget = target;
            gotoTargets.append({target, it->steps});
        }
    }
    for (const auto& [target, count] : gotoTargets) {
        entries_[target].references += count;
    }
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->steps == 0) {
            takeSnapshot(model, it.key(), *it);
        }
    }
}

void MacroWatchedItems::addReference(const PlaylistModel* model, quint64 itemId, int count) {
    Entry& entry = entries_[itemId];
    entry.references += count;
    if (!entry.watched) {
        takeSnapshot(model, itemId, entry);
    }
}

void MacroWatchedItems::dropReference(quint64 itemId, int count) {
    auto it = entries_.find(itemId);
    if (it == entries_.end()) {
        return;
    }
    it->references -= count;
    if (it->references <= 0) {
        if (it->watched) {
            --watchedCount_;
        }
        entries_.erase(it);
    }
}

void MacroWatchedItems::settingsApplied(const PlaylistModel* model, quint64 itemId) {
    if (!model) {
        return;
    }
    auto it = entries_.find(itemId);
    if (it == entries_.end()) {
        return;
    }
    takeSnapshot(model, itemId, *it);
    const int steps = it->steps;
    if (steps == 0) {
        return;
    }
    const quint64 before = it->gotoTarget;
    const quint64 after = it->watched ? it->snapshot.settings.gotoTargetItemId : 0;
    if (before == after) {
        return;
    }
    it->gotoTarget = after;
    // Add before dropping, so an item named by both keeps its snapshot. Adding may move the
    // entries, so `it` is not used after it.
    if (after != 0) {
        addReference(model, after, steps);
    }
    if (before != 0) {
        dropReference(before, steps);
    }
}
