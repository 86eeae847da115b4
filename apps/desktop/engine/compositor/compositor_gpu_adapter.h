#pragma once

#include <QtGlobal>

namespace tavrin {

struct GpuSelection;

// Reads the start-up GPU preferences, selects among the machine's adapters with
// `fallbackRegistryId` (the adapter that drives the program display) as the fallback, applies
// the decoder ranks and publishes the GPU status. Pictures are computed on the CPU whichever
// adapter is chosen. False, with nothing applied, when no adapter answers the selection.
bool selectCompositorAdapter(qint64 fallbackRegistryId, GpuSelection* selection);

}  // namespace tavrin
