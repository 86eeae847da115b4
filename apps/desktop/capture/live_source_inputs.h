#pragma once

// What the live-source sessions use of the network-video and DeckLink runtimes beyond the path
// functions: the DeckLink admission check and the receivers that feed a session's appsrc.
// Tests put fakes in their place; an empty member stands for the runtime's own.

#include <QString>

#include <functional>
#include <memory>

typedef struct _GstElement GstElement;

namespace tavrin {

// Feeds `appsrc` (video, or sound when `audio` is set) while the returned object lives; null
// when nothing can feed it.
using LiveSourceReceiverFactory =
    std::function<std::shared_ptr<void>(const QString& path, GstElement* appsrc, bool audio)>;

struct LiveSourceInputs {
    std::function<bool(const QString& path, QString* detail)> deckLinkAllowed;
    LiveSourceReceiverFactory networkVideoReceiver;
    LiveSourceReceiverFactory deckLinkReceiver;
};

// The inputs in use, every member filled. Any thread.
LiveSourceInputs liveSourceInputs();
// Replaces the inputs; empty members go back to the runtimes' own.
void setLiveSourceInputs(const LiveSourceInputs& inputs);

}  // namespace tavrin
