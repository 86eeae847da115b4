#pragma once

// The check of an add-on's C interface tables, for the kinds that are loaded.

namespace tavrin::addons {

class VerifiedAddon;

// True when the loaded `addon` exports the get-api entry points of the kind ("atem",
// "network-video" or "decklink") and the tables they return carry the expected version, size,
// flags, id and function pointers.
bool addonInterfaceMatches(const VerifiedAddon& addon, const char* kind);

}  // namespace tavrin::addons
