/*
 * Tests PdfDocumentBackend and the helpers around it: loading with its error kinds, fitting a page
 * into a canvas, rendering, thumbnails and source validation. initTestCase builds a set of good
 * and deliberately broken files and keeps their paths in files_ under short names, which the
 * data-driven tests use to pick their input. Rendering is checked by exact pixels at the borders
 * of the page area and, for a real drawing, by comparison with a Ghostscript raster. Each test
 * creates its own backend, so the fixture files are the only state they share.
 */
#include "common/tavrin_test.h"
#include "documents/pdf_document_backend.h"
#include "documents/pdf_source_session_manager.h"
#include "pdf_fixtures.h"
#include "playlist/thumbnail_pdf.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

#include <map>

using namespace tavrin::test::documents;

namespace {

const QString kNotFound = QStringLiteral("The PDF file could not be found.");
const QString kPassword = QStringLiteral("The PDF document requires the correct password.");
const QString kCanvas = QStringLiteral("The PDF render canvas must not exceed 1920x1080.");
const QString kNoPage = QStringLiteral("The requested PDF page does not exist.");

// Compares without tolerance, which works because the tests probe points in flat areas of pure
// black or white and stay clear of drawn edges.
bool isOpaque(const QImage& image, int x, int y, QColor colour) {
    const QRgb pixel = image.pixel(x, y);
    return qAlpha(pixel) == 255 && qRed(pixel) == colour.red() && qGreen(pixel) == colour.green()
           && qBlue(pixel) == colour.blue();
}

}  // namespace

class TestPdfDocumentBackend : public QObject {
    Q_OBJECT
    std::map<QString, QString> files_;

private Q_SLOTS:
    void initTestCase() {
        const QDir scratch(tavrin::test::scratchDirectory());
        // The names used as keys also appear as strings in the data rows. Looking up an unknown
        // name with the subscript operator inserts an empty path and reports no error, so both
        // places must change together. These two files lie on either side of the 1000-page limit.
        files_["1000 pages"] = makeBlankPdf(QStringLiteral("pages-1000.pdf"), 1000);
        files_["1001 pages"] = makeBlankPdf(QStringLiteral("pages-1001.pdf"), 1001);
        files_["a4"] = makeBlankPdf(QStringLiteral("a4.pdf"), 1);
        files_["a4 landscape"] = makeBlankPdf(QStringLiteral("a4-landscape.pdf"), 1, {842, 595});
        files_["16:9"] = makeBlankPdf(QStringLiteral("wide.pdf"), 1, {960, 540});
        // So narrow that its scaled width falls below one pixel.
        files_["thin"] = makeBlankPdf(QStringLiteral("thin.pdf"), 1, {1, 5000});
        files_["encrypted"] =
            makePdf(QStringLiteral("encrypted.pdf"),
                    QStringLiteral("%!PS\n0 0 1 setrgbcolor 100 100 200 200 rectfill showpage\n"),
                    {QStringLiteral("-sOwnerPassword=owner"), QStringLiteral("-sUserPassword=user"),
                     QStringLiteral("-dEncryptionR=3"), QStringLiteral("-dKeyLength=128")});
        // Checks the generated PDFs before the special files below are added, one of which is read
        // from the A4 fixture.
        for (const auto& [name, path] : files_)
            QVERIFY2(!path.isEmpty(), qPrintable(name));

        files_["no pages"] = makeEmptyPdf(QStringLiteral("empty.pdf"));
        QVERIFY(!files_["no pages"].isEmpty());
        // Only the name says PDF; the content is plain text, so a check of the extension would not
        // be enough to refuse it.
        files_["text"] = scratch.filePath(QStringLiteral("notes.pdf"));
        QFile text(files_["text"]);
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("These are plain notes, not a document.\n");
        text.close();
        QFile whole(files_["a4"]);
        QVERIFY(whole.open(QIODevice::ReadOnly));
        files_["truncated"] = scratch.filePath(QStringLiteral("truncated.pdf"));
        QFile truncated(files_["truncated"]);
        QVERIFY(truncated.open(QIODevice::WriteOnly));
        // Twelve bytes keep the start of the file header but none of the objects or the
        // cross-reference data that a reader needs.
        truncated.write(whole.read(12));
        truncated.close();
        files_["directory"] = scratch.filePath(QStringLiteral("folder.pdf"));
        QVERIFY(QDir().mkpath(files_["directory"]));
        // This path is recorded but never created.
        files_["missing"] = scratch.filePath(QStringLiteral("missing.pdf"));
    }

    // The error kind travels as an int, and loadFailures casts the backend's value the same way
    // before comparing.
    void loadFailures_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("1001 pages")
            << "1001 pages" << QString() << int(PdfDocumentError::PageLimitExceeded)
            << QStringLiteral("The PDF document exceeds the 1000-page limit.");
        QTest::newRow("no pages") << "no pages" << QString()
                                  << int(PdfDocumentError::InvalidDocument)
                                  << QStringLiteral("The PDF document contains no pages.");
        QTest::newRow("encrypted, empty password")
            << "encrypted" << QString() << int(PdfDocumentError::PasswordRequired) << kPassword;
        // A wrong password gives the same kind and text as a missing one.
        QTest::newRow("encrypted, wrong password")
            << "encrypted" << QStringLiteral("guess") << int(PdfDocumentError::PasswordRequired)
            << kPassword;
        QTest::newRow("missing") << "missing" << QString() << int(PdfDocumentError::FileNotFound)
                                 << kNotFound;
        // A directory exists on disk, yet it counts as a file that could not be found.
        QTest::newRow("directory")
            << "directory" << QString() << int(PdfDocumentError::FileNotFound) << kNotFound;
        QTest::newRow("text named .pdf")
            << "text" << QString() << int(PdfDocumentError::InvalidDocument)
            << QStringLiteral("The selected file is not a valid PDF document.");
        QTest::newRow("truncated")
            << "truncated" << QString() << int(PdfDocumentError::InvalidDocument)
            << QStringLiteral("The selected file is not a valid PDF document.");
    }

    // A failed load leaves nothing of the document loaded before it.
    void loadFailures() {
        QFETCH(QString, file);
        QFETCH(QString, password);
        QFETCH(int, kind);
        QFETCH(QString, text);
        PdfDocumentBackend backend;
        // Loading a good document first gives the failed load something to clear away; with a
        // fresh backend the checks for emptiness would pass by themselves.
        QVERIFY(backend.load(files_["a4"]));
        QCOMPARE(backend.pageCount(), 1);
        QVERIFY(!backend.load(files_[file], password));
        QCOMPARE(int(backend.error()), kind);
        QCOMPARE(backend.errorDetail(), text);
        QVERIFY(!backend.isLoaded());
        QCOMPARE(backend.pageCount(), 0);
        QVERIFY(backend.filePath().isEmpty());
        // With no document there is no page 0, so rendering fails as out of range and replaces the
        // load error. That is why the load error is examined before this call.
        QVERIFY(backend.renderPage(0, QSize(1920, 1080)).isNull());
        QCOMPARE(backend.error(), PdfDocumentError::PageOutOfRange);
    }

    void loadsUpToTheLimitAndWithThePassword() {
        PdfDocumentBackend backend;
        QVERIFY(backend.load(files_["1000 pages"]));
        QCOMPARE(backend.pageCount(), 1000);
        QCOMPARE(backend.error(), PdfDocumentError::None);
        QCOMPARE(backend.filePath(), QFileInfo(files_["1000 pages"]).absoluteFilePath());
        // Pages count from 0, so 1000 is the first index past the end. The label and size queries
        // answer it with an empty string and an invalid size.
        QCOMPARE(backend.pageLabel(1000), QString());
        QCOMPARE(backend.pagePointSize(1000), QSizeF(-1, -1));
        // Loads over the open document without a close in between.
        QVERIFY(backend.load(files_["encrypted"], QStringLiteral("user")));
        QCOMPARE(backend.pageCount(), 1);
        backend.close();
        QVERIFY(!backend.isLoaded());
        QVERIFY(backend.filePath().isEmpty());
    }

    // Both limits are inclusive. The refused rows exceed one side by a single pixel or have a zero
    // or negative side.
    void canvasLimits_data() {
        QTest::addColumn<QSize>("canvas");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("1920x1080") << QSize(1920, 1080) << true;
        QTest::newRow("1x1") << QSize(1, 1) << true;
        QTest::newRow("1921x1080") << QSize(1921, 1080) << false;
        QTest::newRow("1920x1081") << QSize(1920, 1081) << false;
        QTest::newRow("0x1080") << QSize(0, 1080) << false;
        QTest::newRow("-4x-4") << QSize(-4, -4) << false;
    }

    void canvasLimits() {
        QFETCH(QSize, canvas);
        QFETCH(bool, accepted);
        PdfDocumentBackend backend;
        QVERIFY(backend.load(files_["a4"]));
        const QImage image = backend.renderPage(0, canvas);
        QCOMPARE(!image.isNull(), accepted);
        if (accepted) {
            // The image has the size of the canvas and not of the fitted page; the remainder is
            // filled with bars.
            QCOMPARE(image.size(), canvas);
            QCOMPARE(image.format(), QImage::Format_ARGB32);
            QCOMPARE(backend.error(), PdfDocumentError::None);
        } else {
            QCOMPARE(backend.error(), PdfDocumentError::RenderFailed);
            QCOMPARE(backend.errorDetail(), kCanvas);
            // A refused canvas is an error of that one call, and the document stays open for the
            // next render.
            QVERIFY(backend.isLoaded());
        }
    }

    // A page out of range fails; the next good render clears the error again.
    void pagesOutOfRange() {
        PdfDocumentBackend backend;
        QVERIFY(backend.load(files_["1000 pages"]));
        // The nearest invalid index at either end: -1 and 1000.
        for (int page : {-1, backend.pageCount()}) {
            QVERIFY(backend.renderPage(page, QSize(640, 360)).isNull());
            QCOMPARE(backend.error(), PdfDocumentError::PageOutOfRange);
            QCOMPARE(backend.errorDetail(), kNoPage);
            QVERIFY(!backend.renderPage(0, QSize(640, 360)).isNull());
            QCOMPARE(backend.error(), PdfDocumentError::None);
            QVERIFY(backend.errorDetail().isEmpty());
        }
    }

    // Each rectangle is the fitted size, centred with the left edge rounded down. A4 landscape,
    // 842x595 points, scales by 1080/595 to 1528 pixels wide and starts at (1920 - 1528) / 2 =
    // 196. The thin page would be 1080/5000 = 0.216 pixels wide, is raised to 1, and starts at
    // 959.
    void placement_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QRect>("page");
        QTest::newRow("A4") << "a4" << QRect(578, 0, 763, 1080);
        QTest::newRow("A4 landscape") << "a4 landscape" << QRect(196, 0, 1528, 1080);
        QTest::newRow("16:9") << "16:9" << QRect(0, 0, 1920, 1080);
        QTest::newRow("1 x 5000 pt") << "thin" << QRect(959, 0, 1, 1080);
    }

    // The page area is white and exactly where the fit puts it; the bars are opaque black.
    void placement() {
        QFETCH(QString, file);
        QFETCH(QRect, page);
        PdfDocumentBackend backend;
        QVERIFY(backend.load(files_[file]));
        // Tests the size calculation by itself, so a wrong size can be told apart from a wrong
        // placement in the image.
        QCOMPARE(PdfDocumentBackend::containedRenderSize(backend.pagePointSize(0), {1920, 1080}),
                 page.size());
        const QImage image = backend.renderPage(0, QSize(1920, 1080));
        QVERIFY(!image.isNull());
        const QColor white(255, 255, 255);
        const QColor black(0, 0, 0);
        // The fixtures draw only a short line at their bottom-left corner.
        for (const QPoint& inside : {page.topLeft(), page.topRight(), page.center()})
            QVERIFY2(isOpaque(image, inside.x(), inside.y(), white),
                     qPrintable(QStringLiteral("%1,%2").arg(inside.x()).arg(inside.y())));
        // The bars exist only when the page is narrower than the canvas; the 16:9 page fills it
        // and skips both blocks.
        if (page.left() > 0) {
            QVERIFY(isOpaque(image, page.left() - 1, 0, black));
            QVERIFY(isOpaque(image, page.left() - 1, 1079, black));
            QVERIFY(isOpaque(image, 0, 540, black));
        }
        // QRect::right() is the last column inside the rectangle. For A4 it is 578 + 763 - 1 =
        // 1340, so column 1341 must already be black.
        if (page.right() < 1919) {
            QVERIFY(isOpaque(image, page.right() + 1, 540, black));
            QVERIFY(isOpaque(image, 1919, 0, black));
        }
    }

    // Whatever the page, the side that sets the scale is the canvas side exactly.
    void fitTouchesTheCanvas() {
        // The fixed seed produces the same pages on each run, so a failure can be repeated.
        QRandomGenerator random(45);
        const QSize canvases[] = {{1920, 1080}, {160, 90}, {1, 1080}, {1079, 7}};
        for (int i = 0; i < 10000; ++i) {
            const QSize canvas = canvases[i % 4];
            // Sides range from 0.01 to about 20000 points, and dividing by a whole number from 1
            // to 100 yields many values without an exact binary form. Scaling these may land
            // slightly below the canvas side, where plain truncation would lose a pixel.
            const QSizeF page(
                (1.0 + random.generateDouble() * 20000.0) / (1 + random.bounded(100)),
                (1.0 + random.generateDouble() * 20000.0) / (1 + random.bounded(100)));
            const QSize fitted = PdfDocumentBackend::containedRenderSize(page, canvas);
            // Seventeen significant digits are enough to restore the exact double from the failure
            // message.
            QVERIFY2(fitted.width() == canvas.width() || fitted.height() == canvas.height(),
                     qPrintable(QStringLiteral("%1x%2 in %3x%4 gives %5x%6")
                                    .arg(page.width(), 0, 'g', 17)
                                    .arg(page.height(), 0, 'g', 17)
                                    .arg(canvas.width())
                                    .arg(canvas.height())
                                    .arg(fitted.width())
                                    .arg(fitted.height())));
            // Even an extreme aspect ratio must leave at least one pixel and stay within the
            // canvas.
            QVERIFY(fitted.width() >= 1 && fitted.width() <= canvas.width());
            QVERIFY(fitted.height() >= 1 && fitted.height() <= canvas.height());
        }
        // Empty or NaN page sizes and an empty canvas have no fit and give the invalid size (-1,
        // -1).
        QCOMPARE(PdfDocumentBackend::containedRenderSize({0, 0}, {1920, 1080}), QSize(-1, -1));
        QCOMPARE(PdfDocumentBackend::containedRenderSize({qQNaN(), 10}, {1920, 1080}),
                 QSize(-1, -1));
        QCOMPARE(PdfDocumentBackend::containedRenderSize({10, 10}, {0, 1080}), QSize(-1, -1));
        // The height sets the scale: 1080 / 768 = 1.40625, and 1024 x 1.40625 = 1440.
        QCOMPARE(PdfDocumentBackend::containedRenderSize({1024, 768}, {1920, 1080}),
                 QSize(1440, 1080));
    }

    // The page drawn matches ghostscript's own raster of it at the fitted size.
    void matchesGhostscript() {
        // The drawing combines filled areas, a circle, a slanted line and text, which the blank
        // fixtures cannot exercise. Its 595x842 page is fitted to 763x1080 pixels.
        const QString drawing = makePdf(
            QStringLiteral("drawing.pdf"),
            QStringLiteral("%!PS\n<< /PageSize [595 842] >> setpagedevice\n"
                           "0.8 0.1 0.1 setrgbcolor 60 500 200 250 rectfill\n"
                           "0.1 0.5 0.9 setrgbcolor 400 300 120 0 360 arc fill\n"
                           "0 0.6 0.2 setrgbcolor 8 setlinewidth 50 100 moveto 545 780 lineto "
                           "stroke\n"
                           "0 setgray /Helvetica findfont 48 scalefont setfont 80 420 moveto "
                           "(Tavrin PDF) show\nshowpage\n"));
        QVERIFY(!drawing.isEmpty());
        PdfDocumentBackend backend;
        QVERIFY(backend.load(drawing));
        const QImage canvas = backend.renderPage(0, QSize(1920, 1080));
        QVERIFY(!canvas.isNull());
        const QImage reference = ghostscriptRaster(drawing, 0, QSize(763, 1080));
        QCOMPARE(reference.size(), QSize(763, 1080));
        // The black bars are cut off first, so that both images cover just the page and have equal
        // size.
        const double ratio = psnr(canvas.copy(578, 0, 763, 1080), reference);
        // A higher ratio means a closer match. The bound is in decibels and leaves room for two
        // renderers smoothing edges differently, so identical pixels are not demanded.
        QVERIFY2(ratio > 30.0, qPrintable(QString::number(ratio)));
    }

    void thumbnailsAndValidation() {
        QString error = QStringLiteral("stale");
        // The failing calls share one error string, and each has to overwrite the text of the one
        // before.
        QVERIFY(generatePdfThumbnail(files_["a4"], QSize(0, 90), &error).isNull());
        QCOMPARE(error, QStringLiteral("The PDF thumbnail size is invalid."));
        QVERIFY(generatePdfThumbnail(files_["a4"], QSize(2000, 1000), &error).isNull());
        QCOMPARE(error, kCanvas);
        QVERIFY(generatePdfThumbnail(files_["encrypted"], QSize(160, 90), &error).isNull());
        QCOMPARE(error, kPassword);
        const QImage thumbnail = generatePdfThumbnail(files_["a4"], QSize(160, 90), &error);
        QCOMPARE(thumbnail.size(), QSize(160, 90));
        // Success must also erase the password text left by the previous call.
        QVERIFY(error.isEmpty());
        // In 160x90 the A4 page is about 64 pixels wide and centred, so x = 80 lies on the page
        // and x = 0 in the left bar.
        QVERIFY(isOpaque(thumbnail, 80, 45, QColor(255, 255, 255)));
        QVERIFY(isOpaque(thumbnail, 0, 45, QColor(0, 0, 0)));
        QVERIFY(!generatePdfThumbnail(files_["a4"], QSize(160, 90)).isNull());

        // An empty string means valid. No password can be given here, so the encrypted file is
        // refused although load accepts it with one.
        QCOMPARE(validatePdfSource(files_["a4"]), QString());
        QCOMPARE(validatePdfSource(files_["encrypted"]), kPassword);
        QCOMPARE(validatePdfSource(files_["missing"]), kNotFound);
    }
};

TAVRIN_TEST(TestPdfDocumentBackend)
#include "tst_pdf_document_backend.moc"
