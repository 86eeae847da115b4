#pragma once

#include <QByteArray>
#include <QString>

class QHostAddress;

// What the two Roland LAN devices share: the literal IPv4 address they accept, and the filter
// that takes telnet negotiation out of the switcher's byte stream and refuses every option.

namespace tavrin {

// A dotted IPv4 address that names one host: not 0.0.0.0, not 255.255.255.255, not multicast.
// Host names are never looked up, so the password goes only to the address typed.
bool rolandLanAddress(const QString& host, QHostAddress* address);

class RolandTelnetFilter {
public:
    // Feeds one received byte. True when it is a data byte (then in `data`); a refusal to send
    // back, if the byte completes an offer, is put into `reply`.
    bool feed(unsigned char byte, unsigned char* data, QByteArray* reply);
    void reset() {
        state = 0;
        verb = 0;
    }

private:
    // 0 data, 1 after IAC, 2 option of a verb, 3 subnegotiation, 4 IAC inside it.
    int state = 0;
    unsigned char verb = 0;
};

}  // namespace tavrin
