#include "deck_test_support.h"

#include "common/tavrin_test.h"
#include "compositor/program_gpu_compositor.h"
#include "levels/program_levels.h"
#include "program_audio/program_audio_bridge.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTest>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace tavrin::test::decks {

namespace {

// --- the state gate ---------------------------------------------------------------------------

struct StateGate {
    GstBin parent;
    GateOptions* options;
    std::mutex* mutex;
    std::condition_variable* released;
    bool playingReleased;
    bool nullReleased;
    bool nullRecorded;
    std::string* events;
};

struct StateGateClass {
    GstBinClass parentClass;
};

GType stateGateType();
#define TEST_STATE_GATE(object) (reinterpret_cast<StateGate*>(object))

GstElementClass* gateParentClass = nullptr;

void recordEvent(StateGate* gate, const char* event) {
    std::lock_guard<std::mutex> lock(*gate->mutex);
    if (!gate->events->empty())
        gate->events->append(",");
    gate->events->append(event);
}

GstStateChangeReturn gateChangeState(GstElement* element, GstStateChange transition) {
    StateGate* gate = TEST_STATE_GATE(element);
    const GstState next = GST_STATE_TRANSITION_NEXT(transition);
    const GstState current = GST_STATE_TRANSITION_CURRENT(transition);
    if (next < current && !gate->nullRecorded) {
        gate->nullRecorded = true;
        recordEvent(gate, "null-requested");
    }
    if (transition == GST_STATE_CHANGE_READY_TO_NULL && gate->options->refuseNull)
        return GST_STATE_CHANGE_FAILURE;
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY && gate->options->holdNull) {
        std::unique_lock<std::mutex> lock(*gate->mutex);
        gate->released->wait(lock, [gate] { return gate->nullReleased; });
    }
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING && gate->options->holdPlaying) {
        std::unique_lock<std::mutex> lock(*gate->mutex);
        gate->released->wait(lock, [gate] { return gate->playingReleased; });
    }
    const GstStateChangeReturn result = gateParentClass->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING)
        recordEvent(gate, "playing-returned");
    return result;
}

// A gate that never confirms NULL answers every state query as still on its way down.
GstStateChangeReturn gateGetState(GstElement* element, GstState* state, GstState* pending,
                                  GstClockTime timeout) {
    StateGate* gate = TEST_STATE_GATE(element);
    GST_OBJECT_LOCK(element);
    const bool goingToNull = GST_STATE_TARGET(element) == GST_STATE_NULL;
    GST_OBJECT_UNLOCK(element);
    if (gate->options->neverConfirmNull && goingToNull) {
        if (state)
            *state = GST_STATE_READY;
        if (pending)
            *pending = GST_STATE_NULL;
        return GST_STATE_CHANGE_ASYNC;
    }
    return gateParentClass->get_state(element, state, pending, timeout);
}

void gateFinalize(GObject* object) {
    StateGate* gate = TEST_STATE_GATE(object);
    delete gate->options;
    delete gate->mutex;
    delete gate->released;
    delete gate->events;
    G_OBJECT_CLASS(gateParentClass)->finalize(object);
}

void gateClassInit(gpointer klass, gpointer) {
    gateParentClass = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = gateFinalize;
    GST_ELEMENT_CLASS(klass)->change_state = gateChangeState;
    GST_ELEMENT_CLASS(klass)->get_state = gateGetState;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Test state gate", "Filter",
                                          "State changes under test control", "Tavrin");
}

void gateInit(GTypeInstance* instance, gpointer) {
    StateGate* gate = TEST_STATE_GATE(instance);
    gate->options = new GateOptions;
    gate->mutex = new std::mutex;
    gate->released = new std::condition_variable;
    gate->playingReleased = false;
    gate->nullReleased = false;
    gate->nullRecorded = false;
    gate->events = new std::string;
    GstElement* identity = gst_element_factory_make("identity", nullptr);
    gst_bin_add(GST_BIN(gate), identity);
    GstPad* sink = gst_element_get_static_pad(identity, "sink");
    GstPad* src = gst_element_get_static_pad(identity, "src");
    gst_element_add_pad(GST_ELEMENT(gate), gst_ghost_pad_new("sink", sink));
    gst_element_add_pad(GST_ELEMENT(gate), gst_ghost_pad_new("src", src));
    gst_object_unref(sink);
    gst_object_unref(src);
}

GType stateGateType() {
    static GType type = 0;
    if (!type) {
        const GTypeInfo info = {
            sizeof(StateGateClass), nullptr, nullptr,  gateClassInit, nullptr, nullptr,
            sizeof(StateGate),      0,       gateInit, nullptr};
        type = g_type_register_static(GST_TYPE_BIN, "TavrinTestStateGate", &info, GTypeFlags(0));
    }
    return type;
}

// --- the capture audio source -----------------------------------------------------------------

struct CaptureSource {
    GstBin parent;
    gchar* device;
};

struct CaptureSourceClass {
    GstBinClass parentClass;
};

GstElementClass* captureParentClass = nullptr;

CaptureSource* captureSource(gpointer object) {
    return reinterpret_cast<CaptureSource*>(object);
}

// Shared by every "hold-null" capture source.
struct CaptureNullHold {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
};

CaptureNullHold& captureNullHold() {
    static CaptureNullHold hold;
    return hold;
}

GstStateChangeReturn captureChangeState(GstElement* element, GstStateChange transition) {
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        const gchar* device = captureSource(element)->device;
        if (g_strcmp0(device, "refuse-null") == 0)
            return GST_STATE_CHANGE_FAILURE;
        if (g_strcmp0(device, "hold-null") == 0) {
            CaptureNullHold& hold = captureNullHold();
            std::unique_lock lock(hold.mutex);
            hold.released.wait(lock, [&hold] { return !hold.held; });
        }
    }
    return captureParentClass->change_state(element, transition);
}

void captureSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    if (id != 1) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    g_free(captureSource(object)->device);
    captureSource(object)->device = g_value_dup_string(value);
}

void captureGetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    if (id != 1) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    g_value_set_string(value, captureSource(object)->device);
}

void captureFinalize(GObject* object) {
    g_free(captureSource(object)->device);
    G_OBJECT_CLASS(captureParentClass)->finalize(object);
}

void captureClassInit(gpointer klass, gpointer) {
    captureParentClass = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = captureSetProperty;
    objectClass->get_property = captureGetProperty;
    objectClass->finalize = captureFinalize;
    g_object_class_install_property(
        objectClass, 1,
        g_param_spec_string("device", "Device", "Audio input id", "",
                            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    GST_ELEMENT_CLASS(klass)->change_state = captureChangeState;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Test audio input",
                                          "Source/Audio", "A live test tone", "Tavrin");
}

void captureInit(GTypeInstance* instance, gpointer) {
    CaptureSource* source = captureSource(instance);
    source->device = g_strdup("");
    GstElement* tone = gst_element_factory_make("audiotestsrc", nullptr);
    g_object_set(tone, "is-live", TRUE, "volume", 0.3, nullptr);
    gst_bin_add(GST_BIN(source), tone);
    GstPad* src = gst_element_get_static_pad(tone, "src");
    gst_element_add_pad(GST_ELEMENT(source), gst_ghost_pad_new("src", src));
    gst_object_unref(src);
}

GstElement* parseOrNull(const char* description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description, &error);
    if (error) {
        qWarning("%s", error->message);
        g_error_free(error);
        return nullptr;
    }
    return pipeline ? GST_ELEMENT(gst_object_ref_sink(pipeline)) : nullptr;
}

const char kTwoDeckSource[] =
    "videotestsrc is-live=true pattern=ball ! "
    "video/x-raw,format=BGRA,width=320,height=180,framerate=25/1 ! tee name=t "
    "t. ! queue ! appsink name=deck0 drop=true max-buffers=2 sync=false "
    "t. ! queue ! appsink name=deck1 drop=true max-buffers=2 sync=false";

GstElement* deckSink(GstElement* pipeline, int deck) {
    if (!pipeline || deck < 0 || deck > 1)
        return nullptr;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), deck == 0 ? "deck0" : "deck1");
    // The pipeline keeps the sink alive.
    if (sink)
        gst_object_unref(sink);
    return sink;
}

// `arguments`: the ffmpeg options before the output file, separated by single spaces.
QString runFfmpeg(const QString& arguments, const QString& output) {
    QProcess process;
    process.start(QStringLiteral("ffmpeg"),
                  QStringLiteral("-v error -y ").append(arguments).split(QLatin1Char(' '))
                      << output);
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        qWarning("ffmpeg failed: %s", process.readAllStandardError().constData());
        return {};
    }
    return output;
}

QString truncatedCopy(const QString& source, const QString& output) {
    QFile file(source);
    if (source.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray half = file.read(file.size() / 2);
    QFile out(output);
    if (!out.open(QIODevice::WriteOnly) || out.write(half) != half.size())
        return {};
    return output;
}

QString generate(Media media) {
    const QDir dir(tavrin::test::scratchDirectory());
    switch (media) {
        case Media::VideoWithAudio:
            return runFfmpeg(
                QStringLiteral("-f lavfi -i testsrc=size=320x240:rate=25:duration=4 "
                               "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 "
                               "-c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p "
                               "-c:a aac -shortest"),
                dir.filePath(QStringLiteral("video-with-audio.mp4")));
        case Media::AudioOnly:
            return runFfmpeg(
                QStringLiteral("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 "
                               "-ac 2 -c:a pcm_s16le"),
                dir.filePath(QStringLiteral("audio-only.wav")));
        case Media::Truncated:
            return truncatedCopy(mediaPath(Media::VideoWithAudio),
                                 dir.filePath(QStringLiteral("truncated.mp4")));
    }
    return {};
}

}  // namespace

void initialize() {
    gst_init(nullptr, nullptr);
    tavrin::registerProgramAudioBridge();
    stateGateType();
    registerTestCaptureAudioSource();
}

QString mediaPath(Media media) {
    static QMutex mutex;
    static std::map<Media, QString> generated;
    QMutexLocker lock(&mutex);
    auto found = generated.find(media);
    if (found != generated.end())
        return found->second;
    lock.unlock();
    const QString path = generate(media);
    lock.relock();
    generated[media] = path;
    return path;
}

GstElement* makeStateGate(const GateOptions& options) {
    GstElement* gate = GST_ELEMENT(g_object_new(stateGateType(), nullptr));
    *TEST_STATE_GATE(gate)->options = options;
    return GST_ELEMENT(gst_object_ref_sink(gate));
}

void releasePlaying(GstElement* gate) {
    StateGate* state = TEST_STATE_GATE(gate);
    {
        std::lock_guard<std::mutex> lock(*state->mutex);
        state->playingReleased = true;
    }
    state->released->notify_all();
}

void releaseNull(GstElement* gate) {
    StateGate* state = TEST_STATE_GATE(gate);
    {
        std::lock_guard<std::mutex> lock(*state->mutex);
        state->nullReleased = true;
    }
    state->released->notify_all();
}

QString gateEvents(GstElement* gate) {
    StateGate* state = TEST_STATE_GATE(gate);
    std::lock_guard<std::mutex> lock(*state->mutex);
    return QString::fromStdString(*state->events);
}

void holdCaptureNull() {
    std::lock_guard lock(captureNullHold().mutex);
    captureNullHold().held = true;
}

void releaseCaptureNull() {
    CaptureNullHold& hold = captureNullHold();
    {
        std::lock_guard lock(hold.mutex);
        hold.held = false;
    }
    hold.released.notify_all();
}

bool registerTestCaptureAudioSource() {
    static GType type = 0;
    if (!type) {
        const GTypeInfo info = {
            sizeof(CaptureSourceClass), nullptr, nullptr,     captureClassInit, nullptr, nullptr,
            sizeof(CaptureSource),      0,       captureInit, nullptr};
        type = g_type_register_static(GST_TYPE_BIN, "TavrinTestCaptureAudio", &info, GTypeFlags(0));
        if (!gst_element_register(nullptr, "tavrincoreaudiosrc", GST_RANK_NONE, type))
            return false;
    }
    return true;
}

GstBusSyncReply dropElementMessages(GstBus*, GstMessage* message, gpointer) {
    return GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT ? GST_BUS_DROP : GST_BUS_PASS;
}

// --- fake live sessions -----------------------------------------------------------------------

FakeLiveSessions::FakeLiveSessions() : pipeline_(parseOrNull(kTwoDeckSource)) {}

FakeLiveSessions::~FakeLiveSessions() {
    if (pipeline_) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
}

bool FakeLiveSessions::bindProgramDeck(int deck, const QString& path, ProgramSource& source,
                                       QString* error) {
    ++bindCalls;
    source = {};
    if (starting)
        return false;
    if (!pipeline_ || deck < 0 || deck > 1) {
        if (error)
            *error = QStringLiteral("Could not connect the shared UVC session to ON AIR.");
        return false;
    }
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    boundPath = path;
    source.pipeline = pipeline_;
    source.sink = deckSink(pipeline_, deck);
    return true;
}

void FakeLiveSessions::releaseProgramDeck(int) {
    ++releaseCalls;
    boundPath.clear();
}

bool FakeLiveSessions::sourceIsPlaying(const QString& path) const {
    return playing && path == boundPath;
}

bool FakeLiveSessions::sourceErrorAfter(const QString& path, quint64 lastSeen, quint64& sequence,
                                        QString& text) {
    if (path != boundPath || failureSequence <= lastSeen)
        return false;
    sequence = failureSequence;
    text = failureText;
    return true;
}

bool FakeLiveSessions::sourceIsRetiring(const QString&) const {
    return retiring;
}

std::shared_ptr<void> FakeLiveSessions::startAudioReceiver(const QString&, GstElement*) {
    return {};
}

// --- fake PDF sessions ------------------------------------------------------------------------

FakePdfSessions::FakePdfSessions() : pipeline_(parseOrNull(kTwoDeckSource)) {}

FakePdfSessions::~FakePdfSessions() {
    if (pipeline_) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
}

bool FakePdfSessions::bindProgramDeck(int deck, const QString& path, ProgramSource& source,
                                      QString* error) {
    source = {};
    if (deck < 0 || deck > 1 || path.isEmpty()) {
        if (error)
            *error = QStringLiteral("The PDF ON AIR source request is invalid.");
        return false;
    }
    bound = true;
    suspended = false;
    return true;
}

void FakePdfSessions::startRendering() {
    if (pipeline_)
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    rendering_ = true;
}

FakePdfSessions::ProgramSource FakePdfSessions::programSource(int deck) const {
    if (!bound || !rendering_)
        return {};
    return {pipeline_, deckSink(pipeline_, deck)};
}

bool FakePdfSessions::sourceIsPlaying(int) const {
    return bound && rendering_;
}

void FakePdfSessions::suspendProgramDeck(int) {
    suspended = true;
}

bool FakePdfSessions::releaseProgramDeck(int deck) {
    if (refuseRelease || deck < 0 || deck > 1)
        return false;
    bound = false;
    return true;
}

bool FakePdfSessions::sourceErrorAfter(int, quint64 lastSeen, quint64& sequence, QString& text) {
    if (!bound)
        return false;
    sequence = errorCount;
    if (lastSeen >= errorCount)
        return false;
    text = lastError;
    return true;
}

PdfNavigationState FakePdfSessions::navigationState(int) const {
    if (!bound)
        return {};
    PdfNavigationState state;
    state.available = true;
    state.currentPage = page;
    state.pageCount = 3;
    state.canGoPrevious = page > 1;
    state.canGoNext = page < 3;
    return state;
}

DocumentNavigationResult FakePdfSessions::next(int) {
    if (page >= 3)
        return {DocumentNavigationResult::OutOfRange, {}};
    ++page;
    return {DocumentNavigationResult::Completed, {}};
}

DocumentNavigationResult FakePdfSessions::previous(int) {
    if (page <= 1)
        return {DocumentNavigationResult::OutOfRange, {}};
    --page;
    return {DocumentNavigationResult::Completed, {}};
}

// --- the deck fixture -------------------------------------------------------------------------

DeckFixture::DeckFixture()
    : levels(std::make_shared<tavrin::levels::ProgramLevels>()),
      compositor(std::make_unique<ProgramGpuCompositor>(
          nullptr, nullptr, ProgramGpuCompositor::OutputGeometry{1920, 1080}, levels)) {
    initialize();
    if (!compositor->start())
        return;
    if (!deck.initialize(0, 1920, 1080, dropElementMessages, nullptr))
        return;
    deck.attachSourceManagers(&live, &pdf, compositor.get());
    initialized = compositor->configureDeckInput(0, deck.playbin, deck.appSink());
}

DeckFixture::~DeckFixture() {
    // As the owner's shutdown worker does, then the compositor's own stop.
    deck.detachCallbacks();
    deck.stopPipelinesForShutdown();
    compositor->stop();
}

DeckSourceSession::Preparation DeckFixture::settle() {
    QDeadlineTimer deadline(20000);
    DeckSourceSession::Preparation preparation = deck.refreshPreparation();
    while (preparation.state == DeckSourceSession::PreparationState::Preparing
           && !deadline.hasExpired()) {
        QTest::qWait(20);
        preparation = deck.refreshPreparation();
    }
    return preparation;
}

DeckSource fileSource(const QString& path, qint64 inMs, qint64 outMs, double rate) {
    DeckSource source;
    source.kind = DeckSource::Kind::File;
    source.path = path;
    source.inPointMs = inMs;
    source.outPointMs = outMs;
    source.rate = rate;
    return source;
}

}  // namespace tavrin::test::decks
