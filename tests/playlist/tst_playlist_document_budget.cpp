// What a playlist document costs: texts encoded as the writer encodes them, record bounds that
// hold for the writer's real output, and a model that never holds a playlist it cannot save.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "common/tavrin_test.h"
#include "playlist/playlist_document_budget.h"
#include "playlist/playlist_document_io.h"
#include "playlist/playlist_model.h"
#include "playlist_document_support.h"
#include "playlist_test_support.h"

using namespace playlist_test;
namespace document = tavrin::playlist::document;

namespace {

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A path of about `units` code units made of `unit`, half of it in the file name, so that
// path and display name both carry the text.
QString pathOf(const QString& unit, int units, int serial) {
    const QString half = unit.repeated(qMax(units / 2 / int(unit.size()), 0));
    return QStringLiteral("/%1/%2%3.mp4").arg(half, half).arg(serial);
}

// Macros of every kind of content: steps of each type, settings patches, texts that the writer
// escapes or encodes in several bytes, and no steps at all. With `valid` only steps that need
// no playlist item, and that the model accepts as they are.
QList<MacroDefinition> assortedMacros(int count, bool valid = false) {
    QList<MacroDefinition> macros;
    const QStringList names{QStringLiteral("Opening"), QString::fromUtf8("映像 \"quoted\"\n"),
                            QString(), QString(900, QLatin1Char('x'))};
    for (int m = 0; m < count; ++m) {
        MacroDefinition macro;
        macro.name = names.at(m % names.size()) + QString::number(m);
        for (int i = 0; i < m % 7; ++i) {
            MacroStep step;
            step.type = MacroStepType((m + i) % 9);
            step.label = i % 2 ? QString::fromUtf8("ラベル\t") : QString();
            step.durationMs = 1000 * (i + m);
            step.value = -0.5 * i;
            if (step.type == MacroStepType::ItemSettings)
                step.settingsPatch = QJsonObject{{"nominalVolumeTenthsDb", -60 - i},
                                                 {"fadeIn", QJsonObject{{"enabled", true}}}};
            if (valid) {
                const MacroStepType kinds[] = {MacroStepType::Delay, MacroStepType::Note,
                                               MacroStepType::ManualWait,
                                               MacroStepType::RuntimeSetting};
                step.type = kinds[(m + i) % 4];
                if (step.type == MacroStepType::RuntimeSetting) {
                    step.operation = QStringLiteral("masterVolume");
                    step.value = -100;
                }
            }
            macro.steps.append(step);
        }
        macros.append(macro);
    }
    return macros;
}

}  // namespace

class TestPlaylistDocumentBudget : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void textBytesAreTheWritersBytes_data();
    void textBytesAreTheWritersBytes();
    void recordBoundsHoldForTheWriter();
    void modelHoldsOnlySavableDocuments_data();
    void modelHoldsOnlySavableDocuments();
    void macrosShareTheDocument();
    void macroCostsAddUpToTheList();
    void anEditedMacroIsMeasuredAsANewList();
};

void TestPlaylistDocumentBudget::textBytesAreTheWritersBytes_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << QStringLiteral("/media/clip 01.mp4");
    QTest::newRow("japanese") << QString::fromUtf8("/素材/ニュース/映像.mp4");
    QTest::newRow("emoji") << QString::fromUtf8("🎬 take 🎞️");
    QTest::newRow("quotes and backslashes") << QStringLiteral("say \"\\\" here \\");
    QTest::newRow("controls") << QStringLiteral("a\tb\nc\rd\be\ff") + QChar(1) + QChar(0x1f);
    QTest::newRow("delete and latin") << QStringLiteral("\x7f") + QString::fromUtf8("é");
    QTest::newRow("lone surrogates") << QString(QChar(0xd83c)) + "x" + QChar(0xdfac);
}

void TestPlaylistDocumentBudget::textBytesAreTheWritersBytes() {
    QFETCH(QString, text);
    PlaylistModelSnapshot s = generatedSnapshot(0, 1);
    s.macros.clear();
    s.playlists[0].name.clear();
    const qsizetype empty = PlaylistDocumentIo::toJson(s).size();
    s.playlists[0].name = text;
    QCOMPARE(PlaylistDocumentIo::toJson(s).size() - empty, document::encodedTextBytes(text));
    // And the text comes back as it was.
    const auto back = PlaylistDocumentIo::fromJson(PlaylistDocumentIo::toJson(s));
    QVERIFY(back);
    QCOMPARE(back->playlists.at(0).name, text);
}

void TestPlaylistDocumentBudget::recordBoundsHoldForTheWriter() {
    // Items of every kind, with and without OUT points and targets, in several playlists.
    const PlaylistModelSnapshot s = generatedSnapshot(400, 5);
    document::Cost bound = document::rootCost() + document::macrosCost(s.macros);
    for (const PlaylistState& playlist : s.playlists) {
        bound += document::playlistCost(playlist);
    }
    for (const PlaylistItemState& item : s.items) {
        bound += document::itemCost(item);
    }
    const QByteArray json = PlaylistDocumentIo::toJson(s);
    const document::ScanResult real = document::scanJson(json, nullptr, nullptr);
    QCOMPARE(real.outcome, document::ScanOutcome::Complete);
    QVERIFY2(bound.bytes >= json.size(), qPrintable(QString::number(bound.bytes - json.size())));
    QVERIFY(bound.values >= real.totals.values);
    QVERIFY(bound.stringUnits >= real.totals.stringUnits);
    // The bound takes every number and word at its widest, not a guess: ids of twenty digits,
    // a GOTO target and a presentation mode on every item, and no more.
    QVERIFY2(bound.bytes - json.size() < 150 * s.items.size(),
             qPrintable(QString::number(bound.bytes - json.size())));
}

void TestPlaylistDocumentBudget::modelHoldsOnlySavableDocuments_data() {
    QTest::addColumn<QString>("unit");
    QTest::addColumn<int>("minUnits");  // path length range
    QTest::addColumn<int>("maxUnits");
    QTest::newRow("japanese folders, 10,000 items") << QString::fromUtf8("映像素材") << 110 << 150;
    QTest::newRow("japanese at the string limit") << QString::fromUtf8("映") << 4000 << 4080;
    QTest::newRow("emoji") << QString::fromUtf8("🎬") << 3000 << 4080;
    QTest::newRow("quotes and backslashes") << QStringLiteral("\"\\") << 4000 << 4080;
    QTest::newRow("control characters") << QStringLiteral("\x01\t") << 2000 << 4080;
}

void TestPlaylistDocumentBudget::modelHoldsOnlySavableDocuments() {
    QFETCH(QString, unit);
    QFETCH(int, minUnits);
    QFETCH(int, maxUnits);
    PlaylistModel model(
        nullptr, [](const QString&) { return true; }, 10000);
    auto lengthFor = [&](int serial) {
        return minUnits + (serial * 7919) % (maxUnits - minUnits + 1);
    };
    // Fill until the model refuses: by the item count or by what the document can carry.
    int serial = 0;
    QString refused;
    for (;; ++serial) {
        const QString path = pathOf(unit, lengthFor(serial), serial);
        if (!model.addPendingMediaItem(path, 1, PlaylistSourceType::File)) {
            refused = path;
            break;
        }
    }
    const int count = model.itemCount();
    QVERIFY(count > 0);
    if (count < tavrin::playlist::kMaxItems) {
        // Refused by size: find the longest path that still fits, so the model stands at the
        // limit, and the one a unit longer that does not.
        int fits = -1;
        int low = 0;
        int high = lengthFor(serial);
        while (low <= high) {
            const int middle = (low + high) / 2;
            const quint64 id = model.addPendingMediaItem(pathOf(unit, middle, serial), 1,
                                                         PlaylistSourceType::File);
            if (id != 0) {
                fits = middle;
                QVERIFY(model.removeItem(id));
                low = middle + 1;
            } else {
                high = middle - 1;
            }
        }
        if (fits >= 0) {
            QVERIFY(
                model.addPendingMediaItem(pathOf(unit, fits, serial), 1, PlaylistSourceType::File));
            int longer = fits + 1;
            while (pathOf(unit, longer, serial) == pathOf(unit, fits, serial)) {
                ++longer;
            }
            refused = pathOf(unit, longer, serial + 1);
            QCOMPARE(model.addPendingMediaItem(refused, 1, PlaylistSourceType::File), 0u);
        }
    }

    // Every accepted state saves and reads back as it was.
    const PlaylistModelSnapshot saved = model.snapshot();
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath("at-the-limit.json");
    QString error;
    QVERIFY2(PlaylistDocumentIo::writeFile(path, saved, &error), qPrintable(error));
    const QByteArray written = fileBytes(path);
    QVERIFY(written.size() <= document::kMaxDocumentBytes);
    const auto read = PlaylistDocumentIo::readFile(path, &error);
    QVERIFY2(read, qPrintable(error));
    QCOMPARE(snapshotDifference(*read, saved), QString());
    qInfo("%d items, %lld bytes written", int(saved.items.size()), qint64(written.size()));

    // The first refused state is refused by the model, with its message, before the writer.
    PlaylistModelSnapshot beyond = saved;
    PlaylistItemState item;
    item.id = saved.nextItemId;
    item.playlistNumber = 1;
    item.itemNumber = int(saved.items.size()) + 1;
    item.filePath = refused;
    item.displayName = refused.section(QLatin1Char('/'), -1);
    beyond.items.append(item);
    const QString limits =
        QStringLiteral("The playlist exceeds the limits of the playlist document.");
    QVERIFY(!PlaylistModel::canRestoreSnapshot(beyond, &error));
    QCOMPARE(error, limits);
    QVERIFY(!PlaylistDocumentIo::writeFile(path, beyond, &error));
    QCOMPARE(error, QStringLiteral("The playlist cannot be saved:\n") + limits);
    QCOMPARE(fileBytes(path), written);
}

void TestPlaylistDocumentBudget::macrosShareTheDocument() {
    PlaylistModel model(
        nullptr, [](const QString&) { return true; }, 10000);
    const QString unit = QString::fromUtf8("映");
    QList<quint64> ids;
    for (int serial = 0;; ++serial) {
        const quint64 id =
            model.addPendingMediaItem(pathOf(unit, 4000, serial), 1, PlaylistSourceType::File);
        if (id == 0) {
            break;
        }
        ids.append(id);
    }
    // Room for about 36 KB.
    QVERIFY(model.removeItem(ids.takeLast()));
    QVERIFY(model.removeItem(ids.takeLast()));
    // A macro list that the document no longer has room for is refused; the model keeps its
    // macros and stays savable.
    QList<MacroDefinition> macros;
    for (int m = 0; m < 400; ++m) {
        MacroDefinition macro;
        macro.name = unit.repeated(2000);
        macros.append(macro);
    }
    QString error;
    QVERIFY(!model.setMacros(macros, &error));
    QCOMPARE(error, QStringLiteral("The macros exceed the limits of the playlist document."));
    QVERIFY(model.macros().isEmpty());
    macros.resize(1);
    QVERIFY2(model.setMacros(macros, &error), qPrintable(error));
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath("with-macros.json");
    QVERIFY2(PlaylistDocumentIo::writeFile(path, model.snapshot(), &error), qPrintable(error));
}

// What a list of macros costs is what its macros cost one by one plus the joins between them,
// to the byte, value and code unit, with the same longest string.
void TestPlaylistDocumentBudget::macroCostsAddUpToTheList() {
    for (const int count : {0, 1, 2, 5, 17}) {
        const QList<MacroDefinition> macros = assortedMacros(count);
        qint64 longest = 0;
        const document::Cost whole = document::macrosCost(macros, &longest);
        document::Cost summed = document::macroJoinCost(count);
        qint64 longestSummed = 0;
        for (const MacroDefinition& macro : macros) {
            const document::MacroCost one = document::macroCost(macro);
            summed += one.cost;
            longestSummed = qMax(longestSummed, one.longestString);
        }
        QCOMPARE(summed.bytes, whole.bytes);
        QCOMPARE(summed.values, whole.values);
        QCOMPARE(summed.stringUnits, whole.stringUnits);
        QCOMPARE(longestSummed, longest);
    }
}

// A model whose macros change one at a time refuses exactly where a model given the same list
// at once refuses: the macros it keeps are not measured again, and that changes nothing.
void TestPlaylistDocumentBudget::anEditedMacroIsMeasuredAsANewList() {
    const auto nearlyFull = [](PlaylistModel& model) {
        const QString unit = QString::fromUtf8("映");
        for (int serial = 0;; ++serial)
            if (model.addPendingMediaItem(pathOf(unit, 4000, serial), 1, PlaylistSourceType::File)
                == 0)
                break;
        // Room for some tens of kilobytes.
        for (int i = 0; i < 3; ++i)
            model.removeItem(model.itemIdAt(1, 0));
    };
    PlaylistModel edited(
        nullptr, [](const QString&) { return true; }, 10000);
    nearlyFull(edited);
    QList<MacroDefinition> macros = assortedMacros(12, true);
    for (MacroDefinition& macro : macros)
        macro.name.truncate(8);
    QString error;
    QVERIFY2(edited.setMacros(macros, &error), qPrintable(error));
    bool refused = false;
    for (int step = 0; step < 400 && !refused; ++step) {
        macros[3].name += QString::fromUtf8("映");
        macros[7].steps.append(MacroStep());
        PlaylistModel fresh(
            nullptr, [](const QString&) { return true; }, 10000);
        nearlyFull(fresh);
        const bool freshAccepts = fresh.setMacros(macros);
        QCOMPARE(edited.setMacros(macros), freshAccepts);
        refused = !freshAccepts;
        if (!refused)
            QCOMPARE(edited.macros(), macros);
    }
    QVERIFY(refused);
}

TAVRIN_TEST(TestPlaylistDocumentBudget)
#include "tst_playlist_document_budget.moc"
