/*
 * Checks how switcher settings are stored, loaded and mapped to the selected Roland model. Tests
 * write an INI file either through saveSwitcherControlSettings or as raw values, then compare what
 * loadSwitcherControlSettings returns or what the file itself holds. Loading brings bad values
 * into range, saving refuses an enabled model that is not supported, and the active-record
 * functions translate between one common Roland record and the separate fields or profiles behind
 * it. Each test starts with no settings file.
 */
#include "common/tavrin_test.h"
#include "switcher_fixture.h"
#include "switchers/switcher_control.h"

#include <QFile>
#include <QSettings>

using tavrin::RolandModelSettings;
using tavrin::RolandSwitcherModel;
using tavrin::SwitcherControlSettings;

namespace {

// A file that cannot be opened reads as empty, so a comparison means something only when the file
// is known to exist.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class TestSwitcherSettings : public QObject {
    Q_OBJECT

private:
    // Set by init() for each test; writeRaw() and the direct QSettings reads use the same file as
    // the code under test.
    QString path;

    // Goes around the save function, so values that it would correct or refuse can reach the
    // loader.
    void writeRaw(const QVariantMap& values) {
        QFile::remove(path);
        QSettings file(path, QSettings::IniFormat);
        for (auto value = values.begin(); value != values.end(); ++value)
            file.setValue(value.key(), value.value());
        // Puts the values on disk before the loader opens the file.
        file.sync();
    }

private Q_SLOTS:
    void init() {
        path = switchertest::useSettingsFile("switcher.ini");
        // Removes what an earlier test or run left behind, or the test for a missing file would
        // read old values.
        QFile::remove(path);
    }

    void missingFileGivesTheDefaults() {
        QCOMPARE(tavrin::loadSwitcherControlSettings(), SwitcherControlSettings());
        // Loading is read-only: asking for the defaults must not create a file.
        QVERIFY(!QFile::exists(path));
    }

    // Fills fields from several groups, some at the upper end of their range, such as V-8HD source
    // 8 and ATEM source 40, to show that clamping leaves permitted values alone.
    void savedRecordLoadsBackInAPrivateFile() {
        SwitcherControlSettings settings;
        settings.rolandEnabled = true;
        settings.rolandModel = RolandSwitcherModel::Vr120Hd;
        RolandModelSettings vr120;
        vr120.host = "10.0.0.7";
        vr120.password = "Ab12";
        vr120.sourceNumber = 12;
        vr120.takeOnAirWhenProgramSelected = true;
        settings.rolandProfiles.insert("vr120hd", vr120);
        settings.rolandVr50HdHost = "10.0.0.9";
        settings.rolandVr50HdPort = 9000;
        settings.rolandV8HdSourceNumber = 8;
        settings.rolandV8HdFtbFollowsProgram = true;
        settings.atemSourceNumber = 40;
        settings.atemTakeProgramWhenOnAir = true;
        QVERIFY(tavrin::saveSwitcherControlSettings(settings));
        // Qt reports the owner's rights a second time as User rights when the caller owns the
        // file, so both pairs are expected. No group or other bit may be set, because the file
        // holds a password.
        QCOMPARE(QFile::permissions(path), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                               | QFileDevice::ReadUser | QFileDevice::WriteUser);
        QCOMPARE(tavrin::loadSwitcherControlSettings(), settings);
        // The password is kept in the file itself; the export form leaves it out.
        QCOMPARE(QSettings(path, QSettings::IniFormat)
                     .value("switcher/roland/profiles")
                     .toMap()
                     .value("vr120hd")
                     .toMap()
                     .value("password")
                     .toString(),
                 QStringLiteral("Ab12"));
        // The model is stored as its text key, not as the enum's number, so the file does not
        // depend on the order of the enum.
        QCOMPARE(QSettings(path, QSettings::IniFormat).value("switcher/roland/model").toString(),
                 QStringLiteral("vr120hd"));
        QJsonObject profiles;
        for (auto entry = settings.rolandProfiles.begin(); entry != settings.rolandProfiles.end();
             ++entry)
            profiles.insert(entry.key(), tavrin::rolandSettingsJson(entry.value(), true));
        // The input JSON is built with the password included, which the next check confirms. Its
        // absence from the result is therefore the work of this function, and the host shows that
        // the other fields pass through.
        const QJsonObject exported = tavrin::publicRolandProfilesJson(profiles);
        QVERIFY(profiles.value("vr120hd").toObject().contains("password"));
        QVERIFY(!exported.value("vr120hd").toObject().contains("password"));
        QCOMPARE(exported.value("vr120hd").toObject().value("host").toString(),
                 QStringLiteral("10.0.0.7"));
    }

    // Each row names the raw values, the field to look at and the expected result. Numbers outside
    // the range move to the nearest limit: port 70000 becomes 65535 and port 0 becomes 1.
    void loadingClampsAndDrops_data() {
        QTest::addColumn<QVariantMap>("raw");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("unknown model key")
            << QVariantMap{{"switcher/roland/model", "v9hd"}} << "model" << QVariant(0);
        QTest::newRow("both enabled: ATEM wins")
            << QVariantMap{{"switcher/rolandV8Hd/enabled", true}, {"switcher/atem/enabled", true}}
            << "rolandEnabled" << QVariant(false);
        QTest::newRow("VR-50HD port 0")
            << QVariantMap{{"switcher/rolandVr50Hd/port", 0}} << "vr50Port" << QVariant(1);
        QTest::newRow("VR-50HD port 70000")
            << QVariantMap{{"switcher/rolandVr50Hd/port", 70000}} << "vr50Port" << QVariant(65535);
        // Text is treated as a missing value and gives the default 8023. Converting it to a number
        // would yield 0, which would then be clamped to 1.
        QTest::newRow("VR-50HD port text")
            << QVariantMap{{"switcher/rolandVr50Hd/port", "abc"}} << "vr50Port" << QVariant(8023);
        QTest::newRow("VR-50HD host trimmed")
            << QVariantMap{{"switcher/rolandVr50Hd/host", " 10.1.1.1 "}} << "vr50Host"
            << QVariant("10.1.1.1");
        QTest::newRow("VR-50HD source 5") << QVariantMap{{"switcher/rolandVr50Hd/sourceNumber", 5}}
                                          << "vr50Source" << QVariant(4);
        QTest::newRow("V-8HD source 9")
            << QVariantMap{{"switcher/rolandV8Hd/sourceNumber", 9}} << "v8Source" << QVariant(8);
        QTest::newRow("ATEM source 41")
            << QVariantMap{{"switcher/atem/sourceNumber", 41}} << "atemSource" << QVariant(40);
        QTest::newRow("ATEM source 0")
            << QVariantMap{{"switcher/atem/sourceNumber", 0}} << "atemSource" << QVariant(1);
        // One entry per case: source 9 is clamped to 6 and the FTB flag is dropped for vr6hd,
        // vr7hd is not a known key, and v160hd holds a number instead of a map.
        const QVariantMap profiles{
            {"vr6hd", QVariantMap{{"sourceNumber", 9}, {"ftbFollowsProgram", true}}},
            {"vr7hd", QVariantMap{{"sourceNumber", 2}}},
            {"v160hd", 3}};
        QTest::newRow("profiles normalised, strangers dropped")
            << QVariantMap{{"switcher/roland/profiles", profiles}} << "profiles"
            << QVariant("vr6hd:6:0");
    }

    // Picks the field by name, so rows for fields of different types can share one test.
    void loadingClampsAndDrops() {
        QFETCH(QVariantMap, raw);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        writeRaw(raw);
        const SwitcherControlSettings s = tavrin::loadSwitcherControlSettings();
        QVariant actual;
        if (field == "model")
            actual = int(s.rolandModel);
        else if (field == "rolandEnabled")
            actual = s.rolandEnabled;
        else if (field == "vr50Port")
            actual = s.rolandVr50HdPort;
        else if (field == "vr50Host")
            actual = s.rolandVr50HdHost;
        else if (field == "vr50Source")
            actual = s.rolandVr50HdSourceNumber;
        else if (field == "v8Source")
            actual = s.rolandV8HdSourceNumber;
        else if (field == "atemSource")
            actual = s.atemSourceNumber;
        else if (field == "profiles") {
            QStringList entries;
            // Joins each remaining profile as key:source:ftb, so an entry that should have been
            // dropped would lengthen the string and fail the comparison.
            for (auto entry = s.rolandProfiles.begin(); entry != s.rolandProfiles.end(); ++entry)
                entries << QStringLiteral("%1:%2:%3")
                               .arg(entry.key())
                               .arg(entry.value().sourceNumber)
                               .arg(int(entry.value().ftbFollowsProgram));
            actual = entries.join(' ');
        }
        // Compared as text, which lets numbers, booleans and strings use the same column.
        QCOMPARE(actual.toString(), expected.toString());
    }

    // Only one switcher can be active. The raw read shows that Roland is already written as off,
    // not merely corrected on loading.
    void bothEnabledSaveRolandOff() {
        SwitcherControlSettings settings;
        settings.rolandEnabled = true;
        settings.atemEnabled = true;
        QVERIFY(tavrin::saveSwitcherControlSettings(settings));
        QCOMPARE(
            QSettings(path, QSettings::IniFormat).value("switcher/rolandV8Hd/enabled").toBool(),
            false);
        const SwitcherControlSettings loaded = tavrin::loadSwitcherControlSettings();
        QVERIFY(loaded.atemEnabled);
        QVERIFY(!loaded.rolandEnabled);
    }

    void unsupportedModelIsNotSaved_data() {
        QTest::addColumn<int>("model");
        QTest::newRow("V-1HD+") << int(RolandSwitcherModel::V1HdPlus);
        QTest::newRow("V-1HD") << int(RolandSwitcherModel::V1Hd);
    }

    // A refused save must leave the earlier record untouched, byte for byte.
    void unsupportedModelIsNotSaved() {
        QFETCH(int, model);
        SwitcherControlSettings first;
        first.rolandV8HdSourceNumber = 3;
        // Puts a valid record on disk first, so the comparison below has real content to protect.
        QVERIFY(tavrin::saveSwitcherControlSettings(first));
        const QByteArray before = readAll(path);
        SwitcherControlSettings refused;
        refused.rolandEnabled = true;
        refused.rolandModel = RolandSwitcherModel(model);
        QVERIFY(!tavrin::saveSwitcherControlSettings(refused));
        QCOMPARE(readAll(path), before);
        // With ATEM enabled the Roland switch is written off, so the record is saved.
        refused.atemEnabled = true;
        QVERIFY(tavrin::saveSwitcherControlSettings(refused));
        // Together with the successful save, this shows that an unsupported model is an obstacle
        // only while Roland would be stored as enabled.
        QVERIFY(readAll(path) != before);
    }

    // Walks one settings object through several models, reading and then writing the active
    // record. V-8HD and VR-50HD use their own fields, while the V-160HD uses its entry in the
    // profile map.
    void activeRecordFollowsTheModel() {
        SwitcherControlSettings s;
        s.rolandV8HdSourceNumber = 5;
        s.rolandV8HdTakeOnAirWhenProgramSelected = true;
        s.rolandVr50HdHost = "10.0.0.5";
        s.rolandVr50HdPort = 9001;
        s.rolandVr50HdSourceNumber = 3;
        RolandModelSettings v160;
        v160.password = "pw";
        v160.ftbFollowsProgram = true;
        s.rolandProfiles.insert("v160hd", v160);
        // An imported V-8HD entry is kept but never read.
        RolandModelSettings imported;
        imported.sourceNumber = 7;
        s.rolandProfiles.insert("v8hd", imported);

        RolandModelSettings active = tavrin::activeRolandSettings(s);
        QCOMPARE(active.sourceNumber, 5);
        QVERIFY(active.takeOnAirWhenProgramSelected);
        // The V-8HD fields hold no host, and the VR-50HD's address must not leak into its record.
        QVERIFY(active.host.isEmpty());

        s.rolandModel = RolandSwitcherModel::Vr50HdMk2;
        active = tavrin::activeRolandSettings(s);
        QCOMPARE(active.host, QStringLiteral("10.0.0.5"));
        QCOMPARE(active.port, 9001);
        QCOMPARE(active.sourceNumber, 3);

        s.rolandModel = RolandSwitcherModel::V160Hd;
        active = tavrin::activeRolandSettings(s);
        QCOMPARE(active.password, QStringLiteral("pw"));
        QVERIFY(!active.ftbFollowsProgram);  // the V-160HD cannot fade

        // The active record is a copy; the settings change only through the next call, which
        // clamps 20 to the V-160HD's highest input, 16.
        active.sourceNumber = 20;
        tavrin::setActiveRolandSettings(s, active);
        QCOMPARE(s.rolandProfiles.value("v160hd").sourceNumber, 16);
        s.rolandModel = RolandSwitcherModel::Vr50HdMk2;
        RolandModelSettings vr50;
        // Writing normalises as loading does: the spaces around the host are removed and port 0
        // becomes 1.
        vr50.host = " 10.0.0.6 ";
        vr50.port = 0;
        vr50.sourceNumber = 4;
        tavrin::setActiveRolandSettings(s, vr50);
        QCOMPARE(s.rolandVr50HdHost, QStringLiteral("10.0.0.6"));
        QCOMPARE(s.rolandVr50HdPort, 1);
        QCOMPARE(s.rolandVr50HdSourceNumber, 4);
        s.rolandModel = RolandSwitcherModel::V8Hd;
        RolandModelSettings v8;
        v8.sourceNumber = 2;
        tavrin::setActiveRolandSettings(s, v8);
        QCOMPARE(s.rolandV8HdSourceNumber, 2);
        // Writing the V-8HD record went to its own fields, so the imported profile entry still has
        // source 7.
        QCOMPARE(s.rolandProfiles.value("v8hd").sourceNumber, 7);
    }
};

TAVRIN_TEST(TestSwitcherSettings)
#include "tst_switcher_settings.moc"
