#pragma once

// Helpers shared by the ON AIR controller's source files.

#include "onair/timed_still_playout_clock.h"
#include "playlist/playlist_item_playout_state_machine.h"
#include "playlist/playlist_types.h"

#include <QVariantAnimation>
#include <QtGlobal>

#include <algorithm>
#include <climits>

namespace tavrin::program_playout {

// An item's fade or crossfade length as the output runs it: 100 ms to 60 s.
inline int fadeDurationMs(qint64 ms) {
    return int(std::clamp<qint64>(ms, 100, 60000));
}

// A still that runs on a clock of its own from IN to OUT: no stream ends it.
inline bool isTimedStill(const PlaylistItemState& item) {
    const PlaylistItemSettings& s = item.settings;
    return item.mediaType == PlaylistMediaType::StillImage && s.inPointMs >= 0 && s.outPointMs
           && s.inPointMs < *s.outPointMs;
}

// Runs `animation` afresh from `from` to `to` over at least 1 ms.
inline void run(QVariantAnimation* animation, double from, double to, qint64 durationMs) {
    animation->stop();
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(int(std::clamp<qint64>(durationMs, 1, INT_MAX)));
    animation->start();
}

// The passes of a repeating still that went by whole while the window was away, past the end
// `clock` reached: each is counted with `finishPass` while the pass after it repeats too. Answers
// the time left over, which the pass that begins carries.
template <typename FinishPass>
qint64 countPassesMissed(const TimedStillPlayoutClock& clock,
                         const PlaylistItemPlayoutStateMachine& playout, FinishPass&& finishPass) {
    qint64 carriedMs = clock.active() ? clock.overshootMs() : 0;
    const qint64 passMs = clock.lengthMs();
    while (passMs > 0 && carriedMs >= passMs
           && playout.endModeForCurrentIteration() == PlaylistEndMode::Repeat) {
        carriedMs -= passMs;
        finishPass();
    }
    return carriedMs;
}

}  // namespace tavrin::program_playout
