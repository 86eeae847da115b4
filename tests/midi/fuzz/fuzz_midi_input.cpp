#include "midi/message_queue.h"
#include "platform/midi/midi_input.h"
#include "platform/midi/sequencer_backend.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// Whatever a device sends (bytes through alsa-lib's encoder, then our receive path) or a packet
// holds (words into the walker), only MIDI 1.0 channel words reach the queue, and the queue's
// counts add up.
namespace {

struct CheckingSink final : tavrin::midi::WordSink {
    tavrin::midiControl::MessageQueue queue;
    std::uint64_t accepted = 0;
    bool fromBytes = false;
    void push(std::uint32_t word) noexcept override {
        // A packet may carry any status in a type-2 word (the queue sorts those out); bytes
        // decoded from events only ever give channel voice messages.
        const std::uint32_t status = word & 0xFF;
        if ((word >> 24) != 0 || (fromBytes && (status < 0x80 || status >= 0xF0)))
            __builtin_trap();
        accepted += tavrin::midiControl::acceptedWord(word);
        queue.push(word);
    }
};

snd_midi_event_t* parser(long size, bool decode) {
    snd_midi_event_t* device = nullptr;
    if (snd_midi_event_new(size, &device) < 0)
        __builtin_trap();
    if (decode)
        snd_midi_event_no_status(device, 1);
    return device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static snd_midi_event_t* const encoder = parser(256, false);
    static snd_midi_event_t* const decoder = parser(16, true);
    static auto batch = std::make_unique<tavrin::midiControl::MessageQueue::Batch>();
    auto sink = std::make_unique<CheckingSink>();
    if (data[1 % size] & 1) {
        // Bytes 2.. are random MIDI 1.0 classes for the queue's controls.
        tavrin::midiControl::MessageQueue::ClassTable classes{};
        for (std::size_t i = 0; i < classes.size(); ++i)
            classes[i] = std::uint8_t(data[i % size] % 3);
        sink->queue.configure(classes);
    }
    if (data[0] & 1) {
        std::vector<std::uint32_t> words((size - 1) / 4);
        if (!words.empty())
            std::memcpy(words.data(), data + 1, words.size() * 4);
        tavrin::midi::walkUmpPacket(words.data(), words.size(), *sink);
    } else {
        sink->fromBytes = true;
        snd_midi_event_reset_encode(encoder);
        const unsigned char* bytes = data + 1;
        long remaining = long(size - 1);
        while (remaining > 0) {
            snd_seq_event_t event;
            snd_seq_ev_clear(&event);
            const long used = snd_midi_event_encode(encoder, bytes, remaining, &event);
            if (used <= 0)
                break;
            bytes += used;
            remaining -= used;
            if (event.type != SND_SEQ_EVENT_NONE)
                tavrin::midi::deliverEvent(decoder, event, *sink);
        }
    }
    sink->queue.take(*batch);
    if (batch->receivedCount != sink->accepted)
        __builtin_trap();
    const int kept =
        batch->noteCount + batch->buttonCount + batch->relativeCount + batch->absoluteCount;
    if (std::uint64_t(kept) > sink->accepted || batch->noteCount > 1024
        || batch->absoluteCount > 2048)
        __builtin_trap();
    for (int i = 0; i < batch->absoluteCount; ++i) {
        const auto& entry = batch->absolutes[std::size_t(i)];
        const int value = int(entry.word >> 16);
        if (entry.lowest > value || value > entry.highest)
            __builtin_trap();
    }
    return 0;
}
