/*
 * Imports generated colour PDFs through PdfImportService and checks the registrations, the files
 * on disk, the progress reports and the error texts. QtTest runs initTestCase first, which builds
 * two documents that the import tests then share as read-only input. Each import test clears its
 * own output folder and passes it as the last argument, so leftovers of an earlier run cannot
 * change a result. The method number in the options picks the path: 0 registers the PDF itself, 1
 * encodes a video, 2 writes one PNG for each page. The two remaining helpers, for file names and
 * for deleting output, are tested from data tables without a PDF.
 */
#include "common/tavrin_test.h"
#include "documents/pdf_import_service.h"
#include "pdf_fixtures.h"
#include "playlist/media_duration_probe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <gst/gst.h>

#include <atomic>
#include <cmath>
#include <vector>

using namespace tavrin::test::documents;

namespace {

using Report = QPair<int, int>;

// Steps the hue by 29 degrees, so twelve pages get hues 0 to 319. As 29 and 360 share no factor, a
// hue first repeats after 360 pages.
std::vector<QColor> colours(int count) {
    std::vector<QColor> list;
    for (int i = 0; i < count; ++i)
        list.push_back(QColor::fromHsv((i * 29) % 360, 200, 220));
    return list;
}

// Clears the folder but does not create it again. Tests that expect nothing to be written depend
// on this, since they check that the root does not exist afterwards.
QString freshRoot(const QString& name) {
    const QString root = QDir(tavrin::test::scratchDirectory()).filePath(name);
    QDir(root).removeRecursively();
    return root;
}

// Hidden entries are listed too, so a leftover with a leading dot would also fail a test. A folder
// that does not exist gives an empty list, the same as an empty one.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

class TestPdfImportService : public QObject {
    Q_OBJECT
    QString twelve_;
    // Has four pages, so a video with one second a page should last about 4000 ms.
    QString four_;

private Q_SLOTS:
    // GStreamer has to be initialised before anything else uses it. If a fixture comes back empty,
    // the failed check here makes QtTest skip the test functions instead of running them on an
    // empty path.
    void initTestCase() {
        gst_init(nullptr, nullptr);
        twelve_ = makeColourPdf(QStringLiteral("Quarterly Report.pdf"), colours(12));
        four_ = makeColourPdf(QStringLiteral("four.pdf"), colours(4));
        QVERIFY(!twelve_.isEmpty() && !four_.isEmpty());
    }

    // Uses a file name with a blank, so the folder and page names also show the cleaning of names:
    // "Quarterly Report" becomes "Quarterly_Report".
    void pngSequenceRegistersEveryPageInOrder() {
        const QString root = freshRoot(QStringLiteral("png-root"));
        QList<Report> reports;
        const PdfImportResult result = PdfImportService::importFile(
            twelve_, {2, 2.5, true, 1.0, false}, 3, nullptr, nullptr,
            [&reports](PdfImportPhase phase, int value) {
                reports.append({int(phase), value});
            },
            root);
        QVERIFY2(result.succeeded, qPrintable(result.errorText));
        QCOMPARE(result.outputRoot, root);
        QCOMPARE(result.registrations.size(), 12);

        // One committed folder, no staging left.
        const QStringList folders = entries(root);
        QCOMPARE(folders.size(), 1);
        QVERIFY(!folders.first().endsWith(QStringLiteral(".staging")));
        QVERIFY(folders.first().startsWith(QStringLiteral("Quarterly_Report-")));
        QCOMPARE(result.outputDirectory, QDir(root).filePath(folders.first()));

        for (int i = 0; i < 12; ++i) {
            const PlaylistItemRegistration& item = result.registrations.at(i);
            // The page number appears twice, first padded to three digits and then plain: page 7
            // is "Quarterly_Report-page-007-7.png". The padding keeps the files in page order when
            // sorted by name.
            const QString name = QStringLiteral("Quarterly_Report-page-%1-%2.png")
                                     .arg(i + 1, 3, 10, QChar('0'))
                                     .arg(i + 1);
            QCOMPARE(QFileInfo(item.filePath).fileName(), name);
            QVERIFY(QFileInfo(item.filePath).isFile());
            QCOMPARE(QFileInfo(item.filePath).absolutePath(), result.outputDirectory);
            QCOMPARE(item.displayName, QFileInfo(name).completeBaseName());
            QCOMPARE(item.sourceType, PlaylistSourceType::File);
            QCOMPARE(item.mediaType, PlaylistMediaType::StillImage);
            // The page duration of 2.5 s comes back as an out point in milliseconds.
            QCOMPARE(item.settings.outPointMs, std::optional<qint64>(2500));
            QCOMPARE(item.playlistNumber, 3);
            QVERIFY(!item.conversionState);
        }
        const QImage first(result.registrations.first().filePath);
        QCOMPARE(first.size(), QSize(1920, 1080));

        // One report of zero comes first, then one for each finished page, in thousandths of the
        // whole.
        QList<Report> expected{{0, 0}};
        for (int page = 1; page <= 12; ++page)
            expected.append({1, 1000 * page / 12});
        QCOMPARE(reports, expected);
        // A literal value pins the rounding down apart from the formula above: 1000 * 1 / 12 is 83
        // in integer division.
        QCOMPARE(reports.at(1).second, 83);
    }

    // Rendering takes the first 400 thousandths here and encoding the rest, unlike the PNG import,
    // where rendering alone runs to 1000.
    void videoEncodesOneFileOfProbedLength() {
        const QString root = freshRoot(QStringLiteral("video-root"));
        QList<Report> reports;
        const PdfImportResult result = PdfImportService::importFile(
            four_, {1, 1.0, true, 0.5, false}, 1, nullptr, nullptr,
            [&reports](PdfImportPhase phase, int value) {
                reports.append({int(phase), value});
            },
            root);
        QVERIFY2(result.succeeded, qPrintable(result.errorText));
        QCOMPARE(result.registrations.size(), 1);
        QCOMPARE(entries(result.outputDirectory), QStringList{"four-converted.mp4"});
        const PlaylistItemRegistration& item = result.registrations.first();
        QCOMPARE(item.filePath, QDir(result.outputDirectory).filePath("four-converted.mp4"));
        QCOMPARE(item.displayName, QStringLiteral("four-converted"));
        QCOMPARE(item.mediaType, PlaylistMediaType::Video);
        const MediaDurationProbeResult probe = probeMediaDuration(item.filePath);
        // Must come before the comparison, because two empty optionals would compare equal, and
        // the out point is dereferenced below.
        QVERIFY(probe.durationMs.has_value());
        // The out point must be the length measured in the finished file, not the planned 4 × 1000
        // ms; the plan is only met within 40 ms.
        QCOMPARE(item.settings.outPointMs, probe.durationMs);
        QVERIFY(std::abs(*item.settings.outPointMs - 4000) <= 40);

        QCOMPARE(reports.mid(0, 5),
                 (QList<Report>{{0, 0}, {1, 100}, {1, 200}, {1, 300}, {1, 400}}));
        const QList<Report> encoding = reports.mid(5);
        // Four pages of one second give 120 reports, 30 for each second of video.
        QCOMPARE(encoding.size(), 120);
        // Starts at the end of rendering, so the first encoding report may not fall back below
        // 400.
        int last = 400;
        for (const Report& report : encoding) {
            QCOMPARE(report.first, int(PdfImportPhase::Encoding));
            QVERIFY(report.second >= last);
            last = report.second;
        }
        QCOMPARE(last, 1000);
    }

    // The duration of 5.0 s has no effect with this method: the out point stays unset. No progress
    // is reported, and the output root is not even created.
    void nativeRegistersTheDocumentAndWritesNothing() {
        const QString root = freshRoot(QStringLiteral("native-root"));
        bool reported = false;
        const PdfImportResult result = PdfImportService::importFile(
            four_, {0, 5.0, true, 1.0, false}, 2, nullptr, nullptr,
            [&](PdfImportPhase, int) { reported = true; }, root);
        QVERIFY2(result.succeeded, qPrintable(result.errorText));
        QCOMPARE(result.registrations.size(), 1);
        const PlaylistItemRegistration& item = result.registrations.first();
        QCOMPARE(item.filePath, QFileInfo(four_).absoluteFilePath());
        QCOMPARE(item.displayName, QStringLiteral("four"));
        QCOMPARE(item.sourceType, PlaylistSourceType::Pdf);
        QCOMPARE(item.mediaType, PlaylistMediaType::Pdf);
        QCOMPARE(item.settings.startMode, PlaylistStartMode::Play);
        QVERIFY(!item.settings.outPointMs);
        QCOMPARE(item.playlistNumber, 2);
        QVERIFY(result.outputDirectory.isEmpty());
        QVERIFY(!reported);
        QVERIFY(!QFileInfo::exists(root));
    }

    void cancelWhileRenderingLeavesNothing() {
        const QString root = freshRoot(QStringLiteral("cancel-root"));
        std::atomic_bool cancel{false};
        const PdfImportResult result = PdfImportService::importFile(
            twelve_, {2, 1.0, false, 1.0, false}, 1, nullptr, &cancel,
            [&cancel](PdfImportPhase phase, int value) {
                // With twelve pages the reports run 83, 166, 250, so the flag is set at the third
                // page, while rendering is still under way.
                if (phase == PdfImportPhase::Rendering && value >= 250)
                    cancel.store(true);
            },
            root);
        QVERIFY(result.canceled);
        QVERIFY(!result.succeeded);
        QVERIFY(result.registrations.isEmpty());
        QVERIFY(result.outputDirectory.isEmpty());
        // Holds whether the root was left empty or is absent, as both list no entries.
        QCOMPARE(entries(root), QStringList());
    }

    // A documentError of 0 marks a refusal of the options, 1 a document that could not be found.
    // The first row pairs a bad method with the missing file, so it also shows that the method is
    // checked before the file.
    void refusals_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("method");
        QTest::addColumn<double>("duration");
        QTest::addColumn<int>("documentError");
        QTest::addColumn<QString>("text");
        const QString png = QStringLiteral(
            "The PDF PNG-sequence page duration must be between 0.1 and 600.0 seconds.");
        // A missing file shows that the duration is refused before the file is opened.
        const QString missing = QStringLiteral("/nonexistent/missing.pdf");
        QTest::newRow("method 3") << missing << 3 << 5.0 << 0
                                  << QStringLiteral("The PDF add method is invalid.");
        QTest::newRow("PNG 0.09 s") << missing << 2 << 0.09 << 0 << png;
        QTest::newRow("PNG 600.01 s") << missing << 2 << 600.01 << 0 << png;
        // NaN compares false with both limits, so a plain test for too small or too large would
        // let it through.
        QTest::newRow("PNG NaN") << missing << 2 << std::nan("") << 0 << png;
        QTest::newRow("missing file")
            << missing << 0 << 5.0 << 1 << QStringLiteral("The PDF file could not be found.");
        // The PNG range does not apply to method 1; a too short page is refused with a different
        // text. "four" is a marker that the test replaces with the path of the real document.
        QTest::newRow("video plan refused")
            << "four" << 1 << 0.05 << 0 << QStringLiteral("The page duration is invalid.");
    }

    void refusals() {
        QFETCH(QString, file);
        QFETCH(int, method);
        QFETCH(double, duration);
        QFETCH(int, documentError);
        QFETCH(QString, text);
        const QString root = freshRoot(QStringLiteral("refusal-root"));
        const PdfImportResult result = PdfImportService::importFile(
            file == "four" ? four_ : file, {method, duration, false, 1.0, false}, 1, nullptr,
            nullptr, {}, root);
        QVERIFY(!result.succeeded);
        QVERIFY(!result.canceled);
        QCOMPARE(result.errorText, text);
        QCOMPARE(result.documentError, documentError);
        // A refusal has to come before any folder is made.
        QVERIFY(!QFileInfo::exists(root));
    }

    void safeFileNameComponent_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<QString>("result");
        QTest::newRow("blanks") << "Quarterly Report 2026" << 72 << "Quarterly_Report_2026";
        // The colon and the blank after it each become an underscore, the outer blanks go, and so
        // does the final dot. The underscore before that dot stays.
        QTest::newRow("colon, dots, trailing") << "  My: report.v2 .  " << 72 << "My__report.v2_";
        QTest::newRow("CON") << "CON" << 72 << "_CON";
        // Reserved device names are matched without regard to case and also when a suffix follows.
        QTest::newRow("com1 with suffix") << "com1.backup" << 72 << "_com1.backup";
        QTest::newRow("COM0 is allowed") << "COM0" << 72 << "COM0";
        QTest::newRow("three dots") << "..." << 72 << "fb";
        QTest::newRow("empty") << "" << 72 << "fb";
        QTest::newRow("forbidden run") << "a<>|b" << 72 << "a_b";
        // The literal is split because a hex escape takes in all hex digits that follow, and "b"
        // is one of them.
        QTest::newRow("control characters") << QString(
            "a\x01\x02"
            "b") << 72 << "a_b";
        // Eight characters leave "abcdefg.", so the trailing dot has to be removed after the cut
        // as well.
        QTest::newRow("cut, then trailing dot") << "abcdefg.xyz" << 8 << "abcdefg";
        QTest::newRow("cut to dots only") << "a...xyz" << 1 << "a";
        // The cut leaves ".", which is stripped to nothing. The fallback is then returned whole,
        // although its two characters exceed the maximum of 1.
        QTest::newRow("fallback after the cut") << ".a" << 1 << "fb";
    }

    void safeFileNameComponent() {
        QFETCH(QString, text);
        QFETCH(int, maximum);
        QFETCH(QString, result);
        QCOMPARE(PdfImportService::safeFileNameComponent(text, QStringLiteral("fb"), maximum),
                 result);
    }

    // "removed" is the expected return value, "remains" whether the path still exists afterwards.
    // Only a direct child of the root may be deleted, and a child that is already gone counts as
    // removed.
    void discardGeneratedArtifacts_data() {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("create");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<bool>("remains");
        QTest::newRow("folder inside the root") << "root/conv" << true << true << false;
        QTest::newRow("missing folder inside the root") << "root/none" << false << true << false;
        QTest::newRow("the root itself") << "root" << false << false << true;
        QTest::newRow("two levels below") << "root/a/b" << true << false << true;
        QTest::newRow("outside the root") << "elsewhere" << true << false << true;
        // As text this path starts with the root, but it resolves to a sibling of it, so comparing
        // prefixes would not be enough.
        QTest::newRow("dot-dot out of the root") << "root/../elsewhere2" << true << false << true;
        // "create" is false because the test body makes the link itself.
        QTest::newRow("symbolic link") << "root/link" << false << false << true;
    }

    void discardGeneratedArtifacts() {
        QFETCH(QString, relative);
        QFETCH(bool, create);
        QFETCH(bool, removed);
        QFETCH(bool, remains);
        const QDir base(freshRoot(QStringLiteral("discard")));
        QVERIFY(QDir().mkpath(base.filePath("root")));
        QVERIFY(QDir().mkpath(base.filePath("target")));
        // Stands behind the link; if a deletion followed the link, this file would be lost.
        QFile keep(base.filePath("target/keep.txt"));
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.close();
        QVERIFY(QFile::link(base.filePath("target"), base.filePath("root/link")));
        const QString path = base.filePath(relative);
        if (create) {
            QVERIFY(QDir().mkpath(path));
            // A file inside makes the folder non-empty, so removing it takes a recursive delete.
            QFile inner(QDir(path).filePath("page.png"));
            QVERIFY(inner.open(QIODevice::WriteOnly));
        }
        QCOMPARE(PdfImportService::discardGeneratedArtifacts(path, base.filePath("root")), removed);
        // QFileInfo::exists follows links, so the link row passes only while both the link and its
        // target are there.
        QCOMPARE(QFileInfo::exists(path), remains);
        QVERIFY(QFileInfo::exists(base.filePath("target/keep.txt")));
        QVERIFY(QFileInfo::exists(base.filePath("root")));
    }
};

// The .moc include below is needed because the Q_OBJECT class is declared in a .cpp file.
TAVRIN_TEST(TestPdfImportService)
#include "tst_pdf_import_service.moc"
