#pragma once

// The EDIT deck's sound for a live item: a small chain that takes the item's audio (an audio
// input, or a network-video or DeckLink input fed through an appsrc), measures it before and
// after the item's nominal EQ and volume, copies it into the EDIT PFL channel in front of the
// volume, and ends in a clock-synchronised sink that plays nothing. It is heard only through
// PFL. GUI thread only, except the PFL probe on the chain's streaming thread; starts and stops
// run on worker threads and are only polled.

#include "edit/edit_player.h"
#include "playlist/playlist_types.h"

#include <QDeadlineTimer>
#include <QList>
#include <QString>

#include <gst/gst.h>

#include <memory>

class AsyncPipelineStart;
class AsyncPipelineStop;

namespace tavrin {

class EditPflFeed;

// The launch head of a chain that opens the audio input of element `name`.
QString liveCaptureAudioInput(const QString& name);

}  // namespace tavrin

class LiveEditAudio {
public:
    explicit LiveEditAudio(std::shared_ptr<tavrin::EditPflFeed> feed);
    ~LiveEditAudio();
    LiveEditAudio(const LiveEditAudio&) = delete;
    LiveEditAudio& operator=(const LiveEditAudio&) = delete;

    // `input`: an audio input id, a "network-video://" or a DeckLink path; empty means the item
    // has no audio (true, nothing built). False with `error` filled when no chain runs.
    bool start(const QString& input, const PlaylistItemSettings& settings, QString* error);
    // Every UI tick: start supervision, bus errors, level readings, finished stops. A failure
    // is written to `error` (when given) and stops the chain; without `error` bus errors are
    // ignored.
    void processBus(QString* error);
    // Tears the running chain down on a worker; the stop stays in `stops` until confirmed.
    void stop();
    void setSettings(const PlaylistItemSettings& settings);

    // Reads a "level" element message; false for any other shape.
    static bool readLevel(GstMessage* message, EditPlayer::AudioLevel& level);

    bool running() const { return bus != nullptr; }
    EditPlayer::AudioLevel inputLevel;
    EditPlayer::AudioLevel outputLevel;
    QList<std::shared_ptr<AsyncPipelineStop>> stops;

private:
    struct Tap;
    void dropFinishedStops();

    std::shared_ptr<tavrin::EditPflFeed> feed;
    std::shared_ptr<Tap> tap;
    std::shared_ptr<AsyncPipelineStart> startTask;
    QDeadlineTimer startDeadline;
    GstElement* pipeline = nullptr;
    GstElement* source = nullptr;
    GstElement* effects = nullptr;
    GstElement* volume = nullptr;
    GstElement* inputLevelElement = nullptr;
    GstElement* outputLevelElement = nullptr;
    GstBus* bus = nullptr;
    std::shared_ptr<void> networkVideoReceiver;
    std::shared_ptr<void> deckLinkReceiver;
    qint64 lastInputLevelNs = 0;
    qint64 lastOutputLevelNs = 0;
};
