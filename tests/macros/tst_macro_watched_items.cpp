// The items a running macro watches: the full build and the update after the macro's own
// settings change, which must give the same set as a full build.

#include <QJsonDocument>
#include <QSet>

#include "macros/macro_watched_items.h"
#include "runner_fixture.h"

using namespace macro_test;

namespace {

QString idText(quint64 id) {
    return QString::number(id);
}

}  // namespace

class TestMacroWatchedItems : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fullBuild();
    void updateEqualsFullBuild();
    void aChangedStepListIsReadAgain();
};

void TestMacroWatchedItems::fullBuild() {
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    const quint64 b = f.addItem("b.mp4");
    const quint64 c = f.addItem("c.mp4");
    const quint64 d = f.addItem("d.mp4");
    const quint64 unrelated = f.addItem("e.mp4");
    QVERIFY(f.setSettings(a, QJsonObject{{"endMode", "goto"}, {"gotoTargetItemId", idText(b)}}));
    MacroStep off = f.cue(unrelated);
    off.enabled = false;
    const QList<MacroStep> steps = {
        f.cue(a),
        f.itemSettings(c, QJsonObject{{"gotoTargetItemId", idText(d)}}),
        f.itemSettings(c, QJsonObject{{"gotoTargetItemId", idText(999)}}),
        off,
        f.delay(1000),
    };
    MacroWatchedItems watched;
    watched.rebuild(&f.model, steps);
    // Targets, the GOTO target in a target's settings, GOTO targets of patches; only existing
    // items, and nothing for disabled steps.
    const QList<quint64> ids = watched.itemIds();
    QCOMPARE(QSet<quint64>(ids.begin(), ids.end()), (QSet<quint64>{a, b, c, d}));
    QCOMPARE(watched.find(a)->settings.gotoTargetItemId, b);
    QCOMPARE(watched.find(b)->filePath, f.model.itemState(b)->filePath);
    QVERIFY(!watched.find(unrelated));
    watched.rebuild(nullptr, steps);
    QCOMPARE(watched.size(), 0);
}

void TestMacroWatchedItems::updateEqualsFullBuild() {
    RunnerFixture f;
    QList<quint64> ids;
    for (int i = 0; i < 6; ++i) {
        ids.append(f.addItem(QStringLiteral("i%1.mp4").arg(i)));
    }
    const quint64 a = ids[0], b = ids[1], c = ids[2], d = ids[3], e = ids[4], g = ids[5];
    QVERIFY(f.setSettings(a, QJsonObject{{"endMode", "goto"}, {"gotoTargetItemId", idText(b)}}));
    QVERIFY(f.setSettings(d, QJsonObject{{"endMode", "goto"}, {"gotoTargetItemId", idText(b)}}));
    // The settings changes of a macro, in order: each moves a GOTO target, drops one, or only
    // changes other settings.
    const QList<QPair<quint64, QJsonObject>> changes = {
        {a, QJsonObject{{"inPointMs", 100}}},
        {a, QJsonObject{{"gotoTargetItemId", idText(c)}}},
        {d, QJsonObject{{"gotoTargetItemId", idText(e)}}},
        {a, QJsonObject{{"endMode", "stop"}, {"gotoTargetItemId", QJsonValue::Null}}},
        {d, QJsonObject{{"gotoTargetItemId", idText(a)}}},
        {a, QJsonObject{{"endMode", "goto"}, {"gotoTargetItemId", idText(a)}}},
        {d, QJsonObject{{"endMode", "stop"}, {"gotoTargetItemId", QJsonValue::Null}}},
    };
    QList<MacroStep> steps = {f.cue(a), f.cue(d), f.take(d)};
    // Several steps target A and D, so their GOTO targets count several times.
    for (const auto& change : changes) {
        steps.append(f.itemSettings(change.first, QJsonObject{{"inPointMs", 0}}));
    }
    steps.append(f.itemSettings(g, QJsonObject{{"gotoTargetItemId", idText(c)}}));

    MacroWatchedItems updated;
    updated.rebuild(&f.model, steps);
    QVERIFY(updated.contains(b));
    for (const auto& change : changes) {
        QVERIFY(f.setSettings(change.first, change.second));
        updated.settingsApplied(&f.model, change.first);
        MacroWatchedItems full;
        full.rebuild(&f.model, steps);
        QVERIFY2(updated == full,
                 qPrintable(QStringLiteral("after changing %1 with %2")
                                .arg(change.first)
                                .arg(QString::fromUtf8(
                                    QJsonDocument(change.second).toJson(QJsonDocument::Compact)))));
    }
    // B was watched only through the GOTO targets that moved away from it; C stays watched
    // through the patch that names it.
    QVERIFY(!updated.contains(b));
    QVERIFY(!updated.contains(e));
    QVERIFY(updated.contains(c));
    QCOMPARE(updated.find(a)->settings.gotoTargetItemId, a);
}

// A rebuild over the same step list reads its steps once; a list changed in place since then
// is read again, so the set follows the steps as they are now.
void TestMacroWatchedItems::aChangedStepListIsReadAgain() {
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    const quint64 b = f.addItem("b.mp4");
    const quint64 c = f.addItem("c.mp4");
    QList<MacroStep> steps = {f.cue(a), f.itemSettings(a, QJsonObject{{"inPointMs", 0}})};
    MacroWatchedItems watched;
    watched.rebuild(&f.model, steps);
    QCOMPARE(watched.itemIds(), QList<quint64>{a});
    watched.rebuild(&f.model, steps);
    QCOMPARE(watched.itemIds(), QList<quint64>{a});

    steps[0].itemId = b;
    steps[1].settingsPatch = QJsonObject{{"gotoTargetItemId", idText(c)}};
    watched.rebuild(&f.model, steps);
    const QList<quint64> ids = watched.itemIds();
    QCOMPARE(QSet<quint64>(ids.begin(), ids.end()), (QSet<quint64>{a, b, c}));
    steps[1].enabled = false;
    watched.rebuild(&f.model, steps);
    QCOMPARE(watched.itemIds(), QList<quint64>{b});
}

TAVRIN_TEST(TestMacroWatchedItems)
#include "tst_macro_watched_items.moc"
