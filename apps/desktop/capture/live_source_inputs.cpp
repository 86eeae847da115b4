/*
 * Keeps one process-wide set of callbacks for live sources, which starts out with the real
 * receivers and can be replaced one by one.
 */
#include "capture/live_source_inputs.h"

#include "network_video/network_video_receiver.h"
#include "outputs/decklink_receiver.h"
#include "outputs/decklink_source_path.h"

#include <mutex>

namespace tavrin {

namespace {

LiveSourceInputs runtimeInputs() {
    LiveSourceInputs inputs;
    inputs.deckLinkAllowed = [](const QString& path, QString* detail) {
        return deckLinkInputAllowed(path, detail);
    };
    inputs.networkVideoReceiver = [](const QString& path, GstElement* appsrc, bool audio) {
        // The shared_ptr<void> hides the type but keeps the right deleter, so dropping the last
        // reference destroys the receiver.
        return std::shared_ptr<void>(std::make_shared<NetworkVideoReceiver>(path, appsrc, audio));
    };
    inputs.deckLinkReceiver = [](const QString& path, GstElement* appsrc, bool audio) {
        return std::shared_ptr<void>(std::make_shared<DeckLinkReceiver>(path, appsrc, audio));
    };
    return inputs;
}

std::mutex& inputsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers must hold inputsMutex(), as the reference gives direct access to the shared set.
LiveSourceInputs& installed() {
    static LiveSourceInputs inputs = runtimeInputs();
    return inputs;
}

}  // namespace

LiveSourceInputs liveSourceInputs() {
    std::lock_guard lock(inputsMutex());
    // Returns a copy, so callbacks run outside the lock and a later replacement does not affect
    // it.
    return installed();
}

void setLiveSourceInputs(const LiveSourceInputs& inputs) {
    const LiveSourceInputs runtime = runtimeInputs();
    std::lock_guard lock(inputsMutex());
    LiveSourceInputs& target = installed();
    // An empty callback selects the runtime one, so passing a default LiveSourceInputs with no
    // callbacks set restores all three.
    target.deckLinkAllowed =
        inputs.deckLinkAllowed ? inputs.deckLinkAllowed : runtime.deckLinkAllowed;
    target.networkVideoReceiver =
        inputs.networkVideoReceiver ? inputs.networkVideoReceiver : runtime.networkVideoReceiver;
    target.deckLinkReceiver =
        inputs.deckLinkReceiver ? inputs.deckLinkReceiver : runtime.deckLinkReceiver;
}

}  // namespace tavrin
