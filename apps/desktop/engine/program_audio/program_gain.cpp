/*
 * Multiplies audio in place by a gain worked out for the clock time of each sample. Control calls
 * add versions to the stage's level history, and the streaming thread copies that history once per
 * buffer and evaluates it together with the deck, item fade or black-out levels its role asks for.
 * The end of the audio already taken in is shared between the two sides, so a change made while
 * playing begins after it and cannot split a buffer already being worked on. The end of the audio
 * already processed decides when fades count as finished and when waiting callbacks run. Role and
 * board have to be set before audio flows, because the streaming thread reads them without a lock.
 */
#include "program_audio/program_gain.h"

#include "levels/program_levels.h"
#include "program_audio/audio_filter_element.h"

#include <gst/audio/audio.h>
#include <gst/base/gstbasetransform.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

using tavrin::levels::kTakeRampNs;
using tavrin::levels::LevelRamp;
using tavrin::levels::SeqLocked;

using OwnLevel = tavrin::levels::GainLevelRecord;
using OwnHistory = tavrin::levels::GainLevelHistory;

// Waits in GainState until the processed audio reaches atNs, then runs once on the streaming
// thread.
struct PendingCallback {
    int64_t atNs = 0;
    gain::Finished run;
};

struct GainState {
    // DeckFade: how far the item fade is bypassed, 0 to 1.
    SeqLocked<LevelRamp> bypass{LevelRamp::constant(0.0f)};

    // Set before the element runs: the board whose records the role reads, and the slot the
    // stage's own level is kept in, on that board (on one of the stage's own until it is given
    // one, or should the board have no slot left).
    gain::Role role = gain::Role::Own;
    int deck = -1;
    std::shared_ptr<const tavrin::levels::ProgramLevels> levels;
    // Holds the slot with this stage's own level. It starts as a private board and becomes the
    // shared one when setRole gets a slot there, while levels is the board the role reads from.
    std::shared_ptr<tavrin::levels::ProgramLevels> ownBoard;
    int slot = -1;

    int rate = 48000;
    int channels = 2;

    // Clock time at the end of the newest buffer whose processing has begun; -1 until the first
    // one with a usable time. changeStart puts new changes at or after it.
    std::atomic<int64_t> takenInNs{-1};
    // Clock time at the end of the newest buffer whose samples are done. It trails takenInNs while
    // a buffer is being worked on.
    std::atomic<int64_t> passedOnNs{-1};
    // The own fade that waited for its audio, and where that audio began.
    std::atomic<uint32_t> resolvedSerial{0};
    // Belongs to the fade named by resolvedSerial. It is written before that serial and read after
    // it, so a reader that sees the serial also sees the matching start.
    std::atomic<int64_t> resolvedStartNs{0};
    // Streaming thread: the take whose incoming sound this stage carries, and when its first
    // audio came.
    uint32_t incomingSerial = 0;
    // The deck share of a take is worked out from this time as well as from the take's record, so
    // a deck whose sound comes late is judged by its real first audio.
    int64_t incomingAudioNs = -1;

    std::mutex callbackLock;
    // Whether a callback may be waiting: the streaming thread skips the lock, which the GUI
    // thread also takes, for the buffers that have none.
    std::atomic<bool> callbacksWaiting{false};
    // The newest own fade's end callback, by the fade's serial.
    uint32_t fadeCallbackSerial = 0;
    gain::Finished fadeCallback;
    std::vector<PendingCallback> callbacks;

    OwnHistory own() const { return ownBoard->gainLevels(slot); }
    template <typename Write>
    void writeOwn(Write&& write) {
        ownBoard->writeGainLevels(slot, std::forward<Write>(write));
    }

    // The own level at `timeNs` from a copy of its versions.
    float ownAt(const OwnHistory& history, int64_t timeNs) const {
        const OwnLevel* entry = history.inForce(timeNs);
        // With no version in force the stage leaves the sound unchanged.
        if (!entry)
            return 1.0f;
        LevelRamp level = entry->level;
        if (entry->waitsForAudio) {
            // Until its audio has come, a waiting fade holds its starting level, however far past
            // its planned start the time is.
            if (entry->serial != resolvedSerial.load(std::memory_order_acquire))
                return level.from;
            // The whole ramp moves with the audio: planned for 1000 with a length of 500, but with
            // audio from 1400, it runs from 1400 to 1900.
            level.startNs = resolvedStartNs.load(std::memory_order_acquire);
        }
        return level.at(timeNs);
    }
    // The newest version's effective start and end; nullopt for a level waiting for its audio.
    std::optional<std::pair<int64_t, int64_t>> span(const OwnLevel& entry) const {
        int64_t start = entry.startNs();
        if (entry.waitsForAudio) {
            if (entry.serial != resolvedSerial.load(std::memory_order_acquire))
                return std::nullopt;
            start = resolvedStartNs.load(std::memory_order_acquire);
        }
        // A negative length counts as zero, so the end cannot lie before the start.
        return std::make_pair(start, start + std::max<int64_t>(entry.level.durationNs, 0));
    }
};

struct TavrinGain {
    GstBaseTransform parent;
    GainState* state;
};

struct TavrinGainClass {
    GstBaseTransformClass parent_class;
};

enum { PROP_0, PROP_VOLUME };

GstBaseTransformClass* gainParentClass = nullptr;

GType gainType();

GainState* stateOf(gpointer object) {
    return reinterpret_cast<TavrinGain*>(object)->state;
}

// The public functions go through this check, so a null element or one of another type gives null
// here instead of a wrong cast.
GainState* stageState(GstElement* element) {
    return element && G_TYPE_CHECK_INSTANCE_TYPE(element, gainType()) ? stateOf(element) : nullptr;
}

// NaN has to be caught first, since clamping does not remove it. Other values are held to 0 to 10,
// the range of the volume property: 12 becomes 10 and -1 becomes 0.
float levelOr(double value, float fallback) {
    return std::isnan(value) ? fallback : float(std::clamp(value, 0.0, 10.0));
}

// Now on the element's clock, when it runs.
std::optional<int64_t> clockNow(GstElement* element) {
    // Outside PLAYING there is no moving time to place a ramp on; the callers then set their value
    // at once.
    if (GST_STATE(element) != GST_STATE_PLAYING)
        return std::nullopt;
    GstClock* clock = gst_element_get_clock(element);
    if (!clock)
        return std::nullopt;
    const GstClockTime now = gst_clock_get_time(clock);
    // gst_element_get_clock returns a reference that has to be given back.
    gst_object_unref(clock);
    if (!GST_CLOCK_TIME_IS_VALID(now))
        return std::nullopt;
    return int64_t(now);
}

// Everything this stage multiplies its samples by, read once per buffer.
struct BufferLevels {
    const GainState* state = nullptr;
    OwnHistory own;
    LevelRamp bypass = LevelRamp::constant(0.0f);
    tavrin::levels::TakeHistory takes;
    tavrin::levels::ItemFadeHistory fades;
    tavrin::levels::FtbHistory ftb;
    int64_t incomingAudioNs = -1;
    bool hasTakes = false;

    float at(int64_t timeNs) const {
        float gain = state->ownAt(own, timeNs);
        switch (state->role) {
            case gain::Role::Own:
                break;
            case gain::Role::DeckTake:
                // Before the first take every deck is heard at its own level only.
                if (takes.count > 0)
                    gain *=
                        tavrin::levels::soundShareOf(takes, state->deck, timeNs, incomingAudioNs);
                break;
            case gain::Role::DeckFade: {
                const float fade = tavrin::levels::itemFadeSoundOf(fades, state->deck, timeNs);
                const float bypassed = std::clamp(bypass.at(timeNs), 0.0f, 1.0f);
                // The bypass fills in what the item fade takes away: a fade of 0.25 with a bypass
                // of 0.5 gives 0.25 + 0.75 * 0.5 = 0.625, and a full bypass gives 1.
                gain *= fade + (1.0f - fade) * bypassed;
                break;
            }
            case gain::Role::Ftb:
                // Coverage is the share taken away, so 0.25 leaves 0.75 of the sound.
                gain *= 1.0f - tavrin::levels::ftbSoundCoverageOf(ftb, timeNs);
                break;
        }
        return gain;
    }

    // Whether a ramp begins, ends or steps anywhere in (beginNs, endNs).
    bool changesWithin(int64_t beginNs, int64_t endNs) const {
        // Both bounds are left out: a change exactly at the start is already in the first sample,
        // and one at the end belongs to the next buffer. Answering true too often costs a gain per
        // sample, while a missed change would flatten a ramp.
        const auto inside = [beginNs, endNs](int64_t t) { return t > beginNs && t < endNs; };
        const auto rampInside = [&inside](const LevelRamp& ramp) {
            return inside(ramp.startNs) || inside(ramp.endNs());
        };
        for (uint32_t i = 0; i < own.count; ++i) {
            const OwnLevel& entry = own.entries[i];
            // The planned ramp is checked as well as the real span, because a fade still waiting
            // for audio has no span yet.
            if (rampInside(entry.level))
                return true;
            if (const auto span = state->span(entry);
                span && (inside(span->first) || inside(span->second)))
                return true;
        }
        if (state->role == gain::Role::DeckFade && rampInside(bypass))
            return true;
        // The role test sits in the loop condition, so the other roles skip the loop without a
        // look at the records.
        for (uint32_t i = 0; state->role == gain::Role::DeckTake && i < takes.count; ++i) {
            const tavrin::levels::TakeRecord& take = takes.entries[i];
            if (rampInside(take.mix) || inside(take.startNs() + kTakeRampNs)
                || inside(take.leavingRampNs()))
                return true;
        }
        if (state->role == gain::Role::DeckTake && incomingAudioNs >= 0
            && (inside(incomingAudioNs) || inside(incomingAudioNs + kTakeRampNs)))
            return true;
        for (uint32_t i = 0; state->role == gain::Role::DeckFade && i < fades.count; ++i) {
            const LevelRamp& level = fades.entries[i].level;
            if (rampInside(level) || inside(level.startNs + kTakeRampNs))
                return true;
        }
        for (uint32_t i = 0; state->role == gain::Role::Ftb && i < ftb.count; ++i) {
            const LevelRamp& coverage = ftb.entries[i].coverage;
            if (rampInside(coverage) || inside(coverage.startNs + kTakeRampNs))
                return true;
        }
        return false;
    }
};

// Called by gainTransform after each processed buffer. It collects what is due under the lock and
// runs it afterwards on the streaming thread, so a slow callback holds up the audio.
void runPassedCallbacks(GainState* state, int64_t passedOn) {
    if (!state->callbacksWaiting.load(std::memory_order_acquire))
        return;
    std::vector<gain::Finished> due;
    {
        std::lock_guard guard(state->callbackLock);
        if (state->fadeCallback) {
            const OwnHistory history = state->own();
            for (uint32_t i = 0; i < history.count; ++i) {
                const OwnLevel& entry = history.entries[i];
                // The callback belongs to one fade, which may no longer be the newest version; the
                // serial finds it.
                if (entry.serial != state->fadeCallbackSerial)
                    continue;
                // A fade still waiting for its audio has no span, so its callback stays however
                // much time has passed.
                if (const auto span = state->span(entry); span && passedOn >= span->second) {
                    due.push_back(std::move(state->fadeCallback));
                    // Emptied by hand, since a move alone need not leave the old function empty
                    // and it could otherwise count as waiting again.
                    state->fadeCallback = nullptr;
                }
            }
        }
        auto& pending = state->callbacks;
        for (auto it = pending.begin(); it != pending.end();) {
            if (passedOn >= it->atNs) {
                due.push_back(std::move(it->run));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        // Worked out while the lock is held, so it cannot overwrite the flag of a callback that
        // whenPassed or fade adds at the same moment.
        state->callbacksWaiting.store(state->fadeCallback || !pending.empty(),
                                      std::memory_order_release);
    }
    // No lock is held here, so a callback may itself call fade, setLevel or whenPassed, which take
    // it.
    for (const gain::Finished& run : due)
        run();
}

GstFlowReturn gainTransform(GstBaseTransform* transform, GstBuffer* buffer) {
    GainState* state = stateOf(transform);
    // Without a timestamp in a time segment there is no clock time to look levels up at, so the
    // buffer goes on unchanged and neither progress mark moves.
    if (!GST_BUFFER_PTS_IS_VALID(buffer) || transform->segment.format != GST_FORMAT_TIME)
        return GST_FLOW_OK;
    const GstClockTime running =
        gst_segment_to_running_time(&transform->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(transform));
    if (!GST_CLOCK_TIME_IS_VALID(running) || !GST_CLOCK_TIME_IS_VALID(base))
        return GST_FLOW_OK;
    const gsize bytesPerFrame = sizeof(float) * std::size_t(std::max(state->channels, 1));
    const gsize frames = gst_buffer_get_size(buffer) / bytesPerFrame;
    const double frameNs = 1e9 / double(std::max(state->rate, 1));
    // Running time plus base time is the time on the pipeline clock, the scale on which clockNow
    // and the level records work.
    const int64_t begin = int64_t(base + running);
    // Rounded once for the whole buffer: 480 frames at 48000 a second give 10000000 ns, where
    // adding up a rounded 20833 ns per frame would fall 160 ns short.
    const int64_t end = begin + int64_t(std::llround(double(frames) * frameNs));
    // Published before the levels are copied, so a change that reads this value begins at the
    // buffer's end or later and leaves this buffer alone.
    state->takenInNs.store(end, std::memory_order_release);

    BufferLevels levels;
    levels.state = state;
    levels.own = state->own();
    // An own fade waiting for its audio begins with the first buffer at or after its start.
    if (const OwnLevel* newest = levels.own.newest();
        newest && newest->waitsForAudio
        && newest->serial != state->resolvedSerial.load(std::memory_order_relaxed)
        && begin >= newest->startNs()) {
        // The start is stored first and the serial after it with release order. In the other order
        // a reader could accept the new serial together with the start of an earlier fade.
        state->resolvedStartNs.store(begin, std::memory_order_relaxed);
        state->resolvedSerial.store(newest->serial, std::memory_order_release);
    }
    switch (state->role) {
        case gain::Role::DeckTake: {
            levels.takes = state->levels->takes();
            // The first audio of a take this deck comes in with.
            for (uint32_t i = levels.takes.count; i > 0; --i) {
                const tavrin::levels::TakeRecord& take = levels.takes.entries[i - 1];
                // The search runs from the newest take back and passes over takes with another
                // incoming deck and those that begin at or after the buffer's end.
                if (take.incoming != state->deck || take.mix.startNs >= end)
                    continue;
                // The serial makes this happen once per take; later buffers of the same take keep
                // the first audio time.
                if (state->incomingSerial != take.serial) {
                    state->incomingSerial = take.serial;
                    // For a take at 2000, a first buffer from 1800 to 2300 gives 2000, and a first
                    // buffer from 2600 gives 2600.
                    state->incomingAudioNs = std::max(begin, take.mix.startNs);
                }
                break;
            }
            levels.incomingAudioNs = state->incomingAudioNs;
            break;
        }
        case gain::Role::DeckFade:
            levels.fades = state->levels->itemFades();
            levels.bypass = state->bypass.load();
            break;
        case gain::Role::Ftb:
            levels.ftb = state->levels->ftb();
            break;
        case gain::Role::Own:
            break;
    }

    // The start of the last frame, not the buffer's end, which is already the first moment of the
    // next buffer.
    const int64_t last = frames > 0 ? end - int64_t(std::llround(frameNs)) : begin;
    const float first = levels.at(begin);
    const float final = levels.at(last);
    // Equal ends alone prove nothing, since a level can dip and come back in between. A ramp that
    // covers the whole buffer has no edge inside it and shows as differing ends instead.
    const bool steady = first == final && !levels.changesWithin(begin, end);
    // Mapping is skipped when the gain would change nothing: a steady level of 1, or a gap buffer,
    // which holds silence at any gain.
    if (frames > 0 && !(steady && first == 1.0f)
        && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP)) {
        GstMapInfo map;
        if (!filter::mapFrames(buffer, &map))
            return GST_FLOW_ERROR;
        auto* samples = reinterpret_cast<float*>(map.data);
        const int channels = std::max(state->channels, 1);
        for (gsize frame = 0; frame < frames; ++frame) {
            // Each frame's time is counted from the buffer's start, so rounding errors do not
            // build up along the buffer.
            const float gain =
                steady ? first : levels.at(begin + int64_t(std::llround(double(frame) * frameNs)));
            for (int channel = 0; channel < channels; ++channel)
                samples[frame * channels + channel] *= gain;
        }
        gst_buffer_unmap(buffer, &map);
        // The samples are all zero now, and the gap mark lets later elements treat the buffer as
        // silence.
        if (steady && first == 0.0f)
            filter::markGap(buffer, true);
    }
    // Stored before the callbacks run, so one that asks fadeFinished or passedOnNs sees this
    // buffer included.
    state->passedOnNs.store(end, std::memory_order_release);
    runPassedCallbacks(state, end);
    return GST_FLOW_OK;
}

gboolean gainSetCaps(GstBaseTransform* transform, GstCaps* incaps, GstCaps*) {
    GstAudioInfo info;
    if (!gst_audio_info_from_caps(&info, incaps))
        return FALSE;
    GainState* state = stateOf(transform);
    // gainTransform turns bytes into frames and frames into time with these two values, so they
    // have to match the caps of the buffers that follow.
    state->rate = GST_AUDIO_INFO_RATE(&info);
    state->channels = GST_AUDIO_INFO_CHANNELS(&info);
    return TRUE;
}

void gainSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    if (id != PROP_VOLUME) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    // Writing the property goes through setLevel, so it also ends a running fade and drops its
    // callback.
    gain::setLevel(GST_ELEMENT(object), g_value_get_double(value));
}

void gainGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    if (id != PROP_VOLUME) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    // During a fade this is the level the fade is heading for, not the one heard now.
    g_value_set_double(value, gain::target(GST_ELEMENT(object)));
}

void gainFinalize(GObject* object) {
    auto* element = reinterpret_cast<TavrinGain*>(object);
    // The slot goes back while the state still holds its board; on a shared board it would
    // otherwise stay taken after the stage is gone.
    element->state->ownBoard->releaseGain(element->state->slot);
    delete element->state;
    element->state = nullptr;
    G_OBJECT_CLASS(gainParentClass)->finalize(object);
}

void gainClassInit(gpointer klass, gpointer) {
    auto* objectClass = G_OBJECT_CLASS(klass);
    auto* elementClass = GST_ELEMENT_CLASS(klass);
    auto* transformClass = GST_BASE_TRANSFORM_CLASS(klass);
    gainParentClass = GST_BASE_TRANSFORM_CLASS(g_type_class_peek_parent(klass));

    objectClass->set_property = gainSetProperty;
    objectClass->get_property = gainGetProperty;
    objectClass->finalize = gainFinalize;
    g_object_class_install_property(
        objectClass, PROP_VOLUME,
        g_param_spec_double(
            "volume", "Volume", "The stage's own level, set at once", 0.0, 10.0, 1.0,
            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));

    filter::addPadTemplates(elementClass);
    gst_element_class_set_static_metadata(
        elementClass, "Program gain", "Filter/Effect/Audio",
        "Applies the program's levels to each sample at its time on the media clock", "Tavrin");

    transformClass->set_caps = gainSetCaps;
    transformClass->transform_ip = gainTransform;
}

void gainInstanceInit(GTypeInstance* instance, gpointer) {
    auto* element = reinterpret_cast<TavrinGain*>(instance);
    element->state = new GainState;
    // A private board with a slot of its own lets levels be set and read before setRole is called,
    // or if it never is.
    element->state->ownBoard = std::make_shared<tavrin::levels::ProgramLevels>();
    element->state->slot = element->state->ownBoard->addGain(1.0f);
    // The role's board is set from the start too, so the streaming thread has no null pointer to
    // meet.
    element->state->levels = element->state->ownBoard;
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(element), TRUE);
    // The gap flag is left to this element, which sets it for steady silence and passes on the one
    // a buffer came with.
    gst_base_transform_set_gap_aware(GST_BASE_TRANSFORM(element), TRUE);
}

GType gainType() {
    static const GType type = g_type_register_static_simple(
        GST_TYPE_BASE_TRANSFORM, "TavrinGain", sizeof(TavrinGainClass), gainClassInit,
        sizeof(TavrinGain), gainInstanceInit, GTypeFlags(0));
    return type;
}

// Where a change made now begins: now, or past the audio already taken in.
std::optional<int64_t> changeStart(GstElement* stage, const GainState* state) {
    const std::optional<int64_t> now = clockNow(stage);
    if (!now)
        return std::nullopt;
    // If the clock says 5.00 s and audio up to 5.12 s has been taken in, the change begins at 5.12
    // s; an earlier start would make the level jump at the next buffer.
    return std::max(*now, state->takenInNs.load(std::memory_order_acquire));
}

void dropFadeCallback(GainState* state) {
    // Declared outside the locked block, so the old callback is destroyed after the lock is
    // released, and what it captured may run code that needs the lock. It is dropped without being
    // called.
    gain::Finished dropped;
    {
        std::lock_guard guard(state->callbackLock);
        dropped = std::move(state->fadeCallback);
        state->fadeCallback = nullptr;
        state->fadeCallbackSerial = 0;
    }
}

}  // namespace

bool registerProgramGain() {
    // Checked before the static below, so a call made too early does not fix the result at false.
    if (!gst_is_initialized())
        return false;
    static const bool registered =
        gst_element_register(nullptr, "tavringain", GST_RANK_NONE, gainType()) == TRUE;
    return registered;
}

namespace gain {

// Gives the stage its role and, where there is room, moves its own level to the shared board.
// Without a board, or with the one already in use, only role and deck change.
void setRole(GstElement* stage, Role role, int deck,
             std::shared_ptr<tavrin::levels::ProgramLevels> levels) {
    GainState* state = stageState(stage);
    if (!state)
        return;
    state->role = role;
    state->deck = deck;
    if (!levels || levels == state->ownBoard)
        return;
    state->levels = levels;
    // The level set so far moves to the board.
    const int slot = levels->addGain(float(target(stage)));
    if (slot < 0) {
        g_critical("tavringain %s: the program levels have no slot left; its level stays apart",
                   GST_ELEMENT_NAME(stage));
        return;
    }
    // Old board and old slot belong together, so the release has to come before either is
    // replaced.
    state->ownBoard->releaseGain(state->slot);
    state->ownBoard = std::move(levels);
    state->slot = slot;
}

// Returns true when a fade is scheduled. If the stage has no running clock or the length is not
// positive, the end level is set at once, the result is false and the callback is not called.
bool fade(GstElement* stage, const Fade& change, Finished finished) {
    GainState* state = stageState(stage);
    if (!state)
        return false;
    const std::optional<int64_t> earliest = changeStart(stage, state);
    if (!earliest || change.durationNs <= 0) {
        setLevel(stage, change.to);
        return false;
    }
    // A start in the past, or within audio already taken in, moves to the earliest possible time;
    // the fade keeps its full length.
    const int64_t start = std::max(*earliest, change.startNs);
    const float to = levelOr(change.to, 0.0f);
    const OwnHistory history = state->own();
    // Taken at the fade's start and not at the present moment, so an earlier fade still running
    // until then is continued without a jump.
    const float current = state->ownAt(history, start);
    uint32_t serial = 0;
    state->writeOwn([&](OwnHistory& versions, auto nextSerial) {
        if (change.waitForAudio) {
            // A given starting level holds from now until the audio comes: the stage's source
            // sends nothing meanwhile, so there is no sound for it to step.
            OwnLevel entry;
            const float from = std::isnan(change.from) ? current : levelOr(change.from, 0.0f);
            entry.level = {from, to, start, change.durationNs, change.curve};
            entry.serial = serial = nextSerial();
            entry.fade = true;
            entry.waitsForAudio = true;
            versions.push(entry);
            return;
        }
        int64_t begin = start;
        float from = current;
        // NaN means to carry on from the current level, and a difference up to 0.000001 counts as
        // none. Otherwise, going from 1.0 to a starting level of 0.2 first takes one take ramp,
        // and the fade begins and ends that much later.
        if (!std::isnan(change.from) && std::abs(float(change.from) - current) > 1e-6f) {
            // A given starting level is reached through the take ramp, never as a step.
            OwnLevel approach;
            approach.level = {current, levelOr(change.from, 0.0f), start, kTakeRampNs,
                              tavrin::levels::RampCurve::Linear};
            approach.serial = nextSerial();
            // Pushed before the fade itself, so that the fade is the newest version, which target
            // and fadeFinished look at.
            versions.push(approach);
            begin += kTakeRampNs;
            from = approach.level.to;
        }
        OwnLevel entry;
        entry.level = {from, to, begin, change.durationNs, change.curve};
        entry.serial = serial = nextSerial();
        entry.fade = true;
        versions.push(entry);
    });
    // The callback of the fade being replaced is moved here, to be destroyed after the lock is
    // released, and is not called.
    gain::Finished replaced;
    {
        std::lock_guard guard(state->callbackLock);
        replaced = std::move(state->fadeCallback);
        state->fadeCallback = std::move(finished);
        // The serial ties the callback to the fade itself and not to the approach ramp before it.
        state->fadeCallbackSerial = serial;
        state->callbacksWaiting.store(true, std::memory_order_release);
    }
    return true;
}

void setLevel(GstElement* stage, double level) {
    GainState* state = stageState(stage);
    if (!state)
        return;
    OwnLevel entry;
    // Starting at 0 it replaces every version: the next audio is at this level.
    entry.level = LevelRamp::constant(levelOr(level, 0.0f));
    state->writeOwn([&](OwnHistory& versions, auto nextSerial) {
        entry.serial = nextSerial();
        versions.push(entry);
    });
    // The fade it belonged to has been replaced, so its end will not come.
    dropFadeCallback(state);
}

// Freezes the level where a fade will be when the change can take effect. A linear fade from 1 to
// 0 over 2 s, held from 0.5 s on, stays at 0.75.
void hold(GstElement* stage) {
    GainState* state = stageState(stage);
    if (!state)
        return;
    const std::optional<int64_t> start = changeStart(stage, state);
    if (!start) {
        setLevel(stage, levelReached(stage));
        return;
    }
    const float level = state->ownAt(state->own(), *start);
    OwnLevel entry;
    // The step has the same level on both sides and begins at start, so the older versions remain
    // in force for the audio before it.
    entry.level = LevelRamp::step(level, level, *start);
    state->writeOwn([&](OwnHistory& versions, auto nextSerial) {
        entry.serial = nextSerial();
        versions.push(entry);
    });
    dropFadeCallback(state);
}

// The level at the end of the audio taken in so far. Before the first audio there is no such
// point, and the target stands in for it.
double levelReached(GstElement* stage) {
    GainState* state = stageState(stage);
    if (!state)
        return 0.0;
    const int64_t takenIn = state->takenInNs.load(std::memory_order_acquire);
    if (takenIn < 0)
        return target(stage);
    return state->ownAt(state->own(), takenIn);
}

double target(GstElement* stage) {
    GainState* state = stageState(stage);
    if (!state)
        return 0.0;
    const OwnHistory history = state->own();
    const OwnLevel* newest = history.newest();
    // The end level of the newest version, even if that fade has not begun. With no version it is
    // 1, while an element that is not a gain stage gives 0.
    return newest ? newest->level.to : 1.0;
}

// Also true when there is nothing to wait for: no gain stage, or a newest version that is not a
// fade. A fade waiting for its audio is not finished.
bool fadeFinished(GstElement* stage) {
    GainState* state = stageState(stage);
    if (!state)
        return true;
    const OwnHistory history = state->own();
    const OwnLevel* newest = history.newest();
    if (!newest || !newest->fade)
        return true;
    const auto span = state->span(*newest);
    return span && state->passedOnNs.load(std::memory_order_acquire) >= span->second;
}

bool fadeHasAudio(GstElement* stage) {
    GainState* state = stageState(stage);
    if (!state)
        return false;
    const OwnHistory history = state->own();
    const OwnLevel* newest = history.newest();
    if (!newest || !newest->fade)
        return false;
    const auto span = state->span(*newest);
    // Compared with the audio taken in, so it can be true while the first buffer of the fade is
    // still being processed. Audio that ends exactly at the start does not count.
    return span && state->takenInNs.load(std::memory_order_acquire) > span->first;
}

// Lets a caller line up changes on several stages; -1 means that no clock is running.
int64_t earliestChangeNs(GstElement* stage) {
    GainState* state = stageState(stage);
    if (!state)
        return -1;
    return changeStart(stage, state).value_or(-1);
}

int64_t takenInNs(GstElement* stage) {
    GainState* state = stageState(stage);
    return state ? state->takenInNs.load(std::memory_order_acquire) : -1;
}

int64_t passedOnNs(GstElement* stage) {
    GainState* state = stageState(stage);
    return state ? state->passedOnNs.load(std::memory_order_acquire) : -1;
}

// Runs the callback once the processed audio has reached atNs. If it already has, that happens at
// once on the caller's thread, otherwise later on the streaming thread.
void whenPassed(GstElement* stage, int64_t atNs, Finished done) {
    GainState* state = stageState(stage);
    if (!state || !done)
        return;
    {
        std::lock_guard guard(state->callbackLock);
        if (state->passedOnNs.load(std::memory_order_acquire) < atNs) {
            state->callbacks.push_back({atNs, std::move(done)});
            state->callbacksWaiting.store(true, std::memory_order_release);
            return;
        }
    }
    // Called after the lock is released, so the callback may use this stage again.
    done();
}

// Moves the bypass over one take ramp, or sets it at once when no clock is running. The value
// takes effect in the DeckFade role.
void setBypassed(GstElement* stage, bool bypassed) {
    GainState* state = stageState(stage);
    if (!state)
        return;
    const float to = bypassed ? 1.0f : 0.0f;
    const std::optional<int64_t> start = changeStart(stage, state);
    state->bypass.update([&](LevelRamp& ramp) {
        if (!start) {
            ramp = LevelRamp::constant(to);
            return;
        }
        // Starting from where the ramp will be avoids a jump when the switch is reversed midway:
        // turned off at 0.5, it goes from 0.5 to 0 and still takes a full take ramp.
        const float from = std::clamp(ramp.at(*start), 0.0f, 1.0f);
        ramp = {from, to, *start, kTakeRampNs, tavrin::levels::RampCurve::Linear};
    });
}

}  // namespace gain
}  // namespace tavrin
