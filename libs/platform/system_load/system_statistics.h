#pragma once

#include <QString>

// The machine and process figures the load strip samples: CPU tick counters, memory and the
// GPU utilisation that drivers publish. Each reader answers false (or −1) when the figure is not
// available; nothing here keeps state between calls.

namespace tavrin::platform {

// Cumulative CPU time of all processors, in clock ticks. I/O wait counts as idle; interrupt and
// stolen time as system.
struct CpuTicks {
    quint64 user = 0;
    quint64 system = 0;
    quint64 idle = 0;
    quint64 nice = 0;
};

// The roots stand for "/proc" and "/sys" and exist so that prepared files can be described.
bool readCpuTicks(CpuTicks* ticks, const QString& procRoot = QStringLiteral("/proc"));

// Bytes of physical memory; 0 when unknown.
quint64 totalPhysicalMemoryBytes(const QString& procRoot = QStringLiteral("/proc"));

// Bytes of physical memory in use by the whole machine (total less what is available).
bool readSystemMemoryUsedBytes(quint64* bytes, const QString& procRoot = QStringLiteral("/proc"));

// Resident bytes of this process.
bool readProcessResidentBytes(quint64* bytes);

// User plus system CPU time of this process so far, in microseconds.
bool readProcessCpuTimeUs(qint64* microseconds);

// Logical processors available; at least 1.
int logicalCpuCount();

// The highest utilisation (0-100) any GPU driver publishes under sysfs ("gpu_busy_percent" of a
// DRM device); −1 when none does.
double gpuDeviceUtilization(const QString& sysfsRoot = QStringLiteral("/sys"));

}  // namespace tavrin::platform
