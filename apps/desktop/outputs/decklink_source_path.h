#pragma once

// DeckLink capture channels as live source paths: "decklink://%1/%2/%3/%4", the numbers of the
// add-on's stream record in the path's order. The first two numbers name the physical channel.

#include "outputs/decklink_addon_api.h"

#include <QString>

#include <cstdint>

namespace tavrin {

QString deckLinkSourcePath(const TavrinDeckLinkStreamOptions& options);
// True for a path in its one canonical form; fills `options` (when given) on success.
bool deckLinkSourceOptions(const QString& path, TavrinDeckLinkStreamOptions* options);
// Whether a DeckLink input may be opened on `path`: never while no DeckLink add-on is loaded.
// A refusal gives its reason in `detail`; a success leaves it alone.
bool deckLinkInputAllowed(const QString& path, QString* detail = nullptr);

}  // namespace tavrin
