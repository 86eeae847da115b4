#pragma once

#include <QList>
#include <QString>

// The graphics devices of the machine as the program compositor may use them: always one
// software (CPU) device, then every DRM render node found under /dev/dri, in node order.

namespace tavrin::platform {

struct GpuDevice {
    QString name;           // as shown to the operator
    QString locationKey;    // where the device sits (its bus path); stable across boots
    qint64 registryId = 0;  // identifies the device within this run only; never stored
};

// Registry id of the software device, which is also the default device of the compositor.
inline constexpr qint64 kSoftwareGpuRegistryId = 1;
inline constexpr char kSoftwareGpuName[] = "Software renderer (CPU)";
inline constexpr char kSoftwareGpuLocation[] = "cpu";

// Lists the devices. The roots stand for "/dev" and "/sys" and exist so that a device tree
// prepared elsewhere can be described.
QList<GpuDevice> gpuDevices(const QString& deviceRoot = QStringLiteral("/dev"),
                            const QString& sysfsRoot = QStringLiteral("/sys"));

}  // namespace tavrin::platform
