#include "levels/program_levels.h"

#include <algorithm>
#include <bit>

namespace tavrin::levels {

namespace {

// A move from `from` to `to` through the take ramp from `beginNs`.
float takeRamp(float from, float to, int64_t beginNs, int64_t timeNs) {
    return LevelRamp{from, to, beginNs, kTakeRampNs, RampCurve::Linear}.at(timeNs);
}

}  // namespace

float TakeRecord::soundShare(int deck, int64_t timeNs, int64_t incomingAudioNs) const {
    if (!names(deck))
        return 0.0f;
    if (deck == incoming) {
        if (!cut() || joinsAtStart)
            return mix.at(timeNs);
        // A deck taken before it plays comes in with its first audio, not at a moment that audio
        // may have missed.
        const int64_t begin = std::max(mix.startNs, incomingAudioNs);
        return takeRamp(mix.from, mix.to, begin, timeNs);
    }
    return 1.0f - (cut() ? takeRamp(mix.from, mix.to, leavingRampNs(), timeNs) : mix.at(timeNs));
}

namespace {

// The share under entry `index` of `takes` (and those before it).
float shareUnder(const TakeHistory& takes, uint32_t index, int deck, int64_t timeNs,
                 int64_t incomingAudioNs) {
    const TakeRecord& take = takes.entries[index];
    if (take.names(deck))
        return take.soundShare(deck, timeNs, incomingAudioNs);
    if (index == 0)
        return 0.0f;
    // A deck the take leaves out goes from where it was at the take to silence.
    const float was = shareUnder(takes, index - 1, deck, take.startNs(), -1);
    return takeRamp(was, 0.0f, take.startNs(), timeNs);
}

}  // namespace

float soundShareOf(const TakeHistory& written, int deck, int64_t timeNs, int64_t incomingAudioNs) {
    if (written.count == 0 || deck < 0)
        return 0.0f;
    // Each deck's takes start in the order they were written, but a take to one deck written
    // after another's still to come starts before it: the sound follows them in the order they
    // start (those starting together in the order they were written).
    TakeHistory takes = written;
    std::stable_sort(
        takes.entries.begin(), takes.entries.begin() + takes.count,
        [](const TakeRecord& a, const TakeRecord& b) { return a.startNs() < b.startNs(); });
    uint32_t index = 0;
    for (uint32_t i = takes.count; i > 0; --i) {
        if (takes.entries[i - 1].startNs() <= timeNs) {
            index = i - 1;
            break;
        }
    }
    float share = shareUnder(takes, index, deck, timeNs, incomingAudioNs);
    // A switch still to come that ends the deck's sound at its start takes it out through the
    // take ramp up to there.
    for (uint32_t i = 0; i < takes.count; ++i) {
        const TakeRecord& ahead = takes.entries[i];
        if (i != index && ahead.startNs() > timeNs && ahead.cut() && ahead.leavingEndsAtStart
            && ahead.leaving == deck)
            share *= 1.0f - takeRamp(ahead.mix.from, ahead.mix.to, ahead.leavingRampNs(), timeNs);
    }
    return share;
}

ProgramLevels::ProgramLevels() = default;

uint32_t ProgramLevels::nextSerial() {
    return serial_.fetch_add(1, std::memory_order_relaxed) + 1;
}

int ProgramLevels::addGain(float level) {
    uint32_t inUse = gainsInUse_.load(std::memory_order_relaxed);
    for (;;) {
        const int slot = std::countr_one(inUse);
        if (slot >= kGainSlots)
            return -1;
        if (gainsInUse_.compare_exchange_weak(inUse, inUse | (1u << slot),
                                              std::memory_order_acq_rel)) {
            GainLevelRecord start;
            start.level = LevelRamp::constant(level);
            start.serial = nextSerial();
            GainLevelHistory history;
            history.push(start);
            gains_[std::size_t(slot)].store(history);
            return slot;
        }
    }
}

void ProgramLevels::releaseGain(int slot) {
    if (slot >= 0 && slot < kGainSlots)
        gainsInUse_.fetch_and(~(1u << slot), std::memory_order_acq_rel);
}

uint32_t ProgramLevels::setTake(TakeRecord take) {
    take.serial = nextSerial();
    takes_.update([&take](TakeHistory& history) { history.push(take); });
    return take.serial;
}

uint32_t ProgramLevels::setItemFade(int deck, const LevelRamp& level, bool startsTheSound) {
    ItemFadeRecord fade;
    fade.deck = int8_t(deck);
    fade.startsTheSound = startsTheSound;
    fade.serial = nextSerial();
    fade.level = level;
    itemFades_.update([&fade](ItemFadeHistory& history) { history.push(fade); });
    return fade.serial;
}

uint32_t ProgramLevels::setFtb(const LevelRamp& coverage) {
    FtbRecord ftb;
    ftb.serial = nextSerial();
    ftb.coverage = coverage;
    ftb_.update([&ftb](FtbHistory& history) { history.push(ftb); });
    return ftb.serial;
}

bool ProgramLevels::retractTake(uint32_t serial, int64_t nowNs) {
    return takes_.update([&](TakeHistory& history) { return history.retract(serial, nowNs); });
}

bool ProgramLevels::retractItemFade(uint32_t serial, int64_t nowNs) {
    return itemFades_.update(
        [&](ItemFadeHistory& history) { return history.retract(serial, nowNs); });
}

TakeRecord ProgramLevels::takeAt(int64_t timeNs) const {
    const TakeHistory history = takes();
    const TakeRecord* take = history.inForce(timeNs);
    return take ? *take : TakeRecord();
}

PictureLevels ProgramLevels::pictureAt(int64_t timeNs) const {
    return pictureLevelsAt(takes(), itemFades(), ftb(), timeNs);
}

int64_t ProgramLevels::nextPictureChangeAfter(int64_t timeNs) const {
    int64_t next = INT64_MAX;
    const auto consider = [&](int64_t atNs) {
        if (atNs > timeNs)
            next = std::min(next, atNs);
    };
    const TakeHistory takeHistory = takes();
    for (uint32_t i = 0; i < takeHistory.count; ++i) {
        consider(takeHistory.entries[i].startNs());
        consider(takeHistory.entries[i].mix.startNs);
    }
    const ItemFadeHistory fadeHistory = itemFades();
    for (uint32_t i = 0; i < fadeHistory.count; ++i)
        consider(fadeHistory.entries[i].level.startNs);
    const FtbHistory ftbHistory = ftb();
    for (uint32_t i = 0; i < ftbHistory.count; ++i)
        consider(ftbHistory.entries[i].coverage.startNs);
    return next;
}

float ProgramLevels::ftbCoverageAt(int64_t timeNs) const {
    const FtbHistory history = ftb();
    const FtbRecord* record = history.inForce(timeNs);
    return record ? record->coverage.at(timeNs) : 0.0f;
}

PictureLevels pictureLevelsAt(const TakeHistory& takes, const ItemFadeHistory& fades,
                              const FtbHistory& ftb, int64_t timeNs) {
    PictureLevels levels;
    if (const TakeRecord* take = takes.inForce(timeNs)) {
        const float mix = std::clamp(take->mix.at(timeNs), 0.0f, 1.0f);
        levels.upperDeck = take->upper;
        levels.upperDeckOpacity = mix;
        levels.lowerDeck = take->lower;
        levels.lowerDeckOpacity = std::max(1.0f - mix, take->lowerFloor);
    }
    levels.itemFade = pictureItemFadeOf(takes, fades, timeNs);
    if (const FtbRecord* record = ftb.inForce(timeNs))
        levels.ftbCoverage = std::clamp(record->coverage.at(timeNs), 0.0f, 1.0f);
    return levels;
}

namespace {

// Whether a record's level is where its deck's sound begins, with nothing before it to join.
template <typename Record>
bool startsTheSound(const Record& record) {
    if constexpr (requires { record.startsTheSound; })
        return record.startsTheSound;
    else
        return false;
}

// The level of entry `index` and those before it that `accept` takes, as the sound plays it.
template <typename History, typename Level, typename Accept>
float soundLevelUnder(const History& history, int index, int64_t timeNs, float none, Level level,
                      Accept accept) {
    for (; index >= 0; --index) {
        if (accept(history.entries[index]))
            break;
    }
    if (index < 0)
        return none;
    const LevelRamp& ramp = level(history.entries[index]);
    const float now = ramp.at(timeNs);
    if (timeNs < ramp.startNs || startsTheSound(history.entries[index]))
        return now;
    const float was = soundLevelUnder(history, index - 1, ramp.startNs, none, level, accept);
    if (was == ramp.from && ramp.durationNs >= kTakeRampNs)
        return now;
    // A level that starts elsewhere than the sound was (set at once, or from a given level) is
    // joined through the take ramp.
    const float blend =
        std::clamp(float(double(timeNs - ramp.startNs) / double(kTakeRampNs)), 0.0f, 1.0f);
    return was + (now - was) * blend;
}

template <typename History, typename Level, typename Accept>
float soundLevelOf(const History& history, int64_t timeNs, float none, Level level, Accept accept) {
    int index = -1;
    int oldest = -1;
    for (int i = int(history.count) - 1; i >= 0; --i) {
        if (!accept(history.entries[i]))
            continue;
        oldest = i;
        if (history.entries[i].startNs() <= timeNs) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return oldest < 0 ? none : level(history.entries[oldest]).at(timeNs);
    return soundLevelUnder(history, index, timeNs, none, level, accept);
}

}  // namespace

float itemFadeSoundOf(const ItemFadeHistory& fades, int deck, int64_t timeNs) {
    return std::clamp(
        soundLevelOf(
            fades, timeNs, 1.0f, [](const ItemFadeRecord& record) { return record.level; },
            [deck](const ItemFadeRecord& record) { return record.deck == deck; }),
        0.0f, 1.0f);
}

float ftbSoundCoverageOf(const FtbHistory& ftb, int64_t timeNs) {
    return std::clamp(
        soundLevelOf(
            ftb, timeNs, 0.0f, [](const FtbRecord& record) { return record.coverage; },
            [](const FtbRecord&) { return true; }),
        0.0f, 1.0f);
}

float pictureItemFadeOf(const TakeHistory& takes, const ItemFadeHistory& fades, int64_t timeNs) {
    const ItemFadeRecord* fade = nullptr;
    if (const TakeRecord* take = takes.inForce(timeNs)) {
        const int deck = take->upper >= 0 ? take->upper : take->incoming;
        fade = fades.inForce(timeNs,
                             [deck](const ItemFadeRecord& record) { return record.deck == deck; });
    } else {
        fade = fades.inForce(timeNs);
    }
    return fade ? std::clamp(fade->level.at(timeNs), 0.0f, 1.0f) : 1.0f;
}

}  // namespace tavrin::levels
