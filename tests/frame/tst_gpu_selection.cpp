/*
 * Checks how a GPU adapter is chosen from a list and how the choice is made known. The selection
 * table runs a requested id and a fallback registry id against the same three adapters and expects
 * an adapter plus a flag for a request that could not be met. The publishing table takes such a
 * pair, with the decoding mode, and expects one exact log line and four application properties.
 * Those properties outlive a test, so cleanup removes them.
 */
#include "common/tavrin_test.h"
#include "frame/gpu_selection.h"

#include <QCoreApplication>
#include <QVariant>

// Needed for adapters to be stored in test data columns.
Q_DECLARE_METATYPE(tavrin::GpuAdapter)

namespace {

// Its registry id 1 is what the fallback value 1 in the selection table refers to.
const tavrin::GpuAdapter kSoftware{QStringLiteral("metal:soft"),
                                   QStringLiteral("Software renderer (CPU)"), 1};
// The registry id packs a device number, major 226 above 20 bits of minor: 226 * 1048576 + 128 =
// 236978304. The second card, with minor 129, gets 236978305.
const tavrin::GpuAdapter kFirstCard{QStringLiteral("metal:card-a"),
                                    QStringLiteral("amdgpu [1002:73bf]"),
                                    (qint64(226) << 20) | 128};
// Same model in another slot: same name, its own id.
const tavrin::GpuAdapter kSecondCard{QStringLiteral("metal:card-b"),
                                     QStringLiteral("amdgpu [1002:73bf]"),
                                     (qint64(226) << 20) | 129};

// What publishing leaves on the application object, to be cleared between tests.
const char* const kPublishedProperties[] = {"gpu.activeName", "gpu.activeAdapterId",
                                            "gpu.activeSoftwareDecoding",
                                            "gpu.requestedAdapterMissing"};

}  // namespace

class TestGpuSelection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() {
        for (const char* property : kPublishedProperties)
            qApp->setProperty(property, QVariant());
    }

    void select_data() {
        QTest::addColumn<QString>("requestedId");
        QTest::addColumn<qint64>("fallbackRegistryId");
        QTest::addColumn<tavrin::GpuAdapter>("chosen");
        QTest::addColumn<bool>("missing");

        const qint64 first = kFirstCard.registryId;
        // The fallback names the first card, yet the second is expected: a matching id settles the
        // choice.
        QTest::newRow("exact id beats the fallback")
            << kSecondCard.id << first << kSecondCard << false;
        QTest::newRow("exact id equal to the fallback")
            << kFirstCard.id << first << kFirstCard << false;
        // No adapter has this id, so registry id 1 leads to the software renderer and the flag
        // reports the unmet request.
        QTest::newRow("missing id: fallback device")
            << QStringLiteral("metal:gone") << qint64(1) << kSoftware << true;
        // Ids are compared exactly. Ignoring case would find the second card; instead the request
        // counts as missing and the fallback gives the first.
        QTest::newRow("id differing in case is missing")
            << QStringLiteral("METAL:CARD-B") << first << kFirstCard << true;
        // Registry id 0 belongs to none of the three, so the result is an empty adapter, not the
        // first in the list.
        QTest::newRow("missing id, no fallback device")
            << QStringLiteral("metal:gone") << qint64(0) << tavrin::GpuAdapter{} << true;
        // An empty id asks for nothing in particular, so using the fallback is not a missing
        // request.
        QTest::newRow("empty id: fallback device, nothing missing")
            << QString() << first << kFirstCard << false;
        // The fallback fails as well here, but the flag stays false: it speaks of the requested
        // id, not of whether an adapter was found.
        QTest::newRow("empty id, unknown fallback")
            << QString() << qint64(77) << tavrin::GpuAdapter{} << false;
    }

    void select() {
        QFETCH(QString, requestedId);
        QFETCH(qint64, fallbackRegistryId);
        QFETCH(tavrin::GpuAdapter, chosen);
        QFETCH(bool, missing);
        const tavrin::GpuSelection selection = tavrin::selectGpuAdapter(
            {kSoftware, kFirstCard, kSecondCard}, requestedId, fallbackRegistryId);
        QCOMPARE(selection.adapter, chosen);
        QCOMPARE(selection.requestedAdapterMissing, missing);
    }

    // Registry id 1 would match the software renderer if it were listed; with an empty list the
    // selection stays empty and nothing counts as missing.
    void noAdaptersGiveEmptySelection() {
        const tavrin::GpuSelection selection = tavrin::selectGpuAdapter({}, QString(), 1);
        QVERIFY(selection.adapter.isEmpty());
        QVERIFY(!selection.requestedAdapterMissing);
    }

    void publish_data() {
        QTest::addColumn<tavrin::GpuAdapter>("adapter");
        QTest::addColumn<bool>("missing");
        QTest::addColumn<bool>("softwareDecoding");
        QTest::addColumn<QString>("line");

        // The line is compared as a whole, spaces included. Here the registry id is filled in as
        // 236978305.
        QTest::newRow("requested card")
            << kSecondCard << false << false
            << QStringLiteral(
                   "GPU_SELECTED amdgpu [1002:73bf] id= metal:card-b luid= %1 "
                   "softwareDecoding= false missingAdapterFallback= false")
                   .arg(kSecondCard.registryId);
        QTest::newRow("fallback with software decoding")
            << kSoftware << true << true
            << QStringLiteral(
                   "GPU_SELECTED Software renderer (CPU) id= metal:soft luid= 1 "
                   "softwareDecoding= true missingAdapterFallback= true");
        // Empty name and id still take their places in the line, which is why two spaces stand
        // before "id=" and before "luid=".
        QTest::newRow("no adapter") << tavrin::GpuAdapter{} << true << false
                                    << QStringLiteral(
                                           "GPU_SELECTED  id=  luid= 0 softwareDecoding= false "
                                           "missingAdapterFallback= true");
    }

    void publish() {
        QFETCH(tavrin::GpuAdapter, adapter);
        QFETCH(bool, missing);
        QFETCH(bool, softwareDecoding);
        QFETCH(QString, line);
        // Must come before the call that logs. It also works as a check: QtTest fails the test if
        // the announced message never arrives.
        QTest::ignoreMessage(QtInfoMsg, line.toUtf8().constData());
        tavrin::publishGpuStatus({adapter, missing}, softwareDecoding);
        // The properties repeat what went into the line, and for an empty adapter they are set to
        // empty strings, not left out.
        QCOMPARE(qApp->property("gpu.activeName"), QVariant(adapter.name));
        QCOMPARE(qApp->property("gpu.activeAdapterId"), QVariant(adapter.id));
        QCOMPARE(qApp->property("gpu.activeSoftwareDecoding"), QVariant(softwareDecoding));
        QCOMPARE(qApp->property("gpu.requestedAdapterMissing"), QVariant(missing));
    }
};

TAVRIN_TEST(TestGpuSelection)
#include "tst_gpu_selection.moc"
