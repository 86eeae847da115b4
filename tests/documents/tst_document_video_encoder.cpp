/*
 * Checks the document video encoder at two levels. The frame plan tests cover the pure arithmetic
 * from page count and durations to frame counts, including rounding, limits and refusal texts. The
 * encoding tests feed solid-colour PNG pages through GStreamer into an MP4, then examine the file
 * with ffprobe, ffmpeg and a small box parser. The remaining tests cover wrong page sizes, a
 * missing encoder element and cancellation, and look at both the returned result and what is left
 * at the output path. The external tools must be installed, since a tool that fails to run yields
 * empty output and fails the checks.
 */
#include "common/tavrin_test.h"
#include "documents/document_video_encoder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <gst/gst.h>

#include <atomic>
#include <cmath>

namespace {

const QString kSizeText =
    QStringLiteral("A document page image is not the required 1920x1080 size.");

// The default size is the one the encoder demands. PNG is lossless, so the encoder receives
// exactly the given colour. An empty return value means that saving failed.
QString writePage(const QString& name, QColor colour, QSize size = QSize(1920, 1080)) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    return image.save(path, "PNG") ? path : QString();
}

// A program that does not start, runs beyond 60 seconds or exits with a non-zero code gives an
// empty array, which then fails the caller's checks on the content.
QByteArray run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput();
}

// Order of the top-level MP4 boxes.
QStringList topLevelBoxes(const QString& path) {
    QFile file(path);
    QStringList boxes;
    if (!file.open(QIODevice::ReadOnly))
        return boxes;
    const QByteArray data = file.readAll();
    qint64 offset = 0;
    // A box header takes at least 8 bytes: a big-endian 32-bit size followed by a four-character
    // type.
    while (offset + 8 <= data.size()) {
        // The uchar casts prevent sign extension; a byte of 0x80 or more in a signed char would
        // otherwise set all the higher bits of the size.
        quint64 size = (quint64(uchar(data[offset])) << 24)
                       | (quint64(uchar(data[offset + 1])) << 16)
                       | (quint64(uchar(data[offset + 2])) << 8) | quint64(uchar(data[offset + 3]));
        boxes << QString::fromLatin1(data.mid(offset + 4, 4));
        // A size of 1 announces a 64-bit size in the 8 bytes after the type, as used for very
        // large boxes.
        if (size == 1 && offset + 16 <= data.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = (size << 8) | uchar(data[offset + 8 + i]);
        }
        // Size 0 marks a box that reaches to the end of the file, so the walk ends there with its
        // type already recorded. Sizes 2 to 7 cannot even cover the header and would derail the
        // walk.
        if (size < 8)
            break;
        // The size includes the header, so adding it lands on the next box.
        offset += qint64(size);
    }
    return boxes;
}

}  // namespace

class TestDocumentVideoEncoder : public QObject {
    Q_OBJECT
    QString red_;
    // Both colours have green at 20, so that channel must stay put through the dissolve while red
    // and blue trade places.
    QString blue_;

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        red_ = writePage(QStringLiteral("red.png"), QColor(220, 20, 20));
        blue_ = writePage(QStringLiteral("blue.png"), QColor(20, 20, 220));
        QVERIFY(!red_.isEmpty() && !blue_.isEmpty());
    }

    // Rows with a refusal text carry zeros as expected numbers; framePlan returns before comparing
    // those.
    void framePlan_data() {
        QTest::addColumn<int>("pages");
        QTest::addColumn<double>("page");
        QTest::addColumn<bool>("dissolve");
        QTest::addColumn<double>("dissolveSeconds");
        QTest::addColumn<int>("framesPerPage");
        QTest::addColumn<int>("dissolveFrames");
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<QString>("refusal");
        const QString duration = QStringLiteral("The page duration is invalid.");
        const QString tooLong =
            QStringLiteral("Cross Dissolve duration must not exceed the page duration.");
        const QString day =
            QStringLiteral("The converted video would exceed the 24-hour duration limit.");
        // 5 s at 30 frames per second gives 150 frames, and 150 frames last 5000 ms.
        QTest::newRow("5 s, one page")
            << 1 << 5.0 << false << 0.0 << 150 << 0 << qint64(5000) << QString();
        // 0.15 x 30 = 4.5 rounds up to 5 frames. The duration follows from the rounded frames: 5 /
        // 30 s is 166.67 ms, hence 167 and not 150.
        QTest::newRow("0.15 s rounds half away")
            << 1 << 0.15 << false << 0.0 << 5 << 0 << qint64(167) << QString();
        // 37.5 frames round to 38, and 38 / 30 s is 1266.67 ms, hence 1267.
        QTest::newRow("1.25 s") << 1 << 1.25 << false << 0.0 << 38 << 0 << qint64(1267)
                                << QString();
        // This row and the next are the accepted ends of the page duration range, 0.1 s and 600 s;
        // the two after them lie just outside it.
        QTest::newRow("0.1 s") << 1 << 0.1 << false << 0.0 << 3 << 0 << qint64(100) << QString();
        QTest::newRow("600 s") << 1 << 600.0 << false << 0.0 << 18000 << 0 << qint64(600000)
                               << QString();
        QTest::newRow("0.09 s") << 1 << 0.09 << false << 0.0 << 0 << 0 << qint64(0) << duration;
        QTest::newRow("600.5 s") << 1 << 600.5 << false << 0.0 << 0 << 0 << qint64(0) << duration;
        // NaN makes every ordered comparison false, so a check that merely asks for "too small" or
        // "too large" would let it through.
        QTest::newRow("NaN") << 1 << std::nan("") << false << 0.0 << 0 << 0 << qint64(0)
                             << duration;
        QTest::newRow("dissolve equal to the page")
            << 2 << 1.0 << true << 1.0 << 30 << 30 << qint64(2000) << QString();
        QTest::newRow("dissolve 0.5 s")
            << 2 << 1.0 << true << 0.5 << 30 << 15 << qint64(2000) << QString();
        QTest::newRow("dissolve longer than the page")
            << 2 << 1.0 << true << 1.01 << 0 << 0 << qint64(0) << tooLong;
        // Too short a dissolve is refused with the same text as one that is too long.
        QTest::newRow("dissolve below 0.1 s")
            << 2 << 1.0 << true << 0.05 << 0 << 0 << qint64(0) << tooLong;
        // 5 s would exceed the 1 s page, but the value is not examined while dissolving is off.
        QTest::newRow("dissolve ignored when off")
            << 2 << 1.0 << false << 5.0 << 30 << 0 << qint64(2000) << QString();
        // 144 x 600 s is 86400 s, exactly the limit and still accepted. One more page makes 87000
        // s and is refused.
        QTest::newRow("144 pages x 600 s is 24 h")
            << 144 << 600.0 << false << 0.0 << 18000 << 0 << qint64(86400000) << QString();
        QTest::newRow("145 pages x 600 s")
            << 145 << 600.0 << false << 0.0 << 0 << 0 << qint64(0) << day;
        QTest::newRow("no pages") << 0 << 5.0 << false << 0.0 << 0 << 0 << qint64(0)
                                  << QStringLiteral("At least one document page is required.");
    }

    void framePlan() {
        QFETCH(int, pages);
        QFETCH(double, page);
        QFETCH(bool, dissolve);
        QFETCH(double, dissolveSeconds);
        QFETCH(int, framesPerPage);
        QFETCH(int, dissolveFrames);
        QFETCH(qint64, durationMs);
        QFETCH(QString, refusal);
        DocumentVideoSettings settings{page, dissolve, dissolveSeconds};
        // The stale text must be replaced by the refusal, or emptied on success.
        QString error = QStringLiteral("stale");
        const auto plan = makeDocumentVideoFramePlan(pages, settings, &error);
        QCOMPARE(error, refusal);
        QCOMPARE(plan.has_value(), refusal.isEmpty());
        // The error pointer is optional, and leaving it out must not change the outcome.
        QCOMPARE(makeDocumentVideoFramePlan(pages, settings).has_value(), refusal.isEmpty());
        if (!plan)
            return;
        QCOMPARE(plan->framesPerSecond, 30);
        QCOMPARE(plan->framesPerPage, framesPerPage);
        QCOMPARE(plan->dissolveFrames, dissolveFrames);
        // A dissolve takes its frames from within the page's own time, so it adds nothing to the
        // total: two pages of 30 frames make 60 with or without it.
        QCOMPARE(plan->totalFrames, quint64(pages) * quint64(framesPerPage));
        QCOMPARE(plan->durationMs, durationMs);
    }

    // Two solid pages of 1 s dissolving for 0.5 s: the file as players and muxers see it.
    void encodesTwoPagesWithDissolve() {
        const QString output = QDir(tavrin::test::scratchDirectory()).filePath("two.mp4");
        QList<QPair<qint64, qint64>> calls;
        const DocumentVideoEncodeResult result =
            encodeDocumentVideo({red_, blue_}, output, {1.0, true, 0.5}, nullptr,
                                [&calls](qint64 pushed, qint64 total) {
                                    calls.append({pushed, total});
                                });
        QVERIFY2(result.succeeded, qPrintable(result.errorText));
        QVERIFY(!result.canceled);
        QCOMPARE(result.durationMs, qint64(2000));
        QCOMPARE(result.outputPath, QFileInfo(output).absoluteFilePath());
        // One call for each frame, counted from 1 up to the total: 2 pages x 1 s x 30 frames.
        QCOMPARE(calls.size(), 60);
        QCOMPARE(calls.first(), qMakePair(qint64(1), qint64(60)));
        QCOMPARE(calls.last(), qMakePair(qint64(60), qint64(60)));

        // If ffprobe fails, the parsed object is empty and the codec comparison below is the first
        // to fail.
        const QJsonObject probe =
            QJsonDocument::fromJson(
                run(QStringLiteral("ffprobe"),
                    {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                     "stream=codec_name,width,height,r_frame_rate,nb_read_frames,has_b_frames:"
                     "format=duration",
                     "-of", "json", output}))
                .object();
        const QJsonObject stream = probe["streams"].toArray().at(0).toObject();
        QCOMPARE(stream["codec_name"].toString(), QStringLiteral("h264"));
        QCOMPARE(stream["width"].toInt(), 1920);
        QCOMPARE(stream["height"].toInt(), 1080);
        QCOMPARE(stream["r_frame_rate"].toString(), QStringLiteral("30/1"));
        // This count comes from actually decoding the stream, as -count_frames requests, and
        // ffprobe writes it as a string.
        QCOMPARE(stream["nb_read_frames"].toString(), QStringLiteral("60"));
        QCOMPARE(stream["has_b_frames"].toInt(), 0);
        QCOMPARE(probe["format"].toObject()["duration"].toString(), QStringLiteral("2.000000"));

        // Picture types and key frames, frame by frame.
        const QByteArray frames = run(QStringLiteral("ffprobe"),
                                      {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "frame=pict_type,key_frame", "-of", "csv=p=0", output});
        // A kept line starts with the key frame flag, followed by the picture type, for example
        // "1,I".
        QList<QByteArray> lines;
        for (const QByteArray& line : frames.split('\n')) {
            // Side-data lines of the first frame are not frames.
            if (line.startsWith("0,") || line.startsWith("1,"))
                lines << line.trimmed();
        }
        QCOMPARE(lines.size(), 60);
        int lastKey = -1;
        for (int i = 0; i < lines.size(); ++i) {
            QVERIFY2(!lines[i].contains('B'), lines[i].constData());
            if (lines[i].startsWith('1')) {
                QVERIFY(lastKey < 0 || i - lastKey <= 120);
                lastKey = i;
            }
        }
        // The loop alone would also pass on a stream without any key frame.
        QCOMPARE(lastKey >= 0, true);

        const QStringList boxes = topLevelBoxes(output);
        QVERIFY2(boxes.contains("moov") && boxes.contains("mdat"), qPrintable(boxes.join(',')));
        // With the index in front of the media data, a player can begin before it has the whole
        // file. The check for presence must come first, because indexOf gives -1 for a missing box
        // and would pass here for an absent "moov".
        QVERIFY2(boxes.indexOf("moov") < boxes.indexOf("mdat"), qPrintable(boxes.join(',')));

        // Frame 22 is the 8th of 15 dissolve frames: blue at 8/15 over red.
        const QByteArray pixel =
            run(QStringLiteral("ffmpeg"),
                {"-v", "error", "-i", output, "-vf", "select=eq(n\\,22),crop=2:2:959:539",
                 "-vframes", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
        // Four pixels from the 2x2 crop at the centre, three bytes each.
        QCOMPARE(pixel.size(), 12);
        // The first page spans frames 0 to 29 and its dissolve frames 15 to 29, which puts frame
        // 22 at 8/15. Red becomes 220 x 7/15 + 20 x 8/15 = 113, blue 127, and green stays at 20.
        const double a = 8.0 / 15.0;
        const int expected[3] = {int(std::lround(220 * (1 - a) + 20 * a)), 20,
                                 int(std::lround(20 * (1 - a) + 220 * a))};
        for (int channel = 0; channel < 3; ++channel) {
            // The tolerance absorbs the losses of H.264 compression and of the conversion between
            // RGB and YUV.
            QVERIFY2(std::abs(uchar(pixel[channel]) - expected[channel]) <= 12,
                     qPrintable(QStringLiteral("channel %1: %2, expected %3")
                                    .arg(channel)
                                    .arg(uchar(pixel[channel]))
                                    .arg(expected[channel])));
        }
    }

    void refusesAWrongSizedPage_data() {
        QTest::addColumn<int>("position");
        QTest::newRow("first page") << 0;
        QTest::newRow("later page, after frames were written") << 2;
    }

    void refusesAWrongSizedPage() {
        QFETCH(int, position);
        const QString small =
            writePage(QStringLiteral("small.png"), QColor(0, 200, 0), QSize(1280, 720));
        QStringList pages{red_, blue_, red_};
        // At position 2 the first two pages are valid and already encoded when the bad one turns
        // up, so a partly written file has to be removed as well.
        pages[position] = small;
        const QString output = QDir(tavrin::test::scratchDirectory()).filePath("small.mp4");
        const DocumentVideoEncodeResult result =
            encodeDocumentVideo(pages, output, {1.0, false, 1.0}, nullptr, {});
        QVERIFY(!result.succeeded);
        QCOMPARE(result.errorText, kSizeText);
        QVERIFY(!QFile::exists(output));
    }

    // Without x264enc (the plug-in package missing) the text names what to install.
    void missingEncoderNamesThePackages() {
        GstRegistry* registry = gst_registry_get();
        GstPluginFeature* x264 = gst_registry_lookup_feature(registry, "x264enc");
        QVERIFY(x264 != nullptr);
        // The registry is shared by the whole process. The reference obtained from the lookup
        // keeps the feature alive while it is out of the registry.
        gst_registry_remove_feature(registry, x264);
        const QString output = QDir(tavrin::test::scratchDirectory()).filePath("none.mp4");
        const DocumentVideoEncodeResult result =
            encodeDocumentVideo({red_}, output, {1.0, false, 1.0}, nullptr, {});
        // Put back before the first check, because a failing check returns at once and would leave
        // later encodes in this process without x264enc.
        gst_registry_add_feature(registry, x264);
        gst_object_unref(x264);
        QVERIFY(!result.succeeded);
        QCOMPARE(result.errorText,
                 QStringLiteral("The GStreamer H.264/MP4 encoder components are unavailable. x264 "
                                "H.264 (x264enc), h264parse and mp4mux are required (Debian "
                                "packages gstreamer1.0-plugins-ugly, gstreamer1.0-plugins-bad and "
                                "gstreamer1.0-plugins-good)."));
        QVERIFY(!QFile::exists(output));
    }

    void cancelBeforeTheCallBuildsNothing() {
        const QString output = QDir(tavrin::test::scratchDirectory()).filePath("kept.mp4");
        QFile existing(output);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("earlier content");
        existing.close();
        // Set before the call, so the encoder has to notice it before it touches the pages or the
        // output.
        std::atomic_bool cancel{true};
        bool called = false;
        // Unreadable pages too: a built pipeline would have failed on them or truncated the file.
        const DocumentVideoEncodeResult result =
            encodeDocumentVideo({QStringLiteral("/nonexistent/page.png")}, output,
                                {1.0, false, 1.0}, &cancel, [&](qint64, qint64) { called = true; });
        QVERIFY(result.canceled);
        QVERIFY(!result.succeeded);
        // A cancel is reported through its own flag and not as an error text.
        QVERIFY(result.errorText.isEmpty());
        QVERIFY(!called);
        // The file must still hold what it held before, which shows that it was never opened for
        // writing.
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("earlier content"));
    }

    void cancelWhilePushingStopsAndDeletes() {
        const QString output = QDir(tavrin::test::scratchDirectory()).filePath("cancel.mp4");
        std::atomic_bool cancel{false};
        QElapsedTimer sinceCancel;
        qint64 lastFrame = 0;
        // Four pages of 10 s make 1200 frames, so the cancel at frame 40 falls early in the first
        // page.
        const DocumentVideoEncodeResult result =
            encodeDocumentVideo({red_, blue_, red_, blue_}, output, {10.0, true, 2.0}, &cancel,
                                [&](qint64 pushed, qint64) {
                                    lastFrame = pushed;
                                    if (pushed == 40) {
                                        cancel.store(true);
                                        sinceCancel.start();
                                    }
                                });
        QVERIFY(result.canceled);
        QVERIFY(!result.succeeded);
        // The callback that sets the flag must also be the last one.
        QCOMPARE(lastFrame, qint64(40));
        // No frame after the cancel; the stop and the delete do not wait out the encode (the
        // margin is for a loaded machine, the frame count above is the exact check).
        QVERIFY2(sinceCancel.elapsed() < 2000, qPrintable(QString::number(sinceCancel.elapsed())));
        QVERIFY(!QFile::exists(output));
    }
};

TAVRIN_TEST(TestDocumentVideoEncoder)
#include "tst_document_video_encoder.moc"
