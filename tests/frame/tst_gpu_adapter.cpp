#include "common/tavrin_test.h"
#include "frame/gpu_adapter.h"
#include "platform/gpu/gpu_devices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

bool writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A /dev and /sys pair as the kernel shows DRM render nodes: /dev/dri/renderD<N>, and
// /sys/class/drm/renderD<N> with "dev" and a "device" link to the PCI function, whose "driver"
// links to the driver.
class DeviceTree {
public:
    explicit DeviceTree(const QString& root) : root_(root) {
        QDir().mkpath(dev() + QStringLiteral("/dri"));
        QDir().mkpath(sys() + QStringLiteral("/class/drm"));
        QDir().mkpath(sys() + QStringLiteral("/bus/pci/drivers/amdgpu"));
        // Card nodes sit beside the render nodes and are not adapters of their own.
        writeFile(dev() + QStringLiteral("/dri/card0"), {});
    }
    QString dev() const { return root_ + QStringLiteral("/dev"); }
    QString sys() const { return root_ + QStringLiteral("/sys"); }

    void addRenderNode(int number, const QString& slot, int minor) {
        const QString node = QStringLiteral("renderD%1").arg(number);
        const QString function = sys() + QStringLiteral("/devices/pci0000:00/") + slot;
        QDir().mkpath(function);
        writeFile(function + QStringLiteral("/vendor"), "0x1002\n");
        writeFile(function + QStringLiteral("/device"), "0x73bf\n");
        QFile::link(sys() + QStringLiteral("/bus/pci/drivers/amdgpu"),
                    function + QStringLiteral("/driver"));
        const QString nodeDirectory = function + QStringLiteral("/drm/") + node;
        QDir().mkpath(nodeDirectory);
        writeFile(nodeDirectory + QStringLiteral("/dev"),
                  QByteArray("226:") + QByteArray::number(minor) + "\n");
        QFile::link(function, nodeDirectory + QStringLiteral("/device"));
        QFile::link(nodeDirectory, sys() + QStringLiteral("/class/drm/") + node);
        writeFile(dev() + QStringLiteral("/dri/") + node, {});
    }

private:
    QString root_;
};

QList<tavrin::GpuAdapter> describe(const QList<tavrin::platform::GpuDevice>& devices) {
    QList<tavrin::GpuAdapter> adapters;
    for (const auto& device : devices)
        adapters.append(tavrin::describeGpu(device.name, device.locationKey, device.registryId));
    return adapters;
}

}  // namespace

class TestGpuAdapter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The id is stored in the settings file; it must not drift between versions.
    void idIsStoredForm() {
        const tavrin::GpuAdapter adapter = tavrin::describeGpu(
            QStringLiteral("Software renderer (CPU)"), QStringLiteral("cpu"), 1);
        QCOMPARE(adapter.id,
                 QStringLiteral(
                     "metal:64339ea86e90c18784eaa5f99e18df17336995bc940e510cb06c491169755cab"));
        QCOMPARE(adapter.name, QStringLiteral("Software renderer (CPU)"));
        QCOMPARE(adapter.registryId, 1);
    }

    void idDependsOnNameAndLocationOnly() {
        const auto a =
            tavrin::describeGpu(QStringLiteral("amdgpu"), QStringLiteral("/devices/x"), 5);
        QCOMPARE(tavrin::describeGpu(QStringLiteral("amdgpu"), QStringLiteral("/devices/x"), 9).id,
                 a.id);
        QVERIFY(tavrin::describeGpu(QStringLiteral("amdgpu"), QStringLiteral("/devices/y"), 5).id
                != a.id);
        QVERIFY(tavrin::describeGpu(QStringLiteral("i915"), QStringLiteral("/devices/x"), 5).id
                != a.id);
        QVERIFY(QRegularExpression(QStringLiteral("^metal:[0-9a-f]{64}$")).match(a.id).hasMatch());
    }

    void machineHasSoftwareAdapterFirst() {
        const QList<tavrin::GpuAdapter> first = tavrin::availableGpuAdapters();
        QVERIFY(!first.isEmpty());
        QCOMPARE(first.front().registryId, tavrin::platform::kSoftwareGpuRegistryId);
        QCOMPARE(first.front().name, QLatin1String(tavrin::platform::kSoftwareGpuName));
        QCOMPARE(tavrin::availableGpuAdapters(), first);
    }

    // Two identical cards in two slots; on the next boot the kernel numbers the nodes the
    // other way round and hands out other device numbers. Each card keeps its id.
    void idsFollowTheSlotAcrossBoots() {
        QTemporaryDir firstRoot(tavrin::test::scratchDirectory() + QStringLiteral("/boot1-XXXXXX"));
        QTemporaryDir secondRoot(tavrin::test::scratchDirectory()
                                 + QStringLiteral("/boot2-XXXXXX"));
        QVERIFY(firstRoot.isValid() && secondRoot.isValid());
        const QString slotA = QStringLiteral("0000:03:00.0");
        const QString slotB = QStringLiteral("0000:04:00.0");

        DeviceTree firstBoot(firstRoot.path());
        firstBoot.addRenderNode(128, slotA, 128);
        firstBoot.addRenderNode(129, slotB, 129);
        DeviceTree secondBoot(secondRoot.path());
        secondBoot.addRenderNode(129, slotA, 130);
        secondBoot.addRenderNode(128, slotB, 131);

        const auto first = describe(tavrin::platform::gpuDevices(firstBoot.dev(), firstBoot.sys()));
        const auto second =
            describe(tavrin::platform::gpuDevices(secondBoot.dev(), secondBoot.sys()));
        QCOMPARE(first.size(), 3);
        QCOMPARE(second.size(), 3);

        QCOMPARE(first[0].registryId, tavrin::platform::kSoftwareGpuRegistryId);
        QCOMPARE(first[0], second[0]);
        QCOMPARE(first[1].name, QStringLiteral("amdgpu [1002:73bf]"));
        QCOMPARE(first[2].name, first[1].name);
        QVERIFY(first[1].id != first[2].id);
        QCOMPARE(first[1].registryId, (qint64(226) << 20) | 128);

        // Node order: renderD128 is the card in slot B on the second boot.
        QCOMPARE(second[1].id, first[2].id);
        QCOMPARE(second[2].id, first[1].id);
        QCOMPARE(second[2].registryId, (qint64(226) << 20) | 130);
        QVERIFY(second[1].registryId != first[2].registryId);

        // Listing again within one boot answers the same.
        QCOMPARE(describe(tavrin::platform::gpuDevices(firstBoot.dev(), firstBoot.sys())), first);
    }
};

TAVRIN_TEST(TestGpuAdapter)
#include "tst_gpu_adapter.moc"
