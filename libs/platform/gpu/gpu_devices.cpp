#include "platform/gpu/gpu_devices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace tavrin::platform {
namespace {

QString readTrimmed(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(4096)).trimmed();
}

// "0x8086" -> "8086"
QString pciId(const QString& path) {
    QString value = readTrimmed(path).toLower();
    if (value.startsWith(QLatin1String("0x")))
        value.remove(0, 2);
    return value;
}

int nodeNumber(const QString& name) {
    return name.mid(int(sizeof "renderD") - 1).toInt();
}

GpuDevice describeRenderNode(const QString& sysfsRoot, const QString& node) {
    const QString nodeDirectory = sysfsRoot + QLatin1String("/class/drm/") + node;
    const QString deviceLink = nodeDirectory + QLatin1String("/device");
    GpuDevice device;

    // The bus path of the device the node belongs to: the node's own number follows probe
    // order, the slot does not.
    const QString devicePath = QFileInfo(deviceLink).canonicalFilePath();
    if (!devicePath.isEmpty()) {
        device.locationKey =
            devicePath.startsWith(sysfsRoot) ? devicePath.mid(sysfsRoot.size()) : devicePath;
    } else {
        device.locationKey = node;
    }

    const QString driver =
        QFileInfo(QFileInfo(deviceLink + QLatin1String("/driver")).canonicalFilePath()).fileName();
    const QString vendor = pciId(deviceLink + QLatin1String("/vendor"));
    const QString product = pciId(deviceLink + QLatin1String("/device"));
    QString name = driver.isEmpty() ? QStringLiteral("DRM device") : driver;
    if (!vendor.isEmpty() && !product.isEmpty())
        name += QStringLiteral(" [%1:%2]").arg(vendor, product);
    device.name = name;

    // "226:128": the device number, unique among the nodes of this boot.
    const QStringList numbers =
        readTrimmed(nodeDirectory + QLatin1String("/dev")).split(QLatin1Char(':'));
    bool majorOk = false;
    bool minorOk = false;
    const qint64 major = numbers.value(0).toLongLong(&majorOk);
    const qint64 minor = numbers.value(1).toLongLong(&minorOk);
    if (numbers.size() == 2 && majorOk && minorOk)
        device.registryId = (major << 20) | minor;
    else
        device.registryId = (qint64(226) << 20) | nodeNumber(node);
    return device;
}

}  // namespace

QList<GpuDevice> gpuDevices(const QString& deviceRoot, const QString& sysfsRoot) {
    QList<GpuDevice> devices;
    devices.append({QString::fromLatin1(kSoftwareGpuName),
                    QString::fromLatin1(kSoftwareGpuLocation), kSoftwareGpuRegistryId});

    QStringList nodes = QDir(deviceRoot + QLatin1String("/dri"))
                            .entryList({QStringLiteral("renderD*")}, QDir::System | QDir::Files);
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                               [](const QString& node) { return nodeNumber(node) <= 0; }),
                nodes.end());
    std::sort(nodes.begin(), nodes.end(),
              [](const QString& a, const QString& b) { return nodeNumber(a) < nodeNumber(b); });
    const QString canonicalRoot = QFileInfo(sysfsRoot).canonicalFilePath();
    const QString root = canonicalRoot.isEmpty() ? QDir::cleanPath(sysfsRoot) : canonicalRoot;
    for (const QString& node : nodes)
        devices.append(describeRenderNode(root, node));
    return devices;
}

}  // namespace tavrin::platform
