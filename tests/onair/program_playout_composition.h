#pragma once

// The ON AIR composition with the ON AIR playout controller on it: the model, both panels and
// the controller on one registry, with the main controller window's bindings of the ON AIR
// actions; plus media made at test time, a page-source manager on the engine tests' fake PDF
// source, and ways to make the real player fail where a test needs it to.

#include "onair_composition.h"

#include "onair/program_playout_controller.h"
#include "player/dual_deck_player.h"

#include <QColor>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

typedef struct _GstElement GstElement;
class QVariantAnimation;

namespace tavrin {
class UiLanguageManager;
}

namespace tavrin::test::onair {

// Starts GStreamer and a language manager with the interface in English, as the playout units
// run; null when the language could not be set.
std::unique_ptr<tavrin::UiLanguageManager> startInEnglish();

// Made with gst-launch-1.0 in the scratch directory: a Matroska clip of a solid `pattern`
// (videotestsrc pattern name) with a sine of `toneHz`, and a PNG of colour bars.
QString makeMatroskaClip(const QString& name, const QString& pattern, int toneHz, double seconds);
QString makeBars(const QString& name);

// The program player's internals, for a test to post on the pipelines as GStreamer would.
DualDeckPlayer::Impl& playerImpl(DualDeckPlayer& player);
// The file source element of a deck's pipeline (a new reference), or null.
GstElement* fileSourceOf(GstElement* pipeline);
// Adds to `pipeline` an element that refuses every change to PLAYING while the answered flag
// holds true.
std::shared_ptr<std::atomic<bool>> refusePlaying(GstElement* pipeline);

// The page-source manager of the ON AIR player on the engine tests' fake PDF source (three
// pages). A page request stays pending until finishPageRequest().
struct PdfPages {
    int requests = 0;
    bool requestQueued = false;
    bool requestRendered = false;
    int cancels = 0;
    void finishPageRequest() { requestRendered = true; }
};
// Installs the fake's factory in the registration point for the players built after it; the
// pages state is shared with the test.
std::shared_ptr<PdfPages> installFakePdfPages();
void removeFakePdfPages();

// A GUI thread busy with something long: a queued handler that runs `afterMs` from now and keeps
// the thread for `ms`. The block's start and end on the ramp clock (the clock the media side's
// fades are timed by) are filled in when it has run.
struct GuiBlock {
    qint64 fromNs = -1;
    qint64 toNs = -1;
    bool done() const { return toNs >= 0; }
};
std::shared_ptr<GuiBlock> blockGuiThreadLater(int afterMs, int ms);
// The same, `afterMs` after `animation` first starts running; `then` runs at the end of the
// block in the same handler, before the window has caught up with anything.
std::shared_ptr<GuiBlock> blockGuiThreadOnceRunning(QVariantAnimation* animation, int afterMs,
                                                    int ms, std::function<void()> then = {});

class PlayoutComposition : public OnAirComposition {
public:
    PlayoutComposition();
    // With the live-input collaborators the controller hands to its player.
    PlayoutComposition(UvcSourceSessionManager* sessions, UvcAudioMappingStore* mappings);
    ~PlayoutComposition();

    // Runs the event loop (the controller polls) until `done` or `timeoutMs`.
    using OnAirComposition::waitFor;
    // Text of the label with that object name (empty when none).
    QString labelText(const QString& objectName) const;
    // Whether the button with that object name is lit.
    bool lit(const QString& objectName) const;
    // Waits until the item is the cue and its preparation is ready; false after `timeoutMs`.
    bool cueReady(quint64 itemId, int timeoutMs = 20000);
    // Selects the item, waits for its cue to be ready and takes it ON AIR with the playlist's ON
    // AIR button, as the operator does; true once it is ON AIR.
    bool takeOnAir(quint64 itemId);
    // The centre colour of a grab of the ON AIR monitor.
    QColor monitorCentre() const;
    // Program warnings and errors shown since the last clearCaptured().
    QStringList programMessages() const;
    // The number of the last picture the program output rendered, once it rendered its first;
    // 0 when none came in time. Until its first picture the output is clearing its memory, and
    // that picture is whatever is due by then.
    quint64 lastRenderedFrame();
    // The colour code (counterColourCode) of the first picture of a counter clip the program
    // output rendered after picture `after`, once it came; 0 when none came in time.
    int firstCounterColourAfter(quint64 after);

    std::unique_ptr<ProgramPlayoutController> controller;
};

// Adds to playlist 1, after the leaving item (added with `leavingSettings`), the video its end
// goes on to, with `arrivingSettings`. When the leaving item ends by GOTO, the video `passedOver`
// stands in between, for the end to pass over, and the arriving item becomes the leaving item's
// GOTO target (in `leavingSettings` too). Returns the arriving item.
quint64 addArrivingItem(PlayoutComposition& c, quint64 leaving,
                        PlaylistItemSettings& leavingSettings, const QString& passedOver,
                        const QString& arriving, const PlaylistItemSettings& arrivingSettings);

// When an end planned on the media clock is due on the ramp clock: between two readings that
// bracket the operator's action that fixed it.
struct DueSpan {
    qint64 earliestNs = 0;
    qint64 latestNs = 0;
};
// The operator pauses with `pauseButton`, waits `ms` and plays with `playButton`: `end` moves by
// the time the item held.
void pauseThenPlay(PlayoutComposition& c, const QString& pauseButton, const QString& playButton,
                   int ms, DueSpan& end);
// A busy handler on the GUI thread now, for `ms`: no poll, no animation, no event.
void blockGuiThreadNow(GuiBlock& block, int ms);

}  // namespace tavrin::test::onair
