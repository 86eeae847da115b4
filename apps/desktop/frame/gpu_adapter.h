#pragma once

#include <QList>
#include <QString>

// One graphics adapter the program compositor can run on.

namespace tavrin {

struct GpuAdapter {
    // "metal:" and the lowercase hexadecimal SHA-256 of the name and the device's location, so
    // it survives reboots and re-ordering; the prefix is kept for the stored settings format.
    QString id;
    QString name;
    // Finds the device again within this run; never stored.
    qint64 registryId = 0;

    // The empty adapter stands for "none".
    bool isEmpty() const { return id.isEmpty() && name.isEmpty() && registryId == 0; }
    friend bool operator==(const GpuAdapter&, const GpuAdapter&) = default;
};

// Describes one device found on the machine.
GpuAdapter describeGpu(const QString& name, const QString& locationKey, qint64 registryId);

// Every adapter of the machine, the software adapter (registry id 1, the compositor's default)
// first, then the DRM render nodes.
QList<GpuAdapter> availableGpuAdapters();

}  // namespace tavrin
