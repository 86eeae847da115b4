/*
 * Frames and unframes exclusive messages as plain byte arrays, holding no state. Both directions
 * build the same header from device id and model id, and the checksum covers what follows the
 * command byte.
 */
#include "switchers/roland_sysex.h"

namespace tavrin {
namespace {

QByteArray modelIdBytes(RolandSwitcherModel model) {
    return QByteArray::fromHex(rolandSwitcherProfile(model).modelId);
}

}  // namespace

QByteArray rolandSysEx(RolandSwitcherModel model, int deviceId, int command,
                       const QByteArray& body) {
    QByteArray message("\xF0\x41", 2);
    message.append(char(deviceId & 0xFF));
    message.append(modelIdBytes(model));
    message.append(char(command & 0xFF));
    message.append(body);
    unsigned sum = 0;
    // The checksum brings the low seven bits of the body's sum to zero: 00 12 00 03 adds up to
    // 0x15, so 0x6B is appended.
    for (const char byte : body)
        sum += std::uint8_t(byte);
    message.append(char((0u - sum) & 0x7F));
    message.append(char(0xF7));
    return message;
}

bool decodeRolandSysEx(RolandSwitcherModel model, int deviceId, const QByteArray& message,
                       QByteArray* address, QByteArray* data) {
    QByteArray prefix("\xF0\x41", 2);
    prefix.append(char(deviceId & 0xFF));
    prefix.append(modelIdBytes(model));
    prefix.append(char(0x12));
    const qsizetype p = prefix.size();
    // After the prefix come three address bytes, at least one data byte, the checksum and F7,
    // hence p + 6. Callers rely on the data not being empty.
    if (!message.startsWith(prefix) || message.size() < p + 6
        || std::uint8_t(message.back()) != 0xF7)
        return false;
    unsigned sum = 0;
    for (qsizetype i = p; i < message.size() - 1; ++i) {
        const auto byte = std::uint8_t(message.at(i));
        if (byte >= 0x80)
            return false;
        sum += byte;
    }
    if ((sum & 0x7F) != 0)
        return false;
    if (address)
        *address = message.mid(p, 3);
    if (data)
        *data = message.mid(p + 3, message.size() - p - 5);
    return true;
}

QString rolandHexText(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' '));
}

}  // namespace tavrin
