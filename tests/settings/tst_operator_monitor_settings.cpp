/*
 * Checks how the return monitor's settings are loaded and saved, and how saving the program output
 * resolution reports success or failure. The loading test writes raw values into an INI file and
 * expects bounded numbers and a usable colour back, whatever was stored. The saving tests write
 * through the program's own functions and read the result through another settings object. Test
 * slots take their file path from one helper, which keeps their stored values apart.
 */
#include "common/tavrin_test.h"

#include "settings/operator_monitor_settings.h"
#include "settings/video_output_page.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>

// The return monitor's settings as stored, and the program output resolution's save.
class TestOperatorMonitorSettings : public QObject {
    Q_OBJECT

    QString settingsPath() const {
        // The row "zero duration" gets storedValuesAreBounded/zero_duration.ini, and a test
        // without rows gets plain.ini, so no row sees values stored by another.
        return tavrin::test::scratchDirectory() + "/" + QTest::currentTestFunction() + "/"
               + (QTest::currentDataTag() ? QString(QTest::currentDataTag()).replace(' ', '_')
                                          : QString("plain"))
               + ".ini";
    }

private Q_SLOTS:
    // The rows fix the limits: a duration runs from 1 to 59999 seconds, so 0 becomes 1 and 60000
    // becomes 59999.
    void storedValuesAreBounded_data() {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<int>("duration");
        QTest::addColumn<int>("warning1");
        QTest::addColumn<int>("warning2");
        QTest::addColumn<QString>("colour1");
        QTest::newRow("nothing stored") << QVariantMap{} << 300 << 2 << 1 << "#ffe900";
        QTest::newRow("zero duration")
            << QVariantMap{{"operatorMonitor/timerDurationSeconds", 0}} << 1 << 2 << 1 << "#ffe900";
        QTest::newRow("too long") << QVariantMap{{"operatorMonitor/timerDurationSeconds", 60000}}
                                  << 59999 << 2 << 1 << "#ffe900";
        // The second warning may not exceed the first, so 3 and 7 load as 3 and 3.
        QTest::newRow("second warning above the first")
            << QVariantMap{{"operatorMonitor/timerWarning1Minutes", 3},
                           {"operatorMonitor/timerWarning2Minutes", 7}}
            << 300 << 3 << 3 << "#ffe900";
        QTest::newRow("first warning too large")
            << QVariantMap{{"operatorMonitor/timerWarning1Minutes", 5000}} << 300 << 999 << 1
            << "#ffe900";
        // Text that is no number gives the default of 300; treating it as 0 would give 1 instead.
        QTest::newRow("not a number")
            << QVariantMap{{"operatorMonitor/timerDurationSeconds", "soon"}} << 300 << 2 << 1
            << "#ffe900";
        QTest::newRow("invalid colour")
            << QVariantMap{{"operatorMonitor/timerWarning1Color", "not a colour"}} << 300 << 2 << 1
            << "#ffe900";
        QTest::newRow("colour") << QVariantMap{{"operatorMonitor/timerWarning1Color", "#A0B1C2"}}
                                << 300 << 2 << 1 << "#a0b1c2";
    }
    void storedValuesAreBounded() {
        QFETCH(QVariantMap, stored);
        QFETCH(int, duration);
        QFETCH(int, warning1);
        QFETCH(int, warning2);
        QFETCH(QString, colour1);
        QSettings settings(settingsPath(), QSettings::IniFormat);
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            settings.setValue(it.key(), it.value());
        const tavrin::OperatorMonitorSettings values =
            tavrin::loadOperatorMonitorSettings(settings);
        QCOMPARE(values.timerDurationSeconds, duration);
        QCOMPARE(values.timerWarning1Minutes, warning1);
        QCOMPARE(values.timerWarning2Minutes, warning2);
        // QColor::name() returns lower-case hex, so "#A0B1C2" is expected as "#a0b1c2".
        QCOMPARE(values.timerWarning1Color.name(), colour1);
    }

    void savedValuesReadBack() {
        tavrin::OperatorMonitorSettings values;
        values.screen = "Studio B";
        values.information = true;
        values.pages = false;
        values.timerEnabled = true;
        // The highest duration allowed, and below it a second warning of 0 under a first of 10, so
        // loading has nothing to adjust and the comparison can be exact.
        values.timerDurationSeconds = 59'999;
        values.timerWarning1Minutes = 10;
        values.timerWarning2Minutes = 0;
        values.timerWarning2Color = QColor("#010203");
        {
            // This object is destroyed before the file is opened again, which writes out anything
            // still pending.
            QSettings settings(settingsPath(), QSettings::IniFormat);
            QVERIFY(tavrin::saveOperatorMonitorSettings(settings, values));
        }
        QSettings settings(settingsPath(), QSettings::IniFormat);
        QCOMPARE(settings.value("operatorMonitor/timerWarning2Color").toString(),
                 QString("#010203"));
        QVERIFY(tavrin::loadOperatorMonitorSettings(settings) == values);
    }

    // A settings file below a plain file cannot be written, even by root.
    void resolutionSaveReportsFailure() {
        const QString blocker = tavrin::test::scratchDirectory() + "/blocker";
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The path treats the plain file "blocker" as a directory, so user.ini cannot be created
        // there.
        QSettings unwritable(blocker + "/user.ini", QSettings::IniFormat);
        QVERIFY(!tavrin::save4kProgramOutput(unwritable, true));
        // After a failed save the settings object must not report the new resolution either.
        QVERIFY(!unwritable.value("video/programOutput4k", false).toBool());

        QSettings writable(settingsPath(), QSettings::IniFormat);
        QVERIFY(tavrin::save4kProgramOutput(writable, true));
        QSettings reread(settingsPath(), QSettings::IniFormat);
        // No fallback is given, so a missing key reads as false and fails here.
        QVERIFY(reread.value("video/programOutput4k").toBool());
    }
};

TAVRIN_TEST(TestOperatorMonitorSettings)
#include "tst_operator_monitor_settings.moc"
