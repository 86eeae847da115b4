#pragma once

#include <QString>

#include <memory>

typedef struct _GstElement GstElement;

// What a program deck uses of the shared live-input sessions: one capture pipeline per live
// source path with a branch per program deck. The live-input session manager implements it.
// Live audio paths ("live-audio://") never reach it.
class DeckLiveSourceSessions {
public:
    // The session pipeline and the deck's branch appsink; used, not owned, by the deck.
    struct ProgramSource {
        GstElement* pipeline = nullptr;
        GstElement* sink = nullptr;
    };

    virtual ~DeckLiveSourceSessions() = default;

    // True when the path's session runs and the deck's valve is open. False with an empty
    // `error` while the session is still starting (ask again), with a text when refused.
    virtual bool bindProgramDeck(int deck, const QString& path, ProgramSource& source,
                                 QString* error) = 0;
    virtual void releaseProgramDeck(int deck) = 0;
    // PLAYING or PLAYING pending, without waiting.
    virtual bool sourceIsPlaying(const QString& path) const = 0;
    // A failure numbered above `lastSeen`: its number and text.
    virtual bool sourceErrorAfter(const QString& path, quint64 lastSeen, quint64& sequence,
                                  QString& text) = 0;
    virtual bool sourceIsRetiring(const QString& path) const = 0;

    // Feeds the sound of a network-video or DeckLink source into `appsrc` for as long as the
    // returned object lives; null when nothing can feed it. A network-video path gets a
    // tavrin::NetworkVideoReceiver for audio.
    virtual std::shared_ptr<void> startAudioReceiver(const QString& path, GstElement* appsrc);
};

namespace tavrin {

inline constexpr char kNetworkVideoSourcePrefix[] = "network-video://";
inline constexpr char kDeckLinkSourcePrefix[] = "decklink://";

inline bool isNetworkVideoSource(const QString& path) {
    return path.startsWith(QLatin1String(kNetworkVideoSourcePrefix));
}

// Only the prefix is checked; the DeckLink outputs read the rest of the path.
inline bool isDeckLinkSource(const QString& path) {
    return path.startsWith(QLatin1String(kDeckLinkSourcePrefix));
}

}  // namespace tavrin
