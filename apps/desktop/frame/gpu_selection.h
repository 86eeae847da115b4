#pragma once

#include "frame/gpu_adapter.h"

// The adapter the program compositor settles on, published for the settings dialog.

namespace tavrin {

struct GpuSelection {
    GpuAdapter adapter;  // possibly empty
    // A non-empty adapter id was requested and no adapter has it; the fallback is in use.
    bool requestedAdapterMissing = false;

    friend bool operator==(const GpuSelection&, const GpuSelection&) = default;
};

// The adapter with exactly `requestedId`; otherwise (empty id or no such adapter) the one with
// `fallbackRegistryId`, or the empty adapter when none has it.
GpuSelection selectGpuAdapter(const QList<GpuAdapter>& adapters, const QString& requestedId,
                              qint64 fallbackRegistryId);

// Writes "gpu.activeName", "gpu.activeAdapterId", "gpu.activeSoftwareDecoding" and
// "gpu.requestedAdapterMissing" on the application object and logs the "GPU_SELECTED" line.
void publishGpuStatus(const GpuSelection& selection, bool softwareDecoding);

}  // namespace tavrin
