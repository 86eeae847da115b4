// The macro records the playlist model stores: equality and the checks the document relies on.

#include <QJsonObject>
#include <QUuid>

#include <cmath>
#include <functional>

#include "common/tavrin_test.h"
#include "macros/macro_document_io.h"

using StepChange = std::function<void(MacroStep&)>;
Q_DECLARE_METATYPE(StepChange)

class TestMacroRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void equality();
    void stepValidation_data();
    void stepValidation();
    void duplicateIdsAcrossMacrosAndSteps();
    void referenceErrors();
};

void TestMacroRecords::equality() {
    MacroDefinition a;
    QVERIFY(!QUuid::fromString(a.id).isNull());
    QVERIFY(!a.id.startsWith(QLatin1Char('{')));
    a.steps.append(MacroStep());
    MacroDefinition b = a;
    QVERIFY(a == b);
    b.steps[0].scheduledAt =
        QDateTime::fromString(QStringLiteral("2026-01-01T10:00:00Z"), Qt::ISODate);
    QVERIFY(!(a == b));
    a.steps[0].scheduledAt =
        QDateTime::fromString(QStringLiteral("2026-01-01T11:00:00+01:00"), Qt::ISODate);
    QVERIFY(a == b);  // the same instant
    b.steps[0].settingsPatch.insert(QStringLiteral("repeatCount"), 2);
    QVERIFY(!(a == b));
    QVERIFY(!(MacroDefinition() == MacroDefinition()));  // fresh ids differ
}

void TestMacroRecords::stepValidation_data() {
    QTest::addColumn<StepChange>("change");
    QTest::addColumn<QString>("message");
    auto row = [](const char* name, StepChange change, const char* message) {
        QTest::newRow(name) << change << QString::fromUtf8(message);
    };
    row(
        "defaults", [](MacroStep&) {}, "");
    row(
        "nil id", [](MacroStep& s) { s.id = QUuid().toString(); }, "Invalid or duplicate step ID.");
    row(
        "type 9", [](MacroStep& s) { s.type = MacroStepType(9); }, "Unknown step type.");
    row(
        "document id", [](MacroStep& s) { s.documentId = QStringLiteral("doc"); },
        "Invalid document ID.");
    row(
        "delay 7 days", [](MacroStep& s) { s.durationMs = 604800000; }, "");
    row(
        "delay over", [](MacroStep& s) { s.durationMs = 604800001; },
        "Delay must be between 0 and 7 days.");
    row(
        "crossfade 99", [](MacroStep& s) { s.crossfadeDurationMs = 99; },
        "Invalid crossfade duration.");
    row(
        "nan", [](MacroStep& s) { s.value = std::nan(""); }, "Value must be finite.");
    row(
        "transport",
        [](MacroStep& s) {
            s.type = MacroStepType::Transport;
            s.operation = QStringLiteral("stop");
        },
        "Unknown transport operation.");
    row(
        "mute 2",
        [](MacroStep& s) {
            s.type = MacroStepType::RuntimeSetting;
            s.operation = QStringLiteral("mute");
            s.value = 2;
        },
        "mute must be 0 or 1.");
    row(
        "volume 61",
        [](MacroStep& s) {
            s.type = MacroStepType::RuntimeSetting;
            s.operation = QStringLiteral("itemVolume");
            s.value = 61;
        },
        "itemVolume must be an integer from -960 to 60.");
    row(
        "volume 60",
        [](MacroStep& s) {
            s.type = MacroStepType::RuntimeSetting;
            s.operation = QStringLiteral("masterVolume");
            s.value = 60;
        },
        "");
    row(
        "rate",
        [](MacroStep& s) {
            s.type = MacroStepType::RuntimeSetting;
            s.operation = QStringLiteral("playbackRate");
            s.value = 1.1;
        },
        "Unsupported playback rate.");
    row(
        "runtime op",
        [](MacroStep& s) {
            s.type = MacroStepType::RuntimeSetting;
            s.operation = QStringLiteral("pan");
        },
        "Unknown runtime operation: pan.");
}

void TestMacroRecords::stepValidation() {
    QFETCH(StepChange, change);
    QFETCH(QString, message);
    MacroDefinition macro;
    macro.name = QStringLiteral("Opening");
    macro.steps.append(MacroStep());
    macro.steps.append(MacroStep());
    change(macro.steps[1]);
    QString error = QStringLiteral("stale");
    QCOMPARE(MacroDocumentIo::validateDefinitions({macro}, &error), message.isEmpty());
    QCOMPARE(error,
             message.isEmpty() ? QString() : QStringLiteral("Macro Opening, step 2: ") + message);
}

void TestMacroRecords::duplicateIdsAcrossMacrosAndSteps() {
    MacroDefinition first;
    MacroDefinition second;
    second.steps.append(MacroStep());
    second.steps[0].id = first.id;
    QString error;
    QVERIFY(!MacroDocumentIo::validateDefinitions({first, second}, &error));
    QCOMPARE(error, QStringLiteral("Macro , step 1: Invalid or duplicate step ID."));
    second.steps[0].id = tavrin::macros::newMacroId();
    second.id = first.id;
    QVERIFY(!MacroDocumentIo::validateDefinitions({first, second}, &error));
    QCOMPARE(error, QStringLiteral("Macro ID is invalid or duplicated: %1.").arg(first.id));
}

void TestMacroRecords::referenceErrors() {
    const QString document = tavrin::macros::newMacroId();
    MacroDefinition macro;
    macro.name = QStringLiteral("M");
    MacroStep take;
    take.type = MacroStepType::Take;
    take.documentId = document;
    take.itemId = 5;
    MacroStep foreign = take;
    foreign.documentId = tavrin::macros::newMacroId();
    MacroStep settings = take;
    settings.type = MacroStepType::ItemSettings;
    settings.itemId = 9;
    settings.settingsPatch.insert(QStringLiteral("gotoTargetItemId"), QStringLiteral("7"));
    MacroStep disabled = foreign;
    disabled.enabled = false;
    MacroStep numberPatch = settings;
    numberPatch.itemId = 5;
    numberPatch.settingsPatch.insert(QStringLiteral("gotoTargetItemId"), 7);  // not examined
    macro.steps = {take, foreign, settings, disabled, numberPatch};
    QCOMPARE(
        MacroDocumentIo::referenceErrors({macro}, document, {5}),
        (QStringList{"Macro M, step 2: Target belongs to a different or unassigned document.",
                     "Macro M, step 3: Target item 9 is missing.",
                     "Macro M, step 3: GOTO target is missing or belongs to another document."}));
    QVERIFY(MacroDocumentIo::referenceErrors({macro}, document, {5, 9, 7}).size() == 1);
}

TAVRIN_TEST(TestMacroRecords)
#include "tst_macro_records.moc"
