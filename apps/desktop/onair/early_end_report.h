#pragma once

// An ON AIR item whose media ends well before its known end: a file cut short (a truncated
// recording whose header still gives the full length) plays only part of its length and then
// completes as if it had reached its end. The operator and the log are told.

#include <QtGlobal>

#include <optional>

class UserInfoCenter;
struct PlaylistItemState;

namespace tavrin {

// Short of the known end by more than this, an end counts as early.
inline constexpr qint64 kEarlyEndToleranceMs = 1000;

// How far short of `knownEndMs` the media ended, at `reachedMs`; none when it ended within the
// tolerance of it, or when either time is unknown (negative).
std::optional<qint64> earlyEndShortfallMs(qint64 reachedMs, qint64 knownEndMs);

// For an item that reached the end of its media at `reachedMs` while its known end was
// `knownEndMs`: when that is early, one warning naming the file and the shortfall to the
// operator and one to the log. True when it was early.
bool reportEarlyEnd(UserInfoCenter* centre, const PlaylistItemState& item, qint64 reachedMs,
                    qint64 knownEndMs);

}  // namespace tavrin
