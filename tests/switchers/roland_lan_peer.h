#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

// A scripted Roland switcher on a loopback TCP port: it greets (prompt, telnet offers), takes
// the password line, answers "VER;", the status queries and the commands the way the model does,
// records every byte and command it receives, and misbehaves when a test tells it to. Text
// framing is that of the LAN models; STX framing that of the VR-50HD MK II.

namespace switchertest {

class RolandLanPeer : public QObject {
    Q_OBJECT

public:
    enum class Framing { Text, Stx };

    struct Command {
        QByteArray text;  // without STX, ending in ";"
        qint64 atMs = 0;  // on the peer's clock
        int connection = 0;
    };

    explicit RolandLanPeer(Framing framing = Framing::Text, QObject* parent = nullptr);

    quint16 port() const { return server.serverPort(); }
    qint64 nowMs() const { return clock.elapsed(); }

    // --- the script ---
    // Sent one after another, 20 ms apart, when a connection is accepted.
    QList<QByteArray> greeting;
    // Text framing: the first line ending in CR LF of a connection is the password.
    bool expectPassword = false;
    // After the password line, "Password:" again after this many ms (and no more answers).
    int repromptAfterMs = -1;
    QByteArray versionName = "V-160HD";
    // Hex digits of the tally table ("DTH:0C0000," reply), or the digit of "QPG:".
    QByteArray tally;
    QByteArray programDigit = "0";
    // Answers nothing at all while set.
    bool silent = false;
    // Sees each command first: return true when it answered (the reply may be empty: silence).
    std::function<bool(const QByteArray& command, QByteArray* reply)> intercept;

    // The model's own answer to a command.
    QByteArray answerOf(const QByteArray& command) const;
    // Two hex digits per entry; `on` entries (0-based) hold 01, `other` entries hold their value.
    static QByteArray tallyDigits(int size, const QList<int>& on = {});

    // --- actions ---
    void send(const QByteArray& bytes);
    void dropConnection();

    // --- the record ---
    QByteArray received;
    QList<Command> commands;
    QList<QByteArray> passwordLines;
    QList<qint64> connectionTimes;
    QList<QByteArray> commandTexts() const;
    QList<QByteArray> startingWith(const QByteArray& prefix) const;
    int countOf(const QByteArray& prefix) const { return int(startingWith(prefix).size()); }
    // Waits until `count` commands starting with `prefix` arrived in all.
    bool waitForCommands(const QByteArray& prefix, int count, int timeoutMs = 30000) const;

Q_SIGNALS:
    void commandReceived(QByteArray text);

private:
    void accept();
    void read();

    const Framing framing;
    QTcpServer server;
    QPointer<QTcpSocket> client;
    QElapsedTimer clock;
    // Per connection: telnet bytes still to skip, the open line or frame, the password state.
    int skipTelnet = 0;
    bool passwordTaken = false;
    bool frameOpen = false;
    QByteArray pending;
};

}  // namespace switchertest
