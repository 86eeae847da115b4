#pragma once

#include <QString>

#include <memory>

typedef struct _GstElement GstElement;

// Brings one network-video source into a pipeline through its `appsrc` (time format, caps
// changes accepted), on a thread of its own. All receivers of one source share one mapping of the
// sender's clock, so picture and sound of a source line up. Failures are posted as errors from
// `appsrc`; input turned off ends the stream.

namespace tavrin {

class NetworkVideoReceiver {
public:
    // `audio` selects an audio receiver. Does not block.
    NetworkVideoReceiver(const QString& path, GstElement* appsrc, bool audio);
    // Ends reception. Never waits for an add-on call that hangs.
    ~NetworkVideoReceiver();
    NetworkVideoReceiver(const NetworkVideoReceiver&) = delete;
    NetworkVideoReceiver& operator=(const NetworkVideoReceiver&) = delete;

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

}  // namespace tavrin
