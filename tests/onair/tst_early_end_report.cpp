/*
 * Plays a clip on air to its end, once whole and once cut to 40 % of its bytes, and checks that
 * the cut one alone is logged, warned about and marked as ended early. The order of steps matters:
 * the item is selected and its cue is ready before ON AIR is pressed, captured output is cleared
 * just before that, and the mark, log and messages are read after the completion line. A separate
 * table test covers the shortfall arithmetic without any media.
 */
#include "common/tavrin_test.h"
#include "program_playout_composition.h"

#include "frame/ui_language_manager.h"
#include "onair/early_end_report.h"
#include "playlist_panel/playlist_input_widgets.h"

#include <gst/gst.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

using namespace tavrin::test::onair;

namespace {

// 6 s of H.264 and AAC whose index sits at the front, as a camera or an upload writes it; with
// `keptPercent` below 100 the file is cut there, so its header still promises the 6 s.
QString makeClip(const QString& name, int keptPercent) {
    const QString whole =
        QDir(tavrin::test::scratchDirectory()).filePath(QStringLiteral("whole.mp4"));
    // A whole.mp4 already in the scratch directory is reused, so later calls just copy bytes from
    // it.
    if (!QFile::exists(whole)) {
        QProcess ffmpeg;
        // No shell is involved, so the options are split at spaces and none of them may contain
        // one. The output path is appended afterwards and stays one argument even with spaces in
        // it.
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     QStringLiteral("-nostdin -loglevel error -y -f lavfi -i "
                                    "color=c=red:s=320x180:r=25:d=6 -f lavfi -i "
                                    "sine=f=440:r=48000:d=6 -c:v libx264 -preset ultrafast -g 25 "
                                    "-pix_fmt yuv420p -c:a aac -shortest -movflags +faststart")
                             .split(QLatin1Char(' '))
                         << whole);
        // waitForFinished also returns false when ffmpeg cannot be started. Failures come back as
        // an empty string, which the caller checks.
        if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0)
            return {};
    }
    QFile source(whole);
    if (!source.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = source.readAll();
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    QFile target(path);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    // Multiplying before dividing matters in integers: 40 / 100 alone would be 0, while 1000001 *
    // 40 / 100 gives 400000. The file is flushed and closed when target goes out of scope on
    // return.
    target.write(bytes.left(bytes.size() * keptPercent / 100));
    return path;
}

}  // namespace

class TestEarlyEndReport : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language_;

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
    }

    void shortfall_data() {
        QTest::addColumn<qint64>("reached");
        QTest::addColumn<qint64>("knownEnd");
        QTest::addColumn<qint64>("shortfall");  // -1: not early
        QTest::newRow("cut short") << qint64(9600) << qint64(20000) << qint64(10400);
        // The limit is exclusive: 20000 - 19000 = 1000 is not early, while 1001 in the next row
        // is.
        QTest::newRow("a second short") << qint64(19000) << qint64(20000) << qint64(-1);
        QTest::newRow("just over a second") << qint64(18999) << qint64(20000) << qint64(1001);
        QTest::newRow("past the end") << qint64(20040) << qint64(20000) << qint64(-1);
        // Plain subtraction would give 20000 - (-1) = 20001 and look like a large shortfall, so an
        // unknown position has to be ruled out first.
        QTest::newRow("position unknown") << qint64(-1) << qint64(20000) << qint64(-1);
        QTest::newRow("end unknown") << qint64(5000) << qint64(-1) << qint64(-1);
    }
    void shortfall() {
        QFETCH(qint64, reached);
        QFETCH(qint64, knownEnd);
        QFETCH(qint64, shortfall);
        QCOMPARE(tavrin::earlyEndShortfallMs(reached, knownEnd).value_or(-1), shortfall);
    }

    // ON AIR, a file cut short plays what it holds; then the operator is told once, the log
    // says by how much, and the item's end mode runs as for any end. REMAIN reads what is left,
    // nothing, and the item carries the mark until it plays through: a whole file clears the
    // mark an earlier early end left.
    void cutFileEndsWithOneWarning_data() {
        QTest::addColumn<int>("keptPercent");
        QTest::newRow("cut at 40 %") << 40;
        QTest::newRow("whole file") << 100;
    }
    void cutFileEndsWithOneWarning() {
        QFETCH(int, keptPercent);
        const QString name = QStringLiteral("kept%1.mp4").arg(keptPercent);
        const QString clip = makeClip(name, keptPercent);
        QVERIFY(!clip.isEmpty());
        PlayoutComposition c;
        const quint64 item =
            c.addItem(1, clip, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Pause));
        // The whole file starts with the mark set. Otherwise the check that it is clear at the end
        // would pass even if nothing ever cleared it.
        if (keptPercent == 100)
            c.model.setItemEndedEarly(item, true);
        QVERIFY(c.select(item));
        QVERIFY(c.waitFor(
            [&] {
                return c.model.cueItemId() == item && c.model.cueState() == PlaylistCueState::Ready;
            },
            10000));
        // Drops what was captured while cueing, so the counts below cover the on-air run.
        c.clearCaptured();
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        QCOMPARE(c.model.onAirItemId(), item);
        const QString completion =
            QStringLiteral("AUTO PROGRAM completion item=%1 endMode=1").arg(item);
        QVERIFY(c.waitFor([&] { return !c.logLines(completion).isEmpty(); }, 20000));
        QCOMPARE(c.model.onAirItemId(), item);
        QVERIFY(!c.controller->programIsPlaying());
        // Polls go on after the end: REMAIN stays at nothing left.
        const QString remain = QStringLiteral("programRemainingTime");
        QElapsedTimer polls;
        polls.start();
        // The label counts only after 600 ms, so a zero shown at the moment of the end is not
        // enough.
        QVERIFY(c.waitFor([&] {
            return polls.elapsed() >= 600 && c.labelText(remain) == QStringLiteral("00:00:00.00");
        }));
        QCOMPARE(c.model.itemEndedEarly(item), keptPercent < 100);
        const auto* list = c.playlistPanel->findChild<QListWidget*>();
        QVERIFY(list);
        const QListWidgetItem* entry = list->item(c.model.indexOf(item));
        // QListWidget returns null for a row out of range, so this also catches an item the model
        // no longer lists.
        QVERIFY(entry);
        QCOMPARE(entry->data(PlaylistItemEndedEarlyRole).toBool(), keptPercent < 100);
        // Compared as a bool, so the sentence must also be absent for the whole file. The leading
        // line break requires it to start a line of its own.
        QCOMPARE(entry->data(Qt::AccessibleTextRole)
                     .toString()
                     .endsWith(QStringLiteral("\nIts file ended before its known end when it "
                                              "last played. The file may be incomplete.")),
                 keptPercent < 100);

        // The space after the number keeps item 1 from matching lines about item 12.
        const QStringList early =
            c.logLines(QStringLiteral("ON AIR ended early item=%1 ").arg(item));
        const QStringList warnings = c.programMessages();
        if (keptPercent == 100) {
            QVERIFY2(early.isEmpty(), qPrintable(early.join(QLatin1Char('\n'))));
            QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
            return;
        }
        QCOMPARE(early.size(), 1);
        const QRegularExpression figures(
            QStringLiteral("positionMs=(\\d+) endMs=(\\d+) shortfallMs=(\\d+)$"));
        const QRegularExpressionMatch match = figures.match(early.first());
        QVERIFY2(match.hasMatch(), qPrintable(early.first()));
        const qint64 shortfall = match.captured(3).toLongLong();
        QCOMPARE(match.captured(2).toLongLong() - match.captured(1).toLongLong(), shortfall);
        // By bytes alone, 40 % of 6 s would play 2.4 s and fall 3.6 s short. The index takes up
        // part of the file and the data is not spread evenly over time, so a range is accepted.
        QVERIFY2(shortfall > 2000 && shortfall < 5000, qPrintable(early.first()));
        QCOMPARE(warnings.size(), 1);
        // The warning names the file without its directory and gives seconds to one decimal: a
        // shortfall of 3640 ms reads "3.6 s".
        QCOMPARE(warnings.first(),
                 QStringLiteral("%1 ended %2 s before its known end. The file may be incomplete.")
                     .arg(name, QString::number(shortfall / 1000.0, 'f', 1)));
    }
};

TAVRIN_TEST(TestEarlyEndReport)
#include "tst_early_end_report.moc"
