#pragma once

// The camera service's rules on one thread: the source stream any client may start, the sink
// stream only the verified frame producer may feed, the picture the source serves (producer
// frames while fresh, else black while a producer is recorded, else the waiting frame) and
// the viewer count property. The clock, the timers and every message out are injected, so the
// rules run the same under the service's event loop and under a test's fake clock.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::camera {

using ClientId = std::uint64_t;

// One frame as the service holds it; `release` runs when the last holder lets go.
struct CameraFrame {
    int width = 0;
    int height = 0;
    std::uint32_t fourcc = 0;
    std::int64_t ptsNs = 0;
    bool ptsValid = false;
    int descriptor = -1;  // memfd holding the pixels; not owned
    const unsigned char* pixels = nullptr;
    std::uint32_t slot = 0;  // the producer's slot number
    std::function<void()> release;

    CameraFrame() = default;
    CameraFrame(const CameraFrame&) = delete;
    CameraFrame& operator=(const CameraFrame&) = delete;
    ~CameraFrame() {
        if (release)
            release();
    }
};
using FramePtr = std::shared_ptr<const CameraFrame>;

enum class TimerId { Source, Sink, ProducerIdle };

// What the service found out about a client that wants to be the producer.
struct ProducerIdentity {
    bool signatureValid = false;
    std::string identifier;  // "" when unsigned
    std::string team;
};

struct CoreError {
    std::string domain;  // empty: no error
    int code = 0;
    bool failed() const { return !domain.empty(); }
};

struct CoreHooks {
    std::function<std::uint64_t()> nowNs;
    // First run after `firstNs`, then every `periodNs` (0: once).
    std::function<void(TimerId, std::uint64_t firstNs, std::uint64_t periodNs)> startTimer;
    std::function<void(TimerId)> stopTimer;
    std::function<void(const std::string& name, const std::string& value)> propertyChanged;
    std::function<void(ClientId, const FramePtr&, std::uint64_t ptsNs)> sendFrame;
    std::function<void(ClientId, std::uint64_t sequence, std::uint64_t hostNs)> scheduledOutput;
    std::function<void(const std::string&)> log;
};

inline constexpr std::uint64_t kSourcePeriodNs = 33'333'333;
inline constexpr std::uint64_t kSinkPeriodNs = 16'666'666;
inline constexpr std::uint64_t kFreshNs = 1'500'000'000;
inline constexpr std::uint64_t kProducerStartLimitNs = 5'000'000'000;

class CameraServiceCore {
public:
    // `waiting` and `black` are the two placeholder frames; `team` the service's signing team.
    CameraServiceCore(CoreHooks hooks, FramePtr waiting, FramePtr black, std::string team);
    ~CameraServiceCore();

    // Listing and properties.
    static std::string listing();
    std::vector<std::pair<std::string, std::string>> properties(
        std::uint32_t scope, const std::vector<std::string>& names) const;
    CoreError setProperties(std::uint32_t scope,
                            const std::vector<std::pair<std::string, std::string>>& values);

    void connectClient(ClientId client);
    void disconnectClient(ClientId client);

    // Sink only: whether `client` may produce; records it when allowed.
    bool authorizeProducer(ClientId client, const ProducerIdentity& identity);
    // The sink starts only for the recorded producer ("TavCamera.Producer" when none is).
    CoreError startStream(std::uint32_t stream, ClientId client);
    void stopStream(std::uint32_t stream, ClientId client);

    // A frame the producer puts into the sink queue (capacity 3).
    CoreError enqueue(ClientId client, FramePtr frame, std::uint64_t sequence);

    void timerFired(TimerId timer);
    // Hands the consume answers that became ready to their completion; the loop calls it
    // after every event, as a posted task would run.
    void deliverAnswers();

    // For the status and the tests.
    std::int64_t sourceUsers() const { return sourceUsers_; }
    bool hasProducer() const { return producer_.has_value(); }
    bool sinkRunning() const { return sinkTimer_; }
    bool sourceRunning() const { return sourceTimer_; }
    bool consuming() const { return consuming_; }
    std::uint64_t generation() const { return generation_; }
    std::size_t queuedFrames() const { return sinkQueue_.size(); }

private:
    struct Answer {
        FramePtr frame;
        std::uint64_t sequence = 0;
        bool error = false;
        std::uint64_t generation = 0;
    };
    struct Queued {
        FramePtr frame;
        std::uint64_t sequence = 0;
    };

    void startSource(ClientId client);
    void stopSource(ClientId client);
    void sourceTick();
    CoreError startSink();
    void stopSink();
    void sinkTick();
    void answerRequests();
    void consumeCompleted(const Answer& answer);
    void publishViewers();

    CoreHooks hooks_;
    FramePtr waiting_;
    FramePtr black_;
    std::string team_;

    std::map<ClientId, int> clients_;  // client -> source starts
    bool sourceTimer_ = false;
    bool sinkTimer_ = false;
    std::int64_t sourceUsers_ = 0;
    std::optional<ClientId> producer_;
    std::uint64_t generation_ = 0;
    bool consuming_ = false;
    FramePtr latest_;
    std::uint64_t receivedAt_ = 0;
    std::optional<std::int64_t> lastInputTime_;

    // The sink's queue and the consume requests waiting for a frame, by their generation.
    std::deque<Queued> sinkQueue_;
    std::deque<std::uint64_t> requests_;
    std::deque<Answer> answers_;
};

}  // namespace tavrin::camera
