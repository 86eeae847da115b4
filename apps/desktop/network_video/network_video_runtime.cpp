/*
 * Runs network-video output and source discovery on detached threads, and lets callers hand over
 * pictures and sound without waiting. The supervisor, run(), watches the settings generation,
 * starts up to three sender workers and lists sources; each worker creates its senders, then sends
 * what arrives in its own publication slot. They all meet in the record returned by shared(),
 * guarded by its mutex and woken through `changed`. A picture must carry the generation currently
 * given by networkVideoOutputGeneration(), or it is dropped. No thread is joined: shutdown is
 * requested first, then polled through shutdownComplete().
 */
#include "network_video/network_video_runtime.h"

#include "frame/controller_settings_location.h"
#include "network_video/network_video_addon.h"
#include "network_video/network_video_shared.h"

#include <QSettings>

#include <gst/gst.h>

#include <array>
#include <cstring>
#include <system_error>
#include <thread>

namespace tavrin {

namespace networkvideo {

namespace {

using namespace std::chrono_literals;

// A picture or sound block that has reached this age when its turn comes is dropped instead of
// being sent late.
constexpr auto kMaxAge = 200ms;
constexpr auto kRetryDelay = 3s;

struct Worker {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
};

// Everything but the two flags is filled in before the thread starts and stays fixed, so the
// worker reads it without a lock. `kinds` has one bit per output kind, 0 to 3.
struct SenderWorker {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::uint64_t generation = 0;
    int slot = 0;
    std::uint32_t kinds = 0;
    NetworkVideoSettings settings;
};

// Bit n stands for kind n, so fill and key together give 2 | 4 = 6.
std::uint32_t enabledKinds(const NetworkVideoSettings& settings) {
    return (settings.compositeEnabled ? 1u : 0u) | (settings.fillEnabled ? 2u : 0u)
           | (settings.keyEnabled ? 4u : 0u) | (settings.alphaEnabled ? 8u : 0u);
}

void report(const QString& text) {
    Shared& state = shared();
    std::lock_guard lock(state.mutex);
    state.status = text;
}

// The caller holds the mutex.
void setOutputErrorLocked(Shared& state, const SenderWorker& worker, const QString& text) {
    // A worker of superseded settings must not overwrite the state of its successor.
    if (worker.generation != state.settingsGeneration)
        return;
    for (int kind = 0; kind < 4; ++kind) {
        if (!(worker.kinds & (1u << kind)))
            continue;
        state.outputs[kind].error = text;
        state.outputs[kind].active = false;
        state.outputs[kind].running = false;
    }
    // Kinds of other workers stay announced: mask 15 without kinds 6 leaves 9. Once nothing is
    // left, generation 0 turns publishers away before they try the lock.
    const std::uint32_t mask = state.outputMask & ~worker.kinds;
    state.outputMask = mask;
    if (mask == 0)
        state.outputGeneration = 0;
    state.outputActive = std::any_of(state.outputs.begin(), state.outputs.end(),
                                     [](const NetworkVideoState::Output& o) { return o.running; });
}

void setOutputError(const SenderWorker& worker, const QString& text) {
    Shared& state = shared();
    std::lock_guard lock(state.mutex);
    setOutputErrorLocked(state, worker, text);
}

// Callback for list_sources(); `user` is the list being filled. The name is converted to a
// QString, so the list does not depend on the add-on's pointer afterwards.
void sourceFound(void* user, const char* name) {
    if (!name || !*name)
        return;
    const QString text = QString::fromUtf8(name);
    static_cast<QList<NetworkVideoSource>*>(user)->append({text, networkVideoSourcePath(text)});
}

// One add-on instance with the senders made on it; destroyed senders first, then the context.
struct SenderSet {
    std::unique_ptr<NetworkVideoAddon> addon = std::make_unique<NetworkVideoAddon>();
    std::array<void*, 4> senders{};

    // A destructor body runs before the members are destroyed, so the add-on and its context still
    // exist during these calls.
    ~SenderSet() {
        for (void*& sender : senders) {
            if (sender)
                addon->api()->destroy_sender(addon->context(), std::exchange(sender, nullptr));
        }
    }
};

// Creates the senders, announces them, then sends until stale. Any failure while creating discards
// the whole set and starts again after a pause.
void runSender(std::shared_ptr<SenderWorker> worker) {
    Shared& state = shared();
    // Called both with and without the mutex held, and also used as a wait predicate, so it must
    // not lock.
    const auto stale = [&] {
        return worker->stop || state.stopRequested
               || worker->generation != state.settingsGeneration;
    };
    try {
        while (!stale()) {
            // Belongs to a single attempt. Leaving the loop or throwing destroys the senders
            // before `done` is set, so the supervisor cannot start a successor for this slot while
            // they still exist.
            auto set = std::make_unique<SenderSet>();
            const NetworkVideoAddon& addon = *set->addon;
            QString failure;
            bool failed = !addon.usable();
            if (failed)
                failure = addon.error();
            for (int kind = 0; kind < 4 && !failed && !stale(); ++kind) {
                if (!(worker->kinds & (1u << kind)))
                    continue;
                const QByteArray name =
                    networkVideoOutputName(worker->settings, NetworkVideoKind(kind)).toUtf8();
                void* sender = addon.api()->create_sender(addon.context(), name.constData());
                if (!sender) {
                    failed = true;
                    break;
                }
                set->senders[kind] = sender;
                const char* full = addon.api()->sender_source_name(addon.context(), sender);
                const QString fullName = full ? QString::fromUtf8(full) : QString();
                bool recorded = false;
                {
                    std::lock_guard lock(state.mutex);
                    // Only the current generation records its name. Removing and appending moves a
                    // known name to the newest end, so trimming from the front drops the one
                    // recorded longest ago.
                    if (worker->generation == state.settingsGeneration) {
                        state.outputs[kind].name = fullName;
                        state.ownSourceNames.removeAll(fullName);
                        state.ownSourceNames.append(fullName);
                        while (state.ownSourceNames.size() > kMaxOwnSourceNames)
                            state.ownSourceNames.removeFirst();
                        // Discovery may have listed this sender already, before its name was known
                        // as one of our own.
                        removeOwnSources(state, state.sources);
                        recorded = true;
                    }
                }
                if (recorded)
                    storeOwnSourceNames();
            }
            if (failed) {
                // An add-on that fails without a word still gets a reason on the page.
                if (failure.isEmpty())
                    failure = QStringLiteral("NDI output could not be started.");
                setOutputError(*worker, failure);
                std::unique_lock lock(state.mutex);
                // The wait releases the mutex and ends early when the worker goes stale. The lock
                // is dropped before the set is destroyed, since that calls into the add-on and
                // publishers skip their data while the mutex is taken.
                state.changed.wait_for(lock, kRetryDelay, stale);
                lock.unlock();
                set.reset();
                continue;
            }
            if (stale())
                break;
            {
                std::lock_guard lock(state.mutex);
                // Tested again under the lock, so outputs are not announced for settings that were
                // replaced while waiting for it.
                if (stale())
                    break;
                for (int kind = 0; kind < 4; ++kind) {
                    if (worker->kinds & (1u << kind)) {
                        state.outputs[kind].active = true;
                        state.outputs[kind].error.clear();
                    }
                }
                // This opens the gate for publishers, which compare their generation with the one
                // set here. The bits are added, not assigned, because other workers announce
                // theirs in the same mask.
                state.outputMask |= worker->kinds;
                state.outputGeneration = worker->generation;
            }

            Publication& slot = state.publications[worker->slot];
            // The add-on copies what it keeps, so the pictures are made into the same arrays
            // frame after frame.
            std::array<QByteArray, 4> pictures;
            while (!stale()) {
                Publication taken;
                {
                    std::unique_lock lock(state.mutex);
                    // The timeout bounds how long a stop goes unnoticed if its notification came
                    // before this wait began.
                    state.changed.wait_for(lock, 50ms, [&] {
                        return stale() || slot.generation != 0 || !slot.audio.empty();
                    });
                    // Takes the picture and all queued sound at once and leaves the slot empty, so
                    // nothing is sent twice and the add-on is called without the lock.
                    taken = std::exchange(slot, Publication());
                }
                const auto now = SteadyClock::now();
                // If only sound was queued, the generation here is 0 and the picture part is
                // skipped.
                if (taken.generation == worker->generation && now - taken.publishedAt < kMaxAge) {
                    // The composite is sent as published, while kinds 1 to 3 are derived from the
                    // alpha picture. Clearing an unused entry keeps the previous frame from being
                    // sent again.
                    pictures[0] = set->senders[0] ? taken.fill : QByteArray();
                    std::uint32_t made = 0;
                    for (int kind = 1; kind < 4; ++kind) {
                        if (set->senders[kind] && !taken.alpha.isEmpty())
                            made |= 1u << kind;
                        else
                            pictures[kind].clear();
                    }
                    makeSenderPictures(taken.alpha, made, worker->settings.premultipliedFill,
                                       pictures);
                    for (int kind = 0; kind < 4; ++kind) {
                        if (!set->senders[kind] || pictures[kind].isEmpty())
                            continue;
                        TavrinNetworkVideoFrame frame{};
                        frame.data = reinterpret_cast<const uint8_t*>(pictures[kind].constData());
                        frame.width = uint32_t(taken.width);
                        frame.height = uint32_t(taken.height);
                        // Rows are packed at four bytes per pixel: a width of 1920 gives a stride
                        // of 7680.
                        frame.stride = uint32_t(taken.width) * 4;
                        frame.frame_rate_n = 60;
                        frame.frame_rate_d = 1;
                        frame.has_alpha = kind == 3 ? 1 : 0;
                        frame.timestamp = taken.time;
                        addon.api()->send_video(addon.context(), set->senders[kind], &frame);
                        // Locked only after send_video() returns, so a slow send does not hold up
                        // the shared state.
                        std::lock_guard lock(state.mutex);
                        if (worker->generation == state.settingsGeneration) {
                            state.outputs[kind].running = true;
                            ++state.outputs[kind].framesSent;
                            state.outputActive = true;
                            ++state.framesSent;
                        }
                    }
                }
                // Sound is judged block by block, so it still goes out when the picture beside it
                // was too old.
                for (const QueuedAudio& audio : taken.audio) {
                    if (stale())
                        break;
                    if (audio.generation != worker->generation
                        || SteadyClock::now() - audio.publishedAt >= kMaxAge)
                        continue;
                    TavrinNetworkAudioFrame frame{};
                    frame.data = reinterpret_cast<const float*>(audio.samples.constData());
                    frame.sample_rate = 48'000;
                    frame.channels = 2;
                    // One frame is two 4-byte floats, so 3840 bytes make 480 frames.
                    frame.frames = uint32_t(audio.samples.size() / 8);
                    frame.timestamp = audio.time;
                    // Kind 2, the key, gets no sound; publishNetworkAudio() leaves its bit out as
                    // well.
                    for (int kind : {0, 1, 3}) {
                        if (set->senders[kind])
                            addon.api()->send_audio(addon.context(), set->senders[kind], &frame);
                    }
                }
            }
            // The sending loop ends only when stale, so there is no reason to build another set.
            break;
        }
    } catch (...) {
        setOutputError(*worker, QStringLiteral("NDI output worker failed."));
    }
    // Comes after the senders are gone, because the supervisor frees the slot on seeing it. The
    // notification spares it the rest of its wait.
    worker->done = true;
    std::lock_guard lock(state.mutex);
    state.changed.notify_all();
}

// Supervisor loop: each pass compares the settings generation, restarts senders as needed and
// refreshes the source list. It alone starts sender workers, so `slots` needs no lock.
void run(std::shared_ptr<Worker> worker) {
    Shared& state = shared();
    std::array<std::shared_ptr<SenderWorker>, 3> slots;
    std::unique_ptr<NetworkVideoAddon> discovery;
    bool failed = false;
    try {
        const QStringList hosts = localNetworkVideoHostNames();
        QStringList own;
        {
            QSettings file(controllerSettingsFilePath(), QSettings::IniFormat);
            // Stored names count only if they were saved under this host's id; otherwise the list
            // starts empty.
            if (file.value(QStringLiteral("networkVideo/localOutputHostId")).toString()
                == localOutputHostId())
                own = file.value(QStringLiteral("networkVideo/localOutputSourceNames"))
                          .toStringList();
        }
        while (own.size() > kMaxOwnSourceNames)
            own.removeFirst();
        {
            std::lock_guard lock(state.mutex);
            state.hostNames = hosts;
            state.ownSourceNames = own;
        }

        std::uint64_t seenGeneration = 0;
        auto nextAttempt = SteadyClock::now();
        auto nextListing = nextAttempt;
        for (;;) {
            NetworkVideoSettings settings;
            std::uint64_t generation = 0;
            {
                // Settings and generation are copied under one lock, so a sender does not get the
                // settings of one generation with the number of another.
                std::lock_guard lock(state.mutex);
                settings = state.settings;
                generation = state.settingsGeneration;
            }
            // Read once per pass, so the exit test further down can only succeed in a pass that
            // has also told the senders to stop.
            const bool stop = worker->stop;
            if (generation != seenGeneration || stop) {
                for (const auto& slot : slots) {
                    if (slot)
                        slot->stop = true;
                }
                discovery.reset();
                {
                    std::lock_guard lock(state.mutex);
                    state.changed.notify_all();
                }
                // New settings cancel any retry delay, so discovery is tried again in this same
                // pass.
                nextAttempt = nextListing = SteadyClock::now();
                seenGeneration = generation;
            }
            for (int index = 0; index < 3; ++index) {
                // A slot is free only after its old worker has reported done. One that hangs in
                // the add-on blocks its own slot, while the other slots and discovery carry on.
                if (slots[index] && slots[index]->done)
                    slots[index].reset();
                const std::uint32_t kinds = kSlotMasks[index] & enabledKinds(settings);
                if (slots[index] || stop || worker->stop || !settings.outputEnabled || !kinds)
                    continue;
                auto sender = std::make_shared<SenderWorker>();
                sender->generation = generation;
                sender->slot = index;
                sender->kinds = kinds;
                sender->settings = settings;
                try {
                    std::thread(runSender, sender).detach();
                    // Stored only once the thread has started; otherwise the exit test would wait
                    // for a worker that never ran.
                    slots[index] = sender;
                } catch (const std::system_error& error) {
                    setOutputError(*sender, QStringLiteral("NDI output worker could not start: %1")
                                                .arg(QString::fromLocal8Bit(error.what())));
                    sender->done = true;
                    // A failed thread start ends the supervisor too: the next pass stops the
                    // remaining senders and waits for them.
                    worker->stop = true;
                }
            }
            // Normal shutdown waits here for all senders, so shutdownComplete() covers them as
            // well.
            if (stop && !slots[0] && !slots[1] && !slots[2])
                break;
            if (!stop && settings.inputEnabled) {
                const auto now = SteadyClock::now();
                if (!discovery && now >= nextAttempt) {
                    discovery = std::make_unique<NetworkVideoAddon>();
                    if (!discovery->usable()) {
                        report(discovery->error());
                        discovery.reset();
                        // The add-on is loaded again only after the delay, instead of on each 25
                        // ms pass.
                        nextAttempt = now + kRetryDelay;
                    } else {
                        report(QString());
                    }
                }
                if (discovery && now >= nextListing) {
                    QList<NetworkVideoSource> sources;
                    const bool working =
                        discovery->api()->list_sources(discovery->context(), sourceFound, &sources)
                        != 0;
                    // std::unique removes only neighbouring duplicates, so the list is sorted
                    // first: B, A, A becomes A, A, B and then A, B.
                    std::sort(sources.begin(), sources.end(),
                              [](const NetworkVideoSource& a, const NetworkVideoSource& b) {
                                  return a.name < b.name;
                              });
                    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
                    {
                        std::lock_guard lock(state.mutex);
                        removeOwnSources(state, sources);
                        // A listing made under replaced settings is thrown away, including its
                        // result.
                        if (state.settingsGeneration == generation) {
                            state.sources = sources;
                            state.inputAvailable = working;
                            if (!working)
                                state.status =
                                    QStringLiteral("NDI source discovery could not be started.");
                        }
                    }
                    // Counted from the end of the listing, so a slow one is still followed by a
                    // full second of rest.
                    nextListing = SteadyClock::now() + 1s;
                }
            }
            std::unique_lock lock(state.mutex);
            // Needs no predicate: an early or spurious wake just runs another pass, which checks
            // everything afresh.
            state.changed.wait_for(lock, 25ms);
        }
    } catch (...) {
        failed = true;
    }
    // After a normal exit the slots are empty; this matters when an exception left senders
    // running.
    for (const auto& slot : slots) {
        if (slot)
            slot->stop = true;
    }
    {
        std::lock_guard lock(state.mutex);
        state.changed.notify_all();
    }
    discovery.reset();
    if (failed)
        report(QStringLiteral("Network video worker failed."));
    state.outputGeneration = 0;
    state.outputMask = 0;
    {
        std::lock_guard lock(state.mutex);
        state.outputActive = false;
        state.outputs = {};
        state.inputAvailable = false;
        state.sources.clear();
    }
    worker->done = true;
}

// Colour byte c over alpha a, unpremultiplied; row a = 0 is all zeros (never used as such).
struct UnpremultiplyTable {
    std::array<std::array<std::uint8_t, 256>, 256> values{};
    UnpremultiplyTable() {
        for (int a = 1; a < 256; ++a) {
            for (int c = 0; c < 256; ++c)
                values[a][c] = std::uint8_t(std::min(255, (c * 255 + a / 2) / a));
        }
    }
};

const UnpremultiplyTable& unpremultiplyTable() {
    // Built on first use; C++ makes this initialisation thread-safe, which matters because several
    // sender threads may arrive together.
    static const UnpremultiplyTable table;
    return table;
}

// One read of each pixel for every picture asked for. Row 0 of the table is all zeros, so a
// transparent pixel needs no branch of its own.
template <bool Fill, bool Key, bool Alpha, bool Premultiplied>
void convertPixels(const std::uint8_t* in, qsizetype pixels, std::uint32_t* fill,
                   std::uint32_t* key, std::uint32_t* straight) {
    // Output pointers of kinds that are switched off may be null, as their writes are not compiled
    // in. Each pixel is written as one word with p[0] in the low byte, which keeps the byte order
    // on little-endian machines.
    const auto& table = unpremultiplyTable().values;
    for (qsizetype i = 0; i < pixels; ++i) {
        const std::uint8_t* p = in + i * 4;
        const std::uint32_t a = p[3];
        const auto& row = table[a];
        if constexpr (Fill && Premultiplied) {
            const std::uint32_t kept =
                std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
            // Colour bytes left in a fully transparent pixel are replaced by black. The fill
            // itself is always opaque.
            fill[i] = (a == 0 ? 0u : kept) | 0xff000000u;
        }
        if constexpr ((Fill && !Premultiplied) || Alpha) {
            const std::uint32_t colour = std::uint32_t(row[p[0]]) | std::uint32_t(row[p[1]]) << 8
                                         | std::uint32_t(row[p[2]]) << 16;
            if constexpr (Fill && !Premultiplied)
                fill[i] = colour | 0xff000000u;
            if constexpr (Alpha)
                straight[i] = colour | a << 24;
        }
        // The multiplication copies alpha into three bytes: 0x80 becomes 0x808080, and 0xff808080
        // once made opaque.
        if constexpr (Key)
            key[i] = a * 0x010101u | 0xff000000u;
    }
}

}  // namespace

std::uint8_t unpremultiplied(std::uint8_t c, std::uint8_t a) {
    return unpremultiplyTable().values[a][c];
}

// Expects premultiplied pixels of four bytes with alpha last. Bit 0 of `kinds` is ignored, and
// entries not asked for are left untouched.
void makeSenderPictures(const QByteArray& alpha, std::uint32_t kinds, bool premultipliedFill,
                        std::array<QByteArray, 4>& pictures) {
    // Rounds down to whole pixels, so 10 bytes count as 8.
    const qsizetype size = alpha.size() & ~qsizetype(3);
    auto target = [&](int kind) -> std::uint32_t* {
        if (!(kinds & (1u << kind)))
            return nullptr;
        QByteArray& picture = pictures[kind];
        // An array of the right size is reused. A new one may start uninitialised because the
        // conversion writes every pixel; data() detaches it if someone else still shares it.
        if (picture.size() != size)
            picture = QByteArray(size, Qt::Uninitialized);
        return reinterpret_cast<std::uint32_t*>(picture.data());
    };
    std::uint32_t* fill = target(1);
    std::uint32_t* key = target(2);
    std::uint32_t* straight = target(3);
    const auto* in = reinterpret_cast<const std::uint8_t*>(alpha.constData());
    const qsizetype pixels = size / 4;
    // One loop per combination, so the per-pixel work has no tests of its own.
    auto run = [&](auto withFill, auto withKey, auto withAlpha, auto premultiplied) {
        convertPixels<decltype(withFill)::value, decltype(withKey)::value,
                      decltype(withAlpha)::value, decltype(premultiplied)::value>(in, pixels, fill,
                                                                                  key, straight);
    };
    using Yes = std::true_type;
    using No = std::false_type;
    // `premultipliedFill` matters only in the branches that make a fill. With no kind asked for,
    // nothing runs.
    if (fill && key && straight)
        premultipliedFill ? run(Yes{}, Yes{}, Yes{}, Yes{}) : run(Yes{}, Yes{}, Yes{}, No{});
    else if (fill && key)
        premultipliedFill ? run(Yes{}, Yes{}, No{}, Yes{}) : run(Yes{}, Yes{}, No{}, No{});
    else if (fill && straight)
        premultipliedFill ? run(Yes{}, No{}, Yes{}, Yes{}) : run(Yes{}, No{}, Yes{}, No{});
    else if (fill)
        premultipliedFill ? run(Yes{}, No{}, No{}, Yes{}) : run(Yes{}, No{}, No{}, No{});
    else if (key && straight)
        run(No{}, Yes{}, Yes{}, No{});
    else if (key)
        run(No{}, Yes{}, No{}, No{});
    else if (straight)
        run(No{}, No{}, Yes{}, No{});
}

QByteArray fillPicture(const QByteArray& alpha, bool premultiplied) {
    std::array<QByteArray, 4> pictures;
    makeSenderPictures(alpha, 2, premultiplied, pictures);
    return pictures[1];
}

QByteArray keyPicture(const QByteArray& alpha) {
    std::array<QByteArray, 4> pictures;
    makeSenderPictures(alpha, 4, false, pictures);
    return pictures[2];
}

QByteArray alphaPicture(const QByteArray& alpha) {
    std::array<QByteArray, 4> pictures;
    makeSenderPictures(alpha, 8, false, pictures);
    return pictures[3];
}

}  // namespace networkvideo

using namespace networkvideo;

// The detached thread holds its own reference to the worker, so this object may be destroyed while
// the thread is still finishing.
struct NetworkVideoRuntime::Impl {
    std::shared_ptr<Worker> worker = std::make_shared<Worker>();
};

NetworkVideoRuntime::NetworkVideoRuntime() : d(std::make_unique<Impl>()) {
    if (!networkVideoAddonInstalled()) {
        // With no add-on no thread is started, so shutdown must count as complete from the outset.
        d->worker->done = true;
        return;
    }
    // The shared record can still carry the stop request of an earlier runtime. Both this and the
    // settings come before the thread, so its first pass sees them.
    shared().stopRequested = false;
    applyNetworkVideoSettings(savedNetworkVideoSettings());
    try {
        std::thread(run, d->worker).detach();
    } catch (const std::system_error& error) {
        report(QStringLiteral("NDI runtime worker could not start: %1")
                   .arg(QString::fromLocal8Bit(error.what())));
        // Nobody else would set this, and shutdownComplete() would stay false.
        d->worker->done = true;
    }
}

NetworkVideoRuntime::~NetworkVideoRuntime() {
    requestShutdown();
}

// Returns without waiting for the threads. Generation 0 makes publishers give up at once. The
// notification is sent under the mutex, after the flags are set, so a thread between testing its
// predicate and going to sleep does not miss it.
void NetworkVideoRuntime::requestShutdown() {
    Shared& state = shared();
    d->worker->stop = true;
    state.stopRequested = true;
    state.outputGeneration = 0;
    state.outputMask = 0;
    std::lock_guard lock(state.mutex);
    state.changed.notify_all();
}

bool NetworkVideoRuntime::shutdownComplete() const {
    return d->worker->done;
}

// Zero while no output is announced, in which case publishing has no effect.
std::uint64_t networkVideoOutputGeneration() {
    return shared().outputGeneration;
}

std::uint32_t networkVideoOutputMask() {
    return shared().outputMask;
}

void publishNetworkVideo(QByteArray fill, QByteArray alpha, int width, int height,
                         std::uint64_t generation, std::int64_t time) {
    Shared& state = shared();
    // Zero is rejected explicitly because it would match the idle value of `outputGeneration`.
    if (generation == 0 || width < 1 || width > 8192 || height < 1 || height > 4320
        || generation != state.outputGeneration)
        return;
    // Pictures must be packed without row padding: 1920 x 1080 means exactly 8294400 bytes. Either
    // one may be empty.
    const qsizetype bytes = qsizetype(width) * height * 4;
    if ((!fill.isEmpty() && fill.size() != bytes) || (!alpha.isEmpty() && alpha.size() != bytes))
        return;
    // A busy mutex costs this one picture instead of delaying the caller. The generation is
    // compared again because it may have changed since the first test.
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock() || generation != state.outputGeneration)
        return;
    const std::uint32_t mask = state.outputMask;
    const auto now = SteadyClock::now();
    for (int index = 0; index < 3; ++index) {
        if (!(mask & kSlotMasks[index]))
            continue;
        Publication& slot = state.publications[index];
        // Replaces a picture the worker has not taken yet, so only the newest is sent; queued
        // sound stays. QByteArray shares its data, so the slots do not copy pixels.
        slot.fill = fill;
        slot.alpha = alpha;
        slot.time = time;
        slot.width = width;
        slot.height = height;
        slot.generation = generation;
        slot.publishedAt = now;
    }
    state.changed.notify_all();
}

// Expects interleaved stereo floats at 48 kHz. `time` is in units of 100 ns, and 0 means now.
void publishNetworkAudio(GstBuffer* buffer, std::int64_t time) {
    Shared& state = shared();
    if (state.outputGeneration == 0 || !buffer)
        return;
    const gsize size = gst_buffer_get_size(buffer);
    if (size == 0 || size > gsize(kMaxQueuedAudioBytes) || size % 8 != 0)
        return;
    // Copied before the lock, so the record is held only for the queue update.
    QByteArray samples(qsizetype(size), '\0');
    // A gap buffer is not read; the zeros already in `samples` serve as silence.
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP))
        gst_buffer_extract(buffer, 0, samples.data(), size);
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    const std::uint64_t generation = state.outputGeneration;
    if (generation == 0)
        return;
    if (time == 0)
        time = networkVideoTimecode();
    // Blocks are normally timed back to back from a running clock, which hides jitter in `time`.
    // It restarts on the first block, on a discontinuity, or when the two differ by more than
    // 1000000 units, a tenth of a second.
    if (state.nextAudioTime == 0 || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT)
        || std::abs(time - state.nextAudioTime) > 1'000'000)
        state.nextAudioTime = time;
    const std::int64_t blockTime = state.nextAudioTime;
    // 480 frames advance the clock by 480 * 10000000 / 48000 = 100000 units, or 10 ms.
    state.nextAudioTime += std::int64_t(size / 8) * 10'000'000 / 48'000;
    // Without the key bit, a slot that serves only the key collects no sound.
    const std::uint32_t mask = state.outputMask & ~4u;
    const auto now = SteadyClock::now();
    for (int index = 0; index < 3; ++index) {
        if (!(mask & kSlotMasks[index]))
            continue;
        Publication& slot = state.publications[index];
        // The oldest blocks make room for the new one. A single block never exceeds the limit, as
        // checked above, so it fits once the queue is empty.
        while (!slot.audio.empty()
               && slot.queuedAudioBytes + qsizetype(size) > kMaxQueuedAudioBytes) {
            slot.queuedAudioBytes -= slot.audio.front().samples.size();
            slot.audio.pop_front();
        }
        slot.audio.push_back({samples, generation, now, blockTime});
        slot.queuedAudioBytes += qsizetype(size);
    }
    state.changed.notify_all();
}

// Like the publishers, this does not wait: if the mutex is busy, the text is dropped.
void reportNetworkVideoOutputError(const QString& text) {
    Shared& state = shared();
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (lock.owns_lock())
        state.status = text;
}

}  // namespace tavrin
