/*
 * Acts as a MIDI unit on the loopback sequencer. plug() registers a source and its receiver,
 * receive() joins arriving bytes into whole messages, handle() picks out the requests, and
 * answer() sends the reply or holds it. One mutex guards the port, the switches, the counters and
 * the buffers, so the test and the receiver may use different threads. It is released before each
 * call into the sequencer, because a callback from there may need it again.
 */
#include "scripted_roland_switcher.h"

ScriptedRolandSwitcher::ScriptedRolandSwitcher(LoopbackSequencer& sequencer, Kind kind,
                                               std::string clientName)
    : sequencer(sequencer), kind(kind), clientName(std::move(clientName)) {}

ScriptedRolandSwitcher::~ScriptedRolandSwitcher() {
    // The receiver lambda captures this object, so it has to be taken off before the members are
    // destroyed.
    unplug();
}

void ScriptedRolandSwitcher::plug() {
    const std::uint32_t added = sequencer.addSource(
        clientName, clientName + " MIDI 1",
        LoopbackSequencer::kReadable | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    {
        const std::lock_guard lock(mutex);
        // The port is stored before the receiver is set, so even the first request finds a port to
        // answer from. Half a message left from an earlier plug is dropped.
        port = added;
        pending.clear();
    }
    sequencer.setReceiver(added, [this](const QByteArray& bytes) { receive(bytes); });
}

void ScriptedRolandSwitcher::unplug() {
    std::uint32_t removed = 0;
    {
        const std::lock_guard lock(mutex);
        // Taking the port and zeroing it in one step makes a second call return early, as happens
        // when the destructor follows an explicit unplug.
        std::swap(removed, port);
    }
    if (removed == 0)
        return;
    sequencer.setReceiver(removed, {});
    sequencer.removeSource(removed);
}

std::uint32_t ScriptedRolandSwitcher::endpoint() const {
    const std::lock_guard lock(mutex);
    return port;
}

void ScriptedRolandSwitcher::setAnswerDeviceId(int deviceId) {
    const std::lock_guard lock(mutex);
    answerDeviceId = deviceId;
}

void ScriptedRolandSwitcher::setHoldsAnswers(bool hold) {
    const std::lock_guard lock(mutex);
    holds = hold;
}

void ScriptedRolandSwitcher::releaseHeldAnswers() {
    QList<QByteArray> answers;
    {
        const std::lock_guard lock(mutex);
        // The list is moved out first because sendRaw() locks the same non-recursive mutex through
        // endpoint().
        answers.swap(held);
    }
    for (const QByteArray& message : answers)
        sendRaw(message);
}

void ScriptedRolandSwitcher::setSilent(bool quiet) {
    const std::lock_guard lock(mutex);
    silent = quiet;
}

void ScriptedRolandSwitcher::setFollowsRequests(bool follow) {
    const std::lock_guard lock(mutex);
    follows = follow;
}

void ScriptedRolandSwitcher::setProgram(int input) {
    const std::lock_guard lock(mutex);
    currentProgram = input;
}

int ScriptedRolandSwitcher::program() const {
    const std::lock_guard lock(mutex);
    return currentProgram;
}

void ScriptedRolandSwitcher::sendProgramChange(int programNumber) {
    // Program numbers count from 0, so 4 puts input 5 on program. A number above 7 is sent but
    // leaves the program as it was.
    if (programNumber <= 7)
        setProgram(programNumber + 1);
    sendRaw(QByteArray(1, char(0xC0)) + char(programNumber));
}

void ScriptedRolandSwitcher::sendTally(int input) {
    // The explicit length keeps the zero bytes, which would otherwise end the string. An input
    // outside 1 to 8 gives a tally with nothing on, and the stored program does not change here.
    QByteArray body("\x0C\x00\x00", 3);
    for (int i = 1; i <= 8; ++i)
        body.append(char(i == input ? 0x01 : 0x00));
    int deviceId = 0;
    {
        const std::lock_guard lock(mutex);
        deviceId = answerDeviceId;
    }
    sendRaw(dataSet(modelId(), deviceId, body));
}

// An unplugged unit has port 0 and drops the message without a word.
void ScriptedRolandSwitcher::sendRaw(const QByteArray& bytes) {
    if (const std::uint32_t from = endpoint())
        sequencer.send(from, bytes);
}

QList<QByteArray> ScriptedRolandSwitcher::received() const {
    const std::lock_guard lock(mutex);
    return messages;
}

void ScriptedRolandSwitcher::clear() {
    const std::lock_guard lock(mutex);
    messages.clear();
    requests = 0;
    requestTimes.clear();
}

int ScriptedRolandSwitcher::requestCount() const {
    const std::lock_guard lock(mutex);
    return requests;
}

std::optional<std::chrono::steady_clock::time_point> ScriptedRolandSwitcher::requestTime(
    int n) const {
    const std::lock_guard lock(mutex);
    if (n < 1 || std::size_t(n) > requestTimes.size())
        return std::nullopt;
    return requestTimes[std::size_t(n - 1)];
}

QByteArray ScriptedRolandSwitcher::dataSet(const QByteArray& modelId, int deviceId,
                                           const QByteArray& body) {
    QByteArray message("\xF0\x41", 2);
    message.append(char(deviceId)).append(modelId).append(char(0x12)).append(body);
    int sum = 0;
    for (const char byte : body)
        sum += std::uint8_t(byte);
    // The body and this byte together sum to a multiple of 128. For the tally of input 1 the body
    // sums to 0x0C + 0x01 = 13, giving 115 (0x73). The outer remainder turns 128 into 0 when the
    // sum is already a multiple.
    message.append(char((128 - sum % 128) % 128)).append(char(0xF7));
    return message;
}

QByteArray ScriptedRolandSwitcher::modelId() const {
    return kind == Kind::V8Hd ? QByteArray("\x00\x00\x00\x68", 4)
                              : QByteArray("\x00\x00\x00\x29", 4);
}

// Bytes arrive one event at a time: exclusive messages may come in chunks.
void ScriptedRolandSwitcher::receive(const QByteArray& bytes) {
    QList<QByteArray> complete;
    {
        const std::lock_guard lock(mutex);
        // With no exclusive message open, a block that does not begin with F0 is recorded whole as
        // one short message. The block must not be empty, since its first byte is read.
        const bool shortMessage = pending.isEmpty() && std::uint8_t(bytes.at(0)) != 0xF0;
        for (const char c : bytes) {
            const auto b = std::uint8_t(c);
            if (b == 0xF0)
                pending = QByteArray(1, c);
            else if (!pending.isEmpty())
                pending.append(c);
            if (b == 0xF7 && !pending.isEmpty()) {
                complete.append(pending);
                pending.clear();
            }
        }
        if (shortMessage)
            complete.append(bytes);
        messages.append(complete);
    }
    // Handling starts after the lock is released, because handle() and answer() take it
    // themselves.
    for (const QByteArray& message : complete)
        handle(message);
}

void ScriptedRolandSwitcher::handle(const QByteArray& message) {
    const QByteArray prefix = QByteArray("\xF0\x41\x10", 3) + modelId();
    // Only device id 0x10 is listened to, whatever id the answers carry. The minimum length keeps
    // the reads below, up to four bytes past the command byte, inside the message.
    if (!message.startsWith(prefix) || message.size() < prefix.size() + 6)
        return;
    const int command = std::uint8_t(message.at(prefix.size()));
    const QByteArray address = message.mid(prefix.size() + 1, 3);
    const QByteArray programAddress =
        kind == Kind::V8Hd ? QByteArray("\x00\x12\x00", 3) : QByteArray("\x00\x07\x00", 3);
    // A data set to the program address is a program request: value 2 selects input 3. It is
    // neither answered nor counted as a request.
    if (command == 0x12 && address == programAddress) {
        const std::lock_guard lock(mutex);
        if (follows)
            currentProgram = std::uint8_t(message.at(prefix.size() + 4)) + 1;
        return;
    }
    if (command != 0x11)
        return;
    QByteArray body;
    {
        const std::lock_guard lock(mutex);
        // Counting comes before the checks for silence and address, so requests that get no answer
        // are counted too.
        ++requests;
        requestTimes.push_back(std::chrono::steady_clock::now());
        if (silent)
            return;
        if (kind == Kind::V8Hd && address == QByteArray("\x0C\x00\x00", 3)) {
            body = address;
            for (int i = 1; i <= 8; ++i)
                body.append(char(i == currentProgram ? 0x01 : 0x00));
        } else if (kind == Kind::Vr4Hd && address == programAddress) {
            body = address + char(currentProgram - 1);
        } else {
            return;
        }
    }
    answer(body);
}

void ScriptedRolandSwitcher::answer(const QByteArray& body) {
    std::uint32_t from = 0;
    QByteArray message;
    {
        const std::lock_guard lock(mutex);
        // The message is built now even if it is held, so later changes to the program or the
        // device id do not alter it.
        message = dataSet(modelId(), answerDeviceId, body);
        if (holds) {
            held.append(message);
            return;
        }
        from = port;
    }
    if (from != 0)
        sequencer.send(from, message);
}
