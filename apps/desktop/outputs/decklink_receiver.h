#pragma once

#include <QString>

#include <memory>

typedef struct _GstElement GstElement;

// Feeds one DeckLink input into an appsrc for as long as it lives. All receivers of one physical
// channel share one capture thread; a receiver that asks for that channel with another connector
// or format is refused with an error on its own element. Failures reach the consumer as error
// messages on the appsrc's bus; construction and destruction never wait for the device.

namespace tavrin {

class DeckLinkReceiver {
public:
    DeckLinkReceiver(const QString& path, GstElement* appsrc, bool audio);
    ~DeckLinkReceiver();
    DeckLinkReceiver(const DeckLinkReceiver&) = delete;
    DeckLinkReceiver& operator=(const DeckLinkReceiver&) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

}  // namespace tavrin
