#pragma once

// The program's takes, item fades and fade to black, each held once as a record that the
// compositor reads for each picture at the picture's time and the program audio reads for each
// sample at the sample's time; beside them the levels of the program sound's gain stages (the
// faders, the mute, each deck's transport), which the audio reads the same way. The player writes a
// record once, when the take or fade is decided (ahead of time for a switch armed at an item's
// end); nothing copies it per layer, and no thread has to be on time for it to happen.
//
// Each record keeps its recent versions, each in force from its own start: a reader evaluating an
// earlier time (the picture is shown some time after it is made, audio is mixed a little behind
// the clock) gets the version that was in force then. Times are ramp-clock nanoseconds
// (rampClockNowNs(), the same monotonic clock as the GStreamer system clock).

#include "levels/level_ramp.h"
#include "levels/seq_locked.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavrin::levels {

// A take between the two program decks.
struct TakeRecord {
    static constexpr int8_t kOffAir = -1;

    // Picture: the deck drawn on top at `mix`, and the one beneath at 1 - mix; -1 for none.
    int8_t upper = -1;
    int8_t lower = -1;
    // Sound: the deck whose sound comes in with `mix`, and the one whose sound goes with 1 - mix;
    // -1 for none. A deck without sound is none here even when it is drawn. A deck named in
    // neither goes from the share it had at the start to silence through the take ramp.
    int8_t incoming = -1;
    int8_t leaving = -1;
    // The incoming deck's first sample is due exactly at the start (a switch at an item's end):
    // it sounds in full from there instead of through the take ramp.
    bool joinsAtStart = false;
    // The leaving deck's sound ends at the start (an item's end with nothing sounding in at its
    // level): its take ramp ends there instead of beginning there, so that it is not cut off.
    bool leavingEndsAtStart = false;
    // The lower deck is drawn at least this opaque: a picture laid over another rather than a
    // take (no take writes it).
    float lowerFloor = 0.0f;
    // The deck the take puts on air, whether or not it is drawn or heard (an item without
    // picture, or one arriving paused); kOffAir for a take that leaves nothing on air. Each deck's
    // takes are its own: a take to one deck never replaces another's still to come.
    int8_t ownerDeck = kOffAir;
    uint32_t serial = 0;
    // In force from here when that is before the mix starts: layers set now whose ramp begins
    // later.
    int64_t inForceFromNs = INT64_MAX;
    // The upper deck's share over time. A step is a cut: the picture cuts, and the sound of each
    // deck moves through the take ramp from there (the incoming deck's from its first audio at
    // or after the start).
    LevelRamp mix = LevelRamp::constant(1.0f);

    int64_t startNs() const { return std::min(mix.startNs, inForceFromNs); }
    int owner() const { return ownerDeck; }
    bool cut() const { return mix.durationNs < kTakeRampNs; }
    bool names(int deck) const { return deck >= 0 && (deck == incoming || deck == leaving); }
    // The share of a deck it names in the program sound at `timeNs`. `incomingAudioNs` is when
    // the incoming deck's first audio at or after the start came (negative while none has).
    float soundShare(int deck, int64_t timeNs, int64_t incomingAudioNs) const;
    // When the leaving deck's sound has gone, its take ramp included.
    int64_t soundEndNs() const {
        if (!cut())
            return mix.endNs();
        return leavingEndsAtStart ? mix.startNs : mix.startNs + kTakeRampNs;
    }
    // When the leaving deck's take ramp begins.
    int64_t leavingRampNs() const {
        return cut() && leavingEndsAtStart ? mix.startNs - kTakeRampNs : mix.startNs;
    }
};

// A fade of the ON AIR item: its picture (all deck layers) and the sound of its deck.
struct ItemFadeRecord {
    int8_t deck = -1;
    // The deck's sound begins at the start (an item switched in with its first sample due
    // there): the sound takes the level from there as it is, with nothing before it to join.
    bool startsTheSound = false;
    uint32_t serial = 0;
    LevelRamp level = LevelRamp::constant(1.0f);

    int64_t startNs() const { return level.startNs; }
    // Each deck's item owns its fades: the leaving item's fade-out and the arriving item's fade-in
    // are written apart and neither replaces the other.
    int owner() const { return deck; }
};

// Fade to black: the picture's coverage, and the program sound at 1 - coverage.
struct FtbRecord {
    uint32_t serial = 0;
    LevelRamp coverage = LevelRamp::constant(0.0f);

    int64_t startNs() const { return coverage.startNs; }
    // Fade to black is its own owner, whatever the decks do: a change of it replaces only its
    // own changes still to come.
    int owner() const { return kFtbOwner; }
    static constexpr int kFtbOwner = 0;
};

// Who owns a version: Record::owner(), or one owner for a record without one.
template <typename Record>
int ownerOf(const Record& record) {
    if constexpr (requires { record.owner(); })
        return record.owner();
    else
        return 0;
}

// A record's recent versions in the order they were written. Each version belongs to an owner
// (ownerOf); one owner's versions start in the order they were written, since a version replaces
// those of its own owner that start after it, and nobody else's.
template <typename Record, std::size_t Capacity>
struct RecordHistory {
    std::array<Record, Capacity> entries{};
    uint32_t count = 0;

    // The version in force at `timeNs` among those `accept` takes: the one that started last at
    // or before it (the newest written of equal starts); the one that starts first when none has
    // (its levels before its start are what held then). Null when `accept` takes none.
    template <typename Accept>
    const Record* inForce(int64_t timeNs, Accept&& accept) const {
        const Record* started = nullptr;
        const Record* first = nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            const Record& entry = entries[i];
            if (!accept(entry))
                continue;
            if (entry.startNs() <= timeNs) {
                if (!started || entry.startNs() >= started->startNs())
                    started = &entry;
            } else if (!first || entry.startNs() < first->startNs()) {
                first = &entry;
            }
        }
        return started ? started : first;
    }
    const Record* inForce(int64_t timeNs) const {
        return inForce(timeNs, [](const Record&) { return true; });
    }
    // The newest version written by `owner`.
    const Record* newestOf(int owner) const {
        for (uint32_t i = count; i > 0; --i) {
            if (ownerOf(entries[i - 1]) == owner)
                return &entries[i - 1];
        }
        return nullptr;
    }
    const Record* newest() const { return count > 0 ? &entries[count - 1] : nullptr; }

    // The versions of the same owner that start after `record` never take effect: it replaces
    // them. Another owner's versions stay whatever their start.
    void push(const Record& record) {
        removeIf([&record](const Record& entry) {
            return ownerOf(entry) == ownerOf(record) && entry.startNs() > record.startNs();
        });
        if (count == Capacity)
            removeAt(oldestSuperseded());
        entries[count++] = record;
    }
    // Takes back the version `serial` when it has not begun at `nowNs`; false when it has (or
    // is not there).
    bool retract(uint32_t serial, int64_t nowNs) {
        for (uint32_t i = 0; i < count; ++i) {
            if (entries[i].serial != serial)
                continue;
            if (entries[i].startNs() <= nowNs)
                return false;
            removeAt(i);
            return true;
        }
        return false;
    }

private:
    template <typename Predicate>
    void removeIf(Predicate&& remove) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < count; ++i) {
            if (!remove(entries[i]))
                entries[kept++] = entries[i];
        }
        count = kept;
    }
    void removeAt(uint32_t index) {
        for (uint32_t i = index + 1; i < count; ++i)
            entries[i - 1] = entries[i];
        --count;
    }
    // The oldest version that a later one of its owner follows (history a reader evaluating the
    // recent past may still want, but the first to go); the oldest of all when every owner has
    // only one.
    uint32_t oldestSuperseded() const {
        for (uint32_t i = 0; i < count; ++i) {
            for (uint32_t j = i + 1; j < count; ++j) {
                if (ownerOf(entries[j]) == ownerOf(entries[i]))
                    return i;
            }
        }
        return 0;
    }
};

// The level of one gain stage of the program sound: a fader, the mute, a deck's transport. Its
// owner (the master, the BGM, a deck) alone writes it, through the stage.
struct GainLevelRecord {
    uint32_t serial = 0;
    LevelRamp level = LevelRamp::constant(1.0f);
    // A fade (not a level set at once): it has an end the owner may wait for.
    bool fade = false;
    // Begins with the first audio the stage takes in at or after level.startNs; the level is
    // level.from until then.
    bool waitsForAudio = false;

    int64_t startNs() const { return level.startNs; }
};

using TakeHistory = RecordHistory<TakeRecord, 8>;
using ItemFadeHistory = RecordHistory<ItemFadeRecord, 16>;
using FtbHistory = RecordHistory<FtbRecord, 8>;
using GainLevelHistory = RecordHistory<GainLevelRecord, 6>;

// The picture's levels at one time.
struct PictureLevels {
    int upperDeck = -1;
    float upperDeckOpacity = 1.0f;
    int lowerDeck = -1;
    float lowerDeckOpacity = 0.0f;
    float itemFade = 1.0f;
    float ftbCoverage = 0.0f;
};

class ProgramLevels {
public:
    ProgramLevels();
    ProgramLevels(const ProgramLevels&) = delete;
    ProgramLevels& operator=(const ProgramLevels&) = delete;

    // Writers: any thread. Each answers the record's serial.
    uint32_t setTake(TakeRecord take);
    uint32_t setItemFade(int deck, const LevelRamp& level, bool startsTheSound = false);
    uint32_t setFtb(const LevelRamp& coverage);
    // Takes back a record that has not begun at `nowNs`; false once it has.
    bool retractTake(uint32_t serial, int64_t nowNs);
    bool retractItemFade(uint32_t serial, int64_t nowNs);

    // Readers: any thread, never waiting.
    TakeHistory takes() const { return takes_.load(); }
    ItemFadeHistory itemFades() const { return itemFades_.load(); }
    FtbHistory ftb() const { return ftb_.load(); }
    TakeRecord takeAt(int64_t timeNs) const;
    PictureLevels pictureAt(int64_t timeNs) const;
    // The first moment after `timeNs` at which a record begins to change the picture (a cut, the
    // start of a ramp); INT64_MAX when none is set.
    int64_t nextPictureChangeAfter(int64_t timeNs) const;
    float ftbCoverageAt(int64_t timeNs) const;

    // A slot for a gain stage's level, starting at `level`; -1 when every slot is taken. Any
    // thread; the stage gives it back when it goes.
    static constexpr int kGainSlots = 32;
    int addGain(float level);
    void releaseGain(int slot);
    // Reader: any thread, never waiting.
    GainLevelHistory gainLevels(int slot) const { return gains_[slotIndex(slot)].load(); }
    // Writer: changes the slot's versions as one step; `write(history, serial)` takes a new
    // version's serial from serial().
    template <typename Write>
    void writeGainLevels(int slot, Write&& write) {
        gains_[slotIndex(slot)].update(
            [&](GainLevelHistory& history) { write(history, [this] { return nextSerial(); }); });
    }

private:
    uint32_t nextSerial();
    static std::size_t slotIndex(int slot) {
        return std::size_t(std::clamp(slot, 0, kGainSlots - 1));
    }

    std::atomic<uint32_t> serial_{0};
    SeqLocked<TakeHistory> takes_;
    SeqLocked<ItemFadeHistory> itemFades_;
    SeqLocked<FtbHistory> ftb_;
    std::atomic<uint32_t> gainsInUse_{0};
    std::array<SeqLocked<GainLevelHistory>, kGainSlots> gains_;
};

// The picture's levels at `timeNs` from copies of the histories.
PictureLevels pictureLevelsAt(const TakeHistory& takes, const ItemFadeHistory& fades,
                              const FtbHistory& ftb, int64_t timeNs);
// The item fade the picture shows at `timeNs`: that of the item on top (the deck the take in
// force draws on top, or brings in when it draws nothing); with no take, the newest in force.
float pictureItemFadeOf(const TakeHistory& takes, const ItemFadeHistory& fades, int64_t timeNs);
// As the sound plays them: the item fade meant for `deck` (1 with none) and fade to black's
// coverage (0 with none). A level set at once moves through the take ramp from where it was, so
// the sound never steps where the picture does.
float itemFadeSoundOf(const ItemFadeHistory& fades, int deck, int64_t timeNs);
float ftbSoundCoverageOf(const FtbHistory& ftb, int64_t timeNs);
// The share of `deck` in the program sound at `timeNs`: 0 before the first take. `incomingAudioNs`
// as for TakeRecord::soundShare, for the newest take that brings the deck in.
float soundShareOf(const TakeHistory& takes, int deck, int64_t timeNs, int64_t incomingAudioNs);

}  // namespace tavrin::levels
