/*
 * Checks the functions that validate, normalize, load and list MIDI control records, with no MIDI
 * device and no settings page involved. Table-driven tests pass JSON records to validationError()
 * and normalized(), where an empty error text means the record is accepted; otherwise the text is
 * "configuration" for a fault in the outer record or the action id of the binding at fault. The
 * load test sends a record through an INI file, so it covers both functions' rules as a caller of
 * load() meets them. The last two tests pin the order and the spelling of the action ids, which
 * are the keys of the bindings object.
 */
#include "common/tavrin_test.h"
#include "midi/midi_control_settings.h"
#include "operations/shortcut_settings.h"

#include <QJsonDocument>
#include <QSettings>

namespace mc = tavrin::midiControl;

namespace {

// Stops the whole run on malformed text. A failed parse gives an empty object, and a typo in a
// table row would then be tested as if it were an empty record.
QJsonObject json(const QByteArray& text) {
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(text, &error).object();
    if (error.error != QJsonParseError::NoError)
        qFatal("test JSON: %s", qPrintable(error.errorString()));
    return object;
}

// The text is spliced in before the closing brace, so it has to be one complete JSON value. The
// enabled and device members around it are valid, which leaves the bindings as the only possible
// cause of an error.
QJsonObject record(const QByteArray& bindings) {
    return json(R"({"enabled":true,"device":"coremidi:-1404","bindings":)" + bindings + "}");
}

// The same name gives the same file, which the load test uses to open its settings a second time.
QString settingsPath(const char* name) {
    return tavrin::test::scratchDirectory() + QLatin1Char('/') + QLatin1String(name);
}

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data is not a test itself: it fills
// the table for the slot it is named after, which then runs once per row.
class TestMidiControlSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void validation_data();
    void validation();
    void normalization_data();
    void normalization();
    void loadFallsBackToTheDefaultsAsAWhole();
    void actionIdsFollowTheShortcutTables();
    void volumeIdsAreExact();
};

void TestMidiControlSettings::validation_data() {
    QTest::addColumn<QJsonObject>("record");
    QTest::addColumn<QString>("error");

    // The defaults have to pass validation themselves, since load() returns them in place of a bad
    // record.
    QTest::newRow("defaults") << mc::defaults() << QString();
    QTest::newRow("fourth member")
        << json(R"({"enabled":false,"device":"","bindings":{},"extra":1})") << "configuration";
    // This record still has three members, so a check of the count alone would let it through.
    QTest::newRow("missing bindings")
        << json(R"({"enabled":false,"device":"","binding":{}})") << "configuration";
    QTest::newRow("enabled as text")
        << json(R"({"enabled":"true","device":"","bindings":{}})") << "configuration";
    // The object starts as the valid defaults and insert() replaces its device each time, so 512
    // characters pass and 513 fail on length alone.
    QJsonObject device = mc::defaults();
    device.insert("device", QString(512, 'd'));
    QTest::newRow("device of 512") << device << QString();
    device.insert("device", QString(513, 'd'));
    QTest::newRow("device of 513") << device << "configuration";
    // The escape takes exactly four hex digits, so the text is "coremidi:", a NUL and then "1".
    // QStringLiteral keeps the full length, where a plain C string would end at the NUL.
    device.insert("device", QStringLiteral("coremidi:\u00001"));
    QTest::newRow("device with NUL") << device << "configuration";

    QTest::newRow("shortcut note binding")
        << record(R"({"TakeOnAir":{"type":"note","channel":10,"number":36}})") << QString();
    // Channel 16 and number 127 are the highest accepted values, as 17 and 128 are refused below.
    // The minimum and maximum are in tenths: -960 stands for -96.0.
    QTest::newRow("volume binding, every member")
        << record(R"({"SetMasterVolume":{"type":"cc","channel":16,"number":127,
                      "mode":"signed-bit-2","pickup":true,"reverse":false,"minimum":-960,
                      "maximum":60,"scale":"fader"}})")
        << QString();
    // A fraction is a valid JSON number, so checking the JSON type is not enough; the channel has
    // to be whole.
    QTest::newRow("channel 1.5") << record(R"({"OffAir":{"type":"note","channel":1.5,"number":1}})")
                                 << "OffAir";
    QTest::newRow("channel 0") << record(R"({"OffAir":{"type":"note","channel":0,"number":1}})")
                               << "OffAir";
    QTest::newRow("channel 17") << record(R"({"OffAir":{"type":"note","channel":17,"number":1}})")
                                << "OffAir";
    QTest::newRow("number 128") << record(R"({"OffAir":{"type":"note","channel":1,"number":128}})")
                                << "OffAir";
    QTest::newRow("number missing")
        << record(R"({"OffAir":{"type":"note","channel":1}})") << "OffAir";
    QTest::newRow("note for a volume")
        << record(R"({"SetMasterVolume":{"type":"note","channel":1,"number":7}})")
        << "SetMasterVolume";
    QTest::newRow("relative mode for a shortcut")
        << record(R"({"OffAir":{"type":"cc","channel":1,"number":7,"mode":"binary-offset"}})")
        << "OffAir";
    QTest::newRow("unknown mode") << record(
        R"({"SetItemVolume":{"type":"cc","channel":1,"number":7,"mode":"relative"}})")
                                  << "SetItemVolume";
    // The value 60 is fine as a maximum, but as a minimum it leaves no range, even when the record
    // gives no maximum to compare it with.
    QTest::newRow("minimum 60, maximum absent")
        << record(R"({"SetItemVolume":{"type":"cc","channel":1,"number":7,"minimum":60}})")
        << "SetItemVolume";
    QTest::newRow("maximum below the range")
        << record(R"({"SetItemVolume":{"type":"cc","channel":1,"number":7,"maximum":-961}})")
        << "SetItemVolume";
    QTest::newRow("scale other than fader")
        << record(R"({"SetItemVolume":{"type":"cc","channel":1,"number":7,"scale":"log"}})")
        << "SetItemVolume";
    QTest::newRow("pickup as number")
        << record(R"({"SetItemVolume":{"type":"cc","channel":1,"number":7,"pickup":1}})")
        << "SetItemVolume";
    QTest::newRow("unknown member")
        << record(R"({"OffAir":{"type":"note","channel":1,"number":1,"velocity":3}})") << "OffAir";
    // Validation refuses an id it does not know, while normalized() drops this one. A stored
    // record that still has it can only load if it is normalized first.
    QTest::newRow("unknown action")
        << record(R"({"ManualTransition":{"type":"note","channel":1,"number":1}})")
        << "ManualTransition";
    QTest::newRow("binding not an object") << record(R"({"OffAir":[]})") << "OffAir";
    // Examined in ascending order of action id: the later id names the earlier one.
    QTest::newRow("cc/1/7 twice") << record(
        R"({"SetMasterVolume":{"type":"cc","channel":1,"number":7},
                      "OffAir":{"type":"cc","channel":1,"number":7}})")
                                  << "SetMasterVolume / OffAir";
    // Type, channel and number together identify a control, so CC 7 and note 7 on one channel do
    // not clash.
    QTest::newRow("same number, other type")
        << record(R"({"SetMasterVolume":{"type":"cc","channel":1,"number":7},
                      "OffAir":{"type":"note","channel":1,"number":7}})")
        << QString();
}

void TestMidiControlSettings::validation() {
    // Inside this function the fetched object hides the record() helper.
    QFETCH(QJsonObject, record);
    QFETCH(QString, error);
    QCOMPARE(mc::validationError(record), error);
}

void TestMidiControlSettings::normalization_data() {
    QTest::addColumn<QJsonObject>("input");
    QTest::addColumn<QJsonObject>("expected");
    // Without a scale member, the exact pair -600 and 0 is widened to -960 and 60, and the binding
    // is marked "fader".
    QTest::newRow("older fader range")
        << record(R"({"SetMasterVolume":{"type":"cc","channel":1,"number":7,"minimum":-600,
                      "maximum":0}})")
        << record(R"({"SetMasterVolume":{"type":"cc","channel":1,"number":7,"minimum":-960,
                      "maximum":60,"scale":"fader"}})");
    // The marker shows that the range was chosen on the current scale. Without this rule a user's
    // own -600 to 0 would be widened at the next load.
    QTest::newRow("current scale keeps its range")
        << record(R"({"SetMasterVolume":{"type":"cc","channel":1,"number":7,"minimum":-600,
                      "maximum":0,"scale":"fader"}})")
        << record(R"({"SetMasterVolume":{"type":"cc","channel":1,"number":7,"minimum":-600,
                      "maximum":0,"scale":"fader"}})");
    // Only the full pair is rewritten. Here the maximum is absent, so -600 stays and just the
    // marker is added.
    QTest::newRow("other range only marked")
        << record(R"({"SetBgmVolume":{"type":"cc","channel":2,"number":1,"minimum":-600}})")
        << record(R"({"SetBgmVolume":{"type":"cc","channel":2,"number":1,"minimum":-600,
                      "scale":"fader"}})");
    QTest::newRow("retired action dropped, rest kept")
        << record(R"({"ManualTransition":{"type":"note","channel":1,"number":1},
                      "OffAir":{"type":"note","channel":1,"number":2}})")
        << record(R"({"OffAir":{"type":"note","channel":1,"number":2}})");
    // The numbers match the older fader pair, but OffAir is not a volume, so nothing is converted
    // or marked.
    QTest::newRow("shortcut binding untouched")
        << record(R"({"OffAir":{"type":"cc","channel":1,"number":2,"minimum":-600,"maximum":0}})")
        << record(R"({"OffAir":{"type":"cc","channel":1,"number":2,"minimum":-600,"maximum":0}})");
    // A malformed value comes back as it was, not replaced by an empty object that would hide the
    // fault.
    QTest::newRow("bindings not an object")
        << json(R"({"enabled":true,"device":"","bindings":[]})")
        << json(R"({"enabled":true,"device":"","bindings":[]})");
}

void TestMidiControlSettings::normalization() {
    QFETCH(QJsonObject, input);
    QFETCH(QJsonObject, expected);
    QCOMPARE(mc::normalized(input), expected);
}

void TestMidiControlSettings::loadFallsBackToTheDefaultsAsAWhole() {
    QSettings settings(settingsPath("midi-load.ini"), QSettings::IniFormat);
    // Nothing is stored under the key yet, so this is the case of a missing record.
    QCOMPARE(mc::load(settings), mc::defaults());

    // Through the file, as the settings page stores it.
    const QJsonObject stored = record(R"({"ManualTransition":{"type":"note","channel":1,"number":1},
                   "SetEditVolume":{"type":"cc","channel":3,"number":4,"minimum":-600,
                   "maximum":0}})");
    settings.setValue("midi/control", stored.toVariantMap());
    settings.sync();
    QSettings reread(settingsPath("midi-load.ini"), QSettings::IniFormat);
    // One load makes two repairs: the retired binding is dropped and the old volume range is
    // widened and marked.
    QCOMPARE(mc::load(reread),
             record(R"({"SetEditVolume":{"type":"cc","channel":3,"number":4,"minimum":-960,
                        "maximum":60,"scale":"fader"}})"));

    // A plain string under the key must not be taken for an empty but valid record.
    settings.setValue("midi/control", QStringLiteral("not a record"));
    QCOMPARE(mc::load(settings), mc::defaults());
    // One extra member discards the whole record; the volume binding that loaded a moment ago is
    // not rescued.
    QJsonObject fourMembers = stored;
    fourMembers.insert("extra", true);
    settings.setValue("midi/control", fourMembers.toVariantMap());
    QCOMPARE(mc::load(settings), mc::defaults());
}

void TestMidiControlSettings::actionIdsFollowTheShortcutTables() {
    namespace ss = tavrin::shortcutSettings;
    const QStringList ids = mc::actionIds();
    // The count is 64 configurable shortcuts, 8 fixed ones and 4 volumes, at indexes 0 to 63, 64
    // to 71 and 72 to 75.
    QCOMPARE(ids.size(), 76);
    // The display order holds positions in definitions(), so each id is looked up through it and
    // not by its place in that table.
    const QList<ss::Action>& order = ss::displayOrder();
    for (int i = 0; i < 64; ++i)
        QCOMPARE(ids.at(i), ss::definitions().at(order.at(i)).key);
    for (int i = 0; i < 8; ++i)
        QCOMPARE(ids.at(64 + i), ss::fixedDefinitions().at(i).key);
    QCOMPARE(ids.mid(72),
             (QStringList{"SetMasterVolume", "SetItemVolume", "SetEditVolume", "SetBgmVolume"}));
    // Ids are object keys, so a duplicate would make two actions share one binding.
    QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), 76);
}

void TestMidiControlSettings::volumeIdsAreExact() {
    for (const char* id : {"SetMasterVolume", "SetItemVolume", "SetEditVolume", "SetBgmVolume"})
        QVERIFY(mc::isVolume(id));
    // The comparison is case-sensitive, like the lookup of a key in a JSON object.
    QVERIFY(!mc::isVolume("setMasterVolume"));
    QVERIFY(!mc::isVolume("SETBGMVOLUME"));
    QVERIFY(!mc::isVolume("OffAir"));
}

TAVRIN_TEST(TestMidiControlSettings)
#include "tst_midi_control_settings.moc"
