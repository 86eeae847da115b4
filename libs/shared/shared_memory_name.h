#pragma once

// Names of the POSIX shared memory objects the controller creates for its companion programs:
// a fixed prefix and random hex digits from the kernel, so that no other process can guess a
// name between its creation and its unlinking.

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

// `prefix` followed by `hexDigits` (at most 32) digits of a version-4 UUID.
inline std::string randomSharedMemoryName(std::string_view prefix, std::size_t hexDigits) {
    unsigned char uuid[16] = {};
    std::size_t filled = 0;
    while (filled < sizeof uuid) {
        const ssize_t got = getrandom(uuid + filled, sizeof uuid - filled, 0);
        if (got > 0)
            filled += std::size_t(got);
        else if (errno != EINTR)
            break;
    }
    uuid[6] = (uuid[6] & 0x0f) | 0x40;  // version 4
    uuid[8] = (uuid[8] & 0x3f) | 0x80;  // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : uuid) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return std::string(prefix) + hex.substr(0, hexDigits);
}

}  // namespace tavrin
