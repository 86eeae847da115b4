#include "frame/gpu_adapter.h"

#include "platform/gpu/gpu_devices.h"

#include <QCryptographicHash>

namespace tavrin {

GpuAdapter describeGpu(const QString& name, const QString& locationKey, qint64 registryId) {
    const QByteArray key = name.toUtf8() + ':' + locationKey.toUtf8();
    GpuAdapter adapter;
    adapter.id =
        QLatin1String("metal:")
        + QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
    adapter.name = name;
    adapter.registryId = registryId;
    return adapter;
}

QList<GpuAdapter> availableGpuAdapters() {
    QList<GpuAdapter> adapters;
    for (const platform::GpuDevice& device : platform::gpuDevices())
        adapters.append(describeGpu(device.name, device.locationKey, device.registryId));
    return adapters;
}

}  // namespace tavrin
