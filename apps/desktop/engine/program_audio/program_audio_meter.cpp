/*
 * Turns the peak messages of the pipelines' "level" elements into meter readings and holds them
 * back until the clock reaches the time stamped on them. update() sorts a message by the element
 * that sent it into one of four queues; levels() later moves due entries into the current readings
 * and returns those. The BGM signal skips the queues and is current as soon as it arrives. One
 * mutex guards queues, readings and element references, while a generation counter lets a reset
 * discard a message that was already being parsed.
 */
#include "program_audio/program_audio_meter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>

namespace {

// At one reading per 5 ms, 2048 entries hold about 10.2 s; past that the oldest go, so a queue
// nobody reads stays bounded.
constexpr std::size_t kMaxQueued = 2048;

// Indexes both `queues` and `readings`; QueueCount sizes those arrays and has to stay last.
enum Queue { DeckInput, DeckItem, Program, BgmPostFader, QueueCount };

// Takes the new reference before dropping the old one, so passing the element already held cannot
// destroy it in between. A null element just empties the slot.
void replaceReference(GstElement*& slot, GstElement* element) {
    GstElement* old = slot;
    slot = element ? GST_ELEMENT(gst_object_ref(element)) : nullptr;
    if (old) {
        gst_object_unref(old);
    }
}

// NaN and both infinities count as silence here: -inf, which a silent channel gives, and -72
// become -60, while 1.5 becomes 0.
double clampDb(double value) {
    if (!std::isfinite(value) || value < -60.0) {
        return -60.0;
    }
    return std::min(value, 0.0);
}

ProgramAudioLevel levelOf(const ProgramAudioMeter::TimedAudioLevel& timed) {
    return {timed.leftDb, timed.rightDb, timed.fullScale};
}

}  // namespace

bool readLevelPeaks(const GstStructure* structure, double* left, double* right) {
    static const GType valueArrayType = g_type_from_name("GValueArray");
    static const GType arrayType = g_type_from_name("GstValueArray");
    static const GType listType = g_type_from_name("GstValueList");
    const GValue* peaks = gst_structure_get_value(structure, "peak");
    if (!peaks) {
        return false;
    }
    const GValue* first = nullptr;
    const GValue* second = nullptr;
    const GType type = G_VALUE_TYPE(peaks);
    if (valueArrayType && type == valueArrayType) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        auto* array = static_cast<GValueArray*>(g_value_get_boxed(peaks));
        if (array && array->n_values > 0) {
            first = g_value_array_get_nth(array, 0);
            second = array->n_values > 1 ? g_value_array_get_nth(array, 1) : first;
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
    } else if (arrayType && type == arrayType) {
        if (gst_value_array_get_size(peaks) > 0) {
            first = gst_value_array_get_value(peaks, 0);
            second =
                gst_value_array_get_size(peaks) > 1 ? gst_value_array_get_value(peaks, 1) : first;
        }
    } else if (listType && type == listType) {
        if (gst_value_list_get_size(peaks) > 0) {
            first = gst_value_list_get_value(peaks, 0);
            second =
                gst_value_list_get_size(peaks) > 1 ? gst_value_list_get_value(peaks, 1) : first;
        }
    }
    // `second` is set wherever `first` is, so testing `first` for null covers both.
    if (!first || !G_VALUE_HOLDS_DOUBLE(first) || !G_VALUE_HOLDS_DOUBLE(second)) {
        return false;
    }
    *left = g_value_get_double(first);
    *right = g_value_get_double(second);
    return true;
}

struct ProgramAudioMeter::Impl {
    mutable std::mutex lock;
    GstElement* programLevel = nullptr;
    GstElement* bgmSignal = nullptr;
    GstElement* bgmPostFaderLevel = nullptr;
    AudioLevelRoute route;
    std::deque<TimedAudioLevel> queues[QueueCount];
    ProgramAudioLevel readings[QueueCount];
    ProgramAudioLevel bgmSignalReading;
    std::atomic<bool> active{false};
    bool deckCollecting = false;
    std::atomic<bool> bgmActive{false};
    // Deck collection or BGM activity is enough to queue; the flag is recomputed whenever either
    // changes.
    bool collecting = false;
    // Read without the lock when update() starts and compared under it, so a reset in between
    // makes that message stale.
    std::atomic<std::uint64_t> generation{0};

    void clearLocked(Queue queue) {
        queues[queue].clear();
        readings[queue] = ProgramAudioLevel{};
    }

    // A new generation: what the deck and the program queued so far never shows.
    void resetDeckLocked(bool collectDeck) {
        ++generation;
        deckCollecting = collectDeck;
        collecting = collectDeck || bgmActive.load();
        clearLocked(DeckInput);
        clearLocked(DeckItem);
        clearLocked(Program);
    }
};

ProgramAudioMeter::ProgramAudioMeter() : impl_(std::make_unique<Impl>()) {}

// Takes no lock: update() must no longer be able to run by now, since the mutex goes away with
// Impl.
ProgramAudioMeter::~ProgramAudioMeter() {
    replaceReference(impl_->programLevel, nullptr);
    replaceReference(impl_->bgmSignal, nullptr);
    replaceReference(impl_->bgmPostFaderLevel, nullptr);
    releaseAudioLevelRoute(impl_->route);
}

void ProgramAudioMeter::setOutputSources(GstElement* programLevel, GstElement* bgmSignal,
                                         GstElement* bgmPostFaderLevel) {
    std::lock_guard guard(impl_->lock);
    replaceReference(impl_->programLevel, programLevel);
    replaceReference(impl_->bgmSignal, bgmSignal);
    replaceReference(impl_->bgmPostFaderLevel, bgmPostFaderLevel);
}

// The old route is swapped out under the lock but released after it, so a last unref does not run
// element teardown while update() is shut out.
void ProgramAudioMeter::setDeckRoute(GstElement* inputLevel, GstElement* itemLevel,
                                     bool collecting) {
    Impl& d = *impl_;
    d.active.store(false);
    AudioLevelRoute old;
    {
        std::lock_guard guard(d.lock);
        old = d.route;
        d.route.input = inputLevel ? GST_ELEMENT(gst_object_ref(inputLevel)) : nullptr;
        d.route.item = itemLevel ? GST_ELEMENT(gst_object_ref(itemLevel)) : nullptr;
        d.resetDeckLocked(collecting);
    }
    releaseAudioLevelRoute(old);
}

void ProgramAudioMeter::reset(bool collecting) {
    Impl& d = *impl_;
    d.active.store(false);
    std::lock_guard guard(d.lock);
    d.resetDeckLocked(collecting);
}

void ProgramAudioMeter::setDeckCollecting(bool collecting) {
    Impl& d = *impl_;
    d.active.store(collecting);
    std::lock_guard guard(d.lock);
    d.deckCollecting = collecting;
    d.collecting = collecting || d.bgmActive.load();
}

void ProgramAudioMeter::setActive(bool active) {
    impl_->active.store(active);
}

bool ProgramAudioMeter::active() const {
    return impl_->active.load();
}

void ProgramAudioMeter::setBgmActive(bool active) {
    Impl& d = *impl_;
    // Repeating the current value returns here and so keeps the queued readings.
    if (d.bgmActive.exchange(active) == active) {
        return;
    }
    std::lock_guard guard(d.lock);
    ++d.generation;
    d.clearLocked(Program);
    d.clearLocked(BgmPostFader);
    d.collecting = active || d.deckCollecting;
}

void ProgramAudioMeter::resetBgmSignal() {
    std::lock_guard guard(impl_->lock);
    impl_->bgmSignalReading = ProgramAudioLevel{};
    impl_->clearLocked(BgmPostFader);
}

ProgramAudioLevel ProgramAudioMeter::bgmSignalLevel() const {
    std::lock_guard guard(impl_->lock);
    return impl_->bgmSignalReading;
}

ProgramAudioLevels ProgramAudioMeter::levels(GstElement* deckPipeline,
                                             GstElement* programPipeline) {
    Impl& d = *impl_;
    // The clocks are read before the lock is taken, which keeps GStreamer's own locks out of the
    // time update() is turned away.
    const std::optional<GstClockTime> deckTime = currentRunningTime(deckPipeline);
    const std::optional<GstClockTime> programTime = currentRunningTime(programPipeline);
    std::lock_guard guard(d.lock);
    for (int queue = 0; queue < QueueCount; ++queue) {
        // The deck input is stamped in its own pipeline's running time, the other three in the
        // PROGRAM pipeline's. Without a time, a queue is left alone and its last reading stands.
        const std::optional<GstClockTime>& now = queue == DeckInput ? deckTime : programTime;
        if (!now) {
            continue;
        }
        auto& entries = d.queues[queue];
        // Consumes up to the newest due entry: with stamps 100, 105 and 110 ms and a time of 107
        // ms, 105 is shown and 110 stays queued.
        while (!entries.empty() && entries.front().runningTime <= *now) {
            d.readings[queue] = levelOf(entries.front());
            entries.pop_front();
        }
    }
    return {d.readings[DeckInput], d.readings[DeckItem], d.readings[Program],
            d.readings[BgmPostFader]};
}

void ProgramAudioMeter::update(GstMessage* message) {
    Impl& d = *impl_;
    const std::uint64_t generation = d.generation.load();
    const GstStructure* structure = gst_message_get_structure(message);
    if (!structure || !gst_structure_has_name(structure, "level")) {
        return;
    }
    GstObject* source = GST_MESSAGE_SRC(message);
    double left = 0;
    double right = 0;
    if (!readLevelPeaks(structure, &left, &right)) {
        return;
    }
    guint64 runningTime = GST_CLOCK_TIME_NONE;
    if (!gst_structure_get_uint64(structure, "running-time", &runningTime)
        || !GST_CLOCK_TIME_IS_VALID(runningTime)) {
        return;
    }
    const ProgramAudioLevel reading = readingFromPeaks(left, right);

    // Posted on the audio's real-time streaming threads, every 5 ms: a reading that comes while
    // the GUI thread holds the meter (which a busy machine may preempt there) is dropped rather
    // than waited for; the next one follows 5 ms later.
    std::unique_lock guard(d.lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        return;
    }
    // Comes before the collecting test, so the BGM signal is measured even while nothing is
    // queued.
    if (d.bgmSignal && source == GST_OBJECT_CAST(d.bgmSignal)) {
        d.bgmSignalReading = reading;
        return;
    }
    if (!d.collecting || generation != d.generation.load()) {
        return;
    }
    int queue = -1;
    if (d.programLevel && source == GST_OBJECT_CAST(d.programLevel)) {
        queue = Program;
    } else if (d.bgmPostFaderLevel && source == GST_OBJECT_CAST(d.bgmPostFaderLevel)) {
        queue = d.bgmActive.load() ? BgmPostFader : -1;
    } else if (d.route.input && source == GST_OBJECT_CAST(d.route.input)) {
        queue = DeckInput;
    } else if (d.route.item && source == GST_OBJECT_CAST(d.route.item)) {
        queue = DeckItem;
    }
    if (queue < 0) {
        return;
    }
    auto& entries = d.queues[queue];
    entries.push_back({runningTime, reading.leftDb, reading.rightDb, reading.fullScale});
    while (entries.size() > kMaxQueued) {
        entries.pop_front();
    }
}

std::optional<GstClockTime> ProgramAudioMeter::currentRunningTime(GstElement* element) {
    if (!element) {
        return std::nullopt;
    }
    GstClock* clock = gst_element_get_clock(element);
    if (!clock) {
        return std::nullopt;
    }
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    // The subtraction is unsigned: a clock at 9 s with a base time of 10 s would wrap to a huge
    // value. At 12 s it gives 2 s.
    if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base) {
        return std::nullopt;
    }
    return now - base;
}

ProgramAudioLevel ProgramAudioMeter::readingFromPeaks(double left, double right) {
    // Judged on the unclamped peaks: -3 and 0.4 dB show as -3 and 0 with fullScale set.
    const double loudest = std::max(left, right);
    return {clampDb(left), clampDb(right), loudest >= 0.0};
}

void ProgramAudioMeter::releaseAudioLevelRoute(AudioLevelRoute& route) {
    replaceReference(route.input, nullptr);
    replaceReference(route.item, nullptr);
}
