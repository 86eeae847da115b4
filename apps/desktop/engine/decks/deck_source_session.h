#pragma once

#include "decks/async_file_preparation.h"
#include "decks/deck_pdf_source_sessions.h"
#include "decks/deck_source.h"

#include <gst/gst.h>

#include <QDeadlineTimer>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrin::decks {
class DeckRateChanges;
}

class AsyncPipelineStart;
class AsyncPipelineStop;
class DeckLiveSourceSessions;
class ProgramGpuCompositor;

// One program deck (A or B): a playbin for files whose frames go to the program compositor and
// whose sound goes to the deck's program audio channel, or a bound live input or PDF. Driven
// from the GUI thread by the program player, which reads the fields directly; nothing here waits
// on GStreamer except the shutdown stops, which run on the owner's shutdown worker.
struct DeckSourceSession {
    enum class Type { None = 0, File = 1, Live = 2, Presentation = 3, Pdf = 4 };
    enum class PreparationState { Idle = 0, Preparing = 1, Ready = 2, Failed = 3 };

    struct Preparation {
        PreparationState state = PreparationState::Idle;
        QString detail;
    };

    using SyncHandler = GstBusSyncHandler;

    // Forwards the playbin bus's sync messages to the owner until detached.
    struct BusCallbacks {
        std::mutex mutex;
        SyncHandler handler = nullptr;
        void* userData = nullptr;
    };

    int deckIndex = -1;
    int width = 1920;
    int height = 1080;
    SyncHandler syncHandler = nullptr;
    void* syncUserData = nullptr;
    GstElement* playbin = nullptr;
    GstElement* inputLevel = nullptr;
    GstElement* itemVolume = nullptr;
    // The file deck's tempo change, which knows where its sound ends.
    GstElement* audioTempo = nullptr;
    GstBus* bus = nullptr;
    std::shared_ptr<BusCallbacks> busCallbacks;
    // Swapped-out file pipelines whose stop has not been confirmed.
    std::vector<std::shared_ptr<AsyncPipelineStop>> retiredPipelines;
    std::shared_ptr<AsyncFilePreparation> preparation;
    std::optional<AsyncFilePreparation::Request> pendingRequest;
    bool mediaOffline = false;
    // Tests: every file preparation on this deck starts this late (AsyncFilePreparation).
    qint64 slowPreparationMs = 0;
    QDeadlineTimer preparationDeadline{QDeadlineTimer::Forever};
    Type type = Type::None;
    bool hasVideo = false;
    bool hasAudio = false;
    qint64 inMs = 0;
    qint64 outMs = -1;
    double rate = 1.0;
    PreparationState state = PreparationState::Idle;
    QString detail;
    bool liveFramesPaused = false;
    bool shutdownConfirmed = false;
    GstElement* videoAppSink = nullptr;
    // Rate changes taken by the running file pipeline's picture and sound.
    std::shared_ptr<tavrin::decks::DeckRateChanges> rateChanges;
    ProgramGpuCompositor* compositor = nullptr;
    QString livePath;
    QString mappedAudioPath;
    std::shared_ptr<AsyncPipelineStop> mappedAudioStop;
    std::optional<DeckSource> deferredSource;
    std::shared_ptr<GstClock> deferredClock;
    double deferredVolume = 1.0;

    GstElement* mappedAudioPipeline = nullptr;
    GstElement* mappedAudioSource = nullptr;
    std::shared_ptr<void> networkVideoReceiver;
    std::shared_ptr<void> deckLinkReceiver;
    GstElement* mappedAudioLevel = nullptr;
    GstElement* mappedAudioVolume = nullptr;
    GstBus* mappedBus = nullptr;
    quint64 liveErrorSequence = 0;
    DeckLiveSourceSessions* uvcSessions = nullptr;
    std::shared_ptr<AsyncPipelineStart> mappedAudioStart;
    bool pdfInputConfigured = false;
    QString pdfPath;
    quint64 pdfErrorSequence = 0;
    DeckPdfSourceSessions* pdfSessions = nullptr;

    DeckSourceSession();
    ~DeckSourceSession();
    DeckSourceSession(const DeckSourceSession&) = delete;
    DeckSourceSession& operator=(const DeckSourceSession&) = delete;

    // Construction and wiring.
    bool initialize(int deck, int outputWidth, int outputHeight, SyncHandler handler,
                    void* userData);
    void attachSourceManagers(DeckLiveSourceSessions* liveSessions,
                              DeckPdfSourceSessions* pdfSources,
                              ProgramGpuCompositor* programCompositor);
    GstElement* appSink() const { return videoAppSink; }
    GstElement* inputAudioLevel() const;
    GstElement* audioPipeline() const;
    GstBus* mappedAudioBus() const { return mappedBus; }
    bool retirementPending() const;

    // Preparation.
    Preparation prepare(const DeckSource& source, double volume, GstClock* clock);
    Preparation refreshPreparation();
    bool prepareFile(const QString& path, qint64 in, qint64 out, double playbackRate);
    void refreshPreparationState();
    void startPendingPreparation();

    // Release.
    bool clearForReplacement();
    bool replaceFilePipeline();
    bool standbyAfterTake();
    bool clearAfterOffAir();

    // Shutdown.
    void detachCallbacks();
    bool stopPipelinesForShutdown();
    void releaseResourcesAfterConfirmedShutdown();

    // Transport of the ON AIR deck; -1 for unknown times.
    qint64 positionMs() const;
    qint64 durationMs() const;
    bool seek(qint64 targetMs);
    bool setRate(double playbackRate);
    // A rate change that the deck's end, as its sinks give it, does not show yet.
    bool rateChangePending() const;
    bool setFileState(GstState target);
    bool sourceIsPlaying() const;
    void setLiveFrameUpdates(bool enabled);

    // Live inputs and documents.
    bool prepareUvc(const QString& path, const QString& mappedAudioId, double volume,
                    GstClock* clock);
    bool startUvcAudio(const QString& audioSource, double volume, GstClock* clock,
                       QString* error = nullptr);
    bool releaseUvcAudio();
    bool preparePdf(const QString& path);
    bool releasePdfAfterDetach(const QString& reason);
    PdfNavigationState pdfNavigationState() const;
    DocumentNavigationResult nextPdfPage();
    DocumentNavigationResult previousPdfPage();
    PdfNavigationState powerPointNavigationState() const { return {}; }
    DocumentNavigationResult nextPowerPointSlide() { return {}; }
    DocumentNavigationResult previousPowerPointSlide() { return {}; }
    bool takeSourceError(QString& text);

    GstElement* makeVideoOutput(const QString& prefix);
    static bool stopPipeline(GstElement* element, const char* label);
    static void drainBus(GstBus* busToDrain);
    static GstBusSyncReply handleFileBusSync(GstBus* busOfMessage, GstMessage* message,
                                             gpointer data);

private:
    bool fileTransportAllowed() const;
    bool playsSteadily() const;
    bool isLiveAudio() const;
    QString prefix() const;
    void resetSource();
    void markPreparing(bool withVideo, bool withAudio);
    // The shared first steps of the releases: a file deck swaps its pipeline (the answer); any
    // other deck is refused while a preparation is in flight (false) or goes on (no answer).
    std::optional<bool> releaseFileOrRefuseWhileBusy();
    void clearLiveFields();
    void clearPdfFields();
    void failAsMediaOffline();
    bool newSourceFailure(QString& text);
    void refreshLiveReadiness();
    void refreshPdfReadiness();
    bool giveDeckInputBack();
};
