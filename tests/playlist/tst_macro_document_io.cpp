// The JSON form of the macro list and the settings patch of item-settings steps.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>

#include "common/tavrin_test.h"
#include "macros/macro_document_io.h"
#include "playlist/playlist_types.h"

namespace {

QJsonObject parseObject(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// One macro named Opening whose steps are valid note steps except where a test changes them.
QJsonObject stepJson() {
    MacroStep step;
    return MacroDocumentIo::toJson({[&] {
               MacroDefinition m;
               m.steps.append(step);
               return m;
           }()})
        .at(0)
        .toObject()
        .value(QLatin1String("steps"))
        .toArray()
        .at(0)
        .toObject();
}

QJsonArray macrosWithSteps(const QList<QJsonObject>& steps, const QString& name = "Opening") {
    QJsonArray stepArray;
    for (const QJsonObject& step : steps) {
        stepArray.append(step);
    }
    QJsonObject macro;
    macro.insert("version", 1);
    macro.insert("id", tavrin::macros::newMacroId());
    macro.insert("name", name);
    macro.insert("steps", stepArray);
    return QJsonArray{macro};
}

}  // namespace

class TestMacroDocumentIo : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void patchApplication_data();
    void patchApplication();
    void patchKeepsOutputOnFailure();
    void validationRunsThePatchWithoutFinalChecks();
    void readingRefusals_data();
    void readingRefusals();
    void stepFieldReading_data();
    void stepFieldReading();
    void roundTrip();
};

void TestMacroDocumentIo::patchApplication_data() {
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<bool>("baseHasOut");
    QTest::addColumn<QString>("message");  // empty: accepted
    QTest::newRow("empty") << QByteArray("{}") << true << QString();
    QTest::newRow("out null removes") << QByteArray(R"({"outPointMs":null})") << true << QString();
    QTest::newRow("out 0 on in 0")
        << QByteArray(R"({"outPointMs":0})") << false << "OUT must be after IN.";
    QTest::newRow("in null") << QByteArray(R"({"inPointMs":null})") << false
                             << "inPointMs must be an integer from 0 to 9007199254740991.";
    QTest::newRow("repeat 0") << QByteArray(R"({"repeatCount":0})") << false
                              << "repeatCount must be an integer from 1 to 9999.";
    QTest::newRow("repeat null") << QByteArray(R"({"repeatCount":null})") << false << QString();
    QTest::newRow("goto without target")
        << QByteArray(R"({"endMode":"goto"})") << false << "GOTO requires a target item.";
    QTest::newRow("goto target 0") << QByteArray(R"({"endMode":"goto","gotoTargetItemId":"0"})")
                                   << false << "gotoTargetItemId must be an integer ID string.";
    QTest::newRow("goto target 007") << QByteArray(R"({"endMode":"goto","gotoTargetItemId":"007"})")
                                     << false << "gotoTargetItemId must be an integer ID string.";
    QTest::newRow("goto with target")
        << QByteArray(R"({"endMode":"goto","gotoTargetItemId":"7"})") << false << QString();
    QTest::newRow("repeat to goto needs target")
        << QByteArray(R"({"endMode":"repeat","repeatCount":2,"repeatEndMode":"goto"})") << false
        << "GOTO requires a target item.";
    QTest::newRow("repeat null to goto")
        << QByteArray(R"({"endMode":"repeat","repeatCount":null,"repeatEndMode":"goto"})") << false
        << QString();
    QTest::newRow("fade boolean") << QByteArray(R"({"fadeIn":true})") << false
                                  << "fadeIn must be an object.";
    QTest::newRow("fade enabled number")
        << QByteArray(R"({"fadeIn":{"enabled":1}})") << false << "fadeIn.enabled must be boolean.";
    QTest::newRow("fade duration 50") << QByteArray(R"({"fadeOut":{"durationMs":50}})") << false
                                      << "fadeOut.durationMs must be an integer from 100 to 60000.";
    QTest::newRow("fade inner key") << QByteArray(R"({"endCrossfade":{"curve":1}})") << false
                                    << "Unknown setting endCrossfade.curve.";
    QTest::newRow("unknown key") << QByteArray(R"({"volume":3})") << false
                                 << "Unknown item setting: volume.";
    QTest::newRow("start mode") << QByteArray(R"({"startMode":"Play"})") << false
                                << "startMode must be pause or play.";
    QTest::newRow("end mode number")
        << QByteArray(R"({"endMode":3})") << false << "Unsupported endMode.";
    QTest::newRow("repeat end mode")
        << QByteArray(R"({"repeatEndMode":"repeat"})") << false << "Unsupported repeatEndMode.";
    QTest::newRow("volume fraction") << QByteArray(R"({"nominalVolumeTenthsDb":1.5})") << false
                                     << "nominalVolumeTenthsDb must be an integer from -960 to 60.";
    QTest::newRow("eq") << QByteArray(R"({"nominalEqMidTenthsDb":-151})") << false
                        << "nominalEqMidTenthsDb must be an integer from -150 to 150.";
    // Keys apply in ascending order: the range problem of "endMode" comes before "volume".
    QTest::newRow("first key wins")
        << QByteArray(R"({"volume":1,"endMode":"x"})") << false << "Unsupported endMode.";
}

void TestMacroDocumentIo::patchApplication() {
    QFETCH(QByteArray, patch);
    QFETCH(bool, baseHasOut);
    QFETCH(QString, message);
    PlaylistItemSettings base;
    if (baseHasOut) {
        base.outPointMs = 5000;
    }
    PlaylistItemSettings out;
    QString error = "stale";
    const bool ok = MacroDocumentIo::applySettingsPatch(
        base, QJsonDocument::fromJson(patch).object(), &out, &error);
    QCOMPARE(error, message);
    QCOMPARE(ok, message.isEmpty());
}

void TestMacroDocumentIo::patchKeepsOutputOnFailure() {
    PlaylistItemSettings base;
    PlaylistItemSettings out;
    out.nominalVolumeTenthsDb = -77;
    QVERIFY(!MacroDocumentIo::applySettingsPatch(
        base, parseObject(R"({"nominalVolumeTenthsDb":-5,"volume":1})"), &out));
    QCOMPARE(out.nominalVolumeTenthsDb, -77);
    QString error;
    QVERIFY(!MacroDocumentIo::applySettingsPatch(base, {}, nullptr, &error));
    QCOMPARE(error, QStringLiteral("No settings output was supplied."));

    QVERIFY(MacroDocumentIo::applySettingsPatch(
        base, parseObject(R"({"inPointMs":100,"outPointMs":900,"fadeIn":{"enabled":true,
                        "durationMs":250},"nominalAudioDelayFrames":6})"),
        &out));
    QCOMPARE(out.inPointMs, 100);
    QCOMPARE(out.outPointMs, std::optional<qint64>(900));
    QVERIFY(out.fadeInEnabled);
    QCOMPARE(out.fadeInDurationMs, 250);
    QCOMPARE(out.nominalAudioDelayFrames, 6);
}

void TestMacroDocumentIo::validationRunsThePatchWithoutFinalChecks() {
    MacroDefinition macro;
    macro.name = "Opening";
    MacroStep step;  // a note step: its patch is never applied, yet must read
    step.settingsPatch = parseObject(R"({"outPointMs":0})");
    macro.steps.append(step);
    QString error;
    QVERIFY2(MacroDocumentIo::validateDefinitions({macro}, &error), qPrintable(error));
    macro.steps[0].settingsPatch = parseObject(R"({"curve":1})");
    QVERIFY(!MacroDocumentIo::validateDefinitions({macro}, &error));
    QCOMPARE(error, QStringLiteral("Macro Opening, step 1: Unknown item setting: curve."));
}

void TestMacroDocumentIo::readingRefusals_data() {
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("message");
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << "macros must be an array.";
    QTest::newRow("object") << QJsonValue(QJsonObject()) << "macros must be an array.";
    QJsonArray version2 = macrosWithSteps({});
    QJsonObject macro = version2.at(0).toObject();
    macro.insert("version", 2);
    QTest::newRow("version 2") << QJsonValue(QJsonArray{macro})
                               << "Invalid or unsupported macro document format.";
    macro.insert("version", 1);
    macro.remove("steps");
    QTest::newRow("no steps") << QJsonValue(QJsonArray{macro})
                              << "Invalid or unsupported macro document format.";
    QTest::newRow("element not object")
        << QJsonValue(QJsonArray{1}) << "Invalid or unsupported macro document format.";
    QJsonArray thousandOne;
    for (int i = 0; i < 1001; ++i) {
        thousandOne.append(macrosWithSteps({}).at(0));
    }
    QTest::newRow("1001 macros") << QJsonValue(thousandOne) << "Too many macros.";
    QJsonObject duplicate = stepJson();
    QJsonArray sameIds = macrosWithSteps({duplicate, duplicate});
    QTest::newRow("duplicate step id")
        << QJsonValue(sameIds) << "Macro Opening, step 2: Invalid or duplicate step ID.";
}

void TestMacroDocumentIo::readingRefusals() {
    QFETCH(QJsonValue, value);
    QFETCH(QString, message);
    QString error;
    QVERIFY(!MacroDocumentIo::fromJson(value, &error));
    QCOMPARE(error, message);
}

void TestMacroDocumentIo::stepFieldReading_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");  // undefined: the key is removed
    QTest::addColumn<QString>("message");   // empty: accepted
    const QString invalid = "Invalid macro step 3 in Opening.";
    const QString itemId = "itemId must be an integer ID string.";
    QTest::newRow("no scheduledAt")
        << "scheduledAt" << QJsonValue(QJsonValue::Undefined) << invalid;
    QTest::newRow("null scheduledAt") << "scheduledAt" << QJsonValue(QJsonValue::Null) << QString();
    QTest::newRow("time without zone")
        << "scheduledAt" << QJsonValue("2026-03-01T10:00:00.250") << invalid;
    QTest::newRow("time in UTC") << "scheduledAt" << QJsonValue("2026-03-01T10:00:00.250Z")
                                 << QString();
    QTest::newRow("time with offset")
        << "scheduledAt" << QJsonValue("2026-03-01T10:00:00+09:00") << QString();
    QTest::newRow("item id leading zero") << "itemId" << QJsonValue("07") << itemId;
    QTest::newRow("item id plus") << "itemId" << QJsonValue("+7") << itemId;
    QTest::newRow("item id blank") << "itemId" << QJsonValue(" 7") << itemId;
    QTest::newRow("item id number") << "itemId" << QJsonValue(7) << itemId;
    QTest::newRow("item id 0") << "itemId" << QJsonValue("0") << QString();
    QTest::newRow("item id max") << "itemId" << QJsonValue("18446744073709551615") << QString();
    QTest::newRow("duration fraction")
        << "durationMs" << QJsonValue(1.5) << "durationMs must be an integer from 0 to 604800000.";
    QTest::newRow("duration 7 days") << "durationMs" << QJsonValue(604800000) << QString();
    QTest::newRow("crossfade 50") << "crossfadeDurationMs" << QJsonValue(50)
                                  << "crossfadeDurationMs must be an integer from 100 to 60000.";
    QTest::newRow("type word case") << "type" << QJsonValue("Note") << invalid;
    QTest::newRow("enabled number") << "enabled" << QJsonValue(1) << invalid;
    QTest::newRow("patch array") << "settingsPatch" << QJsonValue(QJsonArray()) << invalid;
    QTest::newRow("value text") << "value" << QJsonValue("1") << invalid;
}

void TestMacroDocumentIo::stepFieldReading() {
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QString, message);
    QJsonObject third = stepJson();
    if (value.isUndefined()) {
        third.remove(key);
    } else {
        third.insert(key, value);
    }
    QString error = "stale";
    const auto read =
        MacroDocumentIo::fromJson(macrosWithSteps({stepJson(), stepJson(), third}), &error);
    QCOMPARE(error, message);
    QCOMPARE(read.has_value(), message.isEmpty());
}

void TestMacroDocumentIo::roundTrip() {
    QList<MacroDefinition> macros(2);
    macros[0].name = "Opening";
    const QList<MacroStepType> types = {
        MacroStepType::Cue,       MacroStepType::Take,         MacroStepType::WaitUntil,
        MacroStepType::Delay,     MacroStepType::ItemSettings, MacroStepType::RuntimeSetting,
        MacroStepType::Transport, MacroStepType::ManualWait,   MacroStepType::Note};
    for (const MacroStepType type : types) {
        MacroStep step;
        step.type = type;
        step.itemId = std::numeric_limits<quint64>::max();
        step.documentId = "{0F6A3E5C-2B1D-4C6E-9A7F-3D2C1B0A9E8F}";
        step.label = QString::fromUtf8("Übergang \xe2\x86\x92 Nachrichten");
        step.enabled = type != MacroStepType::Delay;
        step.durationMs = 604800000;
        step.requireReady = true;
        step.crossfade = true;
        step.crossfadeDurationMs = 60000;
        step.settingsPatch = parseObject(R"({"endMode":"goto","gotoTargetItemId":"42"})");
        step.operation = type == MacroStepType::Transport ? "offAir" : "masterVolume";
        step.value = -12;
        macros[0].steps.append(step);
    }
    macros[0].steps[2].scheduledAt =
        QDateTime::fromString("2026-03-01T10:00:00.250Z", Qt::ISODateWithMs);
    macros[0].steps[1].scheduledAt =
        QDateTime::fromString("2026-03-01T10:00:00.250+09:30", Qt::ISODateWithMs);
    macros[0].steps[5].operation = "playbackRate";
    macros[0].steps[5].value = 0.75;
    QString error;
    QVERIFY2(MacroDocumentIo::validateDefinitions(macros, &error), qPrintable(error));

    const QJsonArray json = MacroDocumentIo::toJson(macros);
    const QJsonObject utcStep = json.at(0)["steps"].toArray().at(2).toObject();
    QCOMPARE(utcStep.value("scheduledAt").toString(), QStringLiteral("2026-03-01T10:00:00.250Z"));
    QCOMPARE(utcStep.value("itemId").toString(), QStringLiteral("18446744073709551615"));
    QCOMPARE(utcStep.size(), 14);
    QCOMPARE(json.at(1)["steps"].toArray().size(), 0);

    // Through bytes, as the playlist document carries it.
    const QJsonArray reparsed = QJsonDocument::fromJson(QJsonDocument(json).toJson()).array();
    const auto read = MacroDocumentIo::fromJson(reparsed, &error);
    QVERIFY2(read, qPrintable(error));
    QVERIFY(*read == macros);
    QCOMPARE(MacroDocumentIo::fromJson(QJsonValue(QJsonValue::Undefined), &error)->size(), 0);
}

TAVRIN_TEST(TestMacroDocumentIo)
#include "tst_macro_document_io.moc"
