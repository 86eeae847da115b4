/*
 * Decides which typed strings count as a switcher's LAN address, and strips telnet commands from a
 * byte stream one byte at a time. The filter keeps its place in `state` and `verb` between calls,
 * so a command may be split across network reads. reset() belongs before each new connection, or a
 * half-read command would swallow its first bytes.
 */
#include "switchers/roland_lan_text.h"

#include "switchers/roland_switcher_profiles.h"

#include <QHostAddress>

namespace tavrin {

namespace {

constexpr unsigned char kIac = 255;
constexpr unsigned char kSb = 250;
constexpr unsigned char kWill = 251;
constexpr unsigned char kDo = 253;
constexpr unsigned char kDont = 254;
constexpr unsigned char kSe = 240;

}  // namespace

bool rolandLanAddress(const QString& host, QHostAddress* address) {
    // The strict dotted form first: Qt alone would also take short forms such as "10.1".
    if (!isRolandHostAddress(host))
        return false;
    const QHostAddress parsed(host);
    if (parsed.isNull() || parsed.protocol() != QAbstractSocket::IPv4Protocol
        || parsed.isMulticast() || parsed == QHostAddress(QHostAddress::AnyIPv4)
        || parsed == QHostAddress(QHostAddress::Broadcast))
        return false;
    if (address)
        *address = parsed;
    return true;
}

bool RolandTelnetFilter::feed(unsigned char byte, unsigned char* data, QByteArray* reply) {
    switch (state) {
        case 0:
            if (byte == kIac) {
                state = 1;
                return false;
            }
            *data = byte;
            return true;
        case 1:
            // A doubled 255 stands for one data byte of value 255.
            if (byte == kIac) {
                state = 0;
                *data = byte;
                return true;
            }
            if (byte >= kWill && byte <= kDont) {
                verb = byte;
                state = 2;
            } else {
                state = byte == kSb ? 3 : 0;
            }
            return false;
        case 2:
            // DO is answered with WONT and WILL with DONT: FF FD 01 gives FF FC 01. WONT and DONT
            // get no reply.
            if (verb == kDo)
                *reply = QByteArray("\xff\xfc", 2) + char(byte);
            else if (verb == kWill)
                *reply = QByteArray("\xff\xfe", 2) + char(byte);
            state = 0;
            return false;
        case 3:
            if (byte == kIac)
                state = 4;
            return false;
        default:
            // Only SE after IAC ends the subnegotiation; a doubled 255 goes back to skipping.
            state = byte == kSe ? 0 : 3;
            return false;
    }
}

}  // namespace tavrin
