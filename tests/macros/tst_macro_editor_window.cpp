// The macro editor window, driven through its widgets: macros, step operations, timed
// operations, the source list, persisting, preflight and run, the log and a language switch.

#include <QDateTimeEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QSplitter>

#include "editor_fixture.h"
#include "frame/ui_language_manager.h"
#include "macros/macro_editor_texts.h"
#include "macros/step_table_model.h"

using namespace macro_test;

class TestMacroEditorWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void windowShape();
    void newDuplicateAndDelete();
    void nameRule();
    void insertPositions();
    void moveAndDeleteAtTheEdges();
    void timedOperation_data();
    void timedOperation();
    void sourceSearchIgnoresCase();
    void refusedPersistKeepsTheWorkingCopy();
    void preflightAndRun();
    void preflightProblemsDoNotStart();
    void lockedWhileTheRunnerIsActive();
    void logReplacedOnlyWhenItChanges();
    void languageSwitchKeepsTheSelection();
    void namesAreShownAsPlainText();
    void addFilesAndSaveSignals();
    void contentGoesWhileANameIsBeingEdited_data();
    void contentGoesWhileANameIsBeingEdited();
};

void TestMacroEditorWindow::windowShape() {
    EditorFixture f;
    QCOMPARE(f.window.objectName(), QStringLiteral("macroEditorWindow"));
    QVERIFY(f.window.isWindow());
    QCOMPARE(f.window.windowTitle(), QStringLiteral("Tavrin Macro Editor"));
    for (const char* name : {"macroClockStatus", "macroNextSchedule", "macroExecutionStatus",
                             "macroExecutionLog", "macroSourceItems", "macroStepDetails"}) {
        QVERIFY2(f.find(name), name);
    }
    QVERIFY(f.panel());
    QCOMPARE(f.panel()->objectName(), QStringLiteral("macroStepDetailsBody"));
    QCOMPARE(f.find<QLabel>("macroNextSchedule")->text(),
             QStringLiteral("Next schedule: None / Wait remaining: %1 s")
                 .arg(QLocale().toString(0.0, 'f', 1)));

    // Closing hides the window and keeps it.
    f.window.show();
    QVERIFY(!f.window.close());
    QVERIFY(f.window.isHidden());
}

void TestMacroEditorWindow::newDuplicateAndDelete() {
    EditorFixture f;
    const quint64 item = f.addItem("a.mp4");
    MacroDefinition a = RunnerFixture::macroOf({f.cue(item), f.delay(1500)});
    a.name = "A";
    MacroDefinition b = RunnerFixture::macroOf({});
    b.name = "B";
    MacroDefinition c = RunnerFixture::macroOf({});
    c.name = "C";
    QVERIFY(f.model.setMacros({a, b, c}));
    auto* combo = f.find<QComboBox>("macroDefinitionCombo");
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->currentText(), QStringLiteral("A"));

    f.click("macroNewButton");
    QCOMPARE(f.stored().size(), 4);
    QCOMPARE(f.stored().last().name, QStringLiteral("Macro 4"));
    QCOMPARE(combo->currentText(), QStringLiteral("Macro 4"));
    QCOMPARE(f.table()->model()->rowCount(), 0);
    QVERIFY(!f.find<QPushButton>("macroRunButton")->isEnabled());

    combo->setCurrentIndex(0);
    QCOMPARE(f.table()->model()->rowCount(), 2);
    f.click("macroDuplicateButton");
    const QList<MacroDefinition> stored = f.stored();
    QCOMPARE(stored.size(), 5);
    const MacroDefinition copy = stored.last();
    QCOMPARE(copy.name, QStringLiteral("A copy"));
    QVERIFY(copy.id != a.id);
    QCOMPARE(copy.steps.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QVERIFY(copy.steps.at(i).id != a.steps.at(i).id);
        MacroStep same = copy.steps.at(i);
        same.id = a.steps.at(i).id;
        QCOMPARE(same, a.steps.at(i));
    }
    QCOMPARE(combo->currentText(), QStringLiteral("A copy"));

    // Deleting selects the first remaining macro; the last one leaves nothing to edit.
    f.click("macroDeleteButton");
    QCOMPARE(f.stored().size(), 4);
    QCOMPARE(combo->currentText(), QStringLiteral("A"));
    while (!f.stored().isEmpty()) {
        f.click("macroDeleteButton");
    }
    QCOMPARE(combo->count(), 0);
    auto* name = f.find<QLineEdit>("macroNameEdit");
    QVERIFY(name->text().isEmpty());
    QVERIFY(!name->isEnabled());
    QVERIFY(!f.find<QPushButton>("macroRunButton")->isEnabled());
}

void TestMacroEditorWindow::nameRule() {
    EditorFixture f;
    f.setMacro({f.note()});
    auto* name = f.find<QLineEdit>("macroNameEdit");
    QCOMPARE(name->text(), QStringLiteral("Show"));

    name->setText("   ");
    Q_EMIT name->editingFinished();
    QCOMPARE(f.message(), QStringLiteral("Enter a macro name."));
    QCOMPARE(name->text(), QStringLiteral("Show"));
    QCOMPARE(f.stored().first().name, QStringLiteral("Show"));

    name->setText("  Evening news  ");
    Q_EMIT name->editingFinished();
    QCOMPARE(f.stored().first().name, QStringLiteral("Evening news"));
    QCOMPARE(f.find<QComboBox>("macroDefinitionCombo")->currentText(),
             QStringLiteral("Evening news"));
}

void TestMacroEditorWindow::insertPositions() {
    EditorFixture f;
    const quint64 item = f.addItem("a.mp4");
    auto* type = f.find<QComboBox>("macroAddStepTypeCombo");

    // With no macro, adding a step first makes "Macro 1".
    type->setCurrentIndex(type->findData(int(MacroStepType::Note)));
    f.click("macroAddStepButton");
    QCOMPARE(f.stored().size(), 1);
    QCOMPARE(f.stored().first().name, QStringLiteral("Macro 1"));
    QCOMPARE(f.storedTypes(), QList<MacroStepType>{MacroStepType::Note});
    QCOMPARE(f.currentRow(), 0);

    type->setCurrentIndex(type->findData(int(MacroStepType::Delay)));
    f.click("macroAddStepButton");
    type->setCurrentIndex(type->findData(int(MacroStepType::Transport)));
    f.click("macroAddStepButton");
    QCOMPARE(f.storedTypes(), (QList<MacroStepType>{MacroStepType::Note, MacroStepType::Delay,
                                                    MacroStepType::Transport}));
    QCOMPARE(f.currentRow(), 2);
    QCOMPARE(f.storedSteps().at(2).operation, QStringLiteral("play"));

    // Right after the current row; the inserted step becomes current.
    f.selectRow(0);
    type->setCurrentIndex(type->findData(int(MacroStepType::Take)));
    f.click("macroAddStepButton");
    QCOMPARE(f.storedTypes(),
             (QList<MacroStepType>{MacroStepType::Note, MacroStepType::Take, MacroStepType::Delay,
                                   MacroStepType::Transport}));
    QCOMPARE(f.currentRow(), 1);
    QCOMPARE(f.storedSteps().at(1).itemId, item);
    QCOMPARE(f.storedSteps().at(1).documentId, f.model.documentId());

    // No current row: at the end.
    f.table()->selectionModel()->clearCurrentIndex();
    type->setCurrentIndex(type->findData(int(MacroStepType::RuntimeSetting)));
    f.click("macroAddStepButton");
    QCOMPARE(f.storedSteps().size(), 5);
    QCOMPARE(f.storedSteps().last().type, MacroStepType::RuntimeSetting);
    QCOMPARE(f.storedSteps().last().operation, QStringLiteral("masterVolume"));
    QCOMPARE(f.currentRow(), 4);

    // Duplicate lands right after its original with a fresh id.
    f.selectRow(1);
    f.click("macroDuplicateStepButton");
    const QList<MacroStep> steps = f.storedSteps();
    QCOMPARE(steps.size(), 6);
    QCOMPARE(steps.at(2).type, MacroStepType::Take);
    QVERIFY(steps.at(2).id != steps.at(1).id);
    QCOMPARE(f.currentRow(), 2);
}

void TestMacroEditorWindow::moveAndDeleteAtTheEdges() {
    EditorFixture f;
    MacroStep a = f.note();
    a.label = "a";
    MacroStep b = f.delay(1000);
    MacroStep c = f.note();
    c.label = "c";
    f.setMacro({a, b, c});
    const QList<MacroDefinition> before = f.stored();

    f.selectRow(0);
    f.click("macroMoveStepUpButton");
    QCOMPARE(f.stored(), before);
    QCOMPARE(f.currentRow(), 0);
    f.selectRow(2);
    f.click("macroMoveStepDownButton");
    QCOMPARE(f.stored(), before);
    QCOMPARE(f.currentRow(), 2);

    f.click("macroMoveStepUpButton");
    QCOMPARE(f.storedSteps(), (QList<MacroStep>{a, c, b}));
    QCOMPARE(f.currentRow(), 1);

    // Deleting the last row selects the new last row; the only row leaves no selection.
    f.selectRow(2);
    f.click("macroDeleteStepButton");
    QCOMPARE(f.storedSteps(), (QList<MacroStep>{a, c}));
    QCOMPARE(f.currentRow(), 1);
    f.click("macroDeleteStepButton");
    f.click("macroDeleteStepButton");
    QVERIFY(f.storedSteps().isEmpty());
    QCOMPARE(f.currentRow(), -1);
    QVERIFY(f.inPanel<QComboBox>("macroStepTypeCombo") == nullptr);
}

void TestMacroEditorWindow::timedOperation_data() {
    QTest::addColumn<int>("action");
    QTest::addColumn<QList<MacroStepType>>("types");
    QTest::newRow("ON AIR at this time")
        << 0
        << QList<MacroStepType>{MacroStepType::Cue, MacroStepType::WaitUntil, MacroStepType::Take};
    QTest::newRow("Prepare for ON AIR at this time")
        << 1 << QList<MacroStepType>{MacroStepType::WaitUntil, MacroStepType::Cue};
}

void TestMacroEditorWindow::timedOperation() {
    QFETCH(int, action);
    QFETCH(QList<MacroStepType>, types);

    EditorFixture f;
    // Without a source item nothing is inserted.
    f.click("macroAddTimeCueButton");
    QCOMPARE(f.message(), QStringLiteral("Select a target item in the left list."));
    QVERIFY(f.stored().isEmpty());

    const quint64 item = f.addItem("a.mp4");
    QCOMPARE(f.find<QListWidget>("macroSourceItems")->count(), 1);
    const QDateTime at = QDateTime::currentDateTime().addSecs(3600);
    f.find<QDateTimeEdit>("macroTimeCueDateTime")->setDateTime(at);
    auto* actions =
        f.find<QDateTimeEdit>("macroTimeCueDateTime")->parentWidget()->findChild<QComboBox*>();
    actions->setCurrentIndex(action);
    f.click("macroAddTimeCueButton");

    QCOMPARE(f.storedTypes(), types);
    QCOMPARE(f.stored().first().name, QStringLiteral("Macro 1"));
    QCOMPARE(f.currentRow(), 0);
    for (const MacroStep& step : f.storedSteps()) {
        QVERIFY(step.enabled);
        if (step.type == MacroStepType::WaitUntil) {
            QCOMPARE(step.itemId, quint64(0));
            QVERIFY(step.documentId.isEmpty());
            QCOMPARE(step.scheduledAt.toSecsSinceEpoch(), at.toSecsSinceEpoch());
        } else {
            QCOMPARE(step.itemId, item);
            QCOMPARE(step.documentId, f.model.documentId());
            QCOMPARE(step.requireReady, step.type == MacroStepType::Take);
            QVERIFY(!step.crossfade);
        }
    }
    if (types.size() == 3) {
        QVERIFY(f.storedSteps().at(0).id != f.storedSteps().at(2).id);
    }
}

void TestMacroEditorWindow::sourceSearchIgnoresCase() {
    EditorFixture f;
    f.addItem("NEWS Opening.mp4");
    f.addItem("weather.mp4");
    f.addItem("late news.mp4");
    auto* list = f.find<QListWidget>("macroSourceItems");
    QCOMPARE(list->count(), 3);
    QCOMPARE(list->currentRow(), 0);
    QCOMPARE(list->item(1)->text(), QStringLiteral("Playlist 1 / 2 / weather.mp4"));

    f.find<QLineEdit>("macroSourceSearch")->setText(" news ");
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->item(0)->text(), QStringLiteral("Playlist 1 / 1 / NEWS Opening.mp4"));
    QCOMPARE(list->item(1)->text(), QStringLiteral("Playlist 1 / 3 / late news.mp4"));
}

void TestMacroEditorWindow::refusedPersistKeepsTheWorkingCopy() {
    EditorFixture f;
    f.setMacro({f.note(), f.delay(1000)});
    const QList<MacroDefinition> before = f.stored();

    // A step the document's checks refuse, then an operator change that persists.
    auto* steps = qobject_cast<StepTableModel*>(f.table()->model());
    QVERIFY(steps);
    steps->steps[1].durationMs = -1;
    QList<MacroDefinition> refused = before;
    refused[0].steps[1].durationMs = -1;
    refused[0].steps[0].enabled = false;
    QString expected;
    QVERIFY(!MacroDocumentIo::validateDefinitions(refused, &expected));

    QVERIFY(steps->setData(steps->index(0, 1), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(f.message(), expected);
    QCOMPARE(f.stored(), before);
    QVERIFY(!steps->steps.at(0).enabled);
    QCOMPARE(steps->data(steps->index(0, 5)).toString(), QStringLiteral("Disabled"));
    QCOMPARE(f.find<QComboBox>("macroDefinitionCombo")->count(), 1);

    // Mending the step persists the working copy with the earlier change.
    steps->steps[1].durationMs = 2000;
    QVERIFY(steps->setData(steps->index(1, 1), Qt::Checked, Qt::CheckStateRole));
    QVERIFY(!f.storedSteps().at(0).enabled);
    QCOMPARE(f.storedSteps().at(1).durationMs, qint64(2000));
}

void TestMacroEditorWindow::preflightAndRun() {
    EditorFixture f;
    const QDateTime first = f.wall.addSecs(600);
    const QDateTime second = f.wall.addSecs(1200);
    f.setMacro({f.note(), f.waitUntil(first), f.note(), f.delay(1000), f.waitUntil(second)});

    f.click("macroPreflightButton");
    QCOMPARE(f.message(), QStringLiteral("Preflight: no issues found."));
    // The runner has no log lines yet; the report keeps its line break.
    const QString report =
        QStringLiteral("Step 2: %1\nStep 5: %2\n")
            .arg(tavrin::macros::dateText(first), tavrin::macros::dateText(second));
    auto* log = f.find<QPlainTextEdit>("macroExecutionLog");
    QCOMPARE(log->toPlainText(), report);
    QCOMPARE(f.runner->state(), State::Stopped);

    f.click("macroRunButton");
    QVERIFY(f.runner->isActive());
    QVERIFY(!log->toPlainText().contains(QStringLiteral("Step 2:")));
    QCOMPARE(log->toPlainText(), f.runner->logLines().join('\n'));
    QVERIFY(f.find<QLabel>("macroExecutionStatus")
                ->text()
                .startsWith(QStringLiteral("Running / Step ")));
    QVERIFY(f.find<QLabel>("macroNextSchedule")
                ->text()
                .startsWith("Next schedule: " + tavrin::macros::dateText(first)));
}

void TestMacroEditorWindow::preflightProblemsDoNotStart() {
    EditorFixture f;
    const quint64 item = f.addItem("a.mp4");
    f.setMacro({f.cue(item + 50), f.take(item + 50)});
    const QStringList problems = f.runner->validate(f.stored().first());
    QVERIFY(!problems.isEmpty());

    f.click("macroRunButton");
    QCOMPARE(f.message(),
             QStringLiteral("Preflight: %1 issues found. See the log below.").arg(problems.size()));
    QCOMPARE(f.find<QPlainTextEdit>("macroExecutionLog")->toPlainText(),
             problems.join('\n') + '\n');
    QCOMPARE(f.runner->state(), State::Stopped);
}

void TestMacroEditorWindow::lockedWhileTheRunnerIsActive() {
    EditorFixture f;
    f.setMacro({f.note(), f.delay(60000), f.note()});
    f.click("macroRunButton");
    f.tick();
    f.tick();
    QCOMPARE(f.runner->state(), State::Waiting);

    QVERIFY(!f.find("macroNewButton")->isEnabledTo(&f.window));
    QVERIFY(!f.window.findChild<QSplitter*>()->isEnabled());
    QVERIFY(!f.panel()->isEnabled());
    QVERIFY(!f.find<QPushButton>("macroRunButton")->isEnabled());
    QVERIFY(f.find<QPushButton>("macroPauseButton")->isEnabled());
    QVERIFY(!f.find<QPushButton>("macroResumeButton")->isEnabled());
    QVERIFY(f.find<QPushButton>("macroStopButton")->isEnabled());
    auto* steps = qobject_cast<StepTableModel*>(f.table()->model());
    QVERIFY(steps->locked);
    QVERIFY(!steps->setData(steps->index(0, 1), Qt::Unchecked, Qt::CheckStateRole));
    QVERIFY(!(steps->flags(steps->index(0, 0)) & Qt::ItemIsDragEnabled));
    QCOMPARE(steps->data(steps->index(0, 5)).toString(), QStringLiteral("Done"));
    QCOMPARE(steps->data(steps->index(1, 5)).toString(), QStringLiteral("Waiting"));
    QCOMPARE(steps->data(steps->index(2, 5)).toString(), QString());

    // Operations that would change the working copy do nothing.
    const QList<MacroDefinition> before = f.stored();
    f.find<QPushButton>("macroNewButton")->click();
    f.find<QPushButton>("macroDeleteStepButton")->click();
    QCOMPARE(f.stored(), before);

    f.click("macroPauseButton");
    QCOMPARE(f.runner->state(), State::Paused);
    QVERIFY(f.find<QPushButton>("macroResumeButton")->isEnabled());
    QVERIFY(!f.find<QPushButton>("macroPauseButton")->isEnabled());
    f.click("macroStopButton");
    QVERIFY(!f.runner->isActive());
    QVERIFY(f.find("macroNewButton")->isEnabledTo(&f.window));
    QVERIFY(f.panel()->isEnabled());
    QVERIFY(f.find<QPushButton>("macroRunButton")->isEnabled());
}

void TestMacroEditorWindow::logReplacedOnlyWhenItChanges() {
    EditorFixture f;
    f.setMacro({f.delay(60000), f.note()});
    f.click("macroRunButton");
    auto* log = f.find<QPlainTextEdit>("macroExecutionLog");
    QSignalSpy replaced(log, &QPlainTextEdit::textChanged);

    // A status refresh with nothing new leaves the view as it is.
    Q_EMIT f.runner->progressChanged();
    Q_EMIT f.runner->stateChanged();
    QCOMPARE(replaced.size(), 0);

    f.click("macroPauseButton");
    QVERIFY(replaced.size() > 0);
    QCOMPARE(log->toPlainText(), f.runner->logLines().join('\n'));
    QCOMPARE(log->textCursor().position(), log->document()->characterCount() - 1);
}

void TestMacroEditorWindow::languageSwitchKeepsTheSelection() {
    EditorFixture f;
    f.addItem("one.mp4");
    const int second = f.model.createPlaylist();
    const quint64 b1 = f.addItem("bravo.mp4", PlaylistMediaType::Video, second);
    f.addItem("beta.mp4", PlaylistMediaType::Video, second);
    f.addItem("gamma.mp4", PlaylistMediaType::Video, second);
    MacroDefinition a = RunnerFixture::macroOf({f.note()});
    a.name = "A";
    MacroDefinition b = RunnerFixture::macroOf({f.note(), f.delay(1000), f.note()});
    b.name = "B";
    QVERIFY(f.model.setMacros({a, b}));

    tavrin::UiLanguageManager languages(QCoreApplication::instance());
    f.window.setLanguageManager(&languages);
    auto* combo = f.find<QComboBox>("macroDefinitionCombo");
    combo->setCurrentIndex(1);
    auto* playlists = f.find<QComboBox>("macroSourcePlaylistCombo");
    playlists->setCurrentIndex(playlists->findData(second));
    f.find<QLineEdit>("macroSourceSearch")->setText("B");
    f.selectRow(2);

    QString error;
    QVERIFY2(languages.setLanguage(tavrin::UiLanguage::Japanese, &error), qPrintable(error));
    QCOMPARE(f.window.windowTitle(), QStringLiteral("Tavrin マクロエディター"));
    QCOMPARE(f.find<QPushButton>("macroRunButton")->text(), QStringLiteral("実行"));
    QCOMPARE(f.find<QComboBox>("macroDefinitionCombo")->currentText(), QStringLiteral("B"));
    QCOMPARE(f.find<QComboBox>("macroSourcePlaylistCombo")->currentData().toInt(), second);
    QCOMPARE(f.find<QLineEdit>("macroSourceSearch")->text(), QStringLiteral("B"));
    QCOMPARE(f.find<QListWidget>("macroSourceItems")->count(), 2);
    QCOMPARE(f.currentRow(), 2);
    QCOMPARE(f.table()->model()->headerData(5, Qt::Horizontal).toString(), QStringLiteral("状態"));
    QCOMPARE(f.inPanel<QComboBox>("macroStepTypeCombo")->currentText(), QStringLiteral("メモ"));

    QCOMPARE(
        f.find<QListWidget>("macroSourceItems")->currentItem()->data(Qt::UserRole).toULongLong(),
        b1);
    QVERIFY(languages.setLanguage(tavrin::UiLanguage::English));
    QCOMPARE(f.find<QPushButton>("macroRunButton")->text(), QStringLiteral("Run"));
    QCOMPARE(f.currentRow(), 2);
}

void TestMacroEditorWindow::namesAreShownAsPlainText() {
    EditorFixture f;
    const QString markup = QStringLiteral("<b>bold</b>");
    MacroDefinition macro = RunnerFixture::macroOf({f.note()});
    macro.name = markup;
    QVERIFY(f.model.setMacros({macro}));
    for (QLabel* label : f.window.findChildren<QLabel*>()) {
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
    QCOMPARE(f.find<QComboBox>("macroDefinitionCombo")->currentText(), markup);
}

void TestMacroEditorWindow::addFilesAndSaveSignals() {
    EditorFixture f;
    const int second = f.model.createPlaylist();
    QSignalSpy addFiles(&f.window, &MacroEditorWindow::addFilesRequested);
    QSignalSpy save(&f.window, &MacroEditorWindow::saveRequested);
    auto* playlists = f.find<QComboBox>("macroSourcePlaylistCombo");
    playlists->setCurrentIndex(playlists->findData(second));
    f.click("macroAddFilesButton");
    QCOMPARE(addFiles.size(), 1);
    QCOMPARE(addFiles.first().first().toInt(), second);

    f.setMacro({f.note()});
    f.click("macroSaveButton");
    QCOMPARE(save.size(), 1);
}

void TestMacroEditorWindow::contentGoesWhileANameIsBeingEdited_data() {
    QTest::addColumn<bool>("languageSwitch");
    QTest::newRow("window deleted") << false;
    QTest::newRow("rebuilt for another language") << true;
}

// The name field loses its focus while its widgets go; the editing-finished signal that brings
// must not reach the window's state (it would read a field half destroyed).
void TestMacroEditorWindow::contentGoesWhileANameIsBeingEdited() {
    QFETCH(bool, languageSwitch);
    RunnerFixture f;
    QVERIFY(f.model.setMacros({RunnerFixture::macroOf({f.note()})}));
    tavrin::UiLanguageManager languages(QCoreApplication::instance());
    auto window = std::make_unique<MacroEditorWindow>(&f.model, f.runner.get());
    window->setLanguageManager(&languages);
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    auto* name = window->findChild<QLineEdit*>(QStringLiteral("macroNameEdit"));
    name->setFocus();
    QTRY_VERIFY(name->hasFocus());
    QTest::keyClicks(name, QStringLiteral(" late"));
    if (languageSwitch) {
        QVERIFY(languages.setLanguage(tavrin::UiLanguage::Japanese));
        QCOMPARE(window->findChild<QLineEdit*>(QStringLiteral("macroNameEdit"))->text(),
                 QStringLiteral("Show"));
        QVERIFY(languages.setLanguage(tavrin::UiLanguage::English));
    }
    window.reset();
    QCOMPARE(f.model.macros().first().name, QStringLiteral("Show"));
}

TAVRIN_TEST(TestMacroEditorWindow)
#include "tst_macro_editor_window.moc"
