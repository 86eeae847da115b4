#pragma once

// The process-wide record behind the DeckLink settings, state, runtime and receivers. Internal
// to the outputs library (and its tests).

#include "outputs/decklink_settings.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tavrin::decklink {

inline constexpr qint64 kMaxQueuedAudioBytes = 384'000;

struct Audio {
    QByteArray samples;  // interleaved stereo float, 48 kHz
    std::int64_t time = 0;
};

struct Shared {
    Shared();

    std::mutex mutex;
    DeckLinkSettings settings;
    DeckLinkState state;

    QByteArray pendingComposite;
    QByteArray pendingKeyable;
    int pendingWidth = 0;
    int pendingHeight = 0;
    std::uint64_t pendingGeneration = 0;
    std::int64_t pendingArrival = 0;  // monotonic ns
    std::int64_t pendingTime = 0;

    std::deque<Audio> audioQueue;
    qint64 queuedAudioBytes = 0;

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> runtimeFinished{true};
    std::atomic<bool> inputAllowed{true};
    std::atomic<std::uint64_t> settingsGeneration{1};
    std::atomic<std::uint64_t> outputGeneration{0};
    std::atomic<int> activeCaptures{0};
    std::atomic<std::uint32_t> outputMask{0};
};

Shared& shared();

// Host monotonic clock in ns.
std::int64_t monotonicNs();

// Drops the pending frame and the audio queue. The caller holds the mutex.
void dropPendingMedia(Shared& record);

}  // namespace tavrin::decklink
