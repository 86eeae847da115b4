/*
 * Checks from plain values how the program decides which outputs are missing, whether ON AIR and
 * PFL share a device and what name a device is shown under, and checks that the saved choices
 * survive on disk. In the tables an empty ON AIR id means the system default, while an empty PFL
 * id means no device and "@system-default" is PFL's word for the default. The storage tests first
 * point the application property tavrin.settingsFile at a scratch file, because the save and load
 * functions take no path.
 */
#include "audio_routing/audio_output_choice.h"
#include "common/tavrin_test.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>

#include <unistd.h>

// Qt Test runs a test once for each row its _data partner adds, so a new case needs only a new
// row.
class TestAudioOutputChoice : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sameDevice_data();
    void sameDevice();
    void missingOutputs_data();
    void missingOutputs();
    void savedSelectionsRoundTrip_data();
    void savedSelectionsRoundTrip();
    void readOnlySettingsFileRefusesWrites_data();
    void readOnlySettingsFileRefusesWrites();
    void displayNames_data();
    void displayNames();

private:
    QString useSettingsFile(const QString& name);
};

// Removes what an earlier row or run left under this name, so the test starts from unset values.
// The property belongs to the application and stays set afterwards, so each storage test has to
// call this for itself.
QString TestAudioOutputChoice::useSettingsFile(const QString& name) {
    const QString path = tavrin::test::scratchDirectory() + QLatin1Char('/') + name;
    QFile::remove(path);
    qApp->setProperty("tavrin.settingsFile", path);
    return path;
}

void TestAudioOutputChoice::missingOutputs_data() {
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("defaultDevice");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("pfl");
    QTest::addColumn<bool>("programMissing");
    QTest::addColumn<bool>("pflMissing");

    const QStringList ab{"dev-a", "dev-b"};
    QTest::newRow("both present") << ab << "dev-a"
                                  << "dev-a"
                                  << "dev-b" << false << false;
    // The empty ON AIR id resolves to dev-b, which is listed. The empty PFL id asks for nothing,
    // so it cannot be missing.
    QTest::newRow("ON AIR default, default listed") << ab << "dev-b"
                                                    << ""
                                                    << "" << false << false;
    // A choice that relies on the default counts as missing when no default is known, even though
    // two devices are listed.
    QTest::newRow("ON AIR default, no default known") << ab << ""
                                                      << ""
                                                      << "" << true << false;
    // Knowing the default is not enough: dev-c has to be in the list as well.
    QTest::newRow("ON AIR default, default not listed") << ab << "dev-c"
                                                        << ""
                                                        << "" << true << false;
    QTest::newRow("ON AIR id not listed") << ab << "dev-a"
                                          << "dev-c"
                                          << "" << true << false;
    QTest::newRow("ids compare case-sensitively") << ab << "dev-a"
                                                  << "DEV-A"
                                                  << "DEV-B" << true << true;
    // An empty list makes the named ON AIR device missing, but PFL without a device still has
    // nothing to miss.
    QTest::newRow("no PFL device, empty list") << QStringList() << "dev-a"
                                               << "dev-a"
                                               << "" << true << false;
    QTest::newRow("PFL default, no default known") << ab << ""
                                                   << "dev-a"
                                                   << "@system-default" << false << true;
    QTest::newRow("PFL default, default listed") << ab << "dev-b"
                                                 << "dev-a"
                                                 << "@system-default" << false << false;
    QTest::newRow("PFL default, default not listed") << ab << "dev-c"
                                                     << "dev-a"
                                                     << "@system-default" << false << true;
    QTest::newRow("PFL id not listed") << ab << "dev-a"
                                       << "dev-a"
                                       << "dev-c" << false << true;
    // Both sides rely on the default dev-a, which is known but not listed, so both are missing.
    QTest::newRow("empty list, everything set") << QStringList() << "dev-a"
                                                << ""
                                                << "@system-default" << true << true;
    // The word is special for PFL only. On the ON AIR side it is looked up like any other id and
    // not found, although the default dev-a is listed.
    QTest::newRow("the default word on the ON AIR side is an id") << ab << "dev-a"
                                                                  << "@system-default"
                                                                  << "" << true << false;
}

void TestAudioOutputChoice::missingOutputs() {
    QFETCH(QStringList, ids);
    QFETCH(QString, defaultDevice);
    QFETCH(QString, program);
    QFETCH(QString, pfl);
    QFETCH(bool, programMissing);
    QFETCH(bool, pflMissing);
    tavrin::AudioOutputDeviceList devices;
    // The name is the id in upper case, so in the case-sensitivity row DEV-A equals a device's
    // name but no id, and must still be missing.
    for (const QString& id : ids)
        devices.append({id, id.toUpper()});
    const tavrin::MissingAudioOutputs missing =
        tavrin::missingAudioOutputs(devices, defaultDevice, program, pfl);
    QCOMPARE(missing.program, programMissing);
    QCOMPARE(missing.pfl, pflMissing);
}

void TestAudioOutputChoice::savedSelectionsRoundTrip_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("pfl");
    QTest::addColumn<bool>("useDefault");
    QTest::newRow("sink names") << "tavrin_test_a"
                                << "tavrin_test_b" << true;
    // The empty ON AIR id and PFL's default word are different strings for the same choice, and
    // each must come back exactly as it was saved.
    QTest::newRow("defaults") << ""
                              << "@system-default" << false;
    QTest::newRow("none") << ""
                          << "" << true;
}

void TestAudioOutputChoice::savedSelectionsRoundTrip() {
    QFETCH(QString, program);
    QFETCH(QString, pfl);
    QFETCH(bool, useDefault);
    const QString path = useSettingsFile(QStringLiteral("round-trip.ini"));
    // Without a file the ids read as empty and the flag as false. This also shows that nothing
    // carried over from the row before, which used the same file name.
    QCOMPARE(tavrin::savedProgramOutputDeviceId(), QString());
    QCOMPARE(tavrin::savedEditPflOutputDeviceId(), QString());
    QCOMPARE(tavrin::savedUseDefaultAudioOutputWhenMissing(), false);

    QVERIFY(tavrin::saveProgramOutputDeviceId(program));
    QVERIFY(tavrin::saveEditPflOutputDeviceId(pfl));
    QVERIFY(tavrin::saveUseDefaultAudioOutputWhenMissing(useDefault));
    QCOMPARE(tavrin::savedProgramOutputDeviceId(), program);
    QCOMPARE(tavrin::savedEditPflOutputDeviceId(), pfl);
    QCOMPARE(tavrin::savedUseDefaultAudioOutputWhenMissing(), useDefault);

    // On disk under the keys the settings dialog and the program output read.
    QSettings file(path, QSettings::IniFormat);
    // Read through a separate QSettings, so the keys themselves are checked. A key renamed in both
    // save and load would pass the comparisons above and fail here.
    QCOMPARE(file.value("audio/programOutputDeviceId").toString(), program);
    QCOMPARE(file.value("audio/editPflOutputDeviceId").toString(), pfl);
    QCOMPARE(file.value("audio/useDefaultWhenMissing").toBool(), useDefault);
}

void TestAudioOutputChoice::readOnlySettingsFileRefusesWrites_data() {
    QTest::addColumn<bool>("readOnlyFile");
    QTest::newRow("read-only file") << true;
    // Root writes read-only files; a folder that is a plain file refuses everyone.
    QTest::newRow("folder is a file") << false;
}

void TestAudioOutputChoice::readOnlySettingsFileRefusesWrites() {
    QFETCH(bool, readOnlyFile);
    if (readOnlyFile && ::geteuid() == 0)
        QSKIP("root writes read-only files");
    QString path = useSettingsFile(QStringLiteral("read-only.ini"));
    // This write has to succeed: it creates the file that is then made read-only, or that stands
    // where a folder would be needed.
    QVERIFY(tavrin::saveProgramOutputDeviceId(QStringLiteral("dev-a")));
    if (readOnlyFile) {
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner));
    } else {
        // The path becomes read-only.ini/user.ini, and since read-only.ini is a plain file,
        // nothing can be created below it.
        path += QStringLiteral("/user.ini");
        qApp->setProperty("tavrin.settingsFile", path);
    }
    // Each save has to report the failure through its result, as a caller has no other sign here
    // that the choice was not kept.
    QVERIFY(!tavrin::saveProgramOutputDeviceId(QStringLiteral("dev-b")));
    QVERIFY(!tavrin::saveEditPflOutputDeviceId(QStringLiteral("dev-b")));
    QVERIFY(!tavrin::saveUseDefaultAudioOutputWhenMissing(true));
    if (readOnlyFile) {
        // The refused dev-b must not replace dev-a, not even in a cached value, and the PFL id
        // that was never stored still reads as empty.
        QCOMPARE(tavrin::savedProgramOutputDeviceId(), QStringLiteral("dev-a"));
        QCOMPARE(tavrin::savedEditPflOutputDeviceId(), QString());
        // Gives the write permission back, so no read-only file is left behind in the scratch
        // folder.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    } else {
        // The new path holds no settings, so the id is empty and not the dev-a saved in the file
        // one level up.
        QCOMPARE(tavrin::savedProgramOutputDeviceId(), QString());
    }
}

void TestAudioOutputChoice::sameDevice_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("pfl");
    QTest::addColumn<QString>("defaultDevice");
    QTest::addColumn<bool>("same");

    QTest::newRow("both on the default") << ""
                                         << "@system-default"
                                         << "dev-a" << true;
    // With no default known, two choices that rely on it cannot be matched to a device, so they do
    // not count as the same.
    QTest::newRow("both on the default, none known") << ""
                                                     << "@system-default"
                                                     << "" << false;
    QTest::newRow("same device id") << "dev-a"
                                    << "dev-a"
                                    << "dev-b" << true;
    QTest::newRow("ids differ only in case") << "dev-a"
                                             << "DEV-A"
                                             << "" << false;
    // Both sides name a device, so the default dev-a plays no part.
    QTest::newRow("different devices") << "dev-a"
                                       << "dev-b"
                                       << "dev-a" << false;
    // The empty ON AIR id resolves to dev-a, the very device PFL names. Comparing the stored
    // strings would miss this.
    QTest::newRow("ON AIR default, PFL names the default device") << ""
                                                                  << "dev-a"
                                                                  << "dev-a" << true;
    QTest::newRow("PFL default, ON AIR names the default device") << "dev-a"
                                                                  << "@system-default"
                                                                  << "dev-a" << true;
    QTest::newRow("PFL default, ON AIR elsewhere") << "dev-b"
                                                   << "@system-default"
                                                   << "dev-a" << false;
    QTest::newRow("no PFL device") << "dev-a"
                                   << ""
                                   << "dev-a" << false;
    // The two empty strings mean different things: ON AIR resolves to dev-a, while PFL has no
    // device at all. Resolving has to come before comparing.
    QTest::newRow("no PFL device, ON AIR default") << ""
                                                   << ""
                                                   << "dev-a" << false;
    QTest::newRow("ON AIR default unknown") << ""
                                            << "dev-a"
                                            << "" << false;
    // Equal strings, yet different devices: ON AIR takes the word as a plain id, while PFL
    // resolves it to dev-a.
    QTest::newRow("the default word on the ON AIR side is an id") << "@system-default"
                                                                  << "@system-default"
                                                                  << "dev-a" << false;
}

void TestAudioOutputChoice::sameDevice() {
    QFETCH(QString, program);
    QFETCH(QString, pfl);
    QFETCH(QString, defaultDevice);
    QFETCH(bool, same);
    QCOMPARE(tavrin::sameAudioOutputDevice(program, pfl, defaultDevice), same);
}

void TestAudioOutputChoice::displayNames_data() {
    QTest::addColumn<QStringList>("listed");  // id=name, in the lister's order
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("shown");
    // Two sinks share a description, so the name alone cannot tell them apart and both get their
    // id in brackets. HDMI is unique and stays as it is.
    const QStringList twins{"sink-a=Null Output", "sink-b=Null Output", "hdmi=HDMI"};
    QTest::newRow("same description, first") << twins << "sink-a"
                                             << "Null Output (sink-a)";
    QTest::newRow("same description, second") << twins << "sink-b"
                                              << "Null Output (sink-b)";
    QTest::newRow("a description of its own") << twins << "hdmi"
                                              << "HDMI";
    // Speakers and speakers count as two names, so no id is added.
    QTest::newRow("names differ only in case") << QStringList{"a=Speakers", "b=speakers"} << "a"
                                               << "Speakers";
    // An id that is not in the list gives an empty name, which leaves it to the caller to show
    // something else.
    QTest::newRow("not listed") << twins << "usb"
                                << "";
    QTest::newRow("empty id") << twins << ""
                              << "";
}

void TestAudioOutputChoice::displayNames() {
    QFETCH(QStringList, listed);
    QFETCH(QString, id);
    QFETCH(QString, shown);
    tavrin::AudioOutputDeviceList devices;
    // Splits at the first equals sign: "sink-a=Null Output" gives the id sink-a and the name Null
    // Output. Further equals signs would stay in the name.
    for (const QString& entry : listed)
        devices.append({entry.section('=', 0, 0), entry.section('=', 1)});
    QCOMPARE(tavrin::audioOutputDisplayName(devices, id), shown);
}

TAVRIN_TEST(TestAudioOutputChoice)
#include "tst_audio_output_choice.moc"
