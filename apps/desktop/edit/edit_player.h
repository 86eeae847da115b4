#pragma once

// The EDIT deck's media engine: one playbin "edit-player" that prepares one file at a time,
// shows it in the EDIT monitor at no more than 30 frames per second, runs its audio through the
// item's nominal chain (EQ, delay, volume) into a sink that plays nothing, and copies the audio
// before the volume into the PFL ring. Every operation runs on the GUI thread; stopping and
// preparing run on the media engine's workers and are polled by processBusMessages().

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QWidget;
typedef struct _GstElement GstElement;

namespace tavrin {
class EditPflFeed;
}

class EditPlayer {
public:
    struct AudioLevel {
        double leftDb = -60.0;
        double rightDb = -60.0;
        // The louder raw peak of the last reading reached 0 dB.
        bool over = false;
    };

    enum Event { None = 0, EndOfStream = 1, ScanBoundary = 2, Error = 3, MediaOffline = 4 };

    // `surface` shows the picture (its native window is created here); may be null.
    explicit EditPlayer(QWidget* surface);
    ~EditPlayer();
    EditPlayer(const EditPlayer&) = delete;
    EditPlayer& operator=(const EditPlayer&) = delete;

    bool isAvailable() const;
    // Queues `path`; it is prepared once the previous source has stopped.
    bool load(const QString& path);
    bool unload();
    bool isBusy() const;
    bool hasMedia() const;
    bool mediaOffline() const;

    bool play();
    bool pause();
    // Back to the start, paused.
    bool stop();
    bool isPlaying() const;
    std::int64_t positionMs() const;
    // Where the frame on the monitor begins, in ms rounded up, so that a seek to it shows that
    // frame again; the position while no frame is shown. -1 when not known.
    std::int64_t shownFramePositionMs() const;
    std::int64_t durationMs() const;
    std::int64_t frameDurationMs() const;
    std::int64_t frameStepTargetMs(std::int64_t currentMs, int frames) const;
    // Flushing key-unit seek.
    bool seek(std::int64_t positionMs);
    bool seekAccurate(std::int64_t positionMs);
    bool startForwardScan(double rate);
    bool stopForwardScan(bool resume, bool toEnd, std::int64_t& positionMs);

    bool setNominalVolume(double gain);
    bool setNominalEq(double lowDb, double midDb, double highDb);
    bool setNominalDelayFrames(int frames);

    AudioLevel inputAudioLevel() const;
    AudioLevel audioLevel() const;
    std::shared_ptr<tavrin::EditPflFeed> pflFeed() const;

    // Completes loads and stops, reads the bus; call from the UI tick.
    void processBusMessages();
    // The pending event (an Event) and its text; leaves None behind.
    int takeEvent(QString& text);

    // A grabber of the picture shown now, callable on any thread and later; empty when no
    // picture can be taken. The image is 1920x1080.
    std::function<QImage()> captureStillFrame() const;

    // After the surface re-created its native window.
    void refreshWindowHandle();

    void requestShutdown();
    void shutdown();
    bool shutdownComplete() const;

    // The frame arithmetic at a given frame rate; a rate without a positive numerator and
    // denominator stands for an unknown one (33 ms frames).
    static std::int64_t frameDurationFor(int numerator, int denominator);
    static std::int64_t frameStepTargetFor(std::int64_t currentMs, int frames, int numerator,
                                           int denominator);

    // The playbin, for diagnostics and tests; null when it could not be created.
    GstElement* pipeline() const;

    struct Impl;

private:
    Impl* d;
};
