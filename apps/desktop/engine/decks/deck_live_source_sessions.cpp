/*
 * Supplies sound for network-video paths alone; a DeckLink path gets null unless a subclass
 * overrides this.
 */
#include "decks/deck_live_source_sessions.h"

#include "network_video/network_video_receiver.h"

std::shared_ptr<void> DeckLiveSourceSessions::startAudioReceiver(const QString& path,
                                                                 GstElement* appsrc) {
    if (!appsrc || !tavrin::isNetworkVideoSource(path))
        return nullptr;
    // Though typed void, the returned pointer still runs the receiver's own destructor.
    return std::make_shared<tavrin::NetworkVideoReceiver>(path, appsrc, true);
}
