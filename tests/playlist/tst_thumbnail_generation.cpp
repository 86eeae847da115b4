#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QTest>

#include <gst/gst.h>

#include <algorithm>
#include <cmath>

#include "common/tavrin_test.h"
#include "media_fixtures.h"
#include "playlist/thumbnail_generation.h"
#include "playlist/thumbnail_gst_support.h"

using namespace media_fixtures;

namespace {

const QSize kSize(120, 68);

bool near(const QColor& actual, const QColor& expected, int tolerance = 40) {
    return qAbs(actual.red() - expected.red()) <= tolerance
           && qAbs(actual.green() - expected.green()) <= tolerance
           && qAbs(actual.blue() - expected.blue()) <= tolerance;
}

QString describe(const QColor& colour) {
    return QStringLiteral("rgb(%1,%2,%3)").arg(colour.red()).arg(colour.green()).arg(colour.blue());
}

#define QVERIFY_COLOUR(image, x, y, expected)                \
    QVERIFY2(near((image).pixelColor((x), (y)), (expected)), \
             qPrintable(QStringLiteral("(%1,%2) is %3")      \
                            .arg(x)                          \
                            .arg(y)                          \
                            .arg(describe((image).pixelColor((x), (y))))))

GstSample* pngSample(const QSize& size, const QColor& colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer device(&bytes);
    device.open(QIODevice::WriteOnly);
    image.save(&device, "PNG");
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.constData(), gsize(bytes.size()));
    GstCaps* caps = gst_caps_new_empty_simple("image/png");
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);
    return sample;
}

}  // namespace

class TestThumbnailGeneration : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(gst_init_check(nullptr, nullptr, nullptr)); }

    // The upper bars of videotestsrc's SMPTE pattern, left to right.
    void videoShowsTheKnownTestFrame() {
        const MediaThumbnailResult result =
            generateMediaThumbnail(colourBars(), PlaylistMediaType::Video, {}, kSize, false);
        QVERIFY2(result.succeeded, qPrintable(result.errorDetail));
        QCOMPARE(result.mediaType, PlaylistMediaType::Video);
        QCOMPARE(result.image.size(), kSize);
        QCOMPARE(result.sourceSize, QSize(320, 180));
        QCOMPARE(result.sourceDurationMs, std::optional<qint64>(3000));
        QCOMPARE(result.sourceCodec, QStringLiteral("H.264"));
        const QColor bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                               {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
        for (int i = 0; i < 7; ++i) {
            const int x = int((i + 0.5) * 120 / 7);
            QVERIFY_COLOUR(result.image, x, 20, bars[i]);
        }
    }

    void stillIsFittedOnBlack() {
        const MediaThumbnailResult result =
            generateMediaThumbnail(stillImage(), PlaylistMediaType::StillImage, {}, kSize, false);
        QVERIFY2(result.succeeded, qPrintable(result.errorDetail));
        QCOMPARE(result.image.size(), kSize);
        QCOMPARE(result.sourceSize, QSize(64, 48));
        QVERIFY_COLOUR(result.image, 60, 34, QColor(255, 0, 0));
        QVERIFY_COLOUR(result.image, 3, 34, QColor(0, 0, 0));
        QVERIFY_COLOUR(result.image, 116, 34, QColor(0, 0, 0));
    }

    void pdfShowsItsFirstPage() {
        const MediaThumbnailResult result =
            generateMediaThumbnail(threePagePdf(), PlaylistMediaType::Pdf, {}, kSize, false);
        QVERIFY2(result.succeeded, qPrintable(result.errorDetail));
        QCOMPARE(result.mediaType, PlaylistMediaType::Pdf);
        QCOMPARE(result.image.size(), kSize);
        QVERIFY_COLOUR(result.image, 60, 34, QColor(0, 0, 255));
        QVERIFY_COLOUR(result.image, 3, 34, QColor(0, 0, 0));
        QVERIFY_COLOUR(result.image, 116, 34, QColor(0, 0, 0));
        QVERIFY(!result.sourceDurationMs);
    }

    void audioDrawsAWaveform() {
        const MediaThumbnailResult result =
            generateMediaThumbnail(tone(), PlaylistMediaType::Audio, {}, kSize, false);
        QVERIFY2(result.succeeded, qPrintable(result.errorDetail));
        QCOMPARE(result.mediaType, PlaylistMediaType::Audio);
        QCOMPARE(result.image.size(), kSize);
        QCOMPARE(result.sourceDurationMs, std::optional<qint64>(1500));
        QCOMPARE(result.sourceCodec, QStringLiteral("PCM"));
        int traced = 0;
        for (int x = 0; x < kSize.width(); ++x) {
            for (int y = 0; y < kSize.height(); ++y) {
                const QColor c = result.image.pixelColor(x, y);
                traced += c.green() > 120 && c.green() > c.red() + 40 ? 1 : 0;
            }
        }
        QVERIFY2(traced > 60, qPrintable(QString::number(traced)));
    }

    // Every column of the trace reaches the peaks of the stretch it covers, whatever the tone's
    // phase where the column begins; silence stays a flat line on the centre.
    void audioWaveformShowsEachColumnsPeaks_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<double>("level");
        QTest::newRow("full-level tone") << tone() << 1.0;
        QTest::newRow("tone at -6 dBFS") << halfLevelTone() << 0.5;
        QTest::newRow("silence") << silence() << 0.0;
        // Written by ffmpeg: its encoder delay and padding draw no silence at either end.
        QTest::newRow("MP3 of the tone") << toneWithCoverArt() << 1.0;
    }

    void audioWaveformShowsEachColumnsPeaks() {
        QFETCH(QString, path);
        QFETCH(double, level);
        QVERIFY(!path.isEmpty());
        const MediaThumbnailResult result =
            generateMediaThumbnail(path, PlaylistMediaType::Audio, {}, kSize, false);
        QVERIFY2(result.succeeded, qPrintable(result.errorDetail));
        QCOMPARE(result.image.size(), kSize);
        // The trace and the centre line are green; the label is grey.
        const auto drawn = [&](int x, int y) {
            const QColor c = result.image.pixelColor(x, y);
            return c.green() > 60 && c.green() > c.red() + 30;
        };
        const double middle = kSize.height() / 2.0;
        const double top = middle - level * middle;
        const double bottom = std::min(middle + level * middle, kSize.height() - 1.0);
        for (int x = 0; x < kSize.width(); ++x) {
            int highest = -1;
            int lowest = -1;
            for (int y = 0; y < kSize.height(); ++y) {
                if (drawn(x, y)) {
                    highest = highest < 0 ? y : highest;
                    lowest = y;
                }
            }
            QVERIFY2(highest >= 0 && std::abs(highest - top) <= 3 && std::abs(lowest - bottom) <= 3,
                     qPrintable(QStringLiteral("column %1 drawn from row %2 to %3, not %4 to %5")
                                    .arg(x)
                                    .arg(highest)
                                    .arg(lowest)
                                    .arg(top)
                                    .arg(bottom)));
        }
    }

    void audioPrefersCoverArtWhenAsked() {
        const MediaThumbnailResult art =
            generateMediaThumbnail(toneWithCoverArt(), PlaylistMediaType::Audio, {}, kSize, true);
        QVERIFY2(art.succeeded, qPrintable(art.errorDetail));
        QVERIFY_COLOUR(art.image, 60, 34, QColor(0, 0, 255));
        QVERIFY_COLOUR(art.image, 10, 34, QColor(0, 0, 0));
        QVERIFY(art.sourceDurationMs);
        QVERIFY(qAbs(*art.sourceDurationMs - 1500) < 100);

        const MediaThumbnailResult trace =
            generateMediaThumbnail(toneWithCoverArt(), PlaylistMediaType::Audio, {}, kSize, false);
        QVERIFY2(trace.succeeded, qPrintable(trace.errorDetail));
        QVERIFY(!near(trace.image.pixelColor(60, 20), QColor(0, 0, 255)));
        // A file without art falls back to its waveform.
        QVERIFY(
            generateMediaThumbnail(tone(), PlaylistMediaType::Audio, {}, kSize, true).succeeded);
    }

    // An MP3 written by ffmpeg is as long as its sound (1.5 s), not its frames with the
    // encoder's delay and padding (1.536 s), whether its cover art or its waveform is drawn.
    void anMp3IsAsLongAsItsSound_data() {
        QTest::addColumn<bool>("preferArt");
        QTest::newRow("cover art") << true;
        QTest::newRow("waveform") << false;
    }

    void anMp3IsAsLongAsItsSound() {
        QFETCH(bool, preferArt);
        const MediaThumbnailResult result = generateMediaThumbnail(
            toneWithCoverArt(), PlaylistMediaType::Audio, {}, kSize, preferArt);
        QVERIFY2(result.succeeded, qPrintable(result.errorDetail));
        QCOMPARE(near(result.image.pixelColor(60, 34), QColor(0, 0, 255)), preferArt);
        QVERIFY(result.sourceDurationMs);
        QVERIFY2(qAbs(*result.sourceDurationMs - 1500) <= 1,
                 qPrintable(QString::number(*result.sourceDurationMs)));
    }

    // Two hours and more get the type card without the file being opened.
    void longAudioGetsThePlainCard() {
        const MediaThumbnailResult result =
            generateMediaThumbnail(scratchPath(QStringLiteral("absent.wav")),
                                   PlaylistMediaType::Audio, 7200001, kSize, false);
        QVERIFY(result.succeeded);
        QVERIFY(result.errorDetail.isEmpty());
        QVERIFY(!result.sourceDurationMs);
        QVERIFY(!result.sourceSize.isValid());
        QCOMPARE(result.image.pixelColor(1, 1), QColor(Qt::black));
    }

    void presentationGetsItsCard() {
        const MediaThumbnailResult result =
            generateMediaThumbnail(scratchPath(QStringLiteral("absent.pptx")),
                                   PlaylistMediaType::Presentation, {}, kSize, false);
        QVERIFY(result.succeeded);
        QCOMPARE(result.image.size(), kSize);
    }

    void failuresYieldTheFailedCard_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("mediaType");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("reason");  // empty: any text
        QTest::addColumn<QSize>("cardSize");

        QTest::newRow("truncated video") << truncatedVideo() << 1 << kSize << QString() << kSize;
        QTest::newRow("text as video") << textAsVideo() << 1 << kSize << QString() << kSize;
        QTest::newRow("text as audio") << textAsVideo() << 2 << kSize << QString() << kSize;
        QTest::newRow("missing still")
            << scratchPath(QStringLiteral("absent.png")) << 3 << kSize << QString() << kSize;
        QTest::newRow("text as pdf") << textAsVideo() << 5 << kSize << QString() << kSize;
        QTest::newRow("unknown type")
            << stillImage() << 0 << kSize << QStringLiteral("Could not determine the media type.")
            << kSize;
        QTest::newRow("type out of range")
            << stillImage() << 9 << kSize << QStringLiteral("Could not determine the media type.")
            << kSize;
        QTest::newRow("empty path") << QString() << 1 << kSize
                                    << QStringLiteral("The thumbnail request is invalid.") << kSize;
        QTest::newRow("zero width")
            << stillImage() << 3 << QSize(0, 68)
            << QStringLiteral("The thumbnail request is invalid.") << QSize(1, 68);
    }

    void failuresYieldTheFailedCard() {
        QFETCH(QString, path);
        QFETCH(int, mediaType);
        QFETCH(QSize, size);
        QFETCH(QString, reason);
        QFETCH(QSize, cardSize);

        const MediaThumbnailResult result =
            generateMediaThumbnail(path, PlaylistMediaType(mediaType), {}, size, false);
        QVERIFY(!result.succeeded);
        QCOMPARE(int(result.mediaType), mediaType);
        if (reason.isEmpty()) {
            QVERIFY(!result.errorDetail.isEmpty());
        } else {
            QCOMPARE(result.errorDetail, reason);
        }
        QCOMPARE(result.image.size(), cardSize);
        QCOMPARE(result.image.pixelColor(0, 0), QColor(0x3d, 0x20, 0x23));
        QVERIFY(!result.sourceSize.isValid());
        QVERIFY(!result.sourceDurationMs);
        QVERIFY(result.sourceCodec.isEmpty());
    }

    void aRaisedFlagStopsEachKind_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("mediaType");
        QTest::addColumn<QString>("reason");
        QTest::newRow("video") << colourBars() << 1 << QStringLiteral("Failed to load the video.");
        QTest::newRow("audio") << tone() << 2 << QStringLiteral("Failed to load the audio.");
        QTest::newRow("still") << stillImage() << 3
                               << QStringLiteral("Still-image thumbnail generation was canceled.");
        QTest::newRow("pdf") << threePagePdf() << 5
                             << QStringLiteral("Thumbnail generation was canceled.");
    }

    void aRaisedFlagStopsEachKind() {
        QFETCH(QString, path);
        QFETCH(int, mediaType);
        QFETCH(QString, reason);
        const std::atomic<bool> cancelled{true};
        const MediaThumbnailResult result = generateMediaThumbnailInternal(
            path, PlaylistMediaType(mediaType), {}, kSize, false, &cancelled);
        QVERIFY(!result.succeeded);
        QCOMPARE(result.errorDetail, reason);
    }

    void codecNamesAreShortened_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("name");
        QTest::newRow("h264 profile") << "H.264 / AVC (High Profile)"
                                      << "H.264";
        QTest::newRow("h265") << "H.265 (Main Profile)"
                              << "H.265";
        QTest::newRow("aac") << "MPEG-4 AAC audio"
                             << "AAC";
        QTest::newRow("pcm") << "Uncompressed 16-bit PCM audio"
                             << "PCM";
        QTest::newRow("uncompressed video") << "Uncompressed planar YUV 4:2:0"
                                            << "Uncompressed planar YUV 4:2:0";
        QTest::newRow("case matters") << "h.264"
                                      << "h.264";
        QTest::newRow("other") << "Vorbis"
                               << "Vorbis";
    }

    void codecNamesAreShortened() {
        QFETCH(QString, description);
        QFETCH(QString, name);
        QCOMPARE(tavrin::media::normalizedCodecName(description), name);
    }

    void coverArtTagsAreCheckedBeforeDecoding() {
        using tavrin::media::artworkFromTags;
        QVERIFY(artworkFromTags(nullptr, kSize).isNull());

        GstTagList* oversized = gst_tag_list_new_empty();
        GstSample* huge = pngSample(QSize(12000, 800), Qt::red);
        gst_tag_list_add(oversized, GST_TAG_MERGE_APPEND, GST_TAG_IMAGE, huge, nullptr);
        gst_sample_unref(huge);
        QVERIFY(artworkFromTags(oversized, kSize).isNull());

        // The preview picture is the second choice, also after a refused main picture.
        GstSample* preview = pngSample(QSize(40, 40), Qt::green);
        gst_tag_list_add(oversized, GST_TAG_MERGE_APPEND, GST_TAG_PREVIEW_IMAGE, preview, nullptr);
        gst_sample_unref(preview);
        const QImage art = artworkFromTags(oversized, kSize);
        QCOMPARE(art.size(), kSize);
        QVERIFY_COLOUR(art, 60, 34, QColor(0, 255, 0));
        gst_tag_list_unref(oversized);

        GstTagList* junk = gst_tag_list_new_empty();
        GstBuffer* bytes = gst_buffer_new_memdup("not a picture", 13);
        GstSample* broken = gst_sample_new(bytes, nullptr, nullptr, nullptr);
        gst_tag_list_add(junk, GST_TAG_MERGE_APPEND, GST_TAG_IMAGE, broken, nullptr);
        gst_sample_unref(broken);
        gst_buffer_unref(bytes);
        QVERIFY(artworkFromTags(junk, kSize).isNull());
        gst_tag_list_unref(junk);
    }

    void liveAudioCard() {
        QVERIFY(generateLiveAudioThumbnail(QSize(0, 10)).isNull());
        QVERIFY(generateLiveAudioThumbnail(QSize(10, -1)).isNull());
        const QImage card = generateLiveAudioThumbnail(QSize(240, 136));
        QCOMPARE(card.size(), QSize(240, 136));
        QVERIFY_COLOUR(card, 2, 2, QColor(0x11, 0x1a, 0x13));
        // The tallest bar stands in the middle.
        QVERIFY_COLOUR(card, 120, 50, QColor(0x55, 0xd8, 0x6b));
    }
};

TAVRIN_TEST(TestThumbnailGeneration)
#include "tst_thumbnail_generation.moc"
