/*
 * Runs a Roland switcher's text protocol over TCP as a state machine driven by socket signals and
 * timers. After connecting it sends the password if the profile needs one, checks the model with
 * VER and, where the model can report, reads a first tally before it is ready and polls. One
 * command at a time is in `current`, whose `expect` tells what ends it: 1 a version, 2 a tally, 3
 * an acknowledgement, 0 none in flight. Received bytes pass through the telnet filter to consume()
 * and handleFrame(). Link failures meet in fail(), which drops the connection state and retries
 * after 3 s.
 */
#include "switchers/roland_remote_switcher.h"

#include <QRegularExpression>
#include <QTcpSocket>

namespace tavrin {

namespace {

constexpr int kMaxQueued = 32;
constexpr int kFrameLimit = 1024;
constexpr int kResponseMs = 4000;
constexpr int kReconnectMs = 3000;
constexpr int kLinkedObservationMs = 5000;
constexpr unsigned char kStx = 0x02;
constexpr unsigned char kAck = 0x06;
constexpr unsigned char kXon = 0x11;
constexpr unsigned char kXoff = 0x13;

void setError(QString* error, const QString& text) {
    if (error)
        *error = text;
}

bool printablePassword(const QString& password) {
    static const QRegularExpression pattern(QStringLiteral("^[ -~]+$"));
    return pattern.match(password).hasMatch();
}

}  // namespace

RolandRemoteSwitcher::RolandRemoteSwitcher(RolandSwitcherModel model, RolandModelSettings given,
                                           bool reportProgramInput, QObject* parent)
    : SwitcherDevice(parent),
      model(model),
      profile(rolandSwitcherProfile(model)),
      settings(normalizeRolandSettings(model, std::move(given))),
      reportProgramInput(reportProgramInput),
      socket(new QTcpSocket(this)) {
    socket->setReadBufferSize(4096);
    // Coarse timers may fire up to 5 % early: a timeout, a poll or a retry comes no sooner
    // than its interval says.
    for (QTimer* timer : {&responseTimer, &pollTimer, &reconnectTimer})
        timer->setTimerType(Qt::PreciseTimer);
    responseTimer.setSingleShot(true);
    responseTimer.setInterval(kResponseMs);
    // Reporting input changes needs frequent tallies; otherwise the poll mainly shows that the
    // switcher still answers.
    pollTimer.setInterval(reportProgramInput && profile.canReceive ? 250 : 2000);
    reconnectTimer.setSingleShot(true);
    reconnectTimer.setInterval(kReconnectMs);
    passwordFollowUp.setSingleShot(true);
    passwordFollowUp.setInterval(150);
    // Never early: the switcher reads the password line before it takes commands.
    passwordFollowUp.setTimerType(Qt::PreciseTimer);

    connect(socket, &QTcpSocket::connected, this, [this] {
        if (!active)
            return;
        if (profile.passwordLength != 0) {
            awaitingPassword = true;
            // The connection attempt used this timer too; starting it again gives the password
            // prompt its own 4 s.
            responseTimer.start();
        } else {
            enqueue({QByteArrayLiteral("VER;"), 1, -1}, nullptr);
        }
    });
    connect(socket, &QTcpSocket::readyRead, this, [this] { receive(); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError code) {
        // A close by the switcher is reported once, as the disconnection that follows.
        if (code != QAbstractSocket::RemoteHostClosedError)
            fail(socket->errorString());
    });
    connect(socket, &QTcpSocket::disconnected, this,
            [this] { fail(QStringLiteral("Transport disconnected.")); });
    connect(&responseTimer, &QTimer::timeout, this, [this] {
        if (awaitingPassword)
            fail(QStringLiteral("Network authentication timed out."));
        else
            fail(QStringLiteral("No response to %1").arg(QString::fromLatin1(current.bytes)));
    });
    connect(&reconnectTimer, &QTimer::timeout, this, [this] { connectTransport(); });
    connect(&pollTimer, &QTimer::timeout, this, [this] { poll(); });
    connect(&passwordFollowUp, &QTimer::timeout, this, [this] { followPassword(); });
}

RolandRemoteSwitcher::~RolandRemoteSwitcher() {
    close();
    // The socket is a child object and outlives this class's own members, so its signals are cut
    // before those members go.
    disconnect(socket, nullptr, this, nullptr);
}

QString RolandRemoteSwitcher::connectionDetail() const {
    return QStringLiteral("%1 / %2").arg(QString::fromUtf8(profile.name),
                                         rolandTransportName(profile.transport));
}

// True means that the first attempt has started, not that the switcher answered; that is told
// later by connectionOpened. Settings refused here are not retried.
bool RolandRemoteSwitcher::open(QString* error) {
    close();
    if (!rolandSwitcherSupported(model)) {
        setError(error, QStringLiteral("Selected switcher is unavailable on this platform."));
        return false;
    }
    if (!rolandLanAddress(settings.host, &address)) {
        setError(error, QStringLiteral("Enter a valid IPv4 address."));
        return false;
    }
    if (profile.passwordLength != 0
        && (settings.password.size() != profile.passwordLength
            || !printablePassword(settings.password))) {
        setError(error, QStringLiteral(
                            "Enter the %1-character network password configured on the switcher.")
                            .arg(profile.passwordLength));
        return false;
    }
    active = true;
    connectTransport();
    return true;
}

void RolandRemoteSwitcher::connectTransport() {
    if (!active)
        return;
    reconnectTimer.stop();
    // An attempt that does not complete in time fails like an unanswered command.
    responseTimer.start();
    socket->connectToHost(address, quint16(settings.port), QIODevice::ReadWrite);
}

// Clears what belongs to one connection. `active` and the reconnect timer are left alone, because
// fail() calls this with that timer already running. Queued commands are dropped, not sent again
// after a reconnect.
void RolandRemoteSwitcher::resetConnection() {
    ready = false;
    awaitingPassword = false;
    passwordSent = false;
    identified = false;
    paused = false;
    responseTimer.stop();
    pollTimer.stop();
    passwordFollowUp.stop();
    queue.clear();
    current = Command();
    frameBuffer.clear();
    promptBuffer.clear();
    pendingLinkedIndex = -1;
    lastProgramIndex = -1;
    telnet.reset();
}

void RolandRemoteSwitcher::close() {
    // Cleared first, so that a disconnected signal raised by abort() finds fail() doing nothing.
    active = false;
    reconnectTimer.stop();
    resetConnection();
    socket->abort();
}

void RolandRemoteSwitcher::fail(const QString& message) {
    if (!active || reconnectTimer.isActive())
        return;
    // A running reconnect timer marks the link as down for sendNext(), receive() and further calls
    // of fail(). It starts before anything that may raise a signal, so one breakdown is reported
    // once.
    reconnectTimer.start();
    resetConnection();
    // The disconnection this causes is ignored: the reconnect timer runs.
    socket->abort();
    const QString text =
        withoutPassword(QStringLiteral("%1: %2").arg(QString::fromUtf8(profile.name), message));
    Q_EMIT connectionOpened(false, text);
    Q_EMIT errorOccurred(text);
}

QString RolandRemoteSwitcher::withoutPassword(QString text) const {
    if (!settings.password.isEmpty())
        text.replace(settings.password, QStringLiteral("[password omitted]"));
    return text;
}

bool RolandRemoteSwitcher::setProgramInput(int sourceNumber, QString* error) {
    if (sourceNumber < 1 || !ready || sourceNumber > profile.inputs) {
        setError(error, QStringLiteral("Switcher is not ready or input is out of range."));
        return false;
    }
    // Sources count from 1, the protocol from 0. Source 11 gives index 10, sent as PGM:10; or,
    // when the profile has a program address, as DTH: with that address and the hex value 0A.
    const int index = sourceNumber - 1;
    const QByteArray programAddress = QByteArray(profile.programAddress).toUpper();
    Command command;
    command.bytes = programAddress.isEmpty()
                        ? "PGM:" + QByteArray::number(index) + ';'
                        : "DTH:" + programAddress + ','
                              + QByteArray::number(index, 16).toUpper().rightJustified(2, '0')
                              + ';';
    command.expect = 3;
    command.input = index;
    return enqueue(command, error);
}

bool RolandRemoteSwitcher::setFadeToBlack(bool on, QString* error) {
    if (!ready || !profile.canFtb) {
        setError(error, QStringLiteral("FTB is unavailable for this model or connection."));
        return false;
    }
    Command command;
    if (model == RolandSwitcherModel::Vr120Hd)
        command.bytes = on ? QByteArrayLiteral("FTB:ON;") : QByteArrayLiteral("FTB:OFF;");
    else
        command.bytes = on ? QByteArrayLiteral("FDE:1;") : QByteArrayLiteral("FDE:0;");
    command.expect = 3;
    return enqueue(command, error);
}

void RolandRemoteSwitcher::poll() {
    // A busy link skips this round, so polls do not pile up or delay the commands that are
    // waiting.
    if (!ready || current.expect != 0 || !queue.isEmpty())
        return;
    if (profile.canReceive)
        enqueue({statusQuery(), 2, -1}, nullptr);
    else
        enqueue({QByteArrayLiteral("VER;"), 1, -1}, nullptr);
}

int RolandRemoteSwitcher::tallySize() const {
    return model == RolandSwitcherModel::V1_4K ? profile.maxTallyIndex : profile.maxTallyIndex + 1;
}

QByteArray RolandRemoteSwitcher::statusQuery() const {
    // The size is six hex digits: a maxTallyIndex of 15 means 16 entries and gives
    // RQH:0C0000,000010; while V1_4K with the same index asks for 15, written 00000F.
    return "RQH:0C0000," + QByteArray::number(tallySize(), 16).toUpper().rightJustified(6, '0')
           + ';';
}

// A full queue is treated as a broken link: fail() empties it and reconnects. True means only that
// the command was queued; if the write then fails, fail() reports it and the return value does
// not.
bool RolandRemoteSwitcher::enqueue(const Command& command, QString* error) {
    if (queue.size() >= kMaxQueued) {
        setError(error, QStringLiteral("Command queue full."));
        fail(QStringLiteral("Command queue full."));
        return false;
    }
    queue.append(command);
    sendNext();
    return true;
}

void RolandRemoteSwitcher::sendNext() {
    // A command held back here stays queued: complete(), the end of a pause and the next enqueue()
    // all come back to this method.
    if (!active || awaitingPassword || paused || current.expect != 0 || queue.isEmpty()
        || reconnectTimer.isActive())
        return;
    current = queue.takeFirst();
    if (socket->write(current.bytes) != current.bytes.size()) {
        fail(QStringLiteral("Command send failed."));
        return;
    }
    socket->flush();
    Q_EMIT diagnosticEvent(QStringLiteral("TX"), QString::fromLatin1(current.bytes));
    responseTimer.start();
}

void RolandRemoteSwitcher::complete() {
    responseTimer.stop();
    current = Command();
    // The reply in hand is handled to its end before the next command goes out.
    QMetaObject::invokeMethod(
        this, [this] { sendNext(); }, Qt::QueuedConnection);
}

void RolandRemoteSwitcher::receive() {
    const QByteArray chunk = socket->readAll();
    for (const char c : chunk) {
        // Checked for each byte, because the one before may have ended the connection, and the
        // rest of the chunk must not reach the cleared state.
        if (!active || reconnectTimer.isActive())
            return;
        unsigned char data = 0;
        QByteArray refusal;
        if (telnet.feed(static_cast<unsigned char>(c), &data, &refusal))
            consume(data);
        else if (!refusal.isEmpty())
            socket->write(refusal);
    }
}

void RolandRemoteSwitcher::consumePrompt(unsigned char byte) {
    promptBuffer.append(char(byte));
    // At 1025 bytes the oldest 512 go and 513 stay. The tail is what matters: the word may still
    // be arriving in pieces.
    if (promptBuffer.size() > kFrameLimit)
        promptBuffer.remove(0, 512);
}

void RolandRemoteSwitcher::consume(unsigned char byte) {
    if (awaitingPassword) {
        consumePrompt(byte);
        if (!promptBuffer.toLower().contains("password"))
            return;
        if (passwordSent) {
            fail(QStringLiteral("Network password was rejected."));
            return;
        }
        passwordSent = true;
        // Emptied so that the prompt just answered is not found again and taken for a refusal.
        promptBuffer.clear();
        // Written straight to the socket: never queued, never traced.
        const QByteArray line = settings.password.toLatin1() + "\r\n";
        if (socket->write(line) != line.size()) {
            fail(QStringLiteral("Authentication send failed."));
            return;
        }
        socket->flush();
        Q_EMIT diagnosticEvent(QStringLiteral("AUTH"), QStringLiteral("Password sent (omitted)."));
        passwordFollowUp.start();
        return;
    }
    if (passwordSent && !identified) {
        // A switcher that asks again, at any time before it named itself, refused the password.
        consumePrompt(byte);
        if (promptBuffer.toLower().contains("password")) {
            fail(QStringLiteral("Network password was rejected."));
            return;
        }
    }
    switch (byte) {
        case kStx:
            frameBuffer.clear();
            return;
        case kAck:
            // An ACK byte answers a command only between frames; inside one it is ignored.
            if (frameBuffer.isEmpty())
                acknowledge();
            return;
        case '\n':
        case '\r':
        case ';':
            // An empty buffer is no frame, so a semicolon followed by CR and LF ends one frame,
            // not three.
            if (!frameBuffer.isEmpty()) {
                const QByteArray frame = frameBuffer.trimmed();
                frameBuffer.clear();
                handleFrame(frame);
            }
            return;
        case kXon:
            paused = false;
            // With no command in flight the timer was running only for the pause, so it stops.
            // Otherwise it goes on timing the reply that is still due.
            if (current.expect == 0)
                responseTimer.stop();
            sendNext();
            return;
        case kXoff:
            paused = true;
            // Runs even with no command in flight, so a pause on an idle link that lasts 4 s
            // becomes a failure.
            responseTimer.start();
            return;
        default:
            break;
    }
    if (byte < 0x20)
        return;
    if (frameBuffer.size() >= kFrameLimit) {
        fail(QStringLiteral("Response frame exceeded the limit."));
        return;
    }
    frameBuffer.append(char(byte));
}

void RolandRemoteSwitcher::followPassword() {
    if (!active || !awaitingPassword || reconnectTimer.isActive())
        return;
    // sendNext() holds everything back while this is set, so it is cleared before VER is queued.
    awaitingPassword = false;
    promptBuffer.clear();
    frameBuffer.clear();
    enqueue({QByteArrayLiteral("VER;"), 1, -1}, nullptr);
}

void RolandRemoteSwitcher::acknowledge() {
    if (current.expect != 3)
        return;
    Q_EMIT diagnosticEvent(QStringLiteral("RX"), QStringLiteral("ACK"));
    if (current.input >= 0) {
        // The acknowledged request becomes the last known input, so a tally that later confirms
        // the linked source does not count as a change.
        lastProgramIndex = current.input;
        // With sourceNumber 3, a request for index 2 starts the wait for its tally; a request for
        // another input cancels such a wait.
        pendingLinkedIndex = current.input + 1 == settings.sourceNumber ? current.input : -1;
        linkedDeadline.setRemainingTime(kLinkedObservationMs, Qt::CoarseTimer);
    }
    complete();
}

void RolandRemoteSwitcher::handleFrame(const QByteArray& frame) {
    if (frame == "ACK") {
        acknowledge();
        return;
    }
    if (frame.startsWith("ERR:")) {
        // The password is removed before the cut to 16 characters, as a password cut in half would
        // no longer match.
        fail(QStringLiteral("Device rejected command: %1")
                 .arg(withoutPassword(QString::fromLatin1(frame)).left(16)));
        return;
    }
    if (current.expect == 2) {
        static const QByteArray prefix("DTH:0C0000,");
        if (!frame.toUpper().startsWith(prefix))
            return;
        const QByteArray payload = frame.mid(prefix.size());
        static const QRegularExpression digits(QStringLiteral("^[0-2]+$"));
        if (payload.size() != 2 * tallySize()
            || !digits.match(QString::fromLatin1(payload)).hasMatch()) {
            fail(QStringLiteral("Invalid parameter response."));
            return;
        }
        const QByteArray tally = QByteArray::fromHex(payload);
        for (const char value : tally) {
            // The digit test lets 12 through, which fromHex turns into 18; such values are refused
            // here.
            if (value > 2) {
                fail(QStringLiteral("Invalid tally value."));
                return;
            }
        }
        Q_EMIT diagnosticEvent(QStringLiteral("RX"), withoutPassword(QString::fromLatin1(frame)));
        // Once ready, a tally without any entry of 1 changes nothing, so it is not reported as the
        // linked source leaving program. Before that it still goes to observe(), which needs a
        // baseline to become ready.
        if (ready && !tally.contains(char(1))) {
            complete();
            return;
        }
        const int linked = settings.sourceNumber - 1;
        // With sourceNumber 3, entries that begin 00 00 01 give observe(2). A third entry of 00 or
        // 02, or a tally too short to have one, gives -1.
        observe(linked < tally.size() && tally.at(linked) == 1 ? linked : -1);
        return;
    }
    if (current.expect == 1) {
        if (!frame.startsWith("VER:"))
            return;
        // The name is the text up to the first comma: VER:V-8HD,1.0 gives V-8HD. It must equal the
        // profile's name exactly, case included.
        const QByteArray name = frame.mid(4).split(',').value(0).trimmed();
        if (name != QByteArray(profile.name)) {
            fail(QStringLiteral("Connected device does not match the selected model."));
            return;
        }
        identified = true;
        promptBuffer.clear();
        Q_EMIT diagnosticEvent(QStringLiteral("VERSION"),
                               withoutPassword(QString::fromLatin1(frame)).left(100));
        complete();
        if (!profile.canReceive)
            becomeReady();
        else
            enqueue({statusQuery(), 2, -1}, nullptr);
    }
}

void RolandRemoteSwitcher::observe(int index) {
    if (index < -1 || index > profile.maxTallyIndex) {
        fail(QStringLiteral("Invalid input response."));
        return;
    }
    // Read before complete(), which clears `current`.
    const bool statusExpected = current.expect == 2;
    // The tally may lag behind an acknowledged request for the linked source. Until it shows that
    // source, other results are passed over for up to 5 s, so the old state is not reported as a
    // change. After that the wait ends and the result counts as usual.
    if (pendingLinkedIndex >= 0) {
        if (index == pendingLinkedIndex) {
            pendingLinkedIndex = -1;
        } else if (linkedDeadline.hasExpired()) {
            pendingLinkedIndex = -1;
            Q_EMIT diagnosticEvent(
                QStringLiteral("OBSERVATION"),
                QStringLiteral(
                    "Requested input was not observed before another source became active."));
        } else {
            if (statusExpected)
                complete();
            return;
        }
    }
    const int previous = lastProgramIndex;
    lastProgramIndex = index;
    if (statusExpected)
        complete();
    if (!ready) {
        // The baseline: what is on program at connecting is never a request.
        becomeReady();
        return;
    }
    // Only changes are signalled. Index 2 is told as input 3, and -1, the linked source not on
    // program, as 0.
    if (reportProgramInput && index != previous)
        Q_EMIT programInputChanged(index + 1);
}

void RolandRemoteSwitcher::becomeReady() {
    // Set before the signal, so that a slot can send a command at once.
    ready = true;
    pollTimer.start();
    Q_EMIT connectionOpened(true, connectionDetail());
}

}  // namespace tavrin
