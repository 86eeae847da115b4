/*
 * Picks the GPU adapter from the start-up preferences and hands its registry id to the decoder
 * set-up before the status is published.
 */
#include "compositor/compositor_gpu_adapter.h"

#include "frame/decoder_ranks.h"
#include "frame/gpu_adapter.h"
#include "frame/gpu_preferences.h"
#include "frame/gpu_selection.h"

namespace tavrin {

bool selectCompositorAdapter(qint64 fallbackRegistryId, GpuSelection* selection) {
    const GpuPreferences preferences = startupGpuPreferences();
    const QList<GpuAdapter> adapters = availableGpuAdapters();
    *selection = selectGpuAdapter(adapters, preferences.adapterId, fallbackRegistryId);
    // Registry id 0 means no adapter; *selection has already been overwritten by then.
    if (selection->adapter.registryId == 0)
        return false;
    configureVideoDecoders(selection->adapter.registryId, preferences.softwareDecoding);
    publishGpuStatus(*selection, preferences.softwareDecoding);
    return true;
}

}  // namespace tavrin
