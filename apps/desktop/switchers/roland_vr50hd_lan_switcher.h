#pragma once

#include "switchers/roland_lan_text.h"
#include "switchers/switcher_device.h"

#include <QHostAddress>
#include <QList>
#include <QTimer>

class QTcpSocket;

// The Roland VR-50HD MK II over the local network: every command and reply framed by STX and
// ";", no password and no flow control, and every change of the program input reported (not
// only the linked one). Reconnects every 3 s after any failure until closed. Lives on the
// switcher worker thread.

namespace tavrin {

class RolandVr50HdLanSwitcher : public SwitcherDevice {
public:
    RolandVr50HdLanSwitcher(QString host, int port, bool reportProgramInput,
                            QObject* parent = nullptr);
    ~RolandVr50HdLanSwitcher() override;

    bool open(QString* error) override;
    bool opensAsynchronously() const override { return true; }
    void close() override;
    // INPUT 1 to 4.
    bool setProgramInput(int sourceNumber, QString* error) override;
    bool setFadeToBlack(bool active, QString* error) override;
    // "VR-50HD MK II LAN 192.168.0.20:8023".
    QString connectionDetail() const override;

    struct Command {
        QByteArray bytes;
        // 1 version reply, 2 status reply, 3 acknowledgement; 0 means nothing in flight.
        int expect = 0;
        // 0-based input the command selects, -1 for every other command.
        int input = -1;
    };

private:
    void connectSocket();
    void poll();
    void receive();
    bool enqueue(const Command& command, QString* error);
    void sendNext();
    void completeCommand();
    void consumeByte(unsigned char byte);
    void handleFrame(const QByteArray& frame);
    void fail(const QString& message);
    void resetConnection();

    const QString host;
    const quint16 port;
    const bool portValid;
    const bool reportProgramInput;
    QHostAddress address;
    bool active = false;
    bool ready = false;
    int lastProgramIndex = -1;
    RolandTelnetFilter telnet;
    bool frameOpen = false;
    QByteArray frameBuffer;
    Command current;
    QList<Command> queue;
    QTcpSocket* const socket;
    QTimer responseTimer;
    QTimer pollTimer;
    QTimer reconnectTimer;
};

}  // namespace tavrin
