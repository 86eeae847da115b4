#pragma once

#include "platform/midi/midi_input.h"

#include <QString>

#include <array>
#include <cstdint>
#include <mutex>

class QJsonObject;

namespace tavrin::midiControl {

// One received message as the router sees it.
struct Message {
    QString type;     // "cc", "note", or empty when the word is not accepted
    int channel = 0;  // 1..16
    int number = 0;
    int value = 0;
    bool pressed = false;    // a note on with a velocity other than 0
    int windowMinimum = -1;  // lowest and highest value of a coalesced absolute control
    int windowMaximum = -1;
};

// A control change, note on or note off with both data bytes below 0x80.
bool acceptedWord(std::uint32_t word);
Message messageFromWord(std::uint32_t word, int windowMinimum = -1, int windowMaximum = -1);

// The hand-over from the sequencer thread to the GUI thread: words sorted into fixed lanes by
// what the bound control is, taken as a whole every poll. One mutex guards everything; nothing
// allocates after construction. Notes, button edges and relative ticks each keep up to 1,024
// words per period and lose the period's whole lane when that fills; absolute controls keep
// their latest word with the lowest and highest value since the last take, so they cannot
// overflow.
class MessageQueue final : public midi::WordSink {
public:
    static constexpr int kLaneCapacity = 1024;
    static constexpr int kControls = 16 * 128;

    enum ControlClass : std::uint8_t { Absolute = 0, Button = 1, Relative = 2 };

    struct AbsoluteEntry {
        std::uint32_t word;
        std::uint8_t lowest;
        std::uint8_t highest;
    };

    struct Batch {
        std::array<std::uint32_t, kLaneCapacity> notes;
        std::array<std::uint32_t, kLaneCapacity> buttons;
        std::array<std::uint32_t, kLaneCapacity> relatives;
        std::array<AbsoluteEntry, kControls> absolutes;
        int noteCount = 0;
        int buttonCount = 0;
        int relativeCount = 0;
        int absoluteCount = 0;
        std::uint64_t receivedCount = 0;
        bool noteOverflow = false;
        bool buttonOverflow = false;
        bool relativeOverflow = false;
    };

    using ClassTable = std::array<std::uint8_t, kControls>;

    MessageQueue();

    void push(std::uint32_t word) noexcept override;
    // Everything pending, in arrival order per lane; empties the queue.
    void take(Batch& batch);
    // Replaces the class table; every button state becomes unknown. Queued words stay.
    void configure(const ClassTable& classes);

    // The class table of a "midi/control" record: volume controllers in a relative mode are
    // relative, every other bound controller a button, the rest absolute.
    static ClassTable classTable(const QJsonObject& record);

private:
    std::mutex mutex;
    ClassTable classes{};
    std::array<std::uint8_t, kControls> buttonStates{};
    std::array<std::uint32_t, kLaneCapacity> notes{};
    std::array<std::uint32_t, kLaneCapacity> buttons{};
    std::array<std::uint32_t, kLaneCapacity> relatives{};
    int noteCount = 0;
    int buttonCount = 0;
    int relativeCount = 0;
    std::array<std::uint32_t, kControls> lastWords{};
    std::array<std::uint8_t, kControls> lowest{};
    std::array<std::uint8_t, kControls> highest{};
    std::array<bool, kControls> pending{};
    std::array<std::uint16_t, kControls> pendingOrder{};
    int pendingCount = 0;
    std::uint64_t received = 0;
    bool noteOverflow = false;
    bool buttonOverflow = false;
    bool relativeOverflow = false;
};

}  // namespace tavrin::midiControl
