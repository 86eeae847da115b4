#pragma once

#include <QString>

namespace tavrin {

// The adapter the compositor runs for. Pictures are computed on the CPU whichever adapter the
// operator chose; the choice still sets the decoder ranks and the published GPU status.
struct CompositorAdapter {
    QString id;
    QString name;
    quint64 registryId = 0;
    bool requestedAdapterMissing = false;
};

// Registry id of the adapter that drives the program display here: the software adapter.
inline constexpr quint64 kSoftwareAdapterRegistryId = 1;

// Reads the start-up GPU preferences, selects among the machine's adapters with
// `fallbackRegistryId` as the fallback, applies the decoder ranks and publishes the status.
// False when no adapter answers the selection.
bool selectCompositorAdapter(quint64 fallbackRegistryId, CompositorAdapter* adapter);

}  // namespace tavrin
