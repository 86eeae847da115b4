/*
 * Keeps up to three DeckLink outputs, indexed Composite, Fill and Key, open as the settings ask
 * and feeds them video and audio from one detached worker thread. Each pass refreshes the channel
 * list when due, applies changed settings, checks the choices, starts what is due, sends what is
 * pending and copies the status out, then sleeps 3 ms. Other threads hand media over through
 * Shared, trying its mutex once and dropping the media if it is busy. A generation number ties
 * each frame to the settings it was made for, and zero means no media is accepted. Fill and Key
 * wanted together form a pair that starts and fails as one.
 */
#include "outputs/decklink_runtime.h"

#include "network_video/network_video_runtime.h"
#include "outputs/decklink_addon.h"
#include "outputs/decklink_shared.h"

#include <gst/gst.h>

#include <QtGlobal>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrin {

namespace decklink {

namespace {

// Serves both as the interval between discoveries and as the wait before a failed output is tried
// again.
constexpr std::int64_t kSecondNs = 1'000'000'000;
// Compared with <=, so a frame is sent only while it is less than 200 ms old.
constexpr std::int64_t kMaxFrameAgeNs = 199'999'999;

const QString kSelectChannelText =
    QStringLiteral("Select an available DeckLink output channel and video format.");
const QString kSameChannelText =
    QStringLiteral("Each enabled output must use a different DeckLink hardware channel.");

// Zeroed up front, so an add-on call that fails without writing any text leaves an empty message,
// which the callers replace with a default one.
struct ErrorBuffer {
    char text[TAVRIN_DECKLINK_ERROR_SIZE];
    ErrorBuffer() { std::memset(text, 0, sizeof text); }
    QString message() const { return bufferText(text); }
};

// Holds the add-on handles and the stream state of the three outputs, each array using the same
// index. It keeps a reference to the Addon and calls it while being destroyed, so it must be
// destroyed before that Addon.
struct OutputBundle {
    explicit OutputBundle(Addon& addon) : addon(addon) {}
    Addon& addon;
    std::array<void*, 3> handles{};
    std::array<bool, 3> open{};
    std::array<TavrinDeckLinkMode, 3> modes{};
    std::array<DeckLinkState::Output, 3> status;
    std::array<std::int64_t, 3> retryAt{};
    QString pairDetail;
    bool pairSynchronized = false;
    // The pictures of the last frame, reused from frame to frame.
    std::array<QByteArray, 3> pictures;

    // Bit i stands for output i, the same layout as wantedOutputs(): Composite is 1, and Fill and
    // Key together are 6.
    std::uint32_t mask() const {
        return (open[0] ? 1u : 0u) | (open[1] ? 2u : 0u) | (open[2] ? 4u : 0u);
    }
    // Does nothing to the add-on when the stream is not open, so it can be called twice. The
    // handle stays for the next start, and the error text, retry time and sent count are left
    // alone; callers set those themselves.
    void closeStream(int i) {
        if (open[i]) {
            ErrorBuffer ignored;
            addon.media()->close_output(handles[i], ignored.text, TAVRIN_DECKLINK_ERROR_SIZE);
        }
        open[i] = false;
        status[i].running = false;
    }
    // Streams are closed before the handles they run on.
    ~OutputBundle() {
        for (int i = 0; i < 3; ++i)
            closeStream(i);
        for (void*& handle : handles) {
            if (handle) {
                ErrorBuffer ignored;
                addon.api()->close(handle, ignored.text, TAVRIN_DECKLINK_ERROR_SIZE);
                handle = nullptr;
            }
        }
    }
};

// The worker's state, used by the worker thread alone; whatever other threads need passes through
// Shared.
class RuntimeThread {
public:
    void run();

private:
    void discoverNow(std::int64_t now);
    void applyChange(std::int64_t now, const DeckLinkSettings& settings, std::uint64_t generation);
    void resolve(const DeckLinkSettings& settings, const QList<DeckLinkChannel>& channels);
    void actOnErrors(std::int64_t now, bool pairWanted);
    void startOutputs(std::int64_t now, const DeckLinkSettings& settings);
    void startOne(int i, std::int64_t now, bool pairWanted);
    void startPair(std::int64_t now);
    void fail(int i, const QString& text, std::int64_t now, bool pairWanted);
    bool ensureHandle(int i, ErrorBuffer& error);
    void send(std::int64_t now, bool pairWanted);
    void publishState();
    void stop();

    // Declared before bundle_, so that when an exception unwinds this object the bundle is
    // destroyed first, while the add-on it refers to still exists.
    std::unique_ptr<Addon> addon_;
    std::unique_ptr<OutputBundle> bundle_;
    std::int64_t nextDiscovery_ = 0;
    DeckLinkSettings applied_;
    // Zero until settings have been applied once, which makes applyChange restart every output the
    // first time.
    std::uint64_t appliedGeneration_ = 0;
    // options_, errors_ and found_ are cleared at the start of each pass and filled again by
    // resolve, so an error disappears by itself once its cause is gone.
    std::array<TavrinDeckLinkStreamOptions, 3> options_{};
    std::array<QString, 3> errors_;
    std::array<bool, 3> found_{};
};

QString settingsChannel(const DeckLinkSettings& settings, int i) {
    return i == Composite ? settings.outputChannel
                          : (i == Fill ? settings.fillChannel : settings.keyChannel);
}

std::uint32_t settingsMode(const DeckLinkSettings& settings, int i) {
    return i == Composite ? settings.outputMode
                          : (i == Fill ? settings.fillMode : settings.keyMode);
}

// Tests that both bits are set: mask 6 or 7 is a pair, while 2 or 4 is a single output that
// startOne handles.
bool pairWantedBy(std::uint32_t mask) {
    return (mask & 6u) == 6u;
}

// Looks for channels and, while the add-on is unusable, builds a new one on each call, so an
// add-on that becomes available later is picked up without a restart.
void RuntimeThread::discoverNow(std::int64_t now) {
    Shared& record = shared();
    if (!addon_ || !addon_->usable()) {
        // The bundle calls the old add-on to close its handles, so it has to go before addon_ is
        // replaced.
        bundle_.reset();
        auto fresh = std::make_unique<Addon>();
        addon_ = std::move(fresh);
    }
    // Runs before the mutex is taken. Publishers only try the lock, so holding it during a device
    // scan would make them drop media.
    const QList<DeckLinkChannel> channels = addon_->discover();
    if (!bundle_ && addon_->usable())
        bundle_ = std::make_unique<OutputBundle>(*addon_);
    {
        std::lock_guard lock(record.mutex);
        record.state.channels = channels;
        record.state.addonError = addon_->error();
        record.state.availability =
            !addon_->usable()
                ? DeckLinkState::RuntimeUnavailable
                : (channels.isEmpty() ? DeckLinkState::NoDevices : DeckLinkState::Ready);
    }
    nextDiscovery_ = now + kSecondNs;
}

// Closes just the outputs whose own settings changed, so that editing Fill, for example, leaves a
// running Composite alone. It only closes; startOutputs opens them again later in the same pass.
void RuntimeThread::applyChange(std::int64_t now, const DeckLinkSettings& settings,
                                std::uint64_t generation) {
    Shared& record = shared();
    // Cleared first so that publishers stop handing in frames made for the old settings while the
    // streams are being closed.
    record.outputGeneration = 0;
    record.outputMask = 0;
    const std::uint32_t wanted = settings.wantedOutputs();
    const std::uint32_t previous = applied_.wantedOutputs();
    bool pairRestart = false;
    // A pair that stays a pair restarts when either half changes, since both halves must start
    // together. Otherwise it is enough that the pair is formed or broken up: going from mask 2 to
    // mask 6 restarts Fill too, though its own settings are the same.
    if (pairWantedBy(wanted) && pairWantedBy(previous)) {
        pairRestart = settings.fillChannel != applied_.fillChannel
                      || settings.keyChannel != applied_.keyChannel
                      || settings.fillMode != applied_.fillMode
                      || settings.keyMode != applied_.keyMode
                      || settings.premultipliedFill != applied_.premultipliedFill;
    } else {
        pairRestart = pairWantedBy(wanted) != pairWantedBy(previous);
    }
    for (int i = 0; i < 3; ++i) {
        // The XOR leaves a bit set for each output that was switched on or off: previous 1 and
        // wanted 3 give 2, so only Fill is affected.
        bool restart = appliedGeneration_ == 0 || ((wanted ^ previous) & (1u << i)) != 0;
        if (i == Composite)
            restart = restart || settings.outputChannel != applied_.outputChannel
                      || settings.outputMode != applied_.outputMode;
        else if (i == Fill)
            restart = restart || settings.fillChannel != applied_.fillChannel
                      || settings.fillMode != applied_.fillMode || pairRestart
                      || settings.premultipliedFill != applied_.premultipliedFill;
        else
            restart = restart || settings.keyChannel != applied_.keyChannel
                      || settings.keyMode != applied_.keyMode || pairRestart;
        if (restart) {
            bundle_->closeStream(i);
            bundle_->status[i].error.clear();
            // startOutputs compares with the same now using >=, so the output may start in this
            // very pass, even if an earlier failure had set a later retry time.
            bundle_->retryAt[i] = now;
        }
    }
    if (pairRestart) {
        bundle_->pairDetail.clear();
        bundle_->pairSynchronized = false;
    }
    applied_ = settings;
    {
        // Frames and audio queued under the old settings must not reach the streams opened next.
        std::lock_guard lock(record.mutex);
        dropPendingMedia(record);
    }
    appliedGeneration_ = generation;
}

// Turns the chosen path and mode id of each wanted output into add-on options, or into an error
// text in errors_. It opens and closes nothing; actOnErrors and startOutputs act on the result.
// Later checks overwrite earlier texts, so a channel conflict replaces a missing format.
void RuntimeThread::resolve(const DeckLinkSettings& settings,
                            const QList<DeckLinkChannel>& channels) {
    const std::uint32_t wanted = settings.wantedOutputs();
    for (int i = 0; i < 3; ++i) {
        if (!(wanted & (1u << i)))
            continue;
        const QString path = settingsChannel(settings, i);
        const DeckLinkChannel* channel = nullptr;
        for (const DeckLinkChannel& candidate : channels) {
            // Input channels are skipped, so a path that matches only an input counts as not
            // found.
            if (!candidate.input && candidate.path == path) {
                channel = &candidate;
                break;
            }
        }
        if (!channel || !deckLinkSourceOptions(channel->path, &options_[i])) {
            errors_[i] = kSelectChannelText;
            continue;
        }
        // Set before the format is looked up, so the channel conflict checks below also cover an
        // output whose format is missing.
        found_[i] = true;
        const std::uint32_t modeId = settingsMode(settings, i);
        const TavrinDeckLinkMode* mode = nullptr;
        for (const TavrinDeckLinkMode& candidate : channel->modes) {
            if (candidate.id == modeId) {
                mode = &candidate;
                break;
            }
        }
        if (!mode) {
            errors_[i] = QStringLiteral("The selected output format is unavailable.");
            continue;
        }
        // send scales each picture to this size, so it must describe the format the stream is
        // opened with.
        bundle_->modes[i] = *mode;
        options_[i].mode = mode->id;
    }
    // Compares the resolved device and channel, so two outputs conflict whenever they lead to the
    // same hardware channel, whatever their paths look like.
    const auto sameChannel = [&](int a, int b) {
        return options_[a].device == options_[b].device
               && options_[a].channel == options_[b].channel;
    };
    const bool pair = pairWantedBy(wanted);
    if ((wanted & 1u) && found_[Composite]) {
        for (int other : {int(Fill), int(Key)}) {
            if ((wanted & (1u << other)) && found_[other] && sameChannel(Composite, other)) {
                errors_[other] = kSameChannelText;
                errors_[Composite] = kSameChannelText;
            }
        }
    }
    if (pair && found_[Fill] && found_[Key] && sameChannel(Fill, Key)) {
        errors_[Key] = kSameChannelText;
        errors_[Fill] = kSameChannelText;
    }
    if (pair && settings.fillMode != settings.keyMode) {
        errors_[Key] = QStringLiteral("Fill and Key must use the same video format.");
        errors_[Fill] = errors_[Key];
    }
    // Gives both halves of a pair the same error, Fill's text winning if both have one.
    // startOutputs relies on this and checks only Fill's entry.
    if (pair) {
        if (!errors_[Fill].isEmpty())
            errors_[Key] = errors_[Fill];
        else if (!errors_[Key].isEmpty())
            errors_[Fill] = errors_[Key];
    }
}

// Closes an output, keeps the reason for the status and blocks a new start for one second. In a
// pair the partner is closed with the same text and retry time, so the two are due again together;
// Composite never affects the pair.
void RuntimeThread::fail(int i, const QString& text, std::int64_t now, bool pairWanted) {
    OutputBundle& bundle = *bundle_;
    bundle.closeStream(i);
    bundle.status[i].error = text;
    bundle.retryAt[i] = now + kSecondNs;
    if (pairWanted && i != Composite) {
        const int partner = i == Fill ? Key : Fill;
        bundle.closeStream(partner);
        bundle.status[partner].error = text;
        bundle.retryAt[partner] = now + kSecondNs;
        bundle.pairSynchronized = false;
    }
}

// Applies what resolve found, for example when the channel of a running output has disappeared
// from the list.
void RuntimeThread::actOnErrors(std::int64_t now, bool pairWanted) {
    for (int i = 0; i < 3; ++i) {
        if (errors_[i].isEmpty())
            continue;
        // A running stream is closed through fail. One that is already closed only gets the text
        // and no new delay, so it can start as soon as the error is gone and any earlier wait is
        // over.
        if (bundle_->open[i])
            fail(i, errors_[i], now, pairWanted);
        else
            bundle_->status[i].error = errors_[i];
    }
}

// Opens the handle on first use and keeps it for later starts, even if the device listing then
// fails. The listed devices are discarded: only the return code counts, and a failure stops the
// start with the add-on's text.
bool RuntimeThread::ensureHandle(int i, ErrorBuffer& error) {
    if (!bundle_->handles[i]) {
        void* handle = nullptr;
        if (addon_->api()->open(&handle, error.text, TAVRIN_DECKLINK_ERROR_SIZE) != 0 || !handle)
            return false;
        bundle_->handles[i] = handle;
    }
    std::vector<TavrinDeckLinkDevice> devices(256);
    std::memset(devices.data(), 0, devices.size() * sizeof(TavrinDeckLinkDevice));
    std::uint32_t count = 0;
    return addon_->api()->list_devices(bundle_->handles[i], devices.data(), 256, &count, error.text,
                                       TAVRIN_DECKLINK_ERROR_SIZE)
           == 0;
}

// Opens one output without synchronizing it to another. The start time is taken right before
// opening, because resolve leaves it at zero.
void RuntimeThread::startOne(int i, std::int64_t now, bool pairWanted) {
    options_[i].start_time = mediaTimecode100ns();
    ErrorBuffer error;
    if (ensureHandle(i, error)
        && addon_->media()->open_output(bundle_->handles[i], &options_[i], error.text,
                                        TAVRIN_DECKLINK_ERROR_SIZE)
               == 0) {
        bundle_->open[i] = true;
        bundle_->status[i].running = true;
        bundle_->status[i].error.clear();
        return;
    }
    QString text = error.message();
    if (text.isEmpty())
        text = QStringLiteral("DeckLink output could not start.");
    fail(i, text, now, pairWanted);
}

// Starts Fill and Key from one common start time. It first tries a synchronized start, prerolling
// both and then starting them with a single call. If that is not possible it opens them
// independently, and on any other failure neither stays open.
void RuntimeThread::startPair(std::int64_t now) {
    OutputBundle& bundle = *bundle_;
    ErrorBuffer error;
    int result = 0;
    QString message;
    for (int i : {int(Fill), int(Key)}) {
        if (!ensureHandle(i, error)) {
            result = -1;
            break;
        }
    }
    const std::int64_t start = mediaTimecode100ns();
    options_[Fill].start_time = start;
    options_[Key].start_time = start;
    bundle.pairDetail.clear();
    if (result == 0) {
        const TavrinDeckLinkOutputApi* output = addon_->output();
        if (output) {
            result = output->preroll_output(bundle.handles[Fill], &options_[Fill], start,
                                            error.text, TAVRIN_DECKLINK_ERROR_SIZE);
            // Each open flag is set as soon as its preroll succeeds, so the cleanup below closes
            // Fill when Key is the one that failed.
            if (result == 0) {
                bundle.open[Fill] = true;
                result = output->preroll_output(bundle.handles[Key], &options_[Key], start,
                                                error.text, TAVRIN_DECKLINK_ERROR_SIZE);
            }
            if (result == 0) {
                bundle.open[Key] = true;
                void* const handles[2] = {bundle.handles[Fill], bundle.handles[Key]};
                result = output->start_outputs(handles, 2, error.text, TAVRIN_DECKLINK_ERROR_SIZE);
                if (result == 0)
                    bundle.pairSynchronized = true;
            }
            message = error.message();
        } else {
            result = TAVRIN_DECKLINK_NOT_SYNCHRONIZABLE;
            message =
                QStringLiteral("Update the DeckLink add-on for synchronized playback support.");
        }
    } else {
        message = error.message();
    }
    // Being unable to synchronize is not treated as a failure. The reason is kept in pairDetail,
    // both prerolled streams are closed and the same options are opened one by one, so the pair
    // can run while pairSynchronized stays false.
    if (result == TAVRIN_DECKLINK_NOT_SYNCHRONIZABLE) {
        bundle.pairDetail = message;
        bundle.closeStream(Fill);
        bundle.closeStream(Key);
        ErrorBuffer independent;
        result = addon_->media()->open_output(bundle.handles[Fill], &options_[Fill],
                                              independent.text, TAVRIN_DECKLINK_ERROR_SIZE);
        if (result == 0) {
            bundle.open[Fill] = true;
            result = addon_->media()->open_output(bundle.handles[Key], &options_[Key],
                                                  independent.text, TAVRIN_DECKLINK_ERROR_SIZE);
            if (result == 0)
                bundle.open[Key] = true;
        }
        message = independent.message();
    }
    if (result == 0) {
        for (int i : {int(Fill), int(Key)}) {
            bundle.status[i].running = true;
            bundle.status[i].error.clear();
        }
        return;
    }
    if (message.isEmpty())
        message = QStringLiteral("Fill/Key outputs could not start.");
    // Closes whichever half did open, so the next attempt finds both closed, which startOutputs
    // requires.
    for (int i : {int(Fill), int(Key)}) {
        bundle.closeStream(i);
        bundle.status[i].error = message;
        bundle.retryAt[i] = now + kSecondNs;
    }
    bundle.pairSynchronized = false;
}

// Opens the wanted outputs that are closed, free of errors and past their retry time. Calling it
// on every pass is what makes a failed output come back.
void RuntimeThread::startOutputs(std::int64_t now, const DeckLinkSettings& settings) {
    OutputBundle& bundle = *bundle_;
    const std::uint32_t wanted = settings.wantedOutputs();
    const bool pair = pairWantedBy(wanted);
    if ((wanted & 1u) && !bundle.open[Composite] && errors_[Composite].isEmpty()
        && now >= bundle.retryAt[Composite])
        startOne(Composite, now, pair);
    // A pair starts only when both halves are closed and both retry times have passed. The return
    // keeps the loop below from starting one half alone.
    if (pair) {
        if (!bundle.open[Fill] && !bundle.open[Key] && errors_[Fill].isEmpty()
            && now >= bundle.retryAt[Fill] && now >= bundle.retryAt[Key])
            startPair(now);
        return;
    }
    for (int i : {int(Fill), int(Key)}) {
        if ((wanted & (1u << i)) && !bundle.open[i] && errors_[i].isEmpty()
            && now >= bundle.retryAt[i])
            startOne(i, now, false);
    }
}

// Takes the pending frame and audio and passes them to the open outputs. A failing call closes
// that output, and its partner in a pair; the open checks then skip the partner in the rest of the
// pass.
void RuntimeThread::send(std::int64_t now, bool pairWanted) {
    Shared& record = shared();
    QByteArray composite;
    QByteArray keyable;
    int width = 0;
    int height = 0;
    std::uint64_t generation = 0;
    std::int64_t arrival = 0;
    std::int64_t time = 0;
    std::deque<Audio> audio;
    {
        std::lock_guard lock(record.mutex);
        // Swapping takes the data without copying pixels, so the lock is held only briefly, and it
        // leaves the slot empty so that no frame is sent twice.
        composite.swap(record.pendingComposite);
        keyable.swap(record.pendingKeyable);
        width = record.pendingWidth;
        height = record.pendingHeight;
        generation = record.pendingGeneration;
        arrival = record.pendingArrival;
        time = record.pendingTime;
        record.pendingWidth = record.pendingHeight = 0;
        record.pendingGeneration = 0;
        record.pendingArrival = record.pendingTime = 0;
        audio.swap(record.audioQueue);
        record.queuedAudioBytes = 0;
    }
    OutputBundle& bundle = *bundle_;
    const TavrinDeckLinkMediaApi* media = addon_->media();
    // Generation zero means no frame was pending. The clock value comes from the start of the
    // pass, so a frame that arrived during the pass has a negative age and is accepted.
    if (generation != 0 && generation == appliedGeneration_ && now - arrival <= kMaxFrameAgeNs) {
        std::array<QByteArray, 3>& pictures = bundle.pictures;
        // All pictures are made before the first is sent, so the time spent converting does not
        // fall between the sends to Fill and Key.
        for (int i = 0; i < 3; ++i) {
            if (bundle.open[i])
                makeOutputPicture(i == Composite ? composite : keyable, width, height, i,
                                  applied_.premultipliedFill, bundle.modes[i].width,
                                  bundle.modes[i].height, pictures[i]);
        }
        for (int i = 0; i < 3; ++i) {
            // A picture is empty if the frame came without the source this output needs, for
            // example when the output was opened after the frame was published. That is skipped
            // and not counted as a failure.
            if (!bundle.open[i] || pictures[i].isEmpty())
                continue;
            ErrorBuffer error;
            if (media->send_video(bundle.handles[i], pictures[i].constData(),
                                  std::uint32_t(bundle.modes[i].width),
                                  std::uint32_t(bundle.modes[i].height), time, error.text,
                                  TAVRIN_DECKLINK_ERROR_SIZE)
                == 0) {
                ++bundle.status[i].sentFrames;
                continue;
            }
            QString text = error.message();
            if (text.isEmpty())
                text = QStringLiteral("DeckLink video output failed.");
            fail(i, text, now, pairWanted);
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (!bundle.open[i])
            continue;
        ErrorBuffer error;
        bool ok = true;
        // Key is sent no audio blocks, but finish_audio below is still called for it, as for every
        // open output.
        if (i != Key) {
            for (const Audio& block : audio) {
                if (media->send_audio(bundle.handles[i],
                                      reinterpret_cast<const float*>(block.samples.constData()),
                                      std::uint64_t(block.samples.size() / 8), block.time,
                                      error.text, TAVRIN_DECKLINK_ERROR_SIZE)
                    != 0) {
                    ok = false;
                    break;
                }
            }
        }
        if (ok)
            ok =
                media->finish_audio(bundle.handles[i], error.text, TAVRIN_DECKLINK_ERROR_SIZE) == 0;
        if (!ok) {
            QString text = error.message();
            if (text.isEmpty())
                text = QStringLiteral("DeckLink output disconnected or failed.");
            fail(i, text, now, pairWanted);
        }
    }
}

// Copies the worker's view into the shared state in one locked step, so a reader holding the mutex
// sees errors, counts and running flags from the same pass.
void RuntimeThread::publishState() {
    Shared& record = shared();
    const std::uint32_t mask = bundle_->mask();
    record.outputMask = mask;
    record.outputGeneration = mask != 0 ? appliedGeneration_ : 0;
    std::lock_guard lock(record.mutex);
    DeckLinkState& state = record.state;
    state.outputRunning = mask != 0;
    QStringList errors;
    std::uint64_t sent = 0;
    for (int i = 0; i < 3; ++i) {
        state.outputs[i] = bundle_->status[i];
        if (!bundle_->status[i].error.isEmpty())
            errors.append(bundle_->status[i].error);
        // Counts sends, not distinct frames: one frame shown on three outputs adds 3. The count
        // survives a stream restart, but starts at zero again with a new bundle.
        sent += bundle_->status[i].sentFrames;
    }
    state.outputErrors = errors.join(QLatin1Char('\n'));
    state.sentFrames = sent;
    state.pairDetail = bundle_->pairDetail;
    state.pairSynchronized = bundle_->pairSynchronized;
}

// Withdraws the generation and mask first, so publishers stop, and then destroys the bundle before
// the add-on it calls.
void RuntimeThread::stop() {
    Shared& record = shared();
    record.outputGeneration = 0;
    record.outputMask = 0;
    bundle_.reset();
    addon_.reset();
}

// The order within a pass matters: applyChange closes outdated streams before resolve stores new
// modes, and errors are acted on before anything is started.
void RuntimeThread::run() {
    Shared& record = shared();
    while (!record.stopRequested) {
        const std::int64_t now = monotonicNs();
        if (now >= nextDiscovery_)
            discoverNow(now);
        // Read before the settings are copied. If the number rises in between, appliedGeneration_
        // stays behind it and the next pass applies the settings again.
        const std::uint64_t generation = record.settingsGeneration;
        DeckLinkSettings settings;
        QList<DeckLinkChannel> channels;
        {
            std::lock_guard lock(record.mutex);
            settings = record.settings;
            channels = record.state.channels;
        }
        // Without a usable add-on there is nothing to apply the settings to. appliedGeneration_
        // stays unchanged, so they are applied once a bundle exists.
        if (!bundle_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            continue;
        }
        options_ = {};
        errors_ = {};
        found_ = {};
        if (generation != appliedGeneration_)
            applyChange(now, settings, generation);
        const bool pair = pairWantedBy(settings.wantedOutputs());
        resolve(settings, channels);
        actOnErrors(now, pair);
        startOutputs(now, settings);
        const std::uint32_t mask = bundle_->mask();
        // Published before send, so that frames for outputs opened in this pass can be handed in
        // while the current media is still going out.
        record.outputMask = mask;
        record.outputGeneration = mask != 0 ? appliedGeneration_ : 0;
        if (mask != 0)
            send(now, pair);
        publishState();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    stop();
}

// Body of the detached thread. The catch is needed because an exception leaving a thread function
// would end the whole process.
void runtimeLoop() {
    Shared& record = shared();
    try {
        RuntimeThread thread;
        thread.run();
    } catch (...) {
        record.outputGeneration = 0;
        record.outputMask = 0;
        reportDeckLinkOutputError(QStringLiteral("DeckLink worker failed."));
    }
    // Set last, after the RuntimeThread object has been destroyed on both paths, so
    // shutdownComplete cannot report true while streams or handles are still being closed.
    record.runtimeFinished = true;
}

// Colour byte c over alpha a, unpremultiplied: row a holds the 256 results for that alpha; row 0
// is all zeros.
struct StraightTable {
    std::uint8_t values[256][256];
    StraightTable() {
        for (int c = 0; c < 256; ++c)
            values[0][c] = 0;
        for (int a = 1; a < 256; ++a) {
            // Adding a / 2 rounds to nearest: c = 64 over a = 128 gives (16320 + 64) / 128 = 128.
            // The limit catches a colour larger than its alpha, such as 200 over 100, which would
            // give 510.
            for (int c = 0; c < 256; ++c)
                values[a][c] = std::uint8_t(std::min(255, (c * 255 + a / 2) / a));
        }
    }
};

// Built on first use, so the 64 KiB table costs nothing until a Fill that is not premultiplied is
// converted.
const StraightTable& straightTable() {
    static const StraightTable table;
    return table;
}

// A packed picture of `bytes` the caller may write into, reusing `target` when it can.
std::uint32_t* writable(QByteArray& target, qsizetype bytes) {
    // The old content is not kept and a new buffer is uninitialized, so the caller must write
    // every pixel. A shared buffer is replaced, because data() would otherwise first copy bytes
    // that are about to be overwritten.
    if (target.size() != bytes || target.isDetached() == false)
        target = QByteArray(bytes, Qt::Uninitialized);
    return reinterpret_cast<std::uint32_t*>(target.data());
}

// Converts `count` pixels from `in` into `out` (which may be the same) for Fill or Key.
void convert(const std::uint32_t* in, std::uint32_t* out, qsizetype count, int index,
             bool premultipliedFill) {
    if (index == Key) {
        // Key shows the alpha as an opaque grey and ignores the colour: alpha 0x80 becomes
        // 0xFF808080.
        for (qsizetype i = 0; i < count; ++i) {
            const std::uint32_t a = in[i] >> 24;
            out[i] = 0xFF000000u | (a * 0x010101u);
        }
    } else if (premultipliedFill) {
        // The colour stays multiplied by alpha and only the alpha byte is forced to 255. Fully
        // transparent pixels become black even if they carry colour.
        for (qsizetype i = 0; i < count; ++i)
            out[i] = (in[i] >> 24) == 0 ? 0xFF000000u : (in[i] | 0xFF000000u);
    } else {
        const StraightTable& table = straightTable();
        // Divides each colour by the pixel's alpha through the table row for that alpha. Row 0
        // turns fully transparent pixels into opaque black.
        for (qsizetype i = 0; i < count; ++i) {
            const std::uint32_t pixel = in[i];
            const std::uint8_t* row = table.values[pixel >> 24];
            out[i] = 0xFF000000u | (std::uint32_t(row[(pixel >> 16) & 0xFF]) << 16)
                     | (std::uint32_t(row[(pixel >> 8) & 0xFF]) << 8) | row[pixel & 0xFF];
        }
    }
}

}  // namespace

// Scales a packed picture with 4 bytes per pixel, first blending two source rows and then two
// neighbouring pixels of the result. Sizes below 1 or a source that is too short give an empty
// target. The target must be a different object from the source, as it is written while the source
// is still being read.
void scaleBilinearInto(const QByteArray& source, int width, int height, int targetWidth,
                       int targetHeight, QByteArray& target) {
    if (width < 1 || height < 1 || targetWidth < 1 || targetHeight < 1
        || source.size() < qsizetype(width) * height * 4) {
        target.clear();
        return;
    }
    auto* out = reinterpret_cast<std::uint8_t*>(
        writable(target, qsizetype(targetWidth) * targetHeight * 4));
    // Pixel centres mapped onto the source; weights in 1/128, so a vertical sum (at most
    // 255 × 128) stays a signed 16-bit number for the horizontal multiply-add.
    struct Tap {
        int index;
        int weight;
    };
    const auto taps = [](int from, int to) {
        std::vector<Tap> result(static_cast<std::size_t>(to));
        // From 2 to 4 pixels the ratio is 0.5 and the positions are -0.25, 0.25, 0.75 and 1.25.
        // The first is raised to 0 and the last is held at pixel 1, giving the taps {0,0}, {0,32},
        // {0,96} and {1,0}.
        const double ratio = double(from) / to;
        for (int i = 0; i < to; ++i) {
            const double position = std::max(0.0, (i + 0.5) * ratio - 0.5);
            const int index = int(position);
            if (index >= from - 1)
                result[std::size_t(i)] = {from - 1, 0};
            else
                result[std::size_t(i)] = {index, int((position - index) * 128 + 0.5)};
        }
        return result;
    };
    const std::vector<Tap> columns = taps(width, targetWidth);
    const std::vector<Tap> rows = taps(height, targetHeight);
    const auto* in = reinterpret_cast<const std::uint8_t*>(source.constData());
    const qsizetype stride = qsizetype(width) * 4;
    // One spare pixel, so the right tap of the last column can always be read.
    std::vector<std::int16_t> line(std::size_t(stride) + 4, 0);
    for (int y = 0; y < targetHeight; ++y) {
        const Tap row = rows[std::size_t(y)];
        const std::uint8_t* top = in + row.index * stride;
        // The last source row always comes with weight 0, so the row below it, which does not
        // exist, is never read.
        const std::uint8_t* bottom = row.weight ? top + stride : top;
        const int wy = row.weight;
        std::int16_t* sums = line.data();
        // Blends all four channels of the row at once and leaves the sums 128 times too large, so
        // that rounding happens only once, after the horizontal step.
        for (qsizetype x = 0; x < stride; ++x)
            sums[x] = std::int16_t(top[x] * (128 - wy) + bottom[x] * wy);
        std::uint8_t* dst = out + qsizetype(y) * targetWidth * 4;
        for (int x = 0; x < targetWidth; ++x) {
            const Tap column = columns[std::size_t(x)];
            const std::int16_t* left = sums + std::size_t(column.index) * 4;
#if defined(__SSE2__)
            // Left and right pixel interleaved channel by channel, one multiply-add each.
            const __m128i l = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(left));
            const __m128i r = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(left + 4));
            // Each 32-bit lane holds 128 - weight in its low half and weight in its high half,
            // matching the left, right order of the interleaved samples.
            const __m128i weights = _mm_set1_epi32(
                int((std::uint32_t(column.weight) << 16) | std::uint32_t(128 - column.weight)));
            __m128i sum = _mm_madd_epi16(_mm_unpacklo_epi16(l, r), weights);
            // Both steps together scale by 128 × 128 = 16384, hence the shift by 14, and adding
            // half of that rounds to nearest. The largest sum, 32640 × 128 = 4177920, comes out as
            // exactly 255.
            sum = _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << 13)), 14);
            const __m128i words = _mm_packs_epi32(sum, sum);
            const __m128i packed = _mm_packus_epi16(words, words);
            const int pixel = _mm_cvtsi128_si32(packed);
            std::memcpy(dst, &pixel, 4);
#else
            const std::int16_t* right = left + 4;
            const int wx = column.weight;
            // The same weights and rounding as the SSE2 branch, so both give identical pixels.
            for (int c = 0; c < 4; ++c)
                dst[c] = std::uint8_t((left[c] * (128 - wx) + right[c] * wx + (1 << 13)) >> 14);
#endif
            dst += 4;
        }
    }
}

QByteArray scaleBilinear(const QByteArray& source, int width, int height, int targetWidth,
                         int targetHeight) {
    QByteArray target;
    scaleBilinearInto(source, width, height, targetWidth, targetHeight, target);
    return target;
}

// Makes the picture for one output from a composite or keyable source, at the size of the output's
// mode. An empty source gives an empty target, which send skips. An unscaled Composite shares the
// source's data instead of copying it.
void makeOutputPicture(const QByteArray& source, int width, int height, int index,
                       bool premultipliedFill, int modeWidth, int modeHeight, QByteArray& target) {
    if (source.isEmpty()) {
        target.clear();
        return;
    }
    const bool scaled = modeWidth != width || modeHeight != height;
    if (index == Composite) {
        if (scaled)
            scaleBilinearInto(source, width, height, modeWidth, modeHeight, target);
        else
            target = source;
        return;
    }
    if (scaled) {
        // Scaling comes before the conversion, so neighbours are blended while still premultiplied
        // and transparent pixels add no colour of their own to an edge. If the scaler rejects the
        // input, the target is empty and convert handles zero pixels.
        scaleBilinearInto(source, width, height, modeWidth, modeHeight, target);
        auto* pixels = reinterpret_cast<std::uint32_t*>(target.data());
        convert(pixels, pixels, target.size() / 4, index, premultipliedFill);
        return;
    }
    const qsizetype count = qsizetype(width) * height;
    // The scaler checks the length itself; this direct path needs its own check before convert
    // reads count pixels.
    if (source.size() < count * 4) {
        target.clear();
        return;
    }
    std::uint32_t* out = writable(target, count * 4);
    convert(reinterpret_cast<const std::uint32_t*>(source.constData()), out, count, index,
            premultipliedFill);
}

QByteArray outputPicture(const QByteArray& source, int width, int height, int index,
                         bool premultipliedFill, int modeWidth, int modeHeight) {
    QByteArray target;
    makeOutputPicture(source, width, height, index, premultipliedFill, modeWidth, modeHeight,
                      target);
    return target;
}

}  // namespace decklink

using decklink::Shared;
using decklink::shared;

// Without an installed add-on no thread is started. Otherwise the shared record is filled in
// completely before the worker begins to read it.
DeckLinkRuntime::DeckLinkRuntime() {
    if (!deckLinkAddonInstalled())
        return;
    Shared& record = shared();
    record.stopRequested = false;
    const DeckLinkSettings settings = savedDeckLinkSettings();
    {
        std::lock_guard lock(record.mutex);
        record.settings = settings;
    }
    record.inputAllowed = settings.inputEnabled;
    // Cleared before the thread starts. Clearing it afterwards could erase the true set by a
    // worker that has already ended, and shutdownComplete would then never report true.
    record.runtimeFinished = false;
    {
        std::lock_guard lock(record.mutex);
        record.state.availability = DeckLinkState::Checking;
    }
    // A thread that cannot start leaves the runtime finished with a status instead of throwing
    // on the GUI thread.
    try {
        std::thread(decklink::runtimeLoop).detach();
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(record.mutex);
            record.state.availability = DeckLinkState::RuntimeUnavailable;
            record.state.addonError = QStringLiteral("DeckLink worker could not start.");
        }
        record.runtimeFinished = true;
    }
}

DeckLinkRuntime::~DeckLinkRuntime() {
    requestShutdown();
}

// Only raises flags and does not wait; the destructor relies on that too. A pass under way may
// store a generation once more, but stop() clears it when the loop ends.
void DeckLinkRuntime::requestShutdown() {
    Shared& record = shared();
    record.stopRequested = true;
    record.outputGeneration = 0;
}

// Meant to be polled after requestShutdown: true once the worker has ended and no capture is
// active any more.
bool DeckLinkRuntime::shutdownComplete() const {
    const Shared& record = shared();
    return record.runtimeFinished && record.activeCaptures == 0;
}

std::uint64_t deckLinkOutputGeneration() {
    return shared().outputGeneration;
}

std::uint32_t deckLinkOutputMask() {
    return shared().outputMask;
}

// Offers one frame to the worker without waiting. A single slot is kept, so a newer frame replaces
// one not yet sent, and a frame that does not fit the current generation, the size limits or the
// open outputs is dropped silently.
void publishDeckLinkVideo(QByteArray composite, QByteArray keyable, int width, int height,
                          std::uint64_t generation, std::int64_t time) {
    Shared& record = shared();
    const std::uint32_t mask = record.outputMask;
    if (generation == 0 || width < 1 || width > 4096 || height < 1 || height > 2160
        || generation != record.outputGeneration)
        return;
    const qsizetype size = qsizetype(width) * height * 4;
    // Rows must be packed without padding, so 1920 × 1080 needs exactly 8294400 bytes. Fill and
    // Key share the keyable picture, and a source no open output needs may be empty.
    if (((mask & 1u) && composite.size() != size) || ((mask & 6u) && keyable.size() != size))
        return;
    std::unique_lock lock(record.mutex, std::try_to_lock);
    // Checked again under the lock because applyChange may have run since the first check. It
    // clears the generation before dropping pending media, so an old frame is either dropped there
    // or refused here.
    if (!lock.owns_lock() || generation != record.outputGeneration)
        return;
    record.pendingComposite = std::move(composite);
    record.pendingKeyable = std::move(keyable);
    record.pendingWidth = width;
    record.pendingHeight = height;
    record.pendingGeneration = generation;
    record.pendingArrival = decklink::monotonicNs();
    // A time of zero stands for now. The arrival above is kept separately on the monotonic clock,
    // since send uses it to judge the frame's age.
    record.pendingTime = time != 0 ? time : mediaTimecode100ns();
    record.state.reportedError.clear();
}

// For callers with no keyable picture. While Fill or Key is open such a frame is refused, because
// the empty picture fails the size check.
void publishDeckLinkVideo(QByteArray composite, int width, int height, std::uint64_t generation,
                          std::int64_t time) {
    publishDeckLinkVideo(std::move(composite), QByteArray(), width, height, generation, time);
}

// Copies the samples into the audio queue without waiting for the worker. Blocks carry no
// generation; they are accepted while any output generation is set, and applyChange drops what is
// queued when the settings change.
void publishDeckLinkAudio(GstBuffer* buffer, std::int64_t time) {
    Shared& record = shared();
    if (!buffer || record.outputGeneration == 0)
        return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    QByteArray samples;
    // Only whole 8-byte sample frames are accepted. The bytes are copied because the mapping ends
    // before the block is queued.
    if (map.size >= 1 && map.size <= std::size_t(decklink::kMaxQueuedAudioBytes)
        && map.size % 8 == 0)
        samples = QByteArray(reinterpret_cast<const char*>(map.data), qsizetype(map.size));
    gst_buffer_unmap(buffer, &map);
    if (samples.isEmpty())
        return;
    std::unique_lock lock(record.mutex, std::try_to_lock);
    // When the queue is full the new block is dropped and the older ones stay, so their order is
    // kept.
    if (!lock.owns_lock() || record.outputGeneration == 0
        || record.queuedAudioBytes + samples.size() > decklink::kMaxQueuedAudioBytes)
        return;
    record.queuedAudioBytes += samples.size();
    record.audioQueue.push_back({std::move(samples), time != 0 ? time : mediaTimecode100ns()});
}

// Also uses a single lock attempt, so a report made while the mutex is busy is lost. The next
// accepted video frame clears the text.
void reportDeckLinkOutputError(const QString& text) {
    Shared& record = shared();
    std::unique_lock lock(record.mutex, std::try_to_lock);
    if (lock.owns_lock())
        record.state.reportedError = text;
}

}  // namespace tavrin
