#include "frame/gpu_selection.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QVariant>

namespace tavrin {
namespace {

Q_LOGGING_CATEGORY(lcGpu, "tavrin.gpu")

const char* word(bool value) {
    return value ? "true" : "false";
}

}  // namespace

GpuSelection selectGpuAdapter(const QList<GpuAdapter>& adapters, const QString& requestedId,
                              qint64 fallbackRegistryId) {
    if (!requestedId.isEmpty()) {
        for (const GpuAdapter& adapter : adapters) {
            if (adapter.id == requestedId)
                return {adapter, false};
        }
    }
    GpuSelection selection;
    selection.requestedAdapterMissing = !requestedId.isEmpty();
    for (const GpuAdapter& adapter : adapters) {
        if (adapter.registryId == fallbackRegistryId) {
            selection.adapter = adapter;
            break;
        }
    }
    return selection;
}

void publishGpuStatus(const GpuSelection& selection, bool softwareDecoding) {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->setProperty("gpu.activeName", selection.adapter.name);
        application->setProperty("gpu.activeAdapterId", selection.adapter.id);
        application->setProperty("gpu.activeSoftwareDecoding", softwareDecoding);
        application->setProperty("gpu.requestedAdapterMissing", selection.requestedAdapterMissing);
    }
    qCInfo(lcGpu).noquote() << QStringLiteral(
                                   "GPU_SELECTED %1 id= %2 luid= %3 softwareDecoding= %4 "
                                   "missingAdapterFallback= %5")
                                   .arg(selection.adapter.name, selection.adapter.id,
                                        QString::number(selection.adapter.registryId),
                                        QLatin1String(word(softwareDecoding)),
                                        QLatin1String(word(selection.requestedAdapterMissing)));
}

}  // namespace tavrin
