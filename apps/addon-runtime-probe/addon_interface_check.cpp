/*
 * Decides whether a loaded add-on offers the expected C interface by reading its tables as raw
 * bytes at fixed offsets. For each kind it resolves the entry point, asks for one table version
 * and checks the header ahead of the other fields; the && chains stop at the first mismatch, so
 * their order matters.
 */
#include "addon_interface_check.h"

#include "addons/addon_loader.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace tavrin::addons {
namespace {

using GetApi = const void* (*)(std::uint32_t);

// Copying the bytes avoids any demand on the table's alignment or declared type.
std::uint32_t word(const void* table, int offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, static_cast<const char*>(table) + offset, sizeof value);
    return value;
}

const void* pointer(const void* table, int offset) {
    const void* value = nullptr;
    std::memcpy(&value, static_cast<const char*>(table) + offset, sizeof value);
    return value;
}

// A missing entry point gives null just as a refused version does, and header() turns both into a
// mismatch.
const void* table(const VerifiedAddon& addon, const char* entryPoint, std::uint32_t version) {
    const auto getApi = reinterpret_cast<GetApi>(addon.resolve(entryPoint));
    return getApi ? getApi(version) : nullptr;
}

// Fields past the header are read only once the table has declared that it is large enough.
bool header(const void* table, std::uint32_t version, std::uint32_t minimumSize) {
    return table && word(table, 0) == version && word(table, 4) >= minimumSize;
}

bool idIs(const void* text, const char* expected) {
    return text && std::strcmp(static_cast<const char*>(text), expected) == 0;
}

bool pointersSet(const void* table, std::initializer_list<int> offsets) {
    for (const int offset : offsets) {
        if (!pointer(table, offset))
            return false;
    }
    return true;
}

}  // namespace

bool addonInterfaceMatches(const VerifiedAddon& addon, const char* kind) {
    if (std::strcmp(kind, "atem") == 0) {
        const void* api = table(addon, "tavrin_switcher_addon_get_api", 1);
        return header(api, 1, 96) && idIs(pointer(api, 8), "tavrin-atem-addon");
    }
    if (std::strcmp(kind, "network-video") == 0) {
        const void* api = table(addon, "tavrin_network_video_get_api", 2);
        return header(api, 2, 104) && idIs(pointer(api, 8), "tavrin-network-video-addon");
    }
    if (std::strcmp(kind, "decklink") == 0) {
        const auto getApi = reinterpret_cast<GetApi>(addon.resolve("tavrin_decklink_get_api"));
        const auto getMediaApi =
            reinterpret_cast<GetApi>(addon.resolve("tavrin_decklink_get_media_api"));
        const void* api = getApi ? getApi(1) : nullptr;
        const void* media = getMediaApi ? getMediaApi(1) : nullptr;
        // Each minimum size reaches the end of the last pointer read: 48 + 8 = 56 here and 88 + 8
        // = 96 for the media table. Checking a further offset needs a larger minimum.
        return header(api, 1, 56) && word(api, 8) == 0
               && idIs(pointer(api, 16), "tavrin-decklink-addon")
               && pointersSet(api, {24, 32, 40, 48}) && header(media, 1, 96) && word(media, 8) == 0
               && pointersSet(media, {24, 32, 40, 48, 56, 64, 72, 80, 88});
    }
    return false;
}

}  // namespace tavrin::addons
