#include "common/tavrin_test.h"

#include "audio_routing/audio_routing_services.h"

#include <QCoreApplication>
#include <QSettings>

#include <vector>

class TestAudioRoutingServices : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void savedOutputDevice_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unset") << QVariant() << QString();
        QTest::newRow("sink name")
            << QVariant(QStringLiteral("tavrin_test_b")) << QStringLiteral("tavrin_test_b");
        QTest::newRow("system default")
            << QVariant(QStringLiteral("@system-default")) << QStringLiteral("@system-default");
    }

    void savedOutputDevice() {
        QFETCH(QVariant, stored);
        QFETCH(QString, expected);
        const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/user.ini");
        {
            QSettings settings(path, QSettings::IniFormat);
            settings.clear();
            if (stored.isValid()) {
                settings.setValue(QStringLiteral("audio/programOutputDeviceId"), stored);
            }
        }
        qApp->setProperty("tavrin.settingsFile", path);
        QCOMPARE(tavrin::savedProgramOutputDeviceId(), expected);
    }

    void pluginsOffLeaveSamplesDry() {
        std::vector<float> samples = {0.25f, -0.5f, 1.0f, 0.0f};
        const std::vector<float> before = samples;
        for (bool enabled : {false, true}) {
            tavrin::setVstModeEnabled(enabled);
            QCOMPARE(tavrin::vstModeEnabled(), enabled);
            tavrin::processVst(tavrin::VstSlot::MASTER, samples.data(), samples.size() / 2);
            QVERIFY(samples == before);
        }
        tavrin::setVstModeEnabled(false);
    }
};

TAVRIN_TEST(TestAudioRoutingServices)
#include "tst_audio_routing_services.moc"
