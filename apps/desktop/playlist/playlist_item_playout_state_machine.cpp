/*
 * Steps one item through its playout phases and counts its finished plays. A run goes through
 * prepare and start, then finish at the end of each play; finish either keeps the phase Active for
 * another play or ends the run. The mark methods, deactivate and fail set the phase from outside
 * without counting a play. Settings come fresh from the model through currentItem, so an item
 * removed in the meantime is noticed at the next step.
 */
#include "playlist/playlist_item_playout_state_machine.h"

#include "playlist/playlist_model.h"

using Phase = PlaylistItemPlayoutStateMachine::Phase;

PlaylistItemPlayoutStateMachine::PlaylistItemPlayoutStateMachine(PlaylistModel* model)
    : m_model(model) {}

bool PlaylistItemPlayoutStateMachine::prepare(quint64 itemId) {
    std::optional<PlaylistItemState> item;
    if (m_model && itemId != 0) {
        item = m_model->itemState(itemId);
    }
    if (!item || item->filePath.isEmpty()) {
        m_prepared.reset();
        m_phase = Phase::MissingItem;
        return false;
    }
    m_prepared = PreparedMedia{item->id, item->filePath, item->settings.inPointMs,
                               item->settings.outPointMs};
    // Only prepare, reset and a markActive after Ended clear the count; deactivate returns to
    // Prepared and keeps it, so a later start goes on counting.
    m_playCount = 0;
    m_phase = Phase::Prepared;
    return true;
}

std::optional<PlaylistStartMode> PlaylistItemPlayoutStateMachine::start() {
    if (m_phase != Phase::Prepared) {
        return std::nullopt;
    }
    const std::optional<PlaylistItemState> item = currentItem();
    if (!item) {
        m_phase = Phase::MissingItem;
        return std::nullopt;
    }
    m_phase = Phase::Active;
    return item->settings.startMode;
}

std::optional<PlaylistEndMode> PlaylistItemPlayoutStateMachine::endModeForCurrentIteration() const {
    if (m_phase != Phase::Active) {
        return std::nullopt;
    }
    const std::optional<PlaylistItemState> item = currentItem();
    if (!item) {
        return std::nullopt;
    }
    const PlaylistItemSettings& s = item->settings;
    if (s.endMode != PlaylistEndMode::Repeat) {
        return s.endMode;
    }
    // A repeatCount of 0 repeats without end. With 3, the plays end at m_playCount 0, 1 and 2: 1 <
    // 3 and 2 < 3 repeat, 3 < 3 does not, so the item plays three times.
    if (s.repeatCount == 0 || m_playCount + 1 < s.repeatCount) {
        return PlaylistEndMode::Repeat;
    }
    return tavrin::playlist::endModeForRepeatEnd(s.repeatEndMode);
}

std::optional<PlaylistEndMode> PlaylistItemPlayoutStateMachine::finish() {
    if (m_phase != Phase::Active) {
        return std::nullopt;
    }
    const std::optional<PlaylistItemState> item = currentItem();
    if (!item) {
        m_phase = Phase::MissingItem;
        return std::nullopt;
    }
    // The mode must be taken before the count goes up, or a repeatCount of 3 would end after two
    // plays.
    const std::optional<PlaylistEndMode> mode = endModeForCurrentIteration();
    // The cap keeps an endless repeat from overflowing the counter.
    if (item->settings.endMode == PlaylistEndMode::Repeat
        && m_playCount < tavrin::playlist::kMaxRepeatCount) {
        ++m_playCount;
    }
    m_phase = mode == PlaylistEndMode::Repeat ? Phase::Active : Phase::Ended;
    return mode;
}

// MissingItem is tested as well because markMissingItem leaves m_prepared set.
bool PlaylistItemPlayoutStateMachine::canMark() const {
    return m_prepared && m_phase != Phase::Idle && m_phase != Phase::MissingItem;
}

bool PlaylistItemPlayoutStateMachine::markActive() {
    if (!canMark()) {
        return false;
    }
    if (m_phase == Phase::Ended) {
        m_playCount = 0;  // a new run of the same prepared item
    }
    m_phase = Phase::Active;
    return true;
}

bool PlaylistItemPlayoutStateMachine::markEnded() {
    if (!canMark()) {
        return false;
    }
    m_phase = Phase::Ended;
    return true;
}

bool PlaylistItemPlayoutStateMachine::deactivate() {
    if (!canMark()) {
        return false;
    }
    m_phase = Phase::Prepared;
    return true;
}

void PlaylistItemPlayoutStateMachine::fail() {
    if (m_prepared) {
        m_phase = Phase::Failed;
    }
}

void PlaylistItemPlayoutStateMachine::markMissingItem() {
    m_phase = Phase::MissingItem;
}

void PlaylistItemPlayoutStateMachine::reset() {
    m_prepared.reset();
    m_playCount = 0;
    m_phase = Phase::Idle;
}

// Points into m_prepared: the next prepare or reset changes or ends what it points at.
const PlaylistItemPlayoutStateMachine::PreparedMedia*
PlaylistItemPlayoutStateMachine::preparedMedia() const {
    return m_prepared ? &*m_prepared : nullptr;
}

std::optional<PlaylistItemState> PlaylistItemPlayoutStateMachine::currentItem() const {
    if (!m_model || !m_prepared) {
        return std::nullopt;
    }
    return m_model->itemState(m_prepared->itemId);
}

int PlaylistItemPlayoutStateMachine::currentPlayCount() const {
    if (!m_prepared) {
        return 0;
    }
    switch (m_phase) {
        case Phase::Active:
            // The play under way counts too, so the first play reads 1; after the end only
            // finished plays count.
            return qMin(m_playCount + 1, tavrin::playlist::kMaxRepeatCount);
        case Phase::Ended:
        case Phase::Failed:
            return m_playCount;
        case Phase::Idle:
        case Phase::Prepared:
        case Phase::MissingItem:
            break;
    }
    return 0;
}
