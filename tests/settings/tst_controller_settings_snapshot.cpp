/*
 * Tests how a settings file becomes one flat JSON object of key and value, and which such objects
 * the validator accepts. The snapshot tests write to their own INI path, take a snapshot through a
 * QSettings and compare it with the JSON expected. The validation table needs no file: each row
 * gives an object directly to the validator together with the expected answer. The application log
 * runs from the first test to the last, because a refusal is reported there and the last test
 * reads it back.
 */
#include "common/tavrin_test.h"
#include "frame/application_log.h"
#include "midi/midi_control_settings.h"
#include "settings/controller_settings_snapshot.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

namespace cs = tavrin::controllerSettings;

namespace {

// Ends the process on malformed JSON. Otherwise a typing error in a test text would turn into an
// empty object, which the validator accepts, and the row would test nothing.
QJsonObject json(const QByteArray& text) {
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(text, &error).object();
    if (error.error != QJsonParseError::NoError)
        qFatal("test JSON: %s", qPrintable(error.errorString()));
    return object;
}

// Builds a mapping key: the 18 characters of "audio/uvcMappings/" followed by the SHA-256 of the
// camera id as 64 lower-case hex digits. The tests below rely on that length when they split a key
// with left(18) and mid(18).
QString mappingKey(const char* cameraId) {
    return QStringLiteral("audio/uvcMappings/")
           + QString::fromLatin1(
               QCryptographicHash::hash(cameraId, QCryptographicHash::Sha256).toHex());
}

// Counts the paths handed out. It is raised before use, so the first is snapshot-1.ini and no test
// gets a path that another one has written to.
int fileCount = 0;

// A fresh settings file of this test process.
QString freshSettingsPath() {
    // Only the path is made here, not the file. QSettings treats a file that does not exist as one
    // without values.
    return tavrin::test::scratchDirectory() + QStringLiteral("/snapshot-%1.ini").arg(++fileCount);
}

}  // namespace

class TestControllerSettingsSnapshot : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void emptyFileGivesTheDefaults();
    void storedValuesAndTheirConversions();
    void profilesLosePasswordsOnly();
    void onlyLowerCaseMappingKeysAreCarried();
    void equalFilesGiveEqualSnapshots();
    void validation_data();
    void validation();
    void refusalNamesTheKeyNotTheValue();
};

void TestControllerSettingsSnapshot::initTestCase() {
    // The log has to run before the validator is called, since refusalNamesTheKeyNotTheValue
    // counts its lines. Its files go to the scratch directory.
    tavrin::startApplicationLog(tavrin::test::scratchDirectory() + QStringLiteral("/logs"));
}

void TestControllerSettingsSnapshot::cleanupTestCase() {
    tavrin::stopApplicationLog();
}

void TestControllerSettingsSnapshot::emptyFileGivesTheDefaults() {
    const QSettings settings(freshSettingsPath(), QSettings::IniFormat);
    const QJsonObject snapshot = tavrin::controllerSettingsSnapshot(settings);
    // The number of fixed keys that each snapshot carries, whether they are stored or not. A key
    // added to the snapshot changes this 89 and also the counts in three other tests, two of which
    // add mapping keys to it.
    QCOMPARE(snapshot.size(), 89);
    QCOMPARE(snapshot, cs::defaults());
    // The key must be present with the value null, meaning that nothing was ever chosen. For an
    // absent key value() gives undefined, and isNull() would be false.
    QVERIFY(snapshot.value("testPatterns/entries").isNull());
    QCOMPARE(snapshot.value("midi/control").toObject(), tavrin::midiControl::defaults());
    QCOMPARE(snapshot.value("shortcuts/bindings").toObject(), QJsonObject());
    QCOMPARE(snapshot.value("switcher/roland/profiles").toObject(), QJsonObject());
    // A few defaults are spelled out, because the comparison with defaults() would still pass if
    // both sides changed together.
    QCOMPARE(snapshot.value("time/timeZone").toString(), QStringLiteral("Asia/Tokyo"));
    QCOMPARE(snapshot.value("switcher/rolandVr50Hd/port").toInt(), 8023);
    QVERIFY(cs::valid(snapshot));
}

void TestControllerSettingsSnapshot::storedValuesAndTheirConversions() {
    const QString path = freshSettingsPath();
    {
        QSettings writer(path, QSettings::IniFormat);
        writer.setValue("testPatterns/entries", QStringList());
        writer.setValue("time/fontSize", 20);
        // A text where a number belongs, to see how the snapshot deals with a value it cannot
        // convert.
        writer.setValue("accessibility/textSize", QStringLiteral("large"));
        writer.setValue("onAir/toggleMode", true);
        writer.setValue("time/fontFamily", QStringLiteral("Noto Sans CJK JP"));
        // An older kind of MIDI binding without a "scale" field. The snapshot must bring it into
        // the current form, as checked below.
        writer.setValue("midi/control", json(R"({"enabled":true,"device":"coremidi:7","bindings":{
                                 "SetMasterVolume":{"type":"cc","channel":1,"number":7,
                                 "minimum":-600,"maximum":0}}})")
                                            .toVariantMap());
        // This key and the next are stored but belong to no snapshot; the count must still be 89
        // and both must be absent.
        writer.setValue("fileDialog/lastMediaDirectory", QStringLiteral("/media"));
        writer.setValue("player/fadeToBackground", true);
        writer.sync();
        // Reports a failed write here, where it happens, and not later as a puzzling difference in
        // the snapshot.
        QCOMPARE(writer.status(), QSettings::NoError);
    }
    const QSettings settings(path, QSettings::IniFormat);
    const QJsonObject snapshot = tavrin::controllerSettingsSnapshot(settings);
    QCOMPARE(snapshot.size(), 89);
    // A stored empty list is a choice of no patterns, unlike a missing key.
    QCOMPARE(snapshot.value("testPatterns/entries"), QJsonValue(QJsonArray()));
    // An INI file holds values as text, so the snapshot has to restore the type: the number 20,
    // not "20", and below true, not "true".
    QCOMPARE(snapshot.value("time/fontSize"), QJsonValue(20));
    // "large" is not a number and becomes 0, which the validator accepts, so one bad value does
    // not spoil the whole snapshot.
    QCOMPARE(snapshot.value("accessibility/textSize"), QJsonValue(0));
    QCOMPARE(snapshot.value("onAir/toggleMode"), QJsonValue(true));
    QCOMPARE(snapshot.value("time/fontFamily").toString(), QStringLiteral("Noto Sans CJK JP"));
    // The binding keeps its type, channel and number, but the range -600 to 0 becomes -960 to 60
    // and "scale":"fader" is added.
    QCOMPARE(snapshot.value("midi/control").toObject(),
             json(R"({"enabled":true,"device":"coremidi:7","bindings":{
                      "SetMasterVolume":{"type":"cc","channel":1,"number":7,"minimum":-960,
                      "maximum":60,"scale":"fader"}}})"));
    QVERIFY(!snapshot.contains("fileDialog/lastMediaDirectory"));
    QVERIFY(!snapshot.contains("player/fadeToBackground"));
    QVERIFY(cs::valid(snapshot));

    QSettings writer(path, QSettings::IniFormat);
    // Not synced before the snapshot is taken: the function reads through the QSettings it is
    // given, so it also sees values still waiting to be written.
    writer.setValue("testPatterns/entries", QStringList{"builtin:bars", "/srv/patterns/a.png"});
    QCOMPARE(tavrin::controllerSettingsSnapshot(writer).value("testPatterns/entries"),
             QJsonValue(QJsonArray{"builtin:bars", "/srv/patterns/a.png"}));
}

void TestControllerSettingsSnapshot::profilesLosePasswordsOnly() {
    QSettings settings(freshSettingsPath(), QSettings::IniFormat);
    settings.setValue("switcher/roland/profiles",
                      json(R"({"vr120hd":{"host":"10.0.0.9","port":8023,"password":"abcd",
                               "sourceNumber":7},"v160hd":{"password":"wxyz"}})")
                          .toVariantMap());
    const QJsonObject snapshot = tavrin::controllerSettingsSnapshot(settings);
    // Only the password goes; host, port and source number stay. A profile that held nothing else
    // remains as an empty object and does not disappear.
    QCOMPARE(snapshot.value("switcher/roland/profiles").toObject(),
             json(R"({"vr120hd":{"host":"10.0.0.9","port":8023,"sourceNumber":7},
                      "v160hd":{}})"));
    // Searches the whole text of the snapshot, so a password field left at any depth would be
    // found.
    QVERIFY(!QJsonDocument(snapshot).toJson().contains("password"));
}

void TestControllerSettingsSnapshot::onlyLowerCaseMappingKeysAreCarried() {
    QSettings settings(freshSettingsPath(), QSettings::IniFormat);
    const QString lower = mappingKey("avfoundation:camera-1");
    // Changes only the hex digits; the 18 characters of the prefix stay as they are.
    const QString upper = lower.left(18) + lower.mid(18).toUpper();
    settings.setValue(lower, QStringLiteral("coreaudio-input:mic-1"));
    settings.setValue(upper, QStringLiteral("coreaudio-input:mic-2"));
    // One digit too many, and below a key that is far too short. Neither is a mapping.
    settings.setValue(lower + QStringLiteral("0"), QStringLiteral("coreaudio-input:mic-3"));
    settings.setValue(QStringLiteral("audio/uvcMappings/short"), QStringLiteral("x"));
    const QJsonObject snapshot = tavrin::controllerSettingsSnapshot(settings);
    // The 89 fixed keys plus the one correct mapping. The other three stored keys are left out
    // without an error.
    QCOMPARE(snapshot.size(), 90);
    QCOMPARE(snapshot.value(lower).toString(), QStringLiteral("coreaudio-input:mic-1"));
    QVERIFY(cs::isMapping(lower));
    QVERIFY(!cs::isMapping(upper));
    // In a regular expression, $ also matches before a final line end. This makes sure that the
    // whole key is checked.
    QVERIFY(!cs::isMapping(lower + QStringLiteral("\n")));
    QVERIFY(!cs::isMapping(lower.chopped(1) + QStringLiteral("g")));
    // Has the right length and correct digits, but an X where the slash belongs, so the prefix
    // must be compared to its last character.
    QVERIFY(!cs::isMapping(QStringLiteral("audio/uvcMappingsX") + lower.mid(18)));
}

void TestControllerSettingsSnapshot::equalFilesGiveEqualSnapshots() {
    const QString first = freshSettingsPath();
    const QString second = freshSettingsPath();
    for (const QString& path : {first, second}) {
        QSettings settings(path, QSettings::IniFormat);
        for (int i = 0; i < 64; ++i)
            settings.setValue(mappingKey(QByteArray::number(i)), QString::number(i));
        settings.setValue("switcher/roland/model", "vr120hd");
        settings.setValue("shortcuts/bindings", json(R"({"OffAir":["F12"]})").toVariantMap());
        settings.sync();
    }
    const QSettings a(first, QSettings::IniFormat);
    const QSettings b(second, QSettings::IniFormat);
    const QJsonObject snapshot = tavrin::controllerSettingsSnapshot(a);
    // 89 fixed keys and 64 mappings, 153 in all.
    QCOMPARE(snapshot.size(), 89 + 64);
    QCOMPARE(tavrin::controllerSettingsSnapshot(b), snapshot);
    // A second snapshot of the same file must be equal too, so taking one may not change what the
    // next one sees.
    QCOMPARE(tavrin::controllerSettingsSnapshot(a), snapshot);
}

void TestControllerSettingsSnapshot::validation_data() {
    QTest::addColumn<QJsonObject>("values");
    QTest::addColumn<bool>("valid");

    // Parses the text before adding the row. The last argument is the answer expected from the
    // validator.
    const auto row = [](const char* name, const QByteArray& text, bool valid) {
        QTest::newRow(name) << json(text) << valid;
    };
    // Keys may be missing, so an object with a single key is enough to test that key's rule.
    row("empty object", "{}", true);
    // JSON has one number type, so 2.0 counts as the whole number 2, while 2.5 is refused and not
    // rounded.
    row("whole number as 2.0", R"({"accessibility/textSize":2.0})", true);
    row("fraction 2.5", R"({"accessibility/textSize":2.5})", false);
    row("out of range", R"({"accessibility/textSize":3})", false);
    row("boolean for a number", R"({"time/fontSize":true})", false);
    row("text for a number", R"({"time/fontSize":"12"})", false);
    row("number for a text", R"({"deckLink/outputMode":0})", false);
    // Modes are decimal texts up to 4294967295, the largest unsigned 32-bit value; one more is
    // refused. Leading zeros, a sign and an empty text are refused as well, so a mode has just one
    // spelling.
    row("mode 4294967295", R"({"deckLink/outputMode":"4294967295"})", true);
    row("mode 4294967296", R"({"deckLink/inputMode":"4294967296"})", false);
    row("mode 007", R"({"deckLink/fillMode":"007"})", false);
    row("mode empty", R"({"deckLink/keyMode":""})", false);
    row("mode -1", R"({"deckLink/outputMode":"-1"})", false);
    // Written without a raw string; the JSON parser turns the escape into a real line end after
    // the 7, which must not slip through.
    row("mode with line end", "{\"deckLink/outputMode\":\"7\\n\"}", false);
    row("channel", R"({"deckLink/outputChannel":"decklink://-12/0/1/0"})", true);
    row("channel not ending in 0", R"({"deckLink/outputChannel":"decklink://12/0/1/1"})", false);
    row("unknown key", R"({"ui/theme":"dark"})", false);
    row("retired key", R"({"player/fadeToBackground":true})", false);
    row("colour", R"({"player/backgroundColor":"#A0b1C2"})", true);
    row("colour short", R"({"player/backgroundColor":"#fff"})", false);
    row("colour with line end", "{\"player/backgroundColor\":\"#000000\\n\"}", false);
    row("skin", R"({"appearance/controllerSkin":"tavrin-clasic"})", true);
    row("skin unknown", R"({"appearance/controllerSkin":"Hardware"})", false);
    row("language", R"({"ui/language":"ja"})", true);
    row("language unknown", R"({"ui/language":"de"})", false);
    // An empty time zone is allowed, but a name that is not empty must be a known zone.
    row("time zone empty", R"({"time/timeZone":""})", true);
    row("time zone known", R"({"time/timeZone":"Europe/Berlin"})", true);
    row("time zone unknown", R"({"time/timeZone":"Mars/Olympus_Mons"})", false);
    row("relative folder", R"({"files/stillCaptureDirectory":"captures"})", false);
    row("absolute folder", R"({"files/stillCaptureDirectory":"/srv/captures"})", true);
    // Qt counts a path starting with a colon as absolute, because it names a built-in resource. It
    // needs a refusal of its own, since nothing can be saved there.
    row("resource folder", R"({"files/documentConversionDirectory":":/captures"})", false);
    row("output name of 201",
        QByteArray(R"({"networkVideo/outputName":")") + QByteArray(201, 'n') + R"("})", false);
    row("fill format", R"({"networkVideo/fillFormat":"Straight"})", false);
    row("host", R"({"switcher/rolandVr50Hd/host":"192.168.0.10"})", true);
    // Some parsers read a leading zero as octal, which would make 010 mean 8, so this spelling is
    // refused.
    row("host with leading zero", R"({"switcher/rolandVr50Hd/host":"192.168.0.010"})", false);
    row("port 65536", R"({"switcher/rolandVr50Hd/port":65536})", false);
    // The range of source numbers depends on the switcher: 5 is too high for one model and 9 for
    // another, while 40 is fine for ATEM.
    row("VR-50HD source 5", R"({"switcher/rolandVr50Hd/sourceNumber":5})", false);
    row("ATEM source 40", R"({"switcher/atem/sourceNumber":40})", true);
    row("V-8HD source 9", R"({"switcher/rolandV8Hd/sourceNumber":9})", false);
    row("edit mode 2", R"({"playlist/editActivationMode":2})", false);
    row("model", R"({"switcher/roland/model":"vr120hd"})", true);
    row("model unknown", R"({"switcher/roland/model":"VR120HD"})", false);
    // The validator accepts a password in a profile, although a snapshot never contains one.
    row("profiles", R"({"switcher/roland/profiles":{"vr120hd":{"password":"abcd"}}})", true);
    row("profiles refused", R"({"switcher/roland/profiles":{"vr120hd":{"port":0}}})", false);
    row("shortcuts", R"({"shortcuts/bindings":{"OffAir":["F12"]}})", true);
    row("shortcuts refused", R"({"shortcuts/bindings":{"OffAir":["Ctrl+Alt+S"]}})", false);
    // Missing keys are fine in the outer object, but not in this record: "enabled" alone is
    // refused.
    row("MIDI record refused", R"({"midi/control":{"enabled":true}})", false);
    // The first warning may not be smaller than the second: 1 and 2 are refused, 2 and 2 accepted.
    row("warnings 1 and 2",
        R"({"operatorMonitor/timerWarning1Minutes":1,"operatorMonitor/timerWarning2Minutes":2})",
        false);
    row("warnings equal",
        R"({"operatorMonitor/timerWarning1Minutes":2,"operatorMonitor/timerWarning2Minutes":2})",
        true);
    // A missing warning counts with its default in the comparison, so a single value can be
    // refused even though it would be fine together with another partner.
    row("warning 2 above the default first", R"({"operatorMonitor/timerWarning2Minutes":3})",
        false);
    row("warning 1 below the default second", R"({"operatorMonitor/timerWarning1Minutes":0})",
        false);
    // ATEM and a Roland switcher may not be enabled together; the next two rows show that each is
    // accepted alone.
    row("Roland with ATEM", R"({"switcher/atem/enabled":true,"switcher/rolandV8Hd/enabled":true})",
        false);
    row("ATEM alone", R"({"switcher/atem/enabled":true})", true);
    row("Roland alone", R"({"switcher/rolandV8Hd/enabled":true})", true);
    row("test patterns null", R"({"testPatterns/entries":null})", true);
    row("test patterns", R"({"testPatterns/entries":["builtin:bars","/srv/a.png"]})", true);
    row("test patterns object", R"({"testPatterns/entries":{}})", false);
    // After "builtin:" there must be a name, and it may not contain a folder.
    row("builtin alone", R"({"testPatterns/entries":["builtin:"]})", false);
    row("builtin with folder", R"({"testPatterns/entries":["builtin:a/b.png"]})", false);
    row("relative pattern", R"({"testPatterns/entries":["patterns/a.png"]})", false);
    row("empty pattern", R"({"testPatterns/entries":[""]})", false);
    row("pattern not a text", R"({"testPatterns/entries":[1]})", false);
    row("same path in other case", R"({"testPatterns/entries":["/srv/A.png","/srv/a.png"]})",
        false);
    // Folded, not lower-cased: final and medial sigma are one letter to the list.
    row("case folding", R"({"testPatterns/entries":["/srv/ΟΔΟΣ.png","/srv/οδος.png"]})", false);
    // The counterpart to the row above: these names end in iota and sigma, which stay different
    // after folding, so both may be listed.
    row("different names", R"({"testPatterns/entries":["/srv/ΟΔΟΙ.png","/srv/οδος.png"]})", true);

    QJsonArray many;
    // Fills the list with 0.png to 511.png, exactly 512 entries. Adding 512.png then goes one over
    // the limit.
    for (int i = 0; i < 512; ++i)
        many.append(QStringLiteral("/srv/%1.png").arg(i));
    QTest::newRow("512 patterns") << QJsonObject{{"testPatterns/entries", many}} << true;
    many.append(QStringLiteral("/srv/512.png"));
    QTest::newRow("513 patterns") << QJsonObject{{"testPatterns/entries", many}} << false;
    // The slash and 4096 letters make 4097 characters.
    QTest::newRow("pattern of 4097")
        << QJsonObject{{"testPatterns/entries", QJsonArray{"/" + QString(4096, 'p')}}} << false;

    const QString mapping = mappingKey("avfoundation:camera");
    QTest::newRow("mapping key") << QJsonObject{{mapping, "coreaudio-input:mic"}} << true;
    QTest::newRow("mapping key with number") << QJsonObject{{mapping, 1}} << false;
    QTest::newRow("upper-case mapping key")
        << QJsonObject{{mapping.left(18) + mapping.mid(18).toUpper(), "coreaudio-input:mic"}}
        << false;
    // 32768 characters are the limit for a text; one more is refused. The last row shows that
    // mapping values have the limit too.
    QTest::newRow("text of 32768") << QJsonObject{{"time/fontFamily", QString(32768, 'f')}} << true;
    QTest::newRow("text of 32769")
        << QJsonObject{{"time/fontFamily", QString(32769, 'f')}} << false;
    QTest::newRow("mapping value of 32769") << QJsonObject{{mapping, QString(32769, 'm')}} << false;
}

void TestControllerSettingsSnapshot::validation() {
    QFETCH(QJsonObject, values);
    QFETCH(bool, valid);
    QCOMPARE(cs::valid(values), valid);
}

void TestControllerSettingsSnapshot::refusalNamesTheKeyNotTheValue() {
    const QString secretPath = QStringLiteral("relative/secret-folder-name");
    // Starts from the valid defaults, so the two values inserted below are the only reasons for a
    // refusal.
    QJsonObject values = cs::defaults();
    values.insert("files/stillCaptureDirectory", secretPath);
    values.insert("time/fontSize", 99);
    // Remembers how many lines the log holds, so that mid(before) returns just the lines written
    // by this check.
    const qsizetype before = tavrin::applicationLogSnapshot().size();
    QVERIFY(!cs::valid(values));
    // The recent lines are recorded as they are written.
    const QStringList warnings = tavrin::applicationLogSnapshot().mid(before);
    // Two values are wrong, but checking stops at the first. Since "files/" sorts before "time/",
    // the folder is reported and the font size is not.
    QCOMPARE(warnings.size(), 1);
    // The first refusal in key order, and only that one.
    QVERIFY2(warnings.first().contains("Settings refused"), qPrintable(warnings.first()));
    QVERIFY(warnings.first().contains("WARN"));
    QVERIFY(warnings.first().contains("files/stillCaptureDirectory"));
    QVERIFY(!warnings.first().contains("secret-folder-name"));
    QVERIFY(!warnings.first().contains("time/fontSize"));

    // Accepting must be silent: after a valid object the log has the same number of lines.
    const qsizetype accepted = tavrin::applicationLogSnapshot().size();
    QVERIFY(cs::valid(cs::defaults()));
    QCOMPARE(tavrin::applicationLogSnapshot().size(), accepted);
}

TAVRIN_TEST(TestControllerSettingsSnapshot)
#include "tst_controller_settings_snapshot.moc"
