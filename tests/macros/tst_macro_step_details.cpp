// The step detail panel of the macro editor window: what each control writes into the step and
// the document, the settings patch rows, the target chooser and Apply to item now.

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QSpinBox>

#include "editor_fixture.h"
#include "macros/macro_editor_window_private.h"

using namespace macro_test;

namespace {

// Picks an entry as the operator does: the chooser's activation after the index changed.
void pick(QComboBox* combo, int index) {
    combo->setCurrentIndex(index);
    // Qt emits activated only for user interaction, so a slot connected to it would not run after
    // setCurrentIndex alone. The index is already set at this point, so a slot that reads
    // currentData() sees the chosen entry. The signal also goes out when the index was already the
    // current one.
    Q_EMIT combo->activated(index);
}

}  // namespace

// The widget tests load steps into an EditorFixture, operate the controls found in the panel and
// read the result back with storedSteps(), so a check covers the path from control to document.
// dottedPatchKeys is the exception: it calls the patch helpers directly, with no window.
class TestMacroStepDetails : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void noStepShowsTheHint();
    void typeChange_data();
    void typeChange();
    void runtimeOperations_data();
    void runtimeOperations();
    void scaledValues();
    void patchRows();
    void missingAndForeignTargets();
    void applyToItemNow_data();
    void applyToItemNow();
    void dottedPatchKeys();
};

void TestMacroStepDetails::noStepShowsTheHint() {
    EditorFixture f;
    QVERIFY(f.panel());
    QCOMPARE(f.panel()->objectName(), QStringLiteral("macroStepDetailsBody"));
    QStringList texts;
    for (QLabel* label : f.panel()->findChildren<QLabel*>()) {
        texts.append(label->text());
    }
    // The whole list is compared, so an extra label or a different order in the empty panel fails
    // as well.
    QCOMPARE(texts, (QStringList{"Step details", "Add or select a step."}));
}

// "targeted" decides whether the starting step already names an item. Only the Cue rows check the
// target afterwards.
void TestMacroStepDetails::typeChange_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("targeted");
    QTest::newRow("note to wait until")
        << int(MacroStepType::Note) << int(MacroStepType::WaitUntil) << false;
    QTest::newRow("wait until to delay")
        << int(MacroStepType::WaitUntil) << int(MacroStepType::Delay) << false;
    QTest::newRow("untargeted note to cue")
        << int(MacroStepType::Note) << int(MacroStepType::Cue) << false;
    QTest::newRow("targeted take to cue keeps its target")
        << int(MacroStepType::Take) << int(MacroStepType::Cue) << true;
    QTest::newRow("delay to transport")
        << int(MacroStepType::Delay) << int(MacroStepType::Transport) << false;
    // The chooser already stands on this type, so its index does not change and the reset depends
    // on the activated signal from pick().
    QTest::newRow("runtime setting again resets it")
        << int(MacroStepType::RuntimeSetting) << int(MacroStepType::RuntimeSetting) << false;
}

void TestMacroStepDetails::typeChange() {
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, targeted);

    EditorFixture f;
    const quint64 kept = f.addItem("kept.mp4");
    const quint64 source = f.addItem("source.mp4");
    // Row 1 is source.mp4, the item an untargeted step takes when it becomes a Cue. The targeted
    // row must ignore this selection and keep kept.mp4.
    f.find<QListWidget>("macroSourceItems")->setCurrentRow(1);
    MacroStep step = f.step(MacroStepType(from), targeted ? kept : 0);
    if (step.type == MacroStepType::WaitUntil) {
        // A valid time to start from, so the row that leaves Wait Until proves that the schedule
        // is cleared and not merely never set.
        step.scheduledAt = f.wall.addSecs(3600);
    }
    if (step.type == MacroStepType::RuntimeSetting) {
        // Both values differ from the expected masterVolume and 0, so a step left untouched cannot
        // pass as a reset one.
        step.operation = "itemVolume";
        step.value = -30;
    }
    f.setMacro({step});
    // Kept only to tell the old panel from its replacement. It is compared and never dereferenced,
    // because the rebuild may delete the old panel.
    QWidget* before = f.panel();

    auto* type = f.inPanel<QComboBox>("macroStepTypeCombo");
    QVERIFY(type);
    // The new schedule is one minute ahead of the real clock, not of the fixture's. Readings
    // before and after the pick bracket it, since the exact moment of the call is unknown.
    const QDateTime earliest = QDateTime::currentDateTime().addSecs(60);
    pick(type, type->findData(to));
    const QDateTime latest = QDateTime::currentDateTime().addSecs(60);
    // Read before the event loop runs again, so the write to the document has to happen inside the
    // activation itself. Only the panel rebuild may come later.
    const MacroStep stored = f.storedSteps().first();
    QCOMPARE(int(stored.type), to);
    if (stored.type == MacroStepType::WaitUntil) {
        // The extra 999 ms lets a schedule cut to whole seconds pass. A pick at 12:00:00.700 may
        // store 12:01:00.000, which is 700 ms below "earliest".
        QVERIFY(stored.scheduledAt >= earliest.addMSecs(-999));
        QVERIFY(stored.scheduledAt <= latest.addMSecs(999));
    } else {
        QVERIFY(!stored.scheduledAt.isValid());
    }
    if (stored.type == MacroStepType::Cue) {
        QCOMPARE(stored.itemId, targeted ? kept : source);
        QCOMPARE(stored.documentId, f.model.documentId());
    }
    if (stored.type == MacroStepType::Transport) {
        QCOMPARE(stored.operation, QStringLiteral("play"));
    }
    if (stored.type == MacroStepType::RuntimeSetting) {
        QCOMPARE(stored.operation, QStringLiteral("masterVolume"));
        QCOMPARE(stored.value, 0.0);
    }
    // The panel is rebuilt for the new shape on the next turn of the event loop.
    QTRY_VERIFY(f.panel() != before);
    QCOMPARE(f.inPanel<QComboBox>("macroStepTypeCombo")->currentData().toInt(), to);
    // Comparing two booleans checks both directions: the control must exist for its own type and
    // be absent for the others.
    QCOMPARE(f.inPanel("macroStepScheduledAt") != nullptr, to == int(MacroStepType::WaitUntil));
    QCOMPARE(f.inPanel("macroStepTargetCombo") != nullptr, to == int(MacroStepType::Cue));
}

// "value" is the default expected right after the switch. "shown" is the text of the value combo;
// an empty one marks the operation whose value is edited in a spin box instead.
void TestMacroStepDetails::runtimeOperations_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("shown");
    QTest::newRow("playback rate") << "playbackRate" << 1.0 << QStringLiteral("1×");
    QTest::newRow("mute") << "mute" << 0.0 << QStringLiteral("OFF");
    QTest::newRow("item volume") << "itemVolume" << 0.0 << QString();
}

void TestMacroStepDetails::runtimeOperations() {
    QFETCH(QString, operation);
    QFETCH(double, value);
    QFETCH(QString, shown);

    EditorFixture f;
    // Starting from -120 makes sure that an expected 0 is a fresh default and not the old volume
    // carried over.
    f.setMacro({f.runtime("masterVolume", -120)});
    auto* operations = f.inPanel<QComboBox>("macroStepOperationCombo");
    QCOMPARE(operations->count(), 4);
    QCOMPARE(operations->currentData().toString(), QStringLiteral("masterVolume"));
    QWidget* before = f.panel();
    // No pick() is needed here: unlike the step type, the operation is written on a plain index
    // change.
    operations->setCurrentIndex(operations->findData(operation));
    QCOMPARE(f.storedSteps().first().operation, operation);
    QCOMPARE(f.storedSteps().first().value, value);

    QTRY_VERIFY(f.panel() != before);
    QList<QComboBox*> combos = f.panel()->findChildren<QComboBox*>();
    if (shown.isEmpty()) {
        auto* volume = f.panel()->findChild<QDoubleSpinBox*>();
        QVERIFY(volume);
        QCOMPARE(volume->value(), 0.0);
        QCOMPARE(volume->suffix(), QStringLiteral(" dB"));
    } else {
        QCOMPARE(combos.size(), 3);  // Action, Operation, Value
        QCOMPARE(combos.last()->currentText(), shown);
        // The stored value is compared with the entry's own data, so the check does not depend on
        // which values the combo offers.
        combos.last()->setCurrentIndex(combos.last()->count() - 1);
        QCOMPARE(f.storedSteps().first().value, combos.last()->currentData().toDouble());
    }
}

void TestMacroStepDetails::scaledValues() {
    EditorFixture f;
    f.setMacro({f.runtime("masterVolume", 0), f.delay(1000)});
    auto* volume = f.panel()->findChild<QDoubleSpinBox*>();
    QCOMPARE(volume->minimum(), -96.0);
    QCOMPARE(volume->maximum(), 6.0);
    // The spin box works in decibels while the step stores tenths of a decibel, so -6.5 becomes
    // -65.
    volume->setValue(-6.5);
    QCOMPARE(f.storedSteps().at(0).value, -65.0);

    f.selectRow(1);
    auto* delay = f.inPanel<QDoubleSpinBox>("macroStepDelaySeconds");
    QVERIFY(delay);
    QCOMPARE(delay->value(), 1.0);
    // Shown in seconds and stored in milliseconds: 1.5 becomes 1500. The table cell is formatted
    // with the default locale, so its decimal sign can differ between machines.
    delay->setValue(1.5);
    QCOMPARE(f.storedSteps().at(1).durationMs, qint64(1500));
    QCOMPARE(f.table()->model()->index(1, 4).data().toString(),
             QLocale().toString(1.5, 'f', 3) + " s");
}

void TestMacroStepDetails::patchRows() {
    EditorFixture f;
    const quint64 item = f.addItem("a.mp4");
    // The item and the patch disagree on purpose: 2500 ms against 1500 ms for the fade, and a
    // repeat count only on the item. The number in an editor therefore tells which source filled
    // it.
    QVERIFY(f.setSettings(item, {{"fadeIn", QJsonObject{{"enabled", true}, {"durationMs", 2500}}},
                                 {"repeatCount", 3}}));
    f.setMacro(
        {f.itemSettings(item, {{"fadeIn", QJsonObject{{"enabled", true}, {"durationMs", 1500}}}})});
    // Fetches the stored step again on each call, so every check sees the document after the
    // latest edit and not an earlier copy.
    const auto patch = [&f] { return f.storedSteps().first().settingsPatch; };
    const auto box = [&f](const char* key) {
        return f.panel()->findChild<QCheckBox*>(QStringLiteral("macroPatchEnable_") + key);
    };
    const auto editor = [&f](const char* key) {
        return f.panel()->findChild<QWidget*>(QStringLiteral("macroPatchValue_") + key);
    };

    // Rows held by the patch start from it; the others from the item's settings.
    QVERIFY(box("fadeIn.enabled")->isChecked());
    QCOMPARE(qobject_cast<QDoubleSpinBox*>(editor("fadeIn.durationMs"))->value(), 1.5);
    // This pointer stays in use through many edits. That works because nothing in this test
    // returns to the event loop, where a rebuild would replace the panel.
    auto* repeat = qobject_cast<QSpinBox*>(editor("repeatCount"));
    QVERIFY(!box("repeatCount")->isChecked());
    QVERIFY(!repeat->isEnabled());
    QCOMPARE(repeat->value(), 3);
    QCOMPARE(editor("repeatCount")->accessibleName(), QStringLiteral("REPEAT count"));
    auto* out = qobject_cast<QDoubleSpinBox*>(editor("outPointMs"));
    QCOMPARE(out->text(), QStringLiteral("Unset"));

    // An unchecked row writes nothing.
    repeat->setValue(0);
    QVERIFY(!patch().contains("repeatCount"));
    QCOMPARE(repeat->text(), QStringLiteral("Infinite"));
    // Checking the box writes what the editor shows at that moment. Here that is 0, displayed as
    // Infinite, which goes into the patch as an explicit null and not as the number 0.
    box("repeatCount")->setChecked(true);
    QVERIFY(repeat->isEnabled());
    QVERIFY(patch().contains("repeatCount"));
    QVERIFY(patch().value("repeatCount").isNull());
    repeat->setValue(4);
    QCOMPARE(patch().value("repeatCount").toInt(), 4);
    box("repeatCount")->setChecked(false);
    QVERIFY(!patch().contains("repeatCount"));

    // Both Fade In rows off removes the whole object.
    box("fadeIn.enabled")->setChecked(false);
    // Only the unchecked member goes; the other half of the object keeps its value from the
    // original patch.
    QCOMPARE(patch().value("fadeIn").toObject(), (QJsonObject{{"durationMs", 1500}}));
    box("fadeIn.durationMs")->setChecked(false);
    QVERIFY(!patch().contains("fadeIn"));

    // Out at Unset writes null; a value writes milliseconds.
    box("outPointMs")->setChecked(true);
    QVERIFY(patch().contains("outPointMs"));
    QVERIFY(patch().value("outPointMs").isNull());
    out->setValue(2.25);
    QCOMPARE(patch().value("outPointMs").toInteger(), 2250);

    auto* endMode = qobject_cast<QComboBox*>(editor("endMode"));
    QCOMPARE(endMode->count(), 5);
    QCOMPARE(endMode->currentText(), QStringLiteral("PAUSE"));
    box("endMode")->setChecked(true);
    // The combo shows a label such as PAUSE but stores the entry's data, so the entry is looked up
    // by the stored word.
    endMode->setCurrentIndex(endMode->findData("next"));
    QCOMPARE(patch().value("endMode").toString(), QStringLiteral("next"));
    // fadeIn and repeatCount have been removed by now, while outPointMs and endMode are held,
    // which gives 2.
    QCOMPARE(f.table()->model()->index(0, 4).data().toString(),
             QStringLiteral("2 settings to change"));

    auto* nominal = qobject_cast<QDoubleSpinBox*>(editor("nominalVolumeTenthsDb"));
    box("nominalVolumeTenthsDb")->setChecked(true);
    nominal->setValue(-6.5);
    // The same scaling as the runtime volume: -6.5 dB is stored as -65 tenths.
    QCOMPARE(patch().value("nominalVolumeTenthsDb").toInteger(), -65);

    auto* gotoTarget = qobject_cast<QComboBox*>(editor("gotoTargetItemId"));
    QCOMPARE(gotoTarget->currentText(), QStringLiteral("Unset"));
    box("gotoTargetItemId")->setChecked(true);
    QVERIFY(patch().value("gotoTargetItemId").isNull());
}

void TestMacroStepDetails::missingAndForeignTargets() {
    EditorFixture f;
    const quint64 item = f.addItem("a.mp4");
    // The only item in the document has the id "item", so item + 7 names nothing.
    MacroStep missing = f.itemSettings(item + 7, {{"repeatCount", 2}});
    // This id does exist here. Only the document id set on the next line makes the step foreign,
    // so a check of the item id alone would miss it.
    MacroStep foreign = f.itemSettings(item, {{"repeatCount", 2}});
    foreign.documentId = QStringLiteral("{00000000-0000-4000-8000-0000000000aa}");
    MacroDefinition macro = RunnerFixture::macroOf({missing, foreign});
    // The model reserves the ids its own document's steps name; a foreign step is kept as is.
    QString error;
    QVERIFY2(f.model.setMacros({macro}, &error), qPrintable(error));

    auto* target = f.inPanel<QComboBox>("macroStepTargetCombo");
    // "No target", the one existing item, and an extra entry that keeps the missing id visible.
    QCOMPARE(target->count(), 3);
    QCOMPARE(target->currentText(), QStringLiteral("Missing item: %1").arg(item + 7));
    QCOMPARE(target->itemText(0), QStringLiteral("No target"));
    QVERIFY(!f.inPanel<QPushButton>("macroApplyItemSettingsButton")->isEnabled());
    QVERIFY(!f.inPanel("macroStepOtherDocumentWarning"));

    f.selectRow(1);
    auto* warning = f.inPanel<QLabel>("macroStepOtherDocumentWarning");
    QVERIFY(warning);
    QCOMPARE(warning->text(),
             QStringLiteral("This target belongs to another document. Select it again."));
    // click() does nothing on a disabled button, so the message below also shows that the button
    // stays enabled for a foreign target, unlike for a missing one.
    f.inPanel<QPushButton>("macroApplyItemSettingsButton")->click();
    QCOMPARE(f.message(),
             QStringLiteral("The target belongs to another document. Select it again."));
    // The patch asks for 2, so 0 proves that the refused click left the item with the same id
    // alone.
    QCOMPARE(f.model.itemState(item)->settings.repeatCount, 0);

    // Choosing the target again stamps this document.
    QWidget* before = f.panel();
    target = f.inPanel<QComboBox>("macroStepTargetCombo");
    pick(target, target->findData(item));
    QCOMPARE(f.storedSteps().at(1).documentId, f.model.documentId());
    QTRY_VERIFY(f.panel() != before);
    QVERIFY(!f.inPanel("macroStepOtherDocumentWarning"));
}

void TestMacroStepDetails::applyToItemNow_data() {
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QString>("message");
    QTest::newRow("applied") << false << QStringLiteral("Item settings applied.");
    QTest::newRow("locked") << true
                            << QStringLiteral(
                                   "Item settings are locked / 項目設定がロックされています");
}

void TestMacroStepDetails::applyToItemNow() {
    QFETCH(bool, locked);
    QFETCH(QString, message);

    EditorFixture f;
    const quint64 item = f.addItem("a.mp4");
    // Set before the click in both rows; the lock is the only difference between them.
    f.model.setItemSettingsLocked(item, locked);
    const MacroDefinition macro = f.setMacro({f.itemSettings(item, {{"repeatCount", 2}})});
    f.inPanel<QPushButton>("macroApplyItemSettingsButton")->click();
    QCOMPARE(f.message(), message);
    QCOMPARE(f.model.itemState(item)->settings.repeatCount, locked ? 0 : 2);
    // Applying changes the item's settings only. The macro list must come out equal to what was
    // set, whether the click succeeded or was refused.
    QCOMPARE(f.stored(), QList<MacroDefinition>{macro});
}

void TestMacroStepDetails::dottedPatchKeys() {
    using tavrin::macros::patchValue;
    using tavrin::macros::setPatchValue;
    QJsonObject patch{{"fadeOut", 3}};
    // An outer member that is not an object is replaced by one.
    setPatchValue(patch, "fadeOut.enabled", true);
    QCOMPARE(patch, (QJsonObject{{"fadeOut", QJsonObject{{"enabled", true}}}}));
    // The walk stops at the first value that is not an object, so the leftover "extra" is ignored
    // and true comes back.
    QCOMPARE(patchValue(patch, "fadeOut.enabled.extra"), QJsonValue(true));
    // Empty parts between dots are skipped, so this reads the same member as "fadeOut.enabled".
    QCOMPARE(patchValue(patch, ".fadeOut..enabled"), QJsonValue(true));
    // Null is a real value that stays in the patch, while Undefined, used below, removes the key.
    setPatchValue(patch, "outPointMs", QJsonValue(QJsonValue::Null));
    QVERIFY(patch.value("outPointMs").isNull());
    // Removing the last inner member also drops the outer fadeOut object; otherwise the patch
    // would not be empty two lines later.
    setPatchValue(patch, "fadeOut.enabled", QJsonValue(QJsonValue::Undefined));
    setPatchValue(patch, "outPointMs", QJsonValue(QJsonValue::Undefined));
    QVERIFY(patch.isEmpty());
    // A missing key reads as Undefined and not as null, so a row the patch does not hold can be
    // told from one it holds as null.
    QVERIFY(patchValue(patch, "fadeIn.enabled").isUndefined());
}

// Q_OBJECT is used in a .cpp file here, so the moc output must be included after the class
// declaration, or the meta-object would be undefined at link time.
TAVRIN_TEST(TestMacroStepDetails)
#include "tst_macro_step_details.moc"
