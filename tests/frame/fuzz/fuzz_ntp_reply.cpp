/*
 * Fuzzes the parsing of NTP replies, and passes the times of each accepted reply on to the clock
 * arithmetic.
 */
#include "frame/network_time_clock.h"

#include <cstddef>
#include <cstdint>

// Input: the 8 origin bytes the client expects, then the datagram as received.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly 8 bytes pass and give an empty datagram.
    if (size < 8)
        return 0;
    const QByteArray origin(reinterpret_cast<const char*>(data), 8);
    const QByteArray datagram(reinterpret_cast<const char*>(data) + 8, qsizetype(size - 8));
    const auto times = tavrin::ntp::readReply(datagram, origin);
    if (times) {
        // The two calls cover a positive and a negative difference of 20 ms.
        const qint64 t1 = 1700000000000;
        (void)tavrin::ntp::networkTimeMs(t1, *times, t1 + 20);
        (void)tavrin::ntp::networkTimeMs(t1, *times, t1 - 20);
    }
    return 0;
}
