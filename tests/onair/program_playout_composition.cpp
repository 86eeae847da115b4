/*
 * Puts the whole program playout behind the ON AIR panels and gives tests the means to drive and
 * disturb it. The base class is built without its own player; a ProgramPlayoutController takes
 * that place, and the actions are bound to it so that button clicks and execute() run the same
 * handlers. Other helpers make clips, stand in for the PDF page source, make a pipeline refuse to
 * play and hold up the GUI thread for a noted span. Waiting goes through the base's waitFor(), so
 * the event loop runs meanwhile. The fake page source has to be registered before a playout asks
 * for one.
 */
#include "program_playout_composition.h"

#include "common/counter_clip.h"

#include "../engine/decks/deck_test_support.h"

#include "common/tavrin_test.h"
#include "frame/ui_language_manager.h"
#include "levels/level_ramp.h"
#include "onair/program_pdf_source_factory.h"
#include "player/dual_deck_player_impl.h"

#include <gst/gst.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVariantAnimation>

namespace tavrin::test::onair {

namespace {

bool runGstLaunch(const QStringList& arguments) {
    QProcess gst;
    // The arguments go to the program one by one without a shell, so the exclamation marks between
    // elements need no quoting.
    gst.start(QStringLiteral("gst-launch-1.0"), QStringList{QStringLiteral("-q")} + arguments);
    if (!gst.waitForFinished(60000) || gst.exitCode() != 0) {
        qWarning("gst-launch: %s", gst.readAllStandardError().constData());
        return false;
    }
    return true;
}

// The player keeps its internals behind a private pointer; tests reach them the way the player's
// own tests do, through the Impl, by naming the member in an explicit instantiation.
struct PlayerImplMember {
    using type = DualDeckPlayer::Impl* DualDeckPlayer::*;
    // Declared as a friend, the function is found through its tag argument when playerImpl calls
    // it.
    friend type implMember(PlayerImplMember);
};
template <typename Tag, typename Tag::type Member>
struct ExposeMember {
    // The body comes into being when the template is instantiated and hands out the member pointer
    // given as the template argument.
    friend typename Tag::type implMember(Tag) { return Member; }
};
// Access rules do not apply to the arguments of an explicit instantiation, which is what lets the
// private member be named here.
template struct ExposeMember<PlayerImplMember, &DualDeckPlayer::d>;

// --- an element that refuses the change to PLAYING --------------------------------------------

struct RefuserElement {
    // Has to be the first member: GObject treats a pointer to the instance as a pointer to its
    // parent. The class struct below follows the same rule.
    GstElement parent;
};
struct RefuserElementClass {
    GstElementClass parent_class;
};
// Set when the class is initialised; refuserChangeState needs it to hand transitions on to
// GstElement.
GstElementClass* refuserParentClass = nullptr;

// Fails the step from PAUSED to PLAYING while the flag is set and leaves the other transitions to
// the parent class. The pipeline can therefore preroll and then fail at the moment of play, and
// clearing the flag lets a later try through.
GstStateChangeReturn refuserChangeState(GstElement* element, GstStateChange transition) {
    // The flag is attached after the element is created, so a missing one is allowed for and
    // refuses nothing.
    auto* refusing = static_cast<std::shared_ptr<std::atomic<bool>>*>(
        g_object_get_data(G_OBJECT(element), "refusing"));
    if (refusing && transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING && (*refusing)->load())
        return GST_STATE_CHANGE_FAILURE;
    return refuserParentClass->change_state(element, transition);
}

GType refuserType() {
    // The static local registers the type once per process; GObject does not accept the same type
    // name twice.
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(RefuserElementClass);
        info.class_init = [](gpointer klass, gpointer) {
            // The parent class is kept before change_state is replaced, so the override has
            // something to chain up to.
            refuserParentClass = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
            GST_ELEMENT_CLASS(klass)->change_state = refuserChangeState;
            gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Play refuser",
                                                  "Testing", "Refuses PLAYING", "Tavrin");
        };
        info.instance_size = sizeof(RefuserElement);
        return g_type_register_static(GST_TYPE_ELEMENT, "TavrinTestPlayRefuser", &info,
                                      GTypeFlags(0));
    }();
    return type;
}

// --- the fake page source ---------------------------------------------------------------------

class FakePdfManager : public ProgramPdfSourceManager {
public:
    // Shares the page state with the test, which sees requests and cancels counted there and
    // decides when a request counts as rendered. Decks and pages themselves are handled by the
    // fake sessions.
    explicit FakePdfManager(std::shared_ptr<PdfPages> pages) : pages_(std::move(pages)) {}

    bool bindProgramDeck(int deck, const QString& path, ProgramSource& source,
                         QString* error) override {
        DeckPdfSourceSessions::ProgramSource inner;
        const bool bound = fake_.bindProgramDeck(deck, path, inner, error);
        source = {inner.pipeline, inner.sink};
        // Rendering starts along with a successful bind, so the caller has no further step to
        // take.
        if (bound)
            fake_.startRendering();
        return bound;
    }
    ProgramSource programSource(int deck) const override {
        const DeckPdfSourceSessions::ProgramSource inner = fake_.programSource(deck);
        return {inner.pipeline, inner.sink};
    }
    bool sourceIsPlaying(int deck) const override { return fake_.sourceIsPlaying(deck); }
    void suspendProgramDeck(int deck) override { fake_.suspendProgramDeck(deck); }
    bool releaseProgramDeck(int deck) override { return fake_.releaseProgramDeck(deck); }
    bool sourceErrorAfter(int deck, quint64 lastSeen, quint64& sequence, QString& text) override {
        return fake_.sourceErrorAfter(deck, lastSeen, sequence, text);
    }
    PdfNavigationState navigationState(int deck) const override {
        PdfNavigationState state = fake_.navigationState(deck);
        // A queued request makes the deck busy, but not one that has no document to navigate.
        state.busy = state.available && pages_->requestQueued;
        return state;
    }
    DocumentNavigationResult next(int deck) override { return request(deck, true); }
    DocumentNavigationResult previous(int deck) override { return request(deck, false); }
    void requestShutdown() override {}
    bool shutdownComplete() const override { return true; }
    void cancelNavigation(int) override {
        // Counts a cancel when a request was waiting; a call with nothing queued leaves the count
        // alone.
        if (pages_->requestQueued)
            ++pages_->cancels;
        pages_->requestQueued = false;
        pages_->requestRendered = false;
    }

private:
    // One request at a time: queued, then answered on the call after it was rendered.
    DocumentNavigationResult request(int deck, bool forward) {
        // The first call queues the request and answers Pending, and further calls do the same
        // without counting again. Once requestRendered is set from outside, the next call clears
        // both flags and turns the page. Three calls, with the flag set before the third, thus
        // give Pending, Pending and the fake's own answer, with requests raised by 1.
        if (!pages_->requestQueued) {
            pages_->requestQueued = true;
            // A flag left over from before must not answer the new request at once.
            pages_->requestRendered = false;
            ++pages_->requests;
            return {DocumentNavigationResult::Pending, {}};
        }
        if (!pages_->requestRendered)
            return {DocumentNavigationResult::Pending, {}};
        pages_->requestQueued = false;
        pages_->requestRendered = false;
        // The direction comes from the call that collects the result.
        return forward ? fake_.next(deck) : fake_.previous(deck);
    }

    std::shared_ptr<PdfPages> pages_;
    tavrin::test::decks::FakePdfSessions fake_;
};

}  // namespace

QString makeMatroskaClip(const QString& name, const QString& pattern, int toneHz, double seconds) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    const int frames = int(seconds * 25);
    // One buffer is 960 samples at 48 kHz, or 20 ms, hence 50 a second beside 25 pictures. A 2 s
    // clip gets 50 pictures and 100 buffers, and both streams end together. Fractions are cut off:
    // 1.5 s gives 37 pictures, or 1.48 s, beside 1.5 s of sound.
    const int audioBuffers = int(seconds * 50);
    const bool made =
        runGstLaunch({QStringLiteral("matroskamux"),
                      QStringLiteral("name=mux"),
                      QStringLiteral("!"),
                      QStringLiteral("filesink"),
                      QStringLiteral("location=%1").arg(path),
                      QStringLiteral("videotestsrc"),
                      QStringLiteral("pattern=%1").arg(pattern),
                      QStringLiteral("num-buffers=%1").arg(frames),
                      QStringLiteral("!"),
                      QStringLiteral("video/x-raw,width=320,height=180,framerate=25/1"),
                      QStringLiteral("!"),
                      QStringLiteral("jpegenc"),
                      QStringLiteral("!"),
                      QStringLiteral("mux."),
                      QStringLiteral("audiotestsrc"),
                      QStringLiteral("freq=%1").arg(toneHz),
                      QStringLiteral("volume=0.5"),
                      QStringLiteral("samplesperbuffer=960"),
                      QStringLiteral("num-buffers=%1").arg(audioBuffers),
                      QStringLiteral("!"),
                      QStringLiteral("audio/x-raw,rate=48000,channels=2,format=S16LE"),
                      QStringLiteral("!"),
                      QStringLiteral("mux.")});
    return made ? path : QString();
}

// Initialises GStreamer and hands the language manager to the caller, who owns it. The application
// object has to exist already. Null means that English could not be set.
std::unique_ptr<tavrin::UiLanguageManager> startInEnglish() {
    gst_init(nullptr, nullptr);
    auto language = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
    if (!language->setLanguage(tavrin::UiLanguage::English))
        return nullptr;
    return language;
}

QString makeBars(const QString& name) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    const bool made =
        runGstLaunch({QStringLiteral("videotestsrc"), QStringLiteral("pattern=smpte"),
                      QStringLiteral("num-buffers=1"), QStringLiteral("!"),
                      QStringLiteral("video/x-raw,width=320,height=180"), QStringLiteral("!"),
                      QStringLiteral("pngenc"), QStringLiteral("!"), QStringLiteral("filesink"),
                      QStringLiteral("location=%1").arg(path)});
    return made ? path : QString();
}

DualDeckPlayer::Impl& playerImpl(DualDeckPlayer& player) {
    // Applies the exposed member pointer to this player. The reference is good for as long as the
    // player lives.
    return *(player.*implMember(PlayerImplMember()));
}

// Searches the pipeline and the bins nested in it. The caller receives a reference of its own and
// has to release it; null means that no file source was found.
GstElement* fileSourceOf(GstElement* pipeline) {
    if (!pipeline)
        return nullptr;
    GstElement* found = nullptr;
    GstIterator* iterator = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(iterator, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        // The factory's name tells the kind of element, whatever the instance is called. An
        // element made straight from its type, like the refuser above, has no factory.
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "filesrc") == 0)
            found = GST_ELEMENT(gst_object_ref(element));
        // Resetting drops the iterator's reference to the element, which is why a match took its
        // own before this.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(iterator);
    return found;
}

// Adds an element to the pipeline that makes its change to PLAYING fail until the returned flag is
// set to false. The element has no pads and takes no part in the data flow.
std::shared_ptr<std::atomic<bool>> refusePlaying(GstElement* pipeline) {
    auto refusing = std::make_shared<std::atomic<bool>>(true);
    GstElement* element = GST_ELEMENT(g_object_new(refuserType(), nullptr));
    // The element keeps its own reference to the flag.
    g_object_set_data_full(
        G_OBJECT(element), "refusing", new std::shared_ptr<std::atomic<bool>>(refusing),
        [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); });
    // The pipeline takes over the new element's floating reference, so nothing is released here.
    gst_bin_add(GST_BIN(pipeline), element);
    // Brings the element to the state the pipeline is in, as one added later does not follow by
    // itself.
    gst_element_sync_state_with_parent(element);
    return refusing;
}

std::shared_ptr<PdfPages> installFakePdfPages() {
    auto pages = std::make_shared<PdfPages>();
    // Each manager made by this factory works on the same pages object, so the test steers and
    // reads them all through the one pointer it gets back. The registration outlasts a composition
    // and stays until removeFakePdfPages.
    tavrin::registerProgramPdfSourceManagerFactory([pages](int, int) {
        return std::unique_ptr<ProgramPdfSourceManager>(new FakePdfManager(pages));
    });
    return pages;
}

void removeFakePdfPages() {
    // An empty factory takes the fake one's place. Pages handed out earlier stay valid through the
    // test's own shared pointer.
    tavrin::registerProgramPdfSourceManagerFactory({});
}

// --- the composition --------------------------------------------------------------------------

namespace {

OnAirComposition::Options panelsOnly() {
    OnAirComposition::Options options;
    // Leaves the base without a player, a BGM controller and a running poll, since the playout
    // controller brings its own player.
    options.playout = false;
    return options;
}

}  // namespace

PlayoutComposition::PlayoutComposition() : PlayoutComposition(nullptr, nullptr) {}

PlayoutComposition::PlayoutComposition(UvcSourceSessionManager* sessions,
                                       UvcAudioMappingStore* mappings)
    : OnAirComposition(panelsOnly()) {
    // The base is complete by now, so the panels, the model and the messages whose addresses go in
    // here exist.
    controller = std::make_unique<ProgramPlayoutController>(
        &programWindow, programPanel, playlistPanel, &model, &messages, false, sessions, mappings);
    ProgramPlayoutController* c = controller.get();
    using Action = ControllerOperations::Action;
    // The main controller window's wiring of the ON AIR actions, in its order.
    operations.bindMember(Action::TakeSelectedOnAir, c,
                          &ProgramPlayoutController::takeSelectedPlaylistItemOnAir);
    // bindMember gives an action its handler and connectInput lets a panel's signal trigger that
    // action. A signal without its connection would leave the button dead, although execute()
    // would still work.
    operations.connectInput(playlistPanel, &PlaylistPanel::onAirRequested,
                            Action::TakeSelectedOnAir);
    operations.bindMember(Action::OffAir, c, &ProgramPlayoutController::clearOnAir);
    operations.connectInput(playlistPanel, &PlaylistPanel::offAirRequested, Action::OffAir);
    // Off air can be asked for from either panel, and both signals end in the same action.
    operations.connectInput(programPanel, &ProgramPanel::offAirRequested, Action::OffAir);
    operations.bindMember(Action::ToggleFtb, c, &ProgramPlayoutController::toggleFtb);
    operations.connectInput(programPanel, &ProgramPanel::ftbRequested, Action::ToggleFtb);
    operations.bindMember(Action::ToggleDsk, c, &ProgramPlayoutController::toggleDsk);
    operations.connectInput(programPanel, &ProgramPanel::dskToggleRequested, Action::ToggleDsk);
    operations.bindMember(Action::DskPlay, c, &ProgramPlayoutController::playDsk);
    operations.connectInput(programPanel, &ProgramPanel::dskPlayRequested, Action::DskPlay);
    operations.bindMember(Action::DskPause, c, &ProgramPlayoutController::pauseDsk);
    operations.connectInput(programPanel, &ProgramPanel::dskPauseRequested, Action::DskPause);
    operations.bindMember(Action::ProgramPause, c, &ProgramPlayoutController::pauseOnAir);
    operations.connectInput(programPanel, &ProgramPanel::pauseRequested, Action::ProgramPause);
    operations.bindMember(Action::ProgramPlay, c, &ProgramPlayoutController::playOnAir);
    operations.connectInput(programPanel, &ProgramPanel::playRequested, Action::ProgramPlay);
    // No panel signal is connected to this one, so tests reach it through execute().
    operations.bindMember(Action::ProgramTogglePlayback, c,
                          &ProgramPlayoutController::togglePlayback);
    // The macro actions, bound as the controller window binds them for the macro runner: no
    // error out-parameter, so a refusal answers Rejected.
    operations.bind(Action::MacroCue, c, [c](quint64 requestId, quint64 itemId) {
        return c->requestMacroCue(requestId, itemId);
    });
    operations.bind(Action::MacroTake, c,
                    [c](quint64 requestId, quint64 itemId, bool requireReady, bool crossfade,
                        qint64 crossfadeMs) {
                        return c->requestMacroTake(requestId, itemId, requireReady, crossfade,
                                                   crossfadeMs);
                    });
    operations.bindMember(Action::CancelMacroRequests, c,
                          &ProgramPlayoutController::cancelMacroRequests);
    operations.bind(Action::MacroTransport, c, [c](quint64 requestId, const QString& operation) {
        return c->requestMacroTransport(requestId, operation);
    });
    window.show();
}

PlayoutComposition::~PlayoutComposition() {
    if (controller) {
        QElapsedTimer since;
        since.start();
        // The request is repeated until it answers true, with the event loop turning in between,
        // for at most 30 s.
        while (!controller->requestShutdown() && since.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        // Destroyed here, while the panels, the model and the messages it points to still exist in
        // the base.
        controller.reset();
    }
}

QString PlayoutComposition::labelText(const QString& objectName) const {
    const auto* label = window.findChild<QLabel*>(objectName);
    // A missing label reads the same as an empty one.
    return label ? label->text() : QString();
}

bool PlayoutComposition::lit(const QString& objectName) const {
    const QPushButton* found = button(objectName);
    // The light is the button's "active" property, not its checked state. A missing button counts
    // as dark.
    return found && found->property("active").toBool();
}

bool PlayoutComposition::cueReady(quint64 itemId, int timeoutMs) {
    // Both the id and the state have to match, so another item's finished cue does not end the
    // wait.
    return waitFor(
        [&] { return model.cueItemId() == itemId && model.cueState() == PlaylistCueState::Ready; },
        timeoutMs);
}

// Selects the item, waits until its cue is ready and presses the real ON AIR button, so the path
// from the panel to the controller is covered too.
bool PlayoutComposition::takeOnAir(quint64 itemId) {
    if (!select(itemId) || !cueReady(itemId))
        return false;
    button(QStringLiteral("playlistOnAirButton"))->click();
    // Read straight after the click with no event loop in between, so a take that reaches the
    // model later counts as failed.
    return model.onAirItemId() == itemId;
}

QColor PlayoutComposition::monitorCentre() const {
    QWidget* monitor = programPanel->monitorWindow();
    const QImage grab = monitor->grab().toImage();
    // An empty grab has no pixel to read, so an invalid colour is returned.
    if (grab.isNull())
        return {};
    return grab.pixelColor(grab.width() / 2, grab.height() / 2);
}

quint64 PlayoutComposition::lastRenderedFrame() {
    quint64 last = 0;
    waitFor([&] {
        const std::vector<ProgramGpuCompositor::RenderedFrame> frames =
            controller->player()->renderedFrames();
        // The list is asked for again on each round until a numbered frame is there. 0 is left for
        // the case that none came within the default wait of 20 s.
        last = frames.empty() ? 0 : frames.back().number;
        return last > 0;
    });
    return last;
}

int PlayoutComposition::firstCounterColourAfter(quint64 after) {
    int first = 0;
    waitFor([&] {
        // Meant to be given a number from lastRenderedFrame, so that pictures shown before the
        // step under test do not answer. A code of 0 means no counter colour and is passed over; 0
        // is also returned when the wait runs out.
        for (const auto& frame : controller->player()->renderedFrames(after)) {
            first = tavrin::test::counterColourCodeOf(frame.centre);
            if (first != 0)
                return true;
        }
        return false;
    });
    return first;
}

QStringList PlayoutComposition::programMessages() const {
    QStringList texts;
    for (const ShownMessage& message : shown())
        if (message.source == QLatin1String("PROGRAM"))
            texts.append(message.text);
    return texts;
}

namespace {

void scheduleBlock(const std::shared_ptr<GuiBlock>& block, int afterMs, int ms,
                   std::function<void()> then = {}) {
    QTimer::singleShot(afterMs, QCoreApplication::instance(), [block, ms, then] {
        // Both ends are read from the ramp clock, so readPictureFade can compare them with the
        // frame times.
        block->fromNs = tavrin::levels::rampClockNowNs();
        QElapsedTimer busy;
        busy.start();
        // Spins without handling events, so timers and painting on the GUI thread stand still
        // while other threads go on.
        while (busy.elapsed() < ms) {
        }
        block->toNs = tavrin::levels::rampClockNowNs();
        // Runs straight after the block, before the event loop gets to the events that piled up.
        if (then)
            then();
    });
}

}  // namespace

std::shared_ptr<GuiBlock> blockGuiThreadLater(int afterMs, int ms) {
    // Returned at once and filled in later from the timer. The timer's callback shares ownership,
    // so the test may drop its pointer early.
    auto block = std::make_shared<GuiBlock>();
    scheduleBlock(block, afterMs, ms);
    return block;
}

std::shared_ptr<GuiBlock> blockGuiThreadOnceRunning(QVariantAnimation* animation, int afterMs,
                                                    int ms, std::function<void()> then) {
    auto block = std::make_shared<GuiBlock>();
    // Shared with the slot, so one block is scheduled even if the animation starts again later.
    auto scheduled = std::make_shared<bool>(false);
    QObject::connect(animation, &QAbstractAnimation::stateChanged, animation,
                     [block, scheduled, afterMs, ms, then](QAbstractAnimation::State state) {
                         // An animation that already runs when this is connected sends no change
                         // to Running until its next start, so the connection has to be made
                         // first.
                         if (state != QAbstractAnimation::Running || *scheduled)
                             return;
                         *scheduled = true;
                         scheduleBlock(block, afterMs, ms, then);
                     });
    return block;
}

quint64 addArrivingItem(PlayoutComposition& c, quint64 leaving,
                        PlaylistItemSettings& leavingSettings, const QString& passedOver,
                        const QString& arriving, const PlaylistItemSettings& arrivingSettings) {
    const bool passes = leavingSettings.endMode == PlaylistEndMode::Goto;
    if (passes)
        c.addItem(1, passedOver, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Pause));
    const quint64 arrivingId = c.addItem(1, arriving, PlaylistMediaType::Video, arrivingSettings);
    if (passes) {
        // The target's id is known once the item has been added, so the settings are written to
        // the model a second time. The caller's copy changes along with them.
        leavingSettings.gotoTargetItemId = arrivingId;
        c.model.updateItemSettings(leaving, leavingSettings);
    }
    return arrivingId;
}

// Holds the program for about `ms` and moves the expected end by as much. The exact moments at
// which the clicks take effect are unknown, so the end is widened to a span instead of shifted by
// one value.
void pauseThenPlay(PlayoutComposition& c, const QString& pauseButton, const QString& playButton,
                   int ms, DueSpan& end) {
    const qint64 beforePause = tavrin::levels::rampClockNowNs();
    c.button(pauseButton)->click();
    const qint64 afterPause = tavrin::levels::rampClockNowNs();
    QElapsedTimer held;
    held.start();
    // Waits with the event loop running, so pictures and bus messages are still handled during the
    // hold.
    c.waitFor([&] { return held.elapsed() >= ms; });
    const qint64 beforePlay = tavrin::levels::rampClockNowNs();
    c.button(playButton)->click();
    const qint64 afterPlay = tavrin::levels::rampClockNowNs();
    // The shortest possible hold runs from the end of the pause click to the start of the play
    // click, the longest from the start of the first to the end of the second. With clicks at 0 to
    // 4 ms and 1000 to 1006 ms the earliest end moves by 996 ms and the latest by 1006 ms.
    end.earliestNs += beforePlay - afterPause;
    end.latestNs += afterPlay - beforePause;
}

void blockGuiThreadNow(GuiBlock& block, int ms) {
    block.fromNs = tavrin::levels::rampClockNowNs();
    // Puts the calling thread to sleep on the spot, so it has to be called on the GUI thread. Both
    // times are filled in when it returns.
    QThread::msleep(ms);
    block.toNs = tavrin::levels::rampClockNowNs();
}

}  // namespace tavrin::test::onair
