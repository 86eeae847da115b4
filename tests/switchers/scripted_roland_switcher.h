#pragma once

#include "../midi/loopback_sequencer.h"

#include <QByteArray>
#include <QList>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A Roland switcher on the loopback sequencer, answering exclusive requests as the real units
// do: a V-8HD (tally area 0C 00 00, program changes) or a VR-4HD (program parameter 00 07 00,
// polled). Switches: the device id it answers with, answers held back until released, silence,
// unplug and replug, and whether it follows program requests.
class ScriptedRolandSwitcher {
public:
    enum class Kind { V8Hd, Vr4Hd };

    // Not plugged in yet. The port is named "<clientName> MIDI 1".
    ScriptedRolandSwitcher(LoopbackSequencer& sequencer, Kind kind, std::string clientName);
    ~ScriptedRolandSwitcher();

    void plug();
    void unplug();
    std::uint32_t endpoint() const;

    void setAnswerDeviceId(int deviceId);
    // While on, answers wait until `releaseHeldAnswers`: a late answer, however loaded the
    // machine, arrives after what the test waited for.
    void setHoldsAnswers(bool holds);
    void releaseHeldAnswers();
    void setSilent(bool silent);
    void setFollowsRequests(bool follows);
    // The input on program, 1-based; reported by the next answer.
    void setProgram(int input);
    int program() const;

    // Unsolicited messages from the unit; a program change of 0 to 7 also puts that input on
    // program.
    void sendProgramChange(int program);
    void sendTally(int input);
    void sendRaw(const QByteArray& bytes);

    // Every complete message received so far, and those after `clear`.
    QList<QByteArray> received() const;
    void clear();
    int requestCount() const;
    // When the unit received its `n`th request (1-based) since `clear`; none before it has.
    std::optional<std::chrono::steady_clock::time_point> requestTime(int n) const;

    // Roland's checksum framing, written here on its own so that the tests do not check the
    // product with itself.
    static QByteArray dataSet(const QByteArray& modelId, int deviceId, const QByteArray& body);

private:
    void receive(const QByteArray& bytes);
    void handle(const QByteArray& message);
    QByteArray modelId() const;
    void answer(const QByteArray& message);

    LoopbackSequencer& sequencer;
    const Kind kind;
    const std::string clientName;
    mutable std::mutex mutex;
    std::uint32_t port = 0;
    int answerDeviceId = 0x10;
    bool holds = false;
    QList<QByteArray> held;
    bool silent = false;
    bool follows = true;
    int currentProgram = 1;
    int requests = 0;
    std::vector<std::chrono::steady_clock::time_point> requestTimes;
    QByteArray pending;
    QList<QByteArray> messages;
};
