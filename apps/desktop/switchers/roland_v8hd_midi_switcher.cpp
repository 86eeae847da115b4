/*
 * Drives a switcher over USB MIDI from timers: one reads incoming messages, one requests the input
 * state, one steps the fade and one reopens the port after a failure. The V-8HD counts as
 * connected once the port opens, and its input is followed through tally data and program changes.
 * Other models are ready after their first status reply, with one timed request outstanding at
 * once. setProgramInput records the expected input, so that the controller's own switching is not
 * reported as a change made at the switcher. A failed read, a timeout or an unconfirmed input goes
 * through failMidi, which schedules the reopen.
 */
#include "switchers/roland_v8hd_midi_switcher.h"

#include "switchers/roland_sysex.h"

namespace tavrin {
namespace {

// Ten times the status interval. requestTally skips its ticks while a reply is outstanding, so one
// lost reply ends the connection after this time instead of being requested again.
constexpr int kResponseTimeoutMs = 2500;
constexpr int kPollIntervalMs = 10;
constexpr int kReopenIntervalMs = 1500;
constexpr int kStatusIntervalMs = 250;
constexpr int kFadeStepMs = 40;
constexpr int kRequestConfirmMs = 5000;
// With steps of 4 a full ramp sends 4, 8 and so on to 60 and then 63: 16 steps, the first at once
// and 15 more at 40 ms, about 600 ms.
constexpr int kFadeTop = 63;
constexpr int kFadeStep = 4;

bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

QString notConnectedText() {
    return QStringLiteral("Roland MIDI output is not connected.");
}

}  // namespace

RolandV8HdMidiSwitcher::RolandV8HdMidiSwitcher(RolandSwitcherModel model,
                                               RolandModelSettings settings,
                                               bool reportProgramInput, QObject* parent)
    : SwitcherDevice(parent),
      model(model),
      settings(normalizeRolandSettings(model, std::move(settings))),
      responseTimer(this),
      midiPollTimer(this),
      reopenTimer(this),
      reportProgramInput(reportProgramInput),
      statusTimer(this),
      fadeTimer(this) {
    // Precise timers: a coarse one may fire up to 5 % early, and these limits are promised.
    for (QTimer* timer : {&responseTimer, &midiPollTimer, &reopenTimer, &statusTimer, &fadeTimer})
        timer->setTimerType(Qt::PreciseTimer);
    responseTimer.setSingleShot(true);
    responseTimer.setInterval(kResponseTimeoutMs);
    midiPollTimer.setInterval(kPollIntervalMs);
    reopenTimer.setInterval(kReopenIntervalMs);
    statusTimer.setInterval(kStatusIntervalMs);
    fadeTimer.setInterval(kFadeStepMs);
    connect(&responseTimer, &QTimer::timeout, this, [this] {
        failMidi(QStringLiteral(
                     "%1 MIDI status response timed out. Check USB MIDI settings and device ID.")
                     .arg(modelName()));
    });
    connect(&midiPollTimer, &QTimer::timeout, this, &RolandV8HdMidiSwitcher::pollMidi);
    // The error text of a failed retry is dropped, and the repeating timer keeps trying until
    // openMidi succeeds and stops it. The V-8HD announces the connection here; for the others
    // statusAnswer does so when the first reply arrives.
    connect(&reopenTimer, &QTimer::timeout, this, [this] {
        QString text;
        if (openMidi(&text) && this->model == RolandSwitcherModel::V8Hd)
            Q_EMIT connectionOpened(true, QStringLiteral("Ready"));
    });
    connect(&statusTimer, &QTimer::timeout, this, &RolandV8HdMidiSwitcher::requestTally);
    connect(&fadeTimer, &QTimer::timeout, this, &RolandV8HdMidiSwitcher::sendNextOutputFadeStep);
}

RolandV8HdMidiSwitcher::~RolandV8HdMidiSwitcher() {
    close();
}

QString RolandV8HdMidiSwitcher::modelName() const {
    return QString::fromUtf8(rolandSwitcherProfile(model).name);
}

bool RolandV8HdMidiSwitcher::opensAsynchronously() const {
    return model != RolandSwitcherModel::V8Hd;
}

QByteArray RolandV8HdMidiSwitcher::makeDataSetMessage(uchar a0, uchar a1, uchar a2,
                                                      const QByteArray& data) const {
    QByteArray body;
    body.append(char(a0)).append(char(a1)).append(char(a2)).append(data);
    return rolandSysEx(model, settings.midiDeviceId, 0x12, body);
}

QByteArray RolandV8HdMidiSwitcher::makeDataRequestMessage(uchar a0, uchar a1, uchar a2, uchar s0,
                                                          uchar s1, uchar s2) const {
    QByteArray body;
    for (const uchar byte : {a0, a1, a2, s0, s1, s2})
        body.append(char(byte));
    return rolandSysEx(model, settings.midiDeviceId, 0x11, body);
}

// The value is 0-based, one below the source number. Input 2 on the VR-4HD gives the body 00 07 00
// 01.
QByteArray RolandV8HdMidiSwitcher::programMessage(int value) const {
    QByteArray body = QByteArray::fromHex(rolandSwitcherProfile(model).programAddress);
    body.append(char(value));
    return rolandSysEx(model, settings.midiDeviceId, 0x12, body);
}

// Runs before each open and on failure and close, so a request or baseline from an earlier
// connection cannot affect the next one. A deadline of 0 has already expired.
void RolandV8HdMidiSwitcher::resetReceiveState() {
    responseTimer.stop();
    awaitingStatus = false;
    statusReceived = false;
    baselineSeen = false;
    currentInput = 0;
    requestedInput = 0;
    requestDeadline = QDeadlineTimer(0);
}

bool RolandV8HdMidiSwitcher::open(QString* error) {
    close();
    if (!rolandSwitcherSupported(model))
        return fail(error, QStringLiteral("Selected switcher is unavailable on this platform."));
    midi = std::make_unique<RolandMidi>(&::tavrin::midi::sendSysEx);
    if (openMidi(error))
        return true;
    // Returning false does not end the attempt: the timer keeps retrying until close(). An
    // unsupported model has returned earlier and is not retried.
    reopenTimer.start();
    return false;
}

bool RolandV8HdMidiSwitcher::openMidi(QString* error) {
    resetReceiveState();
    // Models other than the V-8HD must listen even when the program input is not to be reported,
    // because their readiness and the confirmation of a switch come from status replies.
    const bool listening = reportProgramInput || model != RolandSwitcherModel::V8Hd;
    if (!midi)
        return fail(error, notConnectedText());
    const int gapMs = model == RolandSwitcherModel::V8Hd ? 0 : 20;
    if (!midi->open(listening, error, modelName(), gapMs))
        return false;
    reopenTimer.stop();
    midiPollTimer.start();
    if (listening) {
        requestTally();
        statusTimer.start();
    }
    return true;
}

void RolandV8HdMidiSwitcher::requestTally() {
    QString text;
    if (model != RolandSwitcherModel::V8Hd) {
        if (awaitingStatus)
            return;
        QByteArray body = QByteArray::fromHex(rolandSwitcherProfile(model).programAddress);
        // The size field asks for one byte at the program address. The explicit length is needed
        // because the literal starts with NUL bytes.
        body.append(QByteArray("\x00\x00\x01", 3));
        if (!sendSysEx(rolandSysEx(model, settings.midiDeviceId, 0x11, body), &text)) {
            Q_EMIT errorOccurred(text);
            return;
        }
        // Set after a successful send, so a failed one is retried at the next tick without running
        // into the timeout.
        awaitingStatus = true;
        responseTimer.start();
        return;
    }
    if (!reportProgramInput)
        return;
    // Requests eight bytes from 0C 00 00, one per input. No response timer runs for the V-8HD.
    if (!sendSysEx(makeDataRequestMessage(0x0C, 0x00, 0x00, 0x00, 0x00, 0x08), &text))
        Q_EMIT errorOccurred(text);
}

void RolandV8HdMidiSwitcher::pollMidi() {
    if (!midi)
        return;
    QList<QByteArray> messages;
    QString text;
    const bool polled = midi->poll(messages, &text);
    for (const RolandMidi::Diagnostic& diagnostic : midi->takeDiagnostics())
        Q_EMIT diagnosticEvent(diagnostic.kind, diagnostic.detail);
    if (!polled) {
        failMidi(text);
        return;
    }
    for (const QByteArray& message : messages) {
        // A failure while handling one message closed the transport: the rest is stale.
        if (!midi->isOpen())
            return;
        const auto status = std::uint8_t(message.at(0));
        // A two-byte program change on any of the 16 MIDI channels. Programs count from 0, so C0
        // 02 means input 3; values above 7 are logged but otherwise ignored.
        if (model == RolandSwitcherModel::V8Hd && message.size() == 2 && status >= 0xC0
            && status <= 0xCF) {
            Q_EMIT diagnosticEvent(QStringLiteral("RX"), rolandHexText(message));
            const int program = std::uint8_t(message.at(1));
            if (program <= 7)
                observeLegacyInput(program + 1, false);
            continue;
        }
        parseDataSetMessage(message);
    }
}

void RolandV8HdMidiSwitcher::parseDataSetMessage(const QByteArray& message) {
    QByteArray address;
    QByteArray data;
    if (!decodeRolandSysEx(model, settings.midiDeviceId, message, &address, &data))
        return;
    const RolandSwitcherProfile& profile = rolandSwitcherProfile(model);
    if (model != RolandSwitcherModel::V8Hd) {
        // A message counts as the answer when a request is outstanding, it carries one byte at the
        // program address and that byte names an existing input. Anything else is dropped and
        // leaves the response timer running.
        if (!awaitingStatus)
            return;
        if (address != QByteArray::fromHex(profile.programAddress) || data.size() != 1
            || std::uint8_t(data.at(0)) >= profile.inputs)
            return;
        Q_EMIT diagnosticEvent(QStringLiteral("RX"), rolandHexText(message));
        statusAnswer(std::uint8_t(data.at(0)));
        return;
    }
    const bool program = address == QByteArray("\x00\x12\x00", 3);
    const bool tally = address.startsWith(QByteArray("\x0C\x00", 2));
    if (program || tally)
        Q_EMIT diagnosticEvent(QStringLiteral("RX"), rolandHexText(message));
    if (program) {
        const int value = std::uint8_t(data.at(0));
        if (value <= 7)
            observeLegacyInput(value + 1, true);
        return;
    }
    // A tally message may start at a later input, so k is the offset of its first byte. Address 0C
    // 00 02 with data 00 01 gives index 3, which is input 4. The first byte equal to 01 wins.
    const int k = std::uint8_t(address.at(2));
    if (!tally || k > 7)
        return;
    for (int i = 0; i < data.size(); ++i) {
        const int index = k + i;
        if (index > 7)
            break;
        if (std::uint8_t(data.at(i)) == 0x01) {
            observeLegacyInput(index + 1, true);
            return;
        }
    }
}

void RolandV8HdMidiSwitcher::statusAnswer(int value) {
    const int n = value + 1;
    awaitingStatus = false;
    responseTimer.stop();
    // While a switch awaits confirmation, replies leave currentInput alone, as setProgramInput has
    // already set it. A match ends the wait without a signal, a mismatch is tolerated for 5 s, and
    // after that the connection is failed and reopened.
    if (requestedInput >= 1) {
        if (n == requestedInput)
            requestedInput = 0;
        else if (requestDeadline.hasExpired())
            failMidi(QStringLiteral("MIDI input did not reach the requested source."));
        return;
    }
    const int old = currentInput;
    currentInput = n;
    // The first reply announces the connection and sets the starting input; it is not reported as
    // a change.
    if (!statusReceived) {
        statusReceived = true;
        Q_EMIT connectionOpened(true, modelName() + QStringLiteral(" USB MIDI status received"));
        return;
    }
    if (reportProgramInput && n != old)
        Q_EMIT programInputChanged(n);
}

void RolandV8HdMidiSwitcher::observeLegacyInput(int input, bool fromStatus) {
    if (input < 1 || input > 8 || !reportProgramInput)
        return;
    // The first status after opening describes an existing state, so it is not signalled as a
    // change. It fills currentInput only if neither a program change nor setProgramInput has set
    // one yet.
    if (fromStatus && !baselineSeen) {
        baselineSeen = true;
        if (currentInput == 0 && requestedInput == 0)
            currentInput = input;
        Q_EMIT diagnosticEvent(
            QStringLiteral("BASELINE"),
            QStringLiteral("Initial input state %1; no ON AIR request.").arg(input));
        return;
    }
    // Going from 1 to 3, a reported 1 is ignored during the 5 s and a 3 ends the wait silently. If
    // 1 is still reported afterwards, the request is dropped and 1 is signalled as a change,
    // whereas other models fail the connection.
    if (requestedInput != 0) {
        if (input == requestedInput) {
            requestedInput = 0;
            currentInput = input;
            return;
        }
        if (!requestDeadline.hasExpired())
            return;
        requestedInput = 0;
    }
    if (input != currentInput) {
        currentInput = input;
        Q_EMIT programInputChanged(input);
    }
}

bool RolandV8HdMidiSwitcher::setProgramInput(int sourceNumber, QString* error) {
    const RolandSwitcherProfile& profile = rolandSwitcherProfile(model);
    // The V-8HD can run without listening, so it has no status to wait for; other models must have
    // answered once.
    if (sourceNumber < 1 || sourceNumber > profile.inputs
        || (model != RolandSwitcherModel::V8Hd && !statusReceived))
        return fail(error, QStringLiteral("%1 requires a ready MIDI connection and input 1-%2.")
                               .arg(modelName())
                               .arg(profile.inputs));
    const QByteArray message =
        model == RolandSwitcherModel::V8Hd
            ? makeDataSetMessage(0x00, 0x12, 0x00, QByteArray(1, char(sourceNumber - 1)))
            : programMessage(sourceNumber - 1);
    if (!sendSysEx(message, error))
        return false;
    // Recorded after the send, so a failed one leaves the previous state. Setting currentInput now
    // keeps the confirming reply from looking like a new input.
    requestedInput = sourceNumber;
    currentInput = sourceNumber;
    requestDeadline = QDeadlineTimer(kRequestConfirmMs, Qt::CoarseTimer);
    return true;
}

// For the V-8HD true means that the ramp has begun; errors in its later steps arrive through
// errorOccurred.
bool RolandV8HdMidiSwitcher::setFadeToBlack(bool active, QString* error) {
    if (model == RolandSwitcherModel::V8Hd) {
        if (active) {
            if (!sendSysEx(makeDataSetMessage(0x02, 0x01, 0x07, QByteArray(1, '\0')), error))
                return false;
        }
        startOutputFadeRamp(active);
        return true;
    }
    if (!statusReceived)
        return fail(error, QStringLiteral("MIDI status is not ready."));
    auto dt1 = [this](const char* address, const QByteArray& data) {
        return rolandSysEx(model, settings.midiDeviceId, 0x12, QByteArray::fromHex(address) + data);
    };
    QList<QByteArray> messages;
    // Addresses and values differ per model, and so does the polarity: 00 turns the fade on for
    // the V-02HD MK II, while the VR-4HD uses 01.
    switch (model) {
        case RolandSwitcherModel::V02HdMk2:
            messages = active ? QList<QByteArray>{dt1("020104", QByteArray(1, '\0')),
                                                  dt1("002503", QByteArray(1, '\0'))}
                              : QList<QByteArray>{dt1("002503", QByteArray(1, '\x40'))};
            break;
        case RolandSwitcherModel::Vr4Hd:
            messages = active ? QList<QByteArray>{dt1("000612", QByteArray(1, '\0')),
                                                  dt1("000705", QByteArray(1, '\x01'))}
                              : QList<QByteArray>{dt1("000705", QByteArray(1, '\0'))};
            break;
        case RolandSwitcherModel::V1Sdi:
            messages = {
                dt1("710306", active ? QByteArray("\x00\x00", 2) : QByteArray("\x01\x00", 2))};
            break;
        default:
            messages = {
                dt1("710006", active ? QByteArray("\x00\x00", 2) : QByteArray("\x01\x00", 2))};
            break;
    }
    // Sending stops at the first error, and messages already sent are not taken back.
    for (const QByteArray& message : messages) {
        if (!sendSysEx(message, error))
            return false;
    }
    return true;
}

// Starts from the present level, so reversing at 20 goes on with 16 and 12 rather than jumping.
// The first step does not wait for the timer.
void RolandV8HdMidiSwitcher::startOutputFadeRamp(bool on) {
    outputFadeTarget = on ? kFadeTop : 0;
    sendNextOutputFadeStep();
    if (outputFadeLevel != outputFadeTarget)
        fadeTimer.start();
}

void RolandV8HdMidiSwitcher::sendNextOutputFadeStep() {
    // The min and max keep the last step from passing the target: 60 + 4 becomes 63, and 3 - 4
    // becomes 0.
    if (outputFadeLevel < outputFadeTarget)
        outputFadeLevel = std::min(outputFadeLevel + kFadeStep, outputFadeTarget);
    else if (outputFadeLevel > outputFadeTarget)
        outputFadeLevel = std::max(outputFadeLevel - kFadeStep, outputFadeTarget);
    QString text;
    // Controller 0x23 is set to 0 before 0x22 carries the level, both on the first MIDI channel.
    // If the first send fails, the level is not sent.
    const bool sent = midi && midi->send(QByteArray("\xB0\x23\x00", 3), &text)
                      && midi->send(QByteArray("\xB0\x22", 2) + char(outputFadeLevel), &text);
    if (!sent) {
        if (!midi)
            text = notConnectedText();
        fadeTimer.stop();
        Q_EMIT errorOccurred(text);
        return;
    }
    if (outputFadeLevel == outputFadeTarget)
        fadeTimer.stop();
}

bool RolandV8HdMidiSwitcher::sendSysEx(const QByteArray& message, QString* error) {
    if (!midi)
        return fail(error, notConnectedText());
    return midi->send(message, error);
}

// The transport is closed but kept, since openMidi reuses the object for the retry.
void RolandV8HdMidiSwitcher::failMidi(const QString& text) {
    resetReceiveState();
    midiPollTimer.stop();
    statusTimer.stop();
    fadeTimer.stop();
    if (midi)
        midi->close();
    // A ramp after the reconnect counts from 0, whatever level had been reached.
    outputFadeLevel = 0;
    outputFadeTarget = 0;
    // Started before the signals, so that a slot calling close() stops the retry; in the other
    // order the timer would start again after the close.
    reopenTimer.start();
    Q_EMIT connectionOpened(false, text);
    Q_EMIT errorOccurred(text);
}

// Also run by open() and the destructor, so it must work when nothing is open. Dropping the
// transport makes later sends fail with the not connected text until open() creates a new one.
void RolandV8HdMidiSwitcher::close() {
    resetReceiveState();
    responseTimer.stop();
    midiPollTimer.stop();
    reopenTimer.stop();
    statusTimer.stop();
    fadeTimer.stop();
    midi.reset();
    outputFadeLevel = 0;
    outputFadeTarget = 0;
}

}  // namespace tavrin
