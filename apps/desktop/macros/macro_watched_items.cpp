#include "macros/macro_watched_items.h"

#include <QJsonValue>

#include "macros/macro_settings_patch.h"
#include "playlist/playlist_model.h"

namespace {

bool targetsItem(const MacroStep& step) {
    return step.enabled
           && (step.type == MacroStepType::Cue || step.type == MacroStepType::Take
               || step.type == MacroStepType::ItemSettings);
}

quint64 patchGotoTarget(const QJsonObject& patch) {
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

void MacroWatchedItems::clear() {
    stepTargets_.clear();
    references_.clear();
    gotoOfTarget_.clear();
    snapshots_.clear();
}

const MacroWatchedItem* MacroWatchedItems::find(quint64 itemId) const {
    auto it = snapshots_.constFind(itemId);
    return it == snapshots_.constEnd() ? nullptr : &it.value();
}

void MacroWatchedItems::rebuild(const PlaylistModel* model, const QList<MacroStep>& steps) {
    clear();
    if (!model) {
        return;
    }
    for (const MacroStep& step : steps) {
        if (!targetsItem(step)) {
            continue;
        }
        if (step.itemId != 0) {
            ++stepTargets_[step.itemId];
        }
        if (const quint64 target = patchGotoTarget(step.settingsPatch)) {
            ++references_[target];
        }
    }
    for (auto it = stepTargets_.constBegin(); it != stepTargets_.constEnd(); ++it) {
        references_[it.key()] += it.value();
        const std::optional<PlaylistItemState> state = model->itemState(it.key());
        if (!state) {
            continue;
        }
        snapshots_.insert(it.key(), MacroWatchedItem::of(*state));
        if (const quint64 target = state->settings.gotoTargetItemId) {
            gotoOfTarget_.insert(it.key(), target);
            references_[target] += it.value();
        }
    }
    for (auto it = references_.constBegin(); it != references_.constEnd(); ++it) {
        if (snapshots_.contains(it.key())) {
            continue;
        }
        if (const std::optional<PlaylistItemState> state = model->itemState(it.key())) {
            snapshots_.insert(it.key(), MacroWatchedItem::of(*state));
        }
    }
}

void MacroWatchedItems::addReference(const PlaylistModel* model, quint64 itemId, int count) {
    references_[itemId] += count;
    if (!snapshots_.contains(itemId)) {
        if (const std::optional<PlaylistItemState> state = model->itemState(itemId)) {
            snapshots_.insert(itemId, MacroWatchedItem::of(*state));
        }
    }
}

void MacroWatchedItems::dropReference(quint64 itemId, int count) {
    auto it = references_.find(itemId);
    if (it == references_.end()) {
        return;
    }
    it.value() -= count;
    if (it.value() <= 0) {
        references_.erase(it);
        snapshots_.remove(itemId);
    }
}

void MacroWatchedItems::settingsApplied(const PlaylistModel* model, quint64 itemId) {
    if (!model || !references_.contains(itemId)) {
        return;
    }
    const std::optional<PlaylistItemState> state = model->itemState(itemId);
    if (state) {
        snapshots_.insert(itemId, MacroWatchedItem::of(*state));
    } else {
        snapshots_.remove(itemId);
    }
    const int steps = stepTargets_.value(itemId);
    if (steps == 0) {
        return;
    }
    const quint64 before = gotoOfTarget_.value(itemId);
    const quint64 after = state ? state->settings.gotoTargetItemId : 0;
    if (before == after) {
        return;
    }
    // Add before dropping, so an item named by both keeps its snapshot.
    if (after != 0) {
        gotoOfTarget_.insert(itemId, after);
        addReference(model, after, steps);
    } else {
        gotoOfTarget_.remove(itemId);
    }
    if (before != 0) {
        dropReference(before, steps);
    }
}
