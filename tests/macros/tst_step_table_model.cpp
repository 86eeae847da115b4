// The macro editor's step table: the drag payload and drop rule, the lock while a macro runs,
// the Enabled check box and the columns that follow the runner.

#include <QMimeData>
#include <QSignalSpy>

#include "macros/macro_runner.h"
#include "macros/step_table_model.h"
#include "runner_fixture.h"

using namespace macro_test;

namespace {

// Each label is the step's starting row, so it still identifies the step after a move.
QList<MacroStep> labelledSteps(int count) {
    QList<MacroStep> steps;
    for (int i = 0; i < count; ++i) {
        MacroStep step;
        step.label = QString::number(i);
        steps.append(step);
    }
    return steps;
}

// Gives the present order as text: after row 0 moves below row 2 of four, the result is "1,2,0,3".
QString order(const StepTableModel& model) {
    QStringList labels;
    for (const MacroStep& step : model.steps) {
        labels.append(step.label);
    }
    return labels.join(QLatin1Char(','));
}

}  // namespace

// The tests call the model's functions themselves, as a view would, and set its public fields as
// the window would. Except for stateColumn, which needs a real runner, an empty playlist is
// enough.
class TestStepTableModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void dropRule_data();
    void dropRule();
    void lockedRefusesDragDropAndChecks();
    void uncheckingShowsDisabledAndReportsTheChange();
    void stateColumn_data();
    void stateColumn();
    void detailsColumn_data();
    void detailsColumn();
};

// "row" is a gap, not a step: 3 means just above row 3, and -1 with column -1 means below the last
// row. "movedTo" is the row where the step ends up, or -1 when the drop is refused.
void TestStepTableModel::dropRule_data() {
    QTest::addColumn<QByteArray>("payload");  // "@" stands for this model's instance id
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("ontoCell");
    QTest::addColumn<int>("action");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("order");
    QTest::addColumn<int>("movedTo");

    const int move = Qt::MoveAction;
    const QString same = QStringLiteral("0,1,2,3");
    // The gap above row 3 lies directly under row 2, so the step would stay where it is. That
    // counts as refused, and no change is reported.
    QTest::newRow("2 just above 3")
        << QByteArray("@:2") << 3 << 0 << false << move << false << same << -1;
    QTest::newRow("2 onto its own place")
        << QByteArray("@:2") << 2 << 0 << false << move << false << same << -1;
    // The gap is counted before the dragged row is taken out. Moving down therefore lands one
    // lower in number: gap 3 becomes row 2.
    QTest::newRow("0 above 3") << QByteArray("@:0") << 3 << 0 << false << move << true << "1,2,0,3"
                               << 2;
    // Moving up needs no such correction, since the rows above the gap keep their numbers: gap 0
    // is row 0.
    QTest::newRow("3 above 0") << QByteArray("@:3") << 0 << 0 << false << move << true << "3,0,1,2"
                               << 0;
    // With four steps the end is gap 4, so row 1 lands at 4 - 1 = 3.
    QTest::newRow("1 below the last")
        << QByteArray("@:1") << -1 << -1 << false << move << true << "0,2,3,1" << 3;
    QTest::newRow("last below the last")
        << QByteArray("@:3") << -1 << -1 << false << move << false << same << -1;
    // The row number is valid, so the instance id alone must refuse a payload that comes from
    // another table.
    QTest::newRow("foreign instance") << QByteArray("00000000-0000-4000-8000-000000000001:0") << 3
                                      << 0 << false << move << false << same << -1;
    QTest::newRow("row not a number")
        << QByteArray("@:x") << 3 << 0 << false << move << false << same << -1;
    // This parses as a number, so it takes a range check and not only a failed conversion to
    // refuse it.
    QTest::newRow("negative row") << QByteArray("@:-1") << 3 << 0 << false << move << false << same
                                  << -1;
    QTest::newRow("row past the end")
        << QByteArray("@:4") << 0 << 0 << false << move << false << same << -1;
    QTest::newRow("three parts") << QByteArray("@:0:1") << 3 << 0 << false << move << false << same
                                 << -1;
    // Same position values as a drop below the last row; only the valid parent index tells the two
    // apart.
    QTest::newRow("onto a cell") << QByteArray("@:0") << -1 << -1 << true << move << false << same
                                 << -1;
    QTest::newRow("column 1") << QByteArray("@:0") << 3 << 1 << false << move << false << same
                              << -1;
    QTest::newRow("copy action") << QByteArray("@:0") << 3 << 0 << false << int(Qt::CopyAction)
                                 << false << same << -1;
    // Four steps have gaps 0 to 4, so 5 is out of range and is not clamped to the end.
    QTest::newRow("target past the end")
        << QByteArray("@:0") << 5 << 0 << false << move << false << same << -1;
}

void TestStepTableModel::dropRule() {
    QFETCH(QByteArray, payload);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(bool, ontoCell);
    QFETCH(int, action);
    QFETCH(bool, accepted);
    QFETCH(QString, order);
    QFETCH(int, movedTo);

    PlaylistModel playlist;
    StepTableModel model(&playlist, false);
    model.resetSteps(labelledSteps(4));
    int changes = 0;
    QList<int> moves;
    model.changed = [&] { ++changes; };
    model.rowMoved = [&](int n) { moves.append(n); };

    // The drag payload is what the model itself makes for the dragged row.
    const int dragged = payload.split(':').value(1).toInt();
    if (dragged >= 0 && dragged < 4) {
        // mimeData() hands ownership to the caller, hence the unique_ptr. The index is in column 2
        // to show that the payload depends on the row alone.
        std::unique_ptr<QMimeData> own(model.mimeData({model.index(dragged, 2)}));
        QCOMPARE(own->formats(), QStringList{QStringLiteral("application/x-tavrin-macro-step")});
        QCOMPARE(own->data(QStringLiteral("application/x-tavrin-macro-step")),
                 model.instanceId.toUtf8() + ':' + QByteArray::number(dragged));
    }
    QMimeData mime;
    // The instance id is known only once the model exists, so it is filled in here. The foreign
    // payload has no "@" and stays as written.
    payload.replace('@', model.instanceId.toUtf8());
    mime.setData(QStringLiteral("application/x-tavrin-macro-step"), payload);
    // Created after resetSteps(), so it sees the drop only. An accepted drop must be announced as
    // one row move, which lets a view keep its selection on the moved step.
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);

    const QModelIndex parent = ontoCell ? model.index(1, 0) : QModelIndex();
    QCOMPARE(model.dropMimeData(&mime, Qt::DropAction(action), row, column, parent), accepted);
    // The fetched column "order" hides the helper of the same name, so the helper needs the
    // leading "::".
    QCOMPARE(::order(model), order);
    // A refused drop has to be silent: no move signal, no change report and no new row to select.
    QCOMPARE(moved.size(), accepted ? 1 : 0);
    QCOMPARE(changes, accepted ? 1 : 0);
    QCOMPARE(moves, accepted ? QList<int>{movedTo} : QList<int>{});
}

void TestStepTableModel::lockedRefusesDragDropAndChecks() {
    PlaylistModel playlist;
    StepTableModel model(&playlist, false);
    model.resetSteps(labelledSteps(3));
    QVERIFY(model.flags(model.index(0, 1)) & Qt::ItemIsUserCheckable);
    QVERIFY(model.flags(model.index(0, 2)) & Qt::ItemIsDragEnabled);
    QVERIFY(!(model.flags(model.index(0, 2)) & Qt::ItemIsUserCheckable));
    QVERIFY(!(model.flags(model.index(0, 2)) & Qt::ItemIsEditable));
    // Qt asks the invalid root index when a drop falls between rows. Rows themselves need no drop
    // flag, since drops onto cells are refused.
    QCOMPARE(model.flags(QModelIndex()), Qt::ItemIsDropEnabled);

    model.locked = true;
    // An exact comparison, so neither the drag flag nor the check flag can remain while locked.
    QCOMPARE(model.flags(model.index(0, 1)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    QCOMPARE(model.flags(QModelIndex()), Qt::NoItemFlags);
    QVERIFY(!model.setData(model.index(0, 1), Qt::Unchecked, Qt::CheckStateRole));
    QVERIFY(model.steps.at(0).enabled);
    // Moving row 0 below the last of three rows is a real change of order, so the refusal comes
    // from the lock and not from the rule against moves that change nothing.
    std::unique_ptr<QMimeData> mime(model.mimeData({model.index(0, 0)}));
    QVERIFY(!model.dropMimeData(mime.get(), Qt::MoveAction, 3, 0, {}));
    QCOMPARE(order(model), QStringLiteral("0,1,2"));
}

void TestStepTableModel::uncheckingShowsDisabledAndReportsTheChange() {
    PlaylistModel playlist;
    StepTableModel model(&playlist, false);
    model.resetSteps(labelledSteps(2));
    int changes = 0;
    model.changed = [&] { ++changes; };
    QSignalSpy cells(&model, &QAbstractItemModel::dataChanged);

    // Only the check state role of column 1 changes a step.
    QVERIFY(!model.setData(model.index(0, 1), false, Qt::EditRole));
    QVERIFY(!model.setData(model.index(0, 2), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(changes, 0);

    QVERIFY(model.setData(model.index(0, 1), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(changes, 1);
    QVERIFY(!model.steps.at(0).enabled);
    QCOMPARE(model.data(model.index(0, 1), Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    QCOMPARE(model.data(model.index(0, 5)).toString(), QStringLiteral("Disabled"));
    // Without dataChanged a view would go on painting the old check mark and state text.
    QVERIFY(!cells.isEmpty());
    QVERIFY(!model.data(model.index(0, 1), Qt::DisplayRole).isValid());
    // An invalid value, and not Unchecked, is needed here: a view draws a check box for any valid
    // check state.
    QVERIFY(!model.data(model.index(0, 2), Qt::CheckStateRole).isValid());

    // The language is fixed by the second constructor argument, so it takes a second model to see
    // the Japanese texts for the same steps.
    StepTableModel japanese(&playlist, true);
    japanese.resetSteps(model.steps);
    QCOMPARE(japanese.data(japanese.index(0, 5)).toString(), QStringLiteral("無効"));
    QCOMPARE(japanese.headerData(5, Qt::Horizontal).toString(), QStringLiteral("状態"));
    // Column 5 is the last one; a section past it has no text.
    QCOMPARE(japanese.headerData(6, Qt::Horizontal).toString(), QString());
    QVERIFY(!japanese.headerData(0, Qt::Vertical).isValid());
}

void TestStepTableModel::stateColumn_data() {
    QTest::addColumn<bool>("completed");
    QTest::addColumn<QStringList>("states");
    QTest::newRow("waiting at 2") << false << QStringList{"Done", "Done", "Waiting", ""};
    QTest::newRow("completed") << true << QStringList{"Done", "Done", "Done", "Done"};
}

// The runner's own progress, handed over by the window's status refresh.
void TestStepTableModel::stateColumn() {
    QFETCH(bool, completed);
    QFETCH(QStringList, states);

    RunnerFixture f;
    // The one-minute delay holds the runner at index 2, which leaves the last note untouched and
    // its state cell empty.
    QList<MacroStep> steps{f.note(), f.note(), f.delay(60000), f.note()};
    if (completed) {
        steps[2] = f.note();
    }
    MacroDefinition macro = RunnerFixture::macroOf(steps);
    QVERIFY(f.runner->start(macro));
    // One step per poll, on the fixture's hand-moved clock.
    for (int i = 0; i < 8 && f.runner->state() == State::Running; ++i) {
        f.tick();
    }
    QCOMPARE(f.runner->state(), completed ? State::Completed : State::Waiting);

    StepTableModel model(&f.model, false);
    model.resetSteps(macro.steps);
    // Progress is shown only while this id equals runningMacroId, so both must be set before the
    // State column is read.
    model.currentMacroId = macro.id;
    model.runningMacroId = f.runner->currentMacro().id;
    model.runnerStepIndex = f.runner->currentStepIndex();
    model.runnerState = qint32(f.runner->state());
    // This text appears only in the row of the current step while waiting. After completion every
    // row reads "Done" and the text is not shown in any of them.
    model.stateText = completed ? QStringLiteral("Completed") : QStringLiteral("Waiting");
    QStringList shown;
    for (int row = 0; row < model.rowCount(); ++row) {
        shown.append(model.data(model.index(row, 5)).toString());
    }
    QCOMPARE(shown, states);

    // Another macro's table shows no progress.
    model.currentMacroId = tavrin::macros::newMacroId();
    QCOMPARE(model.data(model.index(0, 5)).toString(), QString());
}

void TestStepTableModel::detailsColumn_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QJsonObject>("patch");
    QTest::addColumn<bool>("crossfade");
    QTest::addColumn<QString>("details");
    // Only top-level keys are counted: fadeIn holds two members here but is one setting.
    QTest::newRow("fade in counts one key")
        << int(MacroStepType::ItemSettings)
        << QJsonObject{{"fadeIn", QJsonObject{{"enabled", true}, {"durationMs", 1500}}}} << false
        << "1 settings to change";
    QTest::newRow("two keys") << int(MacroStepType::ItemSettings)
                              << QJsonObject{{"fadeIn", QJsonObject{{"enabled", true}}},
                                             {"repeatCount", 2}}
                              << false << "2 settings to change";
    // The test gives this step a duration of 1500 ms too, so the text shows that the duration is
    // ignored while crossfade is off.
    QTest::newRow("cut, ready required")
        << int(MacroStepType::Take) << QJsonObject{} << false << "CUT / ready required";
    QTest::newRow("crossfade") << int(MacroStepType::Take) << QJsonObject{} << true
                               << "Crossfade 1.5 s / ready required";
}

void TestStepTableModel::detailsColumn() {
    QFETCH(int, type);
    QFETCH(QJsonObject, patch);
    QFETCH(bool, crossfade);
    QFETCH(QString, details);

    PlaylistModel playlist;
    StepTableModel model(&playlist, false);
    MacroStep step;
    step.type = MacroStepType(type);
    step.settingsPatch = patch;
    step.requireReady = true;
    step.crossfade = crossfade;
    step.crossfadeDurationMs = 1500;
    // The playlist is empty, so no item has this id and the target column must name the missing id
    // instead of staying blank.
    step.itemId = 42;
    model.resetSteps({step});
    QCOMPARE(model.data(model.index(0, 4)).toString(), details);
    QCOMPARE(model.data(model.index(0, 4), Qt::ToolTipRole).toString(), details);
    QCOMPARE(model.data(model.index(0, 3)).toString(), QStringLiteral("Missing item: 42"));
    // Step numbers shown to the operator start at 1, while model rows start at 0.
    QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("1"));
}

TAVRIN_TEST(TestStepTableModel)
#include "tst_step_table_model.moc"
