/*
 * Sorts raw MIDI words into lanes as they arrive and hands them over in one batch. push() drops
 * unaccepted words and uses the class table to choose between a list of words, a list of state
 * changes and one coalesced entry per controller. take() copies the lanes out and empties them
 * under the same mutex, and messageFromWord() turns a word into a readable message. configure()
 * installs the table that classTable() derives from the settings.
 */
#include "midi/message_queue.h"

#include "midi/midi_control_settings.h"

#include <QJsonObject>

#include <algorithm>
#include <cstring>

namespace tavrin::midiControl {
namespace {

// push() stores only 0 or 1 as a button state, so this value differs from both and the first word
// after a reset passes.
constexpr std::uint8_t kUnknownButton = 0xFF;

}  // namespace

bool acceptedWord(std::uint32_t word) {
    const std::uint32_t kind = word & 0xF0;
    // The low byte is the status, then come the two data bytes; the top byte must be 0. 0x4007B2
    // passes: kind 0xB0, data 0x07 and 0x40.
    return (kind == 0xB0 || kind == 0x80 || kind == 0x90) && ((word >> 8) & 0xFF) < 0x80
           && ((word >> 16) & 0xFF) < 0x80 && (word >> 24) == 0;
}

Message messageFromWord(std::uint32_t word, int windowMinimum, int windowMaximum) {
    Message message;
    if (!acceptedWord(word))
        return message;
    const std::uint32_t kind = word & 0xF0;
    message.type = kind == 0xB0 ? QStringLiteral("cc") : QStringLiteral("note");
    message.channel = int(word & 0x0F) + 1;
    message.number = int((word >> 8) & 0x7F);
    message.value = int((word >> 16) & 0x7F);
    // A note on with value 0 counts as a release, as MIDI defines it; controllers leave pressed
    // false.
    message.pressed = kind == 0x90 && message.value != 0;
    message.windowMinimum = windowMinimum;
    message.windowMaximum = windowMaximum;
    return message;
}

MessageQueue::MessageQueue() {
    buttonStates.fill(kUnknownButton);
}

void MessageQueue::push(std::uint32_t word) noexcept {
    if (!acceptedWord(word))
        return;
    const std::lock_guard lock(mutex);
    ++received;
    if ((word & 0xF0) != 0xB0) {
        // A full lane only raises the flag; take() then drops the whole lane, because a partial
        // one could hold presses without their releases.
        if (noteCount == kLaneCapacity)
            noteOverflow = true;
        else
            notes[std::size_t(noteCount++)] = word;
        return;
    }
    // One slot per channel and controller number: channel nibble 2 with number 7 gives 2 * 128 + 7
    // = 263.
    const std::size_t index = std::size_t(word & 0x0F) * 128 + ((word >> 8) & 0x7F);
    const std::uint8_t value = std::uint8_t((word >> 16) & 0x7F);
    switch (classes[index]) {
        case Relative:
            if (relativeCount == kLaneCapacity)
                relativeOverflow = true;
            else
                relatives[std::size_t(relativeCount++)] = word;
            return;
        case Button: {
            // 64 and above is on. Values 10, 70, 90, 20 give states 0, 1, 1, 0, so 90 is not
            // queued.
            const std::uint8_t state = value >= 64 ? 1 : 0;
            if (buttonStates[index] == state)
                return;
            buttonStates[index] = state;
            if (buttonCount == kLaneCapacity)
                buttonOverflow = true;
            else
                buttons[std::size_t(buttonCount++)] = word;
            return;
        }
        default:
            // The first value since the last take reserves a place in pendingOrder, and later ones
            // only update the entry. An index is listed once, so pendingCount cannot exceed
            // kControls. Values 20, 90, 60 leave last word 60, lowest 20 and highest 90.
            if (!pending[index]) {
                pending[index] = true;
                pendingOrder[std::size_t(pendingCount++)] = std::uint16_t(index);
                lowest[index] = highest[index] = value;
            } else {
                lowest[index] = std::min(lowest[index], value);
                highest[index] = std::max(highest[index], value);
            }
            lastWords[index] = word;
            return;
    }
}

void MessageQueue::take(Batch& batch) {
    const std::lock_guard lock(mutex);
    batch.noteOverflow = noteOverflow;
    batch.buttonOverflow = buttonOverflow;
    batch.relativeOverflow = relativeOverflow;
    batch.noteCount = noteOverflow ? 0 : noteCount;
    batch.buttonCount = buttonOverflow ? 0 : buttonCount;
    batch.relativeCount = relativeOverflow ? 0 : relativeCount;
    std::memcpy(batch.notes.data(), notes.data(), std::size_t(batch.noteCount) * sizeof(notes[0]));
    std::memcpy(batch.buttons.data(), buttons.data(),
                std::size_t(batch.buttonCount) * sizeof(buttons[0]));
    std::memcpy(batch.relatives.data(), relatives.data(),
                std::size_t(batch.relativeCount) * sizeof(relatives[0]));
    for (int i = 0; i < pendingCount; ++i) {
        const std::size_t index = pendingOrder[std::size_t(i)];
        batch.absolutes[std::size_t(i)] = {lastWords[index], lowest[index], highest[index]};
        pending[index] = false;
    }
    batch.absoluteCount = pendingCount;
    batch.receivedCount = received;
    noteCount = buttonCount = relativeCount = pendingCount = 0;
    received = 0;
    noteOverflow = buttonOverflow = relativeOverflow = false;
}

void MessageQueue::configure(const ClassTable& table) {
    const std::lock_guard lock(mutex);
    classes = table;
    buttonStates.fill(kUnknownButton);
}

MessageQueue::ClassTable MessageQueue::classTable(const QJsonObject& record) {
    // Zero-initialised entries mean Absolute, which covers unbound controllers.
    ClassTable table{};
    const QJsonObject bindings = record.value(QLatin1String("bindings")).toObject();
    for (auto it = bindings.begin(); it != bindings.end(); ++it) {
        const QJsonObject binding = it.value().toObject();
        if (binding.value(QLatin1String("type")).toString() != QLatin1String("cc"))
            continue;
        const int channel = binding.value(QLatin1String("channel")).toInt();
        const int number = binding.value(QLatin1String("number")).toInt();
        // A missing channel reads as 0 and is rejected here; the check also keeps the index inside
        // the table.
        if (channel < 1 || channel > 16 || number < 0 || number > 127)
            continue;
        // When two bindings name the same controller, the one iterated last sets its class.
        const std::size_t index = std::size_t(channel - 1) * 128 + std::size_t(number);
        if (isVolume(it.key())) {
            const QString mode =
                binding.value(QLatin1String("mode")).toString(QStringLiteral("absolute"));
            table[index] = mode == QLatin1String("absolute") ? Absolute : Relative;
        } else {
            table[index] = Button;
        }
    }
    return table;
}

}  // namespace tavrin::midiControl
