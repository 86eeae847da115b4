#include "camera-service/camera_service_core.h"

#include "camera-service/camera_protocol.h"

#include <algorithm>
#include <cstdlib>

namespace tavrin::camera {

namespace {

// "n/d" equal to 1/30 s.
bool isThirtiethOfASecond(const std::string& text) {
    // Compares by cross-multiplying, so "1/30" and "2/60" pass (2 * 30 = 60) while "1/25" fails.
    // The first number must end exactly at the slash and the second at the end of the text, so
    // stray characters are refused.
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos)
        return false;
    char* end = nullptr;
    const long long numerator = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + slash)
        return false;
    const long long denominator = std::strtoll(text.c_str() + slash + 1, &end, 10);
    return *end == 0 && numerator > 0 && denominator > 0 && numerator * 30 == denominator;
}

}  // namespace

CameraServiceCore::CameraServiceCore(CoreHooks hooks, FramePtr waiting, FramePtr black,
                                     std::string team)
    : hooks_(std::move(hooks)),
      waiting_(std::move(waiting)),
      black_(std::move(black)),
      team_(std::move(team)) {}

CameraServiceCore::~CameraServiceCore() = default;

// Tab-separated records, one a line. The format line is written out by hand and has to be changed
// together with the size constants of the protocol.
std::string CameraServiceCore::listing() {
    return std::string("device\t") + kDeviceName + "\t" + kDeviceId + "\t" + kDeviceModel
           + "\tvirt\n" + "stream\t0\tsource\t" + kSourceStreamName + "\t" + kSourceStreamId + "\n"
           + "stream\t1\tsink\t" + kSinkStreamName + "\t" + kSinkStreamId + "\n"
           + "format\tBGRA\t1920\t1080\t1/30\n";
}

// The provider scope returns its one value whatever names are asked for. Elsewhere, unknown names
// are left out of the result instead of causing an error.
std::vector<std::pair<std::string, std::string>> CameraServiceCore::properties(
    std::uint32_t scope, const std::vector<std::string>& names) const {
    std::vector<std::pair<std::string, std::string>> values;
    if (scope == std::uint32_t(Scope::Provider))
        return {{"manufacturer", kManufacturer}};
    for (const std::string& name : names) {
        if (scope == std::uint32_t(Scope::Device)) {
            if (name == "transportType")
                values.emplace_back(name, "virt");
            else if (name == "model")
                values.emplace_back(name, kDeviceModel);
            else if (name == kViewerProperty)
                values.emplace_back(name, std::to_string(sourceUsers_));
            continue;
        }
        const bool sink = scope == std::uint32_t(Scope::SinkStream);
        if (name == "activeFormatIndex")
            values.emplace_back(name, "0");
        else if (name == "frameDuration")
            values.emplace_back(name, "1/30");
        else if (sink && name == "sinkBufferQueueSize")
            values.emplace_back(name, std::to_string(kSinkQueueSize));
        else if (sink && name == "sinkBuffersRequiredForStartup")
            values.emplace_back(name, "1");
    }
    return values;
}

// Checks values but stores nothing, as the format and rate are fixed. The whole list is searched
// for a bad format before durations are looked at, so a format error wins whatever the order of
// the lines. Other names and scopes are accepted without effect.
CoreError CameraServiceCore::setProperties(
    std::uint32_t scope, const std::vector<std::pair<std::string, std::string>>& values) {
    if (scope != std::uint32_t(Scope::SourceStream) && scope != std::uint32_t(Scope::SinkStream))
        return {};
    for (const auto& [name, value] : values)
        if (name == "activeFormatIndex" && value != "0")
            return {"TavCamera.Format", 1};
    for (const auto& [name, value] : values)
        if (name == "frameDuration" && !isThirtiethOfASecond(value))
            return {"TavCamera.Duration", 1};
    return {};
}

// Connecting the same client twice keeps its existing start count, because emplace does not
// overwrite.
void CameraServiceCore::connectClient(ClientId client) {
    clients_.emplace(client, 0);
}

void CameraServiceCore::disconnectClient(ClientId client) {
    const auto found = clients_.find(client);
    if (found == clients_.end())
        return;
    // A client that goes stops what it started.
    while (found->second > 0) {
        // Each start is undone singly, keeping sourceUsers_ equal to the sum of the clients'
        // counts. If a client with two starts leaves while the total is 3, viewers are told 2 and
        // then 1.
        --found->second;
        stopSource(client);
    }
    clients_.erase(found);
    if (producer_ && *producer_ == client)
        stopSink();
}

// Gives the sink to one client at a time. Another client is turned away before its identity is
// even looked at. With no team configured no identity passes, and the current producer may
// authorize again without restarting the idle timer.
bool CameraServiceCore::authorizeProducer(ClientId client, const ProducerIdentity& identity) {
    if (producer_ && *producer_ != client)
        return false;
    if (!identity.signatureValid || identity.identifier != kProducerIdentifier || team_.empty()
        || identity.team != team_) {
        hooks_.log("Producer identity rejected signingID="
                   + (identity.identifier.empty() ? std::string("none") : identity.identifier));
        return false;
    }
    if (!producer_) {
        producer_ = client;
        // A producer that never starts the sink would keep every other one out.
        hooks_.startTimer(TimerId::ProducerIdle, kProducerStartLimitNs, 0);
    }
    return true;
}

CoreError CameraServiceCore::startStream(std::uint32_t stream, ClientId client) {
    if (!clients_.count(client))
        return {"TavCamera.Client", 1};
    if (stream == std::uint32_t(Stream::Source)) {
        // Starts are counted per client, so a client that starts twice must stop twice before it
        // no longer receives frames.
        ++clients_[client];
        startSource(client);
        return {};
    }
    if (!producer_)
        return {"TavCamera.Producer", 1};
    if (*producer_ != client)
        return {"TavCamera.Authorization", 1};
    return startSink();
}

void CameraServiceCore::stopStream(std::uint32_t stream, ClientId client) {
    if (stream == std::uint32_t(Stream::Source)) {
        const auto found = clients_.find(client);
        // A stop without a matching start is ignored; otherwise one client could lower the viewer
        // count that belongs to others.
        if (found != clients_.end() && found->second > 0) {
            --found->second;
            stopSource(client);
        }
        return;
    }
    if (producer_ && *producer_ == client)
        stopSink();
}

void CameraServiceCore::publishViewers() {
    hooks_.propertyChanged(kViewerProperty, std::to_string(sourceUsers_));
}

// The first viewer starts the timer and later ones only raise the count, so all viewers share the
// same ticks.
void CameraServiceCore::startSource(ClientId) {
    ++sourceUsers_;
    publishViewers();
    if (sourceUsers_ == 1 && !sourceTimer_) {
        sourceTimer_ = true;
        hooks_.startTimer(TimerId::Source, 0, kSourcePeriodNs);
        hooks_.log("Camera consumer started");
    }
}

void CameraServiceCore::stopSource(ClientId) {
    sourceUsers_ = std::max<std::int64_t>(sourceUsers_ - 1, 0);
    publishViewers();
    if (sourceUsers_ == 0 && sourceTimer_) {
        sourceTimer_ = false;
        hooks_.stopTimer(TimerId::Source);
        hooks_.log("Camera consumer stopped");
    }
}

// The latest frame is sent again on each tick until it is older than kFreshNs. After that viewers
// get the black frame while a producer is present and the waiting frame when there is none. Frames
// go out with the current time, not the time the producer gave them.
void CameraServiceCore::sourceTick() {
    const std::uint64_t now = hooks_.nowNs();
    FramePtr frame;
    if (latest_ && receivedAt_ != 0 && now - receivedAt_ < kFreshNs)
        frame = latest_;
    else
        frame = producer_ ? black_ : waiting_;
    for (const auto& [client, starts] : clients_)
        if (starts > 0)
            hooks_.sendFrame(client, frame, now);
}

CoreError CameraServiceCore::startSink() {
    if (!producer_)
        return {"TavCamera.Producer", 1};
    // Answers to requests of the previous run carry the old number and are dropped in
    // consumeCompleted.
    ++generation_;
    latest_.reset();
    receivedAt_ = 0;
    // Forgetting the last input time lets a restarted producer begin with earlier timestamps than
    // it used before.
    lastInputTime_.reset();
    // A start that follows a start without a stop would otherwise leave the sink waiting for
    // the answer of a request it has just disowned.
    consuming_ = false;
    hooks_.stopTimer(TimerId::ProducerIdle);
    if (sinkTimer_)
        hooks_.stopTimer(TimerId::Sink);
    sinkTimer_ = true;
    hooks_.startTimer(TimerId::Sink, 0, kSinkPeriodNs);
    hooks_.log("ON AIR producer connected");
    return {};
}

// Ends the producer's role as well as the stream, so the client must be authorized again before
// another start. It also covers a producer that was authorized but never started, which is why the
// idle timer is stopped here too.
void CameraServiceCore::stopSink() {
    ++generation_;
    if (sinkTimer_) {
        sinkTimer_ = false;
        hooks_.stopTimer(TimerId::Sink);
    }
    hooks_.stopTimer(TimerId::ProducerIdle);
    consuming_ = false;
    producer_.reset();
    latest_.reset();
    receivedAt_ = 0;
    lastInputTime_.reset();
    // The producer's queue goes with it; requests still waiting end with an error.
    sinkQueue_.clear();
    // The generation was raised above, so consumeCompleted ignores these answers: a request made
    // in run 4 is answered with 4 when generation_ is already 5.
    for (std::uint64_t generation : requests_)
        answers_.push_back({nullptr, 0, true, generation});
    requests_.clear();
    hooks_.log("ON AIR producer disconnected");
}

// Keeps at most one request open per run: consuming_ stays set until its answer is delivered, and
// ticks in between do nothing.
void CameraServiceCore::sinkTick() {
    if (consuming_ || !producer_ || !sinkTimer_)
        return;
    consuming_ = true;
    requests_.push_back(generation_);
    answerRequests();
}

CoreError CameraServiceCore::enqueue(ClientId client, FramePtr frame, std::uint64_t sequence) {
    if (!producer_ || *producer_ != client || !sinkTimer_)
        return {"TavCamera.Producer", 1};
    // Frames pile up here only while no request is open. With three waiting, a fourth is refused
    // until a sink tick takes the oldest.
    if (sinkQueue_.size() >= std::size_t(kSinkQueueSize))
        return {"TavCamera.QueueFull", 1};
    sinkQueue_.push_back({std::move(frame), sequence});
    answerRequests();
    return {};
}

// Pairs the oldest request with the oldest frame until one of the queues is empty. It is called
// after either queue grows, so a frame and a request never wait side by side.
void CameraServiceCore::answerRequests() {
    while (!requests_.empty() && !sinkQueue_.empty()) {
        answers_.push_back({std::move(sinkQueue_.front().frame), sinkQueue_.front().sequence, false,
                            requests_.front()});
        sinkQueue_.pop_front();
        requests_.pop_front();
    }
}

// Nothing enqueued reaches viewers until this runs, so the owner has to call it after ticks and
// enqueues. Each answer is removed before it is handled, so the queue is consistent if a hook adds
// more.
void CameraServiceCore::deliverAnswers() {
    while (!answers_.empty()) {
        Answer answer = std::move(answers_.front());
        answers_.pop_front();
        consumeCompleted(answer);
    }
}

void CameraServiceCore::consumeCompleted(const Answer& answer) {
    // Comes before consuming_ is cleared, because that flag now belongs to the request of the
    // current run.
    if (answer.generation != generation_)
        return;
    consuming_ = false;
    const std::uint64_t now = hooks_.nowNs();
    const CameraFrame* frame = answer.frame.get();
    if (!answer.error && frame && frame->pixels) {
        const std::int64_t pts = frame->ptsNs;
        // The order of the tests matters: a negative time is excluded before the cast to unsigned,
        // and a time in the future before the subtraction, either of which would wrap round.
        const bool fresh = frame->ptsValid && pts >= 0 && std::uint64_t(pts) <= now
                           && now - std::uint64_t(pts) < kFreshNs;
        // Equal timestamps are accepted. After a frame at 100, one at 90 is skipped and another at
        // 100 is taken.
        const bool inOrder = !lastInputTime_ || pts >= *lastInputTime_;
        if (frame->width == kWidth && frame->height == kHeight && frame->fourcc == kFourccBgra
            && fresh && inOrder) {
            latest_ = answer.frame;
            receivedAt_ = now;
            lastInputTime_ = pts;
        }
    }
    // Reported even when the frame was skipped as late, out of order or of the wrong format, so
    // the producer learns that it has left the queue.
    if (producer_)
        hooks_.scheduledOutput(*producer_, answer.sequence, now);
}

// The flags are tested again because a firing may still arrive after its timer was stopped.
void CameraServiceCore::timerFired(TimerId timer) {
    switch (timer) {
        case TimerId::Source:
            if (sourceTimer_)
                sourceTick();
            break;
        case TimerId::Sink:
            if (sinkTimer_)
                sinkTick();
            break;
        case TimerId::ProducerIdle:
            // Only the producer is cleared, as no sink run exists to be ended; another client can
            // then authorize.
            if (producer_ && !sinkTimer_) {
                hooks_.log("Producer dropped: the sink was not started within 5 s");
                producer_.reset();
            }
            break;
    }
}

}  // namespace tavrin::camera
