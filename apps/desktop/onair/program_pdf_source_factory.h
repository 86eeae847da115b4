#pragma once

#include "player/dual_deck_player.h"

namespace tavrin {

// The one place where the PDF document backend installs the maker of the program player's PDF
// page-source manager. Until one is installed the factory is empty and a PDF item's cue fails
// with "PDF playback is unavailable.". GUI thread only; read when the ON AIR player is built.
void registerProgramPdfSourceManagerFactory(DualDeckPlayer::PdfSourceManagerFactory factory);
DualDeckPlayer::PdfSourceManagerFactory programPdfSourceManagerFactory();

}  // namespace tavrin
