/*
 * Drives the switcher over one TCP socket with one command in flight at a time. Connecting sends
 * VER;, the version reply leads to QPG;, and the first status reply is the baseline that makes the
 * device ready; from then on a timer polls with QPG;. Received bytes pass the telnet filter, are
 * cut into frames and are matched against the command in flight, whose completion lets the next
 * queued one go. Failures go through fail, which clears the connection state and starts the
 * reconnect timer; while that timer runs, further errors and received bytes are ignored.
 */
#include "switchers/roland_vr50hd_lan_switcher.h"

#include <QTcpSocket>

namespace tavrin {

namespace {

constexpr int kMaxQueued = 32;
constexpr int kFrameLimit = 1024;
constexpr unsigned char kStx = 0x02;
constexpr unsigned char kAck = 0x06;

void setError(QString* error, const QString& text) {
    if (error)
        *error = text;
}

}  // namespace

// portValid tests the int parameter, which hides the member of the same name here. The quint16
// member wraps, so 70000 would turn into the plausible port 4464.
RolandVr50HdLanSwitcher::RolandVr50HdLanSwitcher(QString givenHost, int port,
                                                 bool reportProgramInput, QObject* parent)
    : SwitcherDevice(parent),
      host(givenHost.trimmed()),
      port(quint16(port)),
      portValid(port >= 1 && port <= 65535),
      reportProgramInput(reportProgramInput),
      socket(new QTcpSocket(this)) {
    socket->setReadBufferSize(4096);
    // Coarse timers may fire up to 5 % early: a timeout, a poll or a retry comes no sooner
    // than its interval says.
    for (QTimer* timer : {&responseTimer, &pollTimer, &reconnectTimer})
        timer->setTimerType(Qt::PreciseTimer);
    responseTimer.setSingleShot(true);
    responseTimer.setInterval(3000);
    // With input reporting on, a change is looked for four times a second. The slow poll still
    // finds a dead link, because an unanswered QPG; runs into the response timeout.
    pollTimer.setInterval(reportProgramInput ? 250 : 2000);
    reconnectTimer.setSingleShot(true);
    reconnectTimer.setInterval(3000);

    connect(socket, &QTcpSocket::connected, this, [this] {
        if (!active)
            return;
        responseTimer.stop();
        enqueue({QByteArrayLiteral("VER;"), 1, -1}, nullptr);
    });
    connect(socket, &QTcpSocket::readyRead, this, [this] { receive(); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError code) {
        // A close by the switcher is reported once, as the disconnection that follows.
        if (code != QAbstractSocket::RemoteHostClosedError)
            fail(QStringLiteral("VR-50HD MK II LAN: %1").arg(socket->errorString()));
    });
    connect(socket, &QTcpSocket::disconnected, this,
            [this] { fail(QStringLiteral("VR-50HD MK II LAN disconnected.")); });
    connect(&responseTimer, &QTimer::timeout, this, [this] {
        fail(QStringLiteral("VR-50HD MK II LAN response timed out (%1).")
                 .arg(QString::fromLatin1(current.bytes)));
    });
    connect(&reconnectTimer, &QTimer::timeout, this, [this] { connectSocket(); });
    connect(&pollTimer, &QTimer::timeout, this, [this] { poll(); });
}

RolandVr50HdLanSwitcher::~RolandVr50HdLanSwitcher() {
    close();
    // The socket is a child object and lives on until the QObject destructor, after this class's
    // own members are gone, so its signals must not reach the lambdas from here on.
    disconnect(socket, nullptr, this, nullptr);
}

QString RolandVr50HdLanSwitcher::connectionDetail() const {
    return QStringLiteral("VR-50HD MK II LAN %1:%2").arg(host).arg(port);
}

// True means that an attempt has started; its outcome follows through connectionOpened. The close
// at the start lets a second open begin from a clear state.
bool RolandVr50HdLanSwitcher::open(QString* error) {
    close();
    if (!portValid || !rolandLanAddress(host, &address)) {
        setError(error, QStringLiteral(
                            "Enter the VR-50HD MK II IPv4 address and TCP port (default 8023)."));
        return false;
    }
    active = true;
    connectSocket();
    return true;
}

void RolandVr50HdLanSwitcher::connectSocket() {
    if (!active)
        return;
    reconnectTimer.stop();
    responseTimer.start();
    socket->connectToHost(address, port, QIODevice::ReadWrite);
}

// Clears what belongs to one connection and leaves active, the reconnect timer and the socket to
// the caller. With lastProgramIndex at -1, the first status after a reconnect is a baseline and
// not a change.
void RolandVr50HdLanSwitcher::resetConnection() {
    ready = false;
    responseTimer.stop();
    pollTimer.stop();
    queue.clear();
    current = Command();
    frameBuffer.clear();
    frameOpen = false;
    telnet.reset();
    lastProgramIndex = -1;
}

void RolandVr50HdLanSwitcher::close() {
    // Cleared before the abort, so that fail returns at once on the disconnected signal and starts
    // no reconnect.
    active = false;
    reconnectTimer.stop();
    resetConnection();
    socket->abort();
}

void RolandVr50HdLanSwitcher::fail(const QString& message) {
    if (!active || reconnectTimer.isActive())
        return;
    reconnectTimer.start();
    resetConnection();
    // The disconnection this causes is ignored: the reconnect timer runs.
    socket->abort();
    Q_EMIT connectionOpened(false, message);
    Q_EMIT errorOccurred(message);
}

bool RolandVr50HdLanSwitcher::setProgramInput(int sourceNumber, QString* error) {
    if (sourceNumber < 1 || sourceNumber > 4 || !ready) {
        setError(error,
                 QStringLiteral("VR-50HD MK II requires a ready LAN connection and INPUT 1-4."));
        return false;
    }
    const int index = sourceNumber - 1;
    // True means queued, not acknowledged. Input 3 goes out as PGM:2; and waits for an ACK.
    return enqueue({"PGM:" + QByteArray::number(index) + ';', 3, index}, error);
}

bool RolandVr50HdLanSwitcher::setFadeToBlack(bool on, QString* error) {
    if (!ready) {
        setError(error, QStringLiteral("VR-50HD MK II LAN is not ready."));
        return false;
    }
    return enqueue({on ? QByteArrayLiteral("FDE:1;") : QByteArrayLiteral("FDE:0;"), 3, -1}, error);
}

void RolandVr50HdLanSwitcher::poll() {
    if (ready && current.expect == 0 && queue.isEmpty())
        enqueue({QByteArrayLiteral("QPG;"), 2, -1}, nullptr);
}

bool RolandVr50HdLanSwitcher::enqueue(const Command& command, QString* error) {
    if (queue.size() >= kMaxQueued) {
        const QString text = QStringLiteral("VR-50HD MK II LAN command queue is full.");
        setError(error, text);
        fail(text);
        return false;
    }
    queue.append(command);
    sendNext();
    return true;
}

// Sends nothing while a command is in flight: an ACK names no command, so it can be matched only
// by order.
void RolandVr50HdLanSwitcher::sendNext() {
    if (!active || current.expect != 0 || queue.isEmpty()
        || socket->state() != QAbstractSocket::ConnectedState)
        return;
    current = queue.takeFirst();
    const QByteArray bytes = char(kStx) + current.bytes;
    if (socket->write(bytes) != bytes.size()) {
        fail(QStringLiteral("Could not send VR-50HD MK II LAN command."));
        return;
    }
    socket->flush();
    Q_EMIT diagnosticEvent(QStringLiteral("TX"), QString::fromLatin1(current.bytes));
    responseTimer.start();
}

// Emptying current frees the line at once. After a version reply, enqueue therefore sends QPG;
// directly, and the queued sendNext finds it in flight and returns.
void RolandVr50HdLanSwitcher::completeCommand() {
    responseTimer.stop();
    current = Command();
    // The reply in hand is handled to its end before the next command goes out.
    QMetaObject::invokeMethod(
        this, [this] { sendNext(); }, Qt::QueuedConnection);
}

void RolandVr50HdLanSwitcher::receive() {
    const QByteArray chunk = socket->readAll();
    for (const char c : chunk) {
        // Tested for each byte, because a byte may complete a frame that fails the connection; the
        // rest of the chunk then belongs to a connection already given up.
        if (!active || reconnectTimer.isActive())
            return;
        unsigned char data = 0;
        QByteArray refusal;
        if (telnet.feed(static_cast<unsigned char>(c), &data, &refusal))
            consumeByte(data);
        else if (!refusal.isEmpty())
            socket->write(refusal);
    }
}

void RolandVr50HdLanSwitcher::consumeByte(unsigned char byte) {
    if (byte == kStx) {
        frameBuffer.clear();
        frameOpen = true;
        return;
    }
    if (!frameOpen) {
        if (byte == kAck && current.expect == 3) {
            Q_EMIT diagnosticEvent(QStringLiteral("RX"), QStringLiteral("ACK"));
            // An acknowledged select counts as the program input, so the next poll showing it is
            // not reported as a change.
            if (current.input >= 0)
                lastProgramIndex = current.input;
            completeCommand();
        }
        return;
    }
    if (byte == ';') {
        frameOpen = false;
        // Copied out first, because handleFrame may call fail, which clears frameBuffer.
        const QByteArray frame = frameBuffer;
        frameBuffer.clear();
        handleFrame(frame);
        return;
    }
    if (frameBuffer.size() >= kFrameLimit) {
        fail(QStringLiteral("VR-50HD MK II LAN response exceeded the frame limit."));
        return;
    }
    frameBuffer.append(char(byte));
}

void RolandVr50HdLanSwitcher::handleFrame(const QByteArray& frame) {
    if (frame.startsWith("ERR:")) {
        fail(QStringLiteral("VR-50HD MK II rejected %1: ERR:%2")
                 .arg(QString::fromLatin1(current.bytes), QString::fromLatin1(frame.mid(4))));
        return;
    }
    if (current.expect == 1 && frame.startsWith("VER:")) {
        if (frame.mid(4).split(',').value(0).trimmed() != "VR-50HDMK2") {
            fail(QStringLiteral("The LAN device did not identify itself as VR-50HDMK2."));
            return;
        }
        Q_EMIT diagnosticEvent(QStringLiteral("VERSION"), QString::fromLatin1(frame.left(100)));
        completeCommand();
        enqueue({QByteArrayLiteral("QPG;"), 2, -1}, nullptr);
        return;
    }
    if (!frame.startsWith("QPG:"))
        return;
    const QByteArray value = frame.mid(4).trimmed();
    if (value.size() != 1 || value.at(0) < '0' || value.at(0) > '4') {
        fail(QStringLiteral("Invalid VR-50HD MK II input status."));
        return;
    }
    // Before the baseline only the answer to our own QPG; counts. Once ready, a status that
    // arrives unasked is taken as well.
    const bool statusExpected = current.expect == 2;
    if (!statusExpected && !ready)
        return;
    Q_EMIT diagnosticEvent(QStringLiteral("RX"), QString::fromLatin1(frame));
    const int index = value.at(0) - '0';
    const int previous = lastProgramIndex;
    lastProgramIndex = index;
    // This empties current, so the echo test below can hold only for a status that arrives unasked
    // while a select is waiting.
    if (statusExpected)
        completeCommand();
    if (!ready) {
        // The baseline: what is on program at connecting is never a request.
        ready = true;
        pollTimer.start();
        Q_EMIT connectionOpened(true, connectionDetail());
        return;
    }
    // The switcher showing the input of a select still waiting for its acknowledgement is the
    // echo of that select.
    const bool echo = current.expect == 3 && current.input == index;
    if (reportProgramInput && previous >= 0 && index != previous && !echo)
        Q_EMIT programInputChanged(index + 1);
}

}  // namespace tavrin
