/*
 * Plays the switcher's side of a TCP conversation on the Qt event loop. accept() makes the newest
 * connection the current one and resets the parse state. read() then takes its bytes through
 * telnet skipping, the password line and the framing, and records each finished command before any
 * reply. The intercept hook has first say on a reply, and answerOf() supplies it otherwise.
 */
#include "roland_lan_peer.h"

#include <QTest>
#include <QTimer>

namespace switchertest {

RolandLanPeer::RolandLanPeer(Framing framing, QObject* parent) : QObject(parent), framing(framing) {
    clock.start();
    connect(&server, &QTcpServer::newConnection, this, &RolandLanPeer::accept);
    // Port 0 lets the system pick a free port, so port() has a usable value only after this call.
    server.listen(QHostAddress::LocalHost, 0);
}

// For size 3 with entry 1 on, the result is "000100".
QByteArray RolandLanPeer::tallyDigits(int size, const QList<int>& on) {
    QByteArray digits;
    for (int i = 0; i < size; ++i)
        digits += on.contains(i) ? "01" : "00";
    return digits;
}

QByteArray RolandLanPeer::answerOf(const QByteArray& command) const {
    const bool stx = framing == Framing::Stx;
    const QByteArray open = stx ? QByteArray("\x02") : QByteArray();
    if (command == "VER;")
        return open + "VER:" + versionName + ",1.00;";
    if (!stx && command.startsWith("RQH:"))
        return "DTH:0C0000," + tally + ";";
    if (stx && command == "QPG;")
        return open + "QPG:" + programDigit + ";";
    // Whatever has no reply of its own gets the bare byte 0x06, such as "QPG;" under text framing.
    return QByteArray("\x06");
}

void RolandLanPeer::send(const QByteArray& bytes) {
    if (client) {
        client->write(bytes);
        client->flush();
    }
}

void RolandLanPeer::dropConnection() {
    if (client)
        client->disconnectFromHost();
}

QList<QByteArray> RolandLanPeer::commandTexts() const {
    QList<QByteArray> texts;
    for (const Command& command : commands)
        texts << command.text;
    return texts;
}

QList<QByteArray> RolandLanPeer::startingWith(const QByteArray& prefix) const {
    QList<QByteArray> texts;
    for (const Command& command : commands)
        if (command.text.startsWith(prefix))
            texts << command.text;
    return texts;
}

bool RolandLanPeer::waitForCommands(const QByteArray& prefix, int count, int timeoutMs) const {
    return QTest::qWaitFor([&] { return countOf(prefix) >= count; }, timeoutMs);
}

void RolandLanPeer::accept() {
    // One newConnection signal can stand for several waiting sockets, so the queue is drained.
    while (QTcpSocket* const next = server.nextPendingConnection()) {
        if (client)
            client->abort();
        client = next;
        connectionTimes << nowMs();
        skipTelnet = 0;
        passwordTaken = false;
        frameOpen = false;
        pending.clear();
        connect(next, &QTcpSocket::readyRead, this, &RolandLanPeer::read);
        connect(next, &QTcpSocket::disconnected, next, &QObject::deleteLater);
        for (int i = 0; i < greeting.size(); ++i) {
            const QByteArray chunk = greeting.at(i);
            // The socket is the timer's context object, so chunks still due are dropped when it is
            // deleted. The third chunk goes out after 40 ms.
            QTimer::singleShot(20 * i, next, [next, chunk] {
                next->write(chunk);
                next->flush();
            });
        }
    }
}

void RolandLanPeer::read() {
    auto* const socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket || socket != client)
        return;
    const int connection = int(connectionTimes.size());
    const QByteArray chunk = socket->readAll();
    received += chunk;
    for (const char c : chunk) {
        // The count is a member because a telnet sequence can be split between two reads.
        if (skipTelnet > 0) {
            --skipTelnet;
            continue;
        }
        if (uchar(c) == 0xff) {
            skipTelnet = 2;
            continue;
        }
        // Until CR LF arrives, a ";" is part of the password and ends no command.
        if (framing == Framing::Text && expectPassword && !passwordTaken) {
            pending += c;
            if (pending.endsWith("\r\n")) {
                passwordTaken = true;
                passwordLines << pending.chopped(2);
                pending.clear();
                if (repromptAfterMs >= 0) {
                    QTimer::singleShot(repromptAfterMs, socket, [socket] {
                        socket->write("Password:");
                        socket->flush();
                    });
                }
            }
            continue;
        }
        // An STX in the middle of a frame discards what was collected and starts over.
        if (framing == Framing::Stx && c == '\x02') {
            frameOpen = true;
            pending.clear();
            continue;
        }
        if (framing == Framing::Stx && !frameOpen)
            continue;
        pending += c;
        if (c != ';')
            continue;
        const QByteArray text = pending;
        pending.clear();
        frameOpen = false;
        commands << Command{text, nowMs(), connection};
        Q_EMIT commandReceived(text);
        // The command is already recorded and signalled here, so a test can still count what a
        // silent peer was sent.
        if (silent || repromptAfterMs >= 0)
            continue;
        QByteArray reply;
        if (!(intercept && intercept(text, &reply)))
            reply = answerOf(text);
        if (!reply.isEmpty())
            send(reply);
    }
}

}  // namespace switchertest
