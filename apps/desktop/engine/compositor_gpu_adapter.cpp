#include "engine/compositor_gpu_adapter.h"

#include <QCoreApplication>
#include <QVariant>

namespace tavrin {

// Until the frame library's GPU preferences land, the least of them lives here: the preferred
// adapter id frozen in the application properties, and the software adapter as the only one.
bool selectCompositorAdapter(quint64 fallbackRegistryId, CompositorAdapter* adapter) {
    const QString requested = qApp ? qApp->property("gpu.startupAdapterId").toString() : QString();
    const CompositorAdapter software{QStringLiteral("software"),
                                     QStringLiteral("Software renderer"),
                                     kSoftwareAdapterRegistryId, false};
    CompositorAdapter chosen;
    if (requested == software.id || software.registryId == fallbackRegistryId)
        chosen = software;
    chosen.requestedAdapterMissing = !requested.isEmpty() && requested != software.id;
    *adapter = chosen;
    return chosen.registryId != 0;
}

}  // namespace tavrin
