#pragma once

// DeckLink capture channels as live source paths: "decklink://%1/%2/%3/%4", the numbers of the
// add-on's stream record in the path's order. The first two numbers name the physical channel.

#include <QString>

#include <cstdint>

// The add-on's record that selects one DeckLink stream; its layout is the add-on's.
struct TavrinDeckLinkStreamOptions {
    std::uint32_t size = sizeof(TavrinDeckLinkStreamOptions);
    std::uint32_t connection = 0;  // the path's third number, a single bit
    std::uint32_t subDevice = 0;   // the path's second number
    std::uint32_t format = 0;      // the path's fourth number
    std::int64_t device = 0;       // the path's first number
    std::uint64_t reserved = 0;
};
static_assert(sizeof(TavrinDeckLinkStreamOptions) == 32);

namespace tavrin {

QString deckLinkSourcePath(const TavrinDeckLinkStreamOptions& options);
// True for a path in its one canonical form; fills `options` (when given) on success.
bool deckLinkSourceOptions(const QString& path, TavrinDeckLinkStreamOptions* options);
// Whether a DeckLink input may be opened on `path`: never while no DeckLink add-on is loaded.
// A refusal gives its reason in `detail`; a success leaves it alone.
bool deckLinkInputAllowed(const QString& path, QString* detail = nullptr);

}  // namespace tavrin
