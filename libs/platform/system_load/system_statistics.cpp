/*
 * Parses small procfs and sysfs text files and asks the system for the process and processor
 * figures. The readers with an output pointer write through it only once their values are valid,
 * so a failed call leaves the caller's variable as it was. CPU ticks and process CPU time are
 * running totals, so a load figure needs the difference between two readings.
 */
#include "platform/system_load/system_statistics.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <cmath>

#include <sys/resource.h>
#include <unistd.h>

namespace tavrin::platform {
namespace {

// A file that cannot be opened gives the same empty array as an empty one, and the parsers then
// find no line or number in it. The cap bounds the read; the total line readCpuTicks wants stands
// at the head of /proc/stat.
QByteArray readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(64 * 1024);
}

// A "Name:   value kB" field of /proc/meminfo, in bytes.
bool meminfoField(const QByteArray& meminfo, const QByteArray& name, quint64* bytes) {
    for (const QByteArray& line : meminfo.split('\n')) {
        // The colon makes the whole name match: "Active" does not pick up "Active(anon):".
        if (!line.startsWith(name + ':'))
            continue;
        const QList<QByteArray> parts = line.mid(name.size() + 1).simplified().split(' ');
        bool ok = false;
        // "MemTotal:  16384 kB" splits into "16384" and "kB" and gives 16777216 bytes. A missing
        // number reads as an empty array and fails the conversion.
        const quint64 value = parts.value(0).toULongLong(&ok);
        if (!ok)
            return false;
        const quint64 unit = parts.value(1) == "kB" ? 1024 : 1;
        *bytes = value * unit;
        return true;
    }
    return false;
}

}  // namespace

bool readCpuTicks(CpuTicks* ticks, const QString& procRoot) {
    const QByteArray stat = readSmallFile(procRoot + QLatin1String("/stat"));
    for (const QByteArray& line : stat.split('\n')) {
        // The blank after "cpu" selects the line for all processors and passes over "cpu0", "cpu1"
        // and so on.
        if (!line.startsWith("cpu "))
            continue;
        // user nice system idle iowait irq softirq steal ...
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        if (fields.size() < 4)
            return false;
        quint64 values[8] = {};
        // Columns after the fourth may be absent and then count as 0. Those past the eighth are
        // guest times, which the kernel already includes in user and nice.
        for (int i = 0; i < 8 && i < fields.size(); ++i) {
            bool ok = false;
            values[i] = fields.at(i).toULongLong(&ok);
            if (!ok)
                return false;
        }
        ticks->user = values[0];
        ticks->nice = values[1];
        // For "cpu 100 5 40 800 20 3 2 1" system is 40 + 3 + 2 + 1 = 46 and idle is 800 + 20 =
        // 820.
        ticks->system = values[2] + values[5] + values[6] + values[7];
        ticks->idle = values[3] + values[4];
        return true;
    }
    return false;
}

quint64 totalPhysicalMemoryBytes(const QString& procRoot) {
    quint64 total = 0;
    if (!meminfoField(readSmallFile(procRoot + QLatin1String("/meminfo")), "MemTotal", &total))
        return 0;
    return total;
}

bool readSystemMemoryUsedBytes(quint64* bytes, const QString& procRoot) {
    const QByteArray meminfo = readSmallFile(procRoot + QLatin1String("/meminfo"));
    quint64 total = 0;
    quint64 available = 0;
    // An available figure above the total is refused, since the unsigned subtraction would wrap to
    // a huge number.
    if (!meminfoField(meminfo, "MemTotal", &total) || total == 0
        || !meminfoField(meminfo, "MemAvailable", &available) || available > total)
        return false;
    *bytes = total - available;
    return true;
}

bool readProcessResidentBytes(quint64* bytes) {
    // "size resident shared ..." in pages.
    const QList<QByteArray> fields = readSmallFile(QStringLiteral("/proc/self/statm")).split(' ');
    bool ok = false;
    // Field 1 is the resident count: 25600 pages of 4096 bytes are 104857600 bytes.
    const quint64 pages = fields.value(1).toULongLong(&ok);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (!ok || pageSize <= 0)
        return false;
    *bytes = pages * quint64(pageSize);
    return true;
}

// The microsecond parts may add up to more than a second and carry over by themselves: 1.7 s user
// and 0.6 s system give 1000000 + 1300000 = 2300000.
bool readProcessCpuTimeUs(qint64* microseconds) {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return false;
    *microseconds = (qint64(usage.ru_utime.tv_sec) + qint64(usage.ru_stime.tv_sec)) * 1000000
                    + qint64(usage.ru_utime.tv_usec) + qint64(usage.ru_stime.tv_usec);
    return true;
}

int logicalCpuCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure, which becomes 1 here.
    return count >= 1 ? int(count) : 1;
}

double gpuDeviceUtilization(const QString& sysfsRoot) {
    const QDir drm(sysfsRoot + QLatin1String("/class/drm"));
    // Starts below 0, so an idle GPU that reports 0 still differs from no report.
    double highest = -1;
    const QStringList cards =
        drm.entryList({QStringLiteral("card*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString& card : cards) {
        if (card.contains(QLatin1Char('-')))  // connectors such as card0-HDMI-A-1
            continue;
        bool ok = false;
        const double value =
            readSmallFile(drm.filePath(card + QLatin1String("/device/gpu_busy_percent")))
                .trimmed()
                .toDouble(&ok);
        if (ok && std::isfinite(value) && value >= 0 && value <= 100 && value > highest)
            highest = value;
    }
    return highest;
}

}  // namespace tavrin::platform
