#pragma once

// Media, elements and fake source managers of the program deck tests.

#include "decks/deck_live_source_sessions.h"
#include "decks/deck_pdf_source_sessions.h"
#include "decks/deck_source_session.h"

#include <gst/gst.h>

#include <QMetaType>
#include <QString>

#include <atomic>
#include <memory>

class ProgramGpuCompositor;

namespace tavrin::levels {
class ProgramLevels;
}

namespace tavrin::test::decks {

enum class Media {
    // 320x240 H.264 at 25 fps with AAC sound, 4 s, a key frame every 5 frames.
    VideoWithAudio,
    // 2.000 s of 48 kHz stereo PCM in a WAV file.
    AudioOnly,
    // The first half of VideoWithAudio: its index is missing.
    Truncated,
};

// Initialises GStreamer and registers the engine's and the tests' own elements.
void initialize();

// Generated once per process into the scratch directory; empty when generation failed.
QString mediaPath(Media media);

// "tavrinteststategate": a bin passing buffers through (identity) whose state changes the test
// controls. A gate made with refuseNull refuses READY -> NULL; with neverConfirmNull every state
// query after a NULL request answers that it is still on its way; with holdPlaying its READY/PAUSED
// -> PLAYING change waits until releasePlaying(); with holdNull its PAUSED -> READY change waits
// until releaseNull().
struct GateOptions {
    bool refuseNull = false;
    bool neverConfirmNull = false;
    bool holdPlaying = false;
    bool holdNull = false;
};
GstElement* makeStateGate(const GateOptions& options);
void releasePlaying(GstElement* gate);
void releaseNull(GstElement* gate);
// The order of the gate's observed steps: "playing-returned", "null-requested".
QString gateEvents(GstElement* gate);

// "tavrincoreaudiosrc" as the live-input subsystem provides it, built on audiotestsrc; a
// "device" of "refuse-null" makes its pipeline refuse NULL; one of "hold-null" holds its step to
// NULL between holdCaptureNull() and releaseCaptureNull().
bool registerTestCaptureAudioSource();
void holdCaptureNull();
void releaseCaptureNull();

// A bus handler that drops the level element messages and passes everything else.
GstBusSyncReply dropElementMessages(GstBus* bus, GstMessage* message, gpointer data);

// A live-input session manager serving every path from one videotestsrc pipeline with an
// appsink per deck.
class FakeLiveSessions : public DeckLiveSourceSessions {
public:
    FakeLiveSessions();
    ~FakeLiveSessions() override;

    bool bindProgramDeck(int deck, const QString& path, ProgramSource& source,
                         QString* error) override;
    void releaseProgramDeck(int deck) override;
    bool sourceIsPlaying(const QString& path) const override;
    bool sourceErrorAfter(const QString& path, quint64 lastSeen, quint64& sequence,
                          QString& text) override;
    bool sourceIsRetiring(const QString& path) const override;
    std::shared_ptr<void> startAudioReceiver(const QString& path, GstElement* appsrc) override;

    // Bind answers false with an empty text while starting is set.
    bool starting = false;
    bool retiring = false;
    bool playing = true;
    int bindCalls = 0;
    int releaseCalls = 0;
    QString boundPath;
    quint64 failureSequence = 0;
    QString failureText;

private:
    GstElement* pipeline_ = nullptr;
};

// A PDF source manager whose page source is a videotestsrc pipeline, running once
// startRendering() was called.
class FakePdfSessions : public DeckPdfSourceSessions {
public:
    FakePdfSessions();
    ~FakePdfSessions() override;

    bool bindProgramDeck(int deck, const QString& path, ProgramSource& source,
                         QString* error) override;
    ProgramSource programSource(int deck) const override;
    bool sourceIsPlaying(int deck) const override;
    void suspendProgramDeck(int deck) override;
    bool releaseProgramDeck(int deck) override;
    bool sourceErrorAfter(int deck, quint64 lastSeen, quint64& sequence, QString& text) override;
    PdfNavigationState navigationState(int deck) const override;
    DocumentNavigationResult next(int deck) override;
    DocumentNavigationResult previous(int deck) override;

    void startRendering();

    bool refuseRelease = false;
    bool bound = false;
    bool suspended = false;
    int page = 1;
    quint64 errorCount = 0;
    QString lastError;

private:
    GstElement* pipeline_ = nullptr;
    bool rendering_ = false;
};

// A started program compositor and deck A wired to it and to the two fake managers.
struct DeckFixture {
    DeckFixture();
    ~DeckFixture();
    bool ready() const { return initialized; }

    // Polls the deck as its owner does until the preparation leaves Preparing (20 s at most).
    DeckSourceSession::Preparation settle();

    // The program's records the compositor draws the deck layers from, as the player writes them.
    std::shared_ptr<tavrin::levels::ProgramLevels> levels;
    std::unique_ptr<ProgramGpuCompositor> compositor;
    FakeLiveSessions live;
    FakePdfSessions pdf;
    DeckSourceSession deck;
    bool initialized = false;
};

DeckSource fileSource(const QString& path, qint64 inMs = 0, qint64 outMs = -1, double rate = 1.0);

}  // namespace tavrin::test::decks

Q_DECLARE_METATYPE(DeckSource)
