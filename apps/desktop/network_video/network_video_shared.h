#pragma once

// The process-wide record behind the settings, state and runtime functions. Internal to the
// network-video library.

#include "network_video/network_video_settings.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace tavrin::networkvideo {

using SteadyClock = std::chrono::steady_clock;

struct QueuedAudio {
    QByteArray samples;
    std::uint64_t generation = 0;
    SteadyClock::time_point publishedAt;
    std::int64_t time = 0;
};

struct Publication {
    QByteArray fill;
    QByteArray alpha;
    std::int64_t time = 0;
    int width = 0;
    int height = 0;
    std::uint64_t generation = 0;  // 0: no frame
    SteadyClock::time_point publishedAt;
    std::deque<QueuedAudio> audio;
    qint64 queuedAudioBytes = 0;
};

inline constexpr std::uint32_t kSlotMasks[3] = {1, 6, 8};
inline constexpr qint64 kMaxQueuedAudioBytes = 76'800;
inline constexpr int kMaxOwnSourceNames = 128;

struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    NetworkVideoSettings settings;
    std::array<NetworkVideoState::Output, 4> outputs;
    QList<NetworkVideoSource> sources;
    QString status;
    bool outputActive = false;
    bool inputAvailable = false;
    std::uint64_t framesSent = 0;
    QStringList ownSourceNames;
    QStringList hostNames;
    std::array<Publication, 3> publications;
    std::int64_t nextAudioTime = 0;
    std::atomic<std::uint32_t> outputMask{0};
    std::atomic<bool> stopRequested{false};
    std::atomic<std::uint64_t> settingsGeneration{1};
    std::atomic<std::uint64_t> outputGeneration{0};
};

Shared& shared();

// Whether a listed name is one of this controller's outputs. The caller holds the mutex.
bool ownSource(const Shared& state, const QString& name);
// Drops this controller's outputs from `sources`. The caller holds the mutex.
void removeOwnSources(const Shared& state, QList<NetworkVideoSource>& sources);

// Why a path is refused now.
enum class Admission { Allowed, WaitingForDiscovery, Refused };
Admission networkVideoAdmission(const QString& path);

// Applies settings even when no add-on is installed (tests).
void applySettings(const NetworkVideoSettings& settings);

// Stores the own-names list with this machine's identity; outside the shared mutex.
void storeOwnSourceNames();

inline const char kRefusedText[] =
    "NDI input is disabled, unavailable, or refers to this Tavrin's own output.";

}  // namespace tavrin::networkvideo
