#pragma once

#include "switchers/roland_lan_text.h"
#include "switchers/roland_switcher_profiles.h"
#include "switchers/switcher_device.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QTimer>

class QTcpSocket;

// A Roland switcher driven over the local network with short text commands ending in ";": one
// TCP connection, telnet options refused, the network password answered at the prompt, "VER;"
// to check the model, then the tally table polled (or "VER;" as keep-alive for models that
// cannot report their program input). Reconnects every 3 s after any failure until closed.
// Lives on the switcher worker thread.

namespace tavrin {

class RolandRemoteSwitcher : public SwitcherDevice {
public:
    RolandRemoteSwitcher(RolandSwitcherModel model, RolandModelSettings settings,
                         bool reportProgramInput, QObject* parent = nullptr);
    ~RolandRemoteSwitcher() override;

    bool open(QString* error) override;
    bool opensAsynchronously() const override { return true; }
    void close() override;
    bool setProgramInput(int sourceNumber, QString* error) override;
    bool setFadeToBlack(bool active, QString* error) override;
    // "V-160HD / LAN".
    QString connectionDetail() const override;

    struct Command {
        QByteArray bytes;
        // 1 version reply, 2 status reply, 3 acknowledgement; 0 means nothing in flight.
        int expect = 0;
        // 0-based input the command puts on program, -1 for every other command.
        int input = -1;
    };

private:
    void connectTransport();
    void poll();
    bool enqueue(const Command& command, QString* error);
    void sendNext();
    void complete();
    void receive();
    void consume(unsigned char byte);
    void consumePrompt(unsigned char byte);
    void followPassword();
    void acknowledge();
    void handleFrame(const QByteArray& frame);
    void observe(int index);
    void becomeReady();
    QByteArray statusQuery() const;
    int tallySize() const;
    void fail(const QString& message);
    void resetConnection();
    // `text` with the network password taken out; it never leaves the device in a signal.
    QString withoutPassword(QString text) const;

    const RolandSwitcherModel model;
    const RolandSwitcherProfile& profile;
    const RolandModelSettings settings;
    const bool reportProgramInput;
    QHostAddress address;
    bool active = false;
    bool ready = false;
    bool awaitingPassword = false;
    bool passwordSent = false;
    // The switcher named the selected model on this connection; until then any password
    // prompt means the password was refused.
    bool identified = false;
    bool paused = false;
    int lastProgramIndex = -1;
    int pendingLinkedIndex = -1;
    QDeadlineTimer linkedDeadline{0, Qt::CoarseTimer};
    RolandTelnetFilter telnet;
    QByteArray frameBuffer;
    QByteArray promptBuffer;
    Command current;
    QList<Command> queue;
    QTcpSocket* const socket;
    QTimer responseTimer;
    QTimer pollTimer;
    QTimer reconnectTimer;
    // "VER;" follows the password after 150 ms; stopped with the connection it belongs to.
    QTimer passwordFollowUp;
};

}  // namespace tavrin
