#include "macros/macro_watched_items.h"

#include <QJsonValue>

#include <algorithm>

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
    for (const MacroWatchedItems::Entry& entry : a.entries_) {
        if (!entry.watched) {
            continue;
        }
        const MacroWatchedItem* other = b.find(entry.itemId);
        if (!other || !(*other == entry.snapshot)) {
            return false;
        }
    }
    return true;
}

void MacroWatchedItems::clear() {
    entries_.clear();
    std::fill(slots_.begin(), slots_.end(), 0);
    watchedCount_ = 0;
}

int MacroWatchedItems::indexOf(quint64 itemId) const {
    if (slots_.empty()) {
        return -1;
    }
    const size_t mask = slots_.size() - 1;
    for (size_t slot = (itemId * 0x9E3779B97F4A7C15ULL) >> 32 & mask;; slot = (slot + 1) & mask) {
        const int held = slots_[slot];
        if (held == 0) {
            return -1;
        }
        if (entries_[size_t(held - 1)].itemId == itemId) {
            return held - 1;
        }
    }
}

int MacroWatchedItems::entryFor(quint64 itemId) {
    if (2 * (entries_.size() + 1) > slots_.size()) {
        // At most half full, so probes stay short; the entries are indexed again.
        std::vector<int> grown(std::max<size_t>(64, slots_.size() * 2), 0);
        slots_.swap(grown);
        const size_t mask = slots_.size() - 1;
        for (size_t index = 0; index < entries_.size(); ++index) {
            size_t slot = (entries_[index].itemId * 0x9E3779B97F4A7C15ULL) >> 32 & mask;
            while (slots_[slot] != 0) {
                slot = (slot + 1) & mask;
            }
            slots_[slot] = int(index + 1);
        }
    }
    const size_t mask = slots_.size() - 1;
    size_t slot = (itemId * 0x9E3779B97F4A7C15ULL) >> 32 & mask;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
        if (entries_[size_t(slots_[slot] - 1)].itemId == itemId) {
            return slots_[slot] - 1;
        }
    }
    entries_.emplace_back();
    entries_.back().itemId = itemId;
    slots_[slot] = int(entries_.size());
    return int(entries_.size() - 1);
}

bool MacroWatchedItems::contains(quint64 itemId) const {
    const int index = indexOf(itemId);
    return index >= 0 && entries_[size_t(index)].watched;
}

const MacroWatchedItem* MacroWatchedItems::find(quint64 itemId) const {
    const int index = indexOf(itemId);
    return index >= 0 && entries_[size_t(index)].watched ? &entries_[size_t(index)].snapshot
                                                         : nullptr;
}

QList<quint64> MacroWatchedItems::itemIds() const {
    QList<quint64> ids;
    ids.reserve(watchedCount_);
    for (const Entry& entry : entries_) {
        if (entry.watched) {
            ids.append(entry.itemId);
        }
    }
    return ids;
}

void MacroWatchedItems::takeSnapshot(const PlaylistModel* model, Entry& entry) {
    std::optional<PlaylistItemState> state = model->itemState(entry.itemId);
    if (state) {
        entry.snapshot.filePath = std::move(state->filePath);
        entry.snapshot.sourceType = state->sourceType;
        entry.snapshot.mediaType = state->mediaType;
        entry.snapshot.settings = state->settings;
    }
    if (bool(state) != entry.watched) {
        entry.watched = bool(state);
        watchedCount_ += entry.watched ? 1 : -1;
    }
}

void MacroWatchedItems::readSteps(const QList<MacroStep>& steps) {
    if (readList_.size() == steps.size() && readList_.constData() == steps.constData()) {
        return;
    }
    stepTargets_.clear();
    for (const MacroStep& step : steps) {
        if (targetsItem(step)) {
            stepTargets_.push_back({step.itemId, patchGotoTarget(step.settingsPatch)});
        }
    }
    readList_ = steps;
}

void MacroWatchedItems::rebuild(const PlaylistModel* model, const QList<MacroStep>& steps) {
    clear();
    if (!model) {
        return;
    }
    readSteps(steps);
    for (const StepTargets& step : stepTargets_) {
        if (step.itemId != 0) {
            Entry& entry = entries_[size_t(entryFor(step.itemId))];
            ++entry.steps;
            ++entry.references;
        }
        if (step.patchTarget != 0) {
            ++entries_[size_t(entryFor(step.patchTarget))].references;
        }
    }
    // GOTO targets in the targets' settings are counted after the walk: adding entries while
    // walking them would move them.
    const size_t named = entries_.size();
    std::vector<std::pair<quint64, int>> gotoTargets;
    for (size_t index = 0; index < named; ++index) {
        Entry& entry = entries_[index];
        if (entry.steps == 0) {
            continue;
        }
        takeSnapshot(model, entry);
        if (!entry.watched) {
            continue;
        }
        if (const quint64 target = entry.snapshot.settings.gotoTargetItemId) {
            entry.gotoTarget = target;
            gotoTargets.push_back({target, entry.steps});
        }
    }
    for (const auto& [target, count] : gotoTargets) {
        entries_[size_t(entryFor(target))].references += count;
    }
    for (Entry& entry : entries_) {
        if (entry.steps == 0) {
            takeSnapshot(model, entry);
        }
    }
}

void MacroWatchedItems::addReference(const PlaylistModel* model, quint64 itemId, int count) {
    Entry& entry = entries_[size_t(entryFor(itemId))];
    entry.references += count;
    if (!entry.watched) {
        takeSnapshot(model, entry);
    }
}

void MacroWatchedItems::dropReference(quint64 itemId, int count) {
    const int index = indexOf(itemId);
    if (index < 0) {
        return;
    }
    Entry& entry = entries_[size_t(index)];
    entry.references -= count;
    if (entry.references <= 0) {
        entry.references = 0;
        if (entry.watched) {
            entry.watched = false;
            --watchedCount_;
        }
    }
}

void MacroWatchedItems::settingsApplied(const PlaylistModel* model, quint64 itemId) {
    if (!model) {
        return;
    }
    const int index = indexOf(itemId);
    if (index < 0 || entries_[size_t(index)].references <= 0) {
        return;
    }
    takeSnapshot(model, entries_[size_t(index)]);
    const Entry& entry = entries_[size_t(index)];
    const int steps = entry.steps;
    if (steps == 0) {
        return;
    }
    const quint64 before = entry.gotoTarget;
    const quint64 after = entry.watched ? entry.snapshot.settings.gotoTargetItemId : 0;
    if (before == after) {
        return;
    }
    entries_[size_t(index)].gotoTarget = after;
    // Add before dropping, so an item named by both keeps its snapshot. Adding may move the
    // entries, so none is held across it.
    if (after != 0) {
        addReference(model, after, steps);
    }
    if (before != 0) {
        dropReference(before, steps);
    }
}
