#include <QFile>
#include <QTest>

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include "common/tavrin_test.h"
#include "media_fixtures.h"
#include "playlist/media_duration_probe.h"
#include "playlist/mp3_gapless_tag.h"
#include "playlist/thumbnail_gst_support.h"

using namespace media_fixtures;
using namespace tavrin::media;

namespace {

constexpr double kSeconds = 2.0;

// A sine of `seconds` at `rate` with `channels`, as 16-bit WAV.
QString sineWav(const QString& name, int rate, int channels) {
    return made(name, [&](const QString& path) {
        return run(QStringLiteral("sox"),
                   {"-n", "-r", QString::number(rate), "-c", QString::number(channels), "-b", "16",
                    path, "synth", QString::number(kSeconds), "sine", "440", "vol", "0.5"});
    });
}

// `wav` encoded by the lame command or by ffmpeg's muxer with its arguments.
QString encoded(const QString& name, const QString& wav, const QString& encoder,
                const QStringList& arguments) {
    return made(name, [&](const QString& path) {
        if (encoder == QLatin1String("lame"))
            return run(QStringLiteral("lame"),
                       QStringList{"--quiet"} + arguments + QStringList{wav, path});
        return run(QStringLiteral("ffmpeg"), QStringList{"-nostdin", "-loglevel", "error", "-y",
                                                         "-i", wav, "-c:a", "libmp3lame"}
                                                 + arguments + QStringList{path});
    });
}

QByteArray firstFrame(const QString& path, quint64* offset = nullptr) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const quint64 at = mp3FirstFrameOffset(file.read(10));
    if (offset)
        *offset = at;
    file.seek(qint64(at));
    return file.read(2048);
}

// What a decoding pipeline gives of the file, the way the players and the probe open it: the
// samples per channel, and how many of them at the start are silent (below -60 dBFS).
struct Decoded {
    bool ok = false;
    quint64 samples = 0;
    quint64 silentStart = 0;
};

Decoded decode(const QString& path) {
    Decoded decoded;
    GstElement* pipeline = gst_parse_launch(
        "uridecodebin name=source ! audioconvert ! audio/x-raw,format=S16LE ! "
        "appsink name=sink sync=false",
        nullptr);
    if (!pipeline)
        return decoded;
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    exposeMp3GaplessTags(source);
    g_object_set(source, "uri", fileUri(path).constData(), nullptr);
    gst_object_unref(source);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    bool sounded = false;
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstAudioInfo info;
        gst_audio_info_from_caps(&info, gst_sample_get_caps(sample));
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto* values = reinterpret_cast<const gint16*>(map.data);
            const quint64 frames = map.size / GST_AUDIO_INFO_BPF(&info);
            for (quint64 frame = 0; frame < frames && !sounded; ++frame) {
                for (int channel = 0; channel < GST_AUDIO_INFO_CHANNELS(&info); ++channel)
                    sounded =
                        sounded
                        || std::abs(values[frame * GST_AUDIO_INFO_CHANNELS(&info) + channel]) > 32;
                if (!sounded)
                    ++decoded.silentStart;
            }
            decoded.samples += frames;
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    decoded.ok = !error && gst_app_sink_is_eos(GST_APP_SINK(sink));
    if (error)
        gst_message_unref(error);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return decoded;
}

}  // namespace

class TestMp3GaplessTag : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(gst_init_check(nullptr, nullptr, nullptr)); }

    // MP3s as the encoders on this system write them: their sound plays without the encoder's
    // delay and padding, from its first sample, and its length is probed to the millisecond.
    // The parser reads the encoder's own tag as it is; ffmpeg's is handed to it renamed.
    void mp3PlaysItsSoundOnly_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("edited");

        const QString stereo48 = sineWav(QStringLiteral("sine-48k-stereo.wav"), 48000, 2);
        const QString mono44 = sineWav(QStringLiteral("sine-44k-mono.wav"), 44100, 1);
        const QString stereo24 = sineWav(QStringLiteral("sine-24k-stereo.wav"), 24000, 2);
        QTest::newRow("lame, variable bit rate, stereo 48 kHz")
            << encoded("lame-vbr.mp3", stereo48, "lame", {"-V", "2", "--resample", "48"}) << 48000
            << false;
        QTest::newRow("lame, constant bit rate, mono 44.1 kHz")
            << encoded("lame-cbr-mono.mp3", mono44, "lame", {"-b", "96"}) << 44100 << false;
        QTest::newRow("lame, MPEG-2, stereo 24 kHz")
            << encoded("lame-mpeg2.mp3", stereo24, "lame", {"-b", "64", "--resample", "24"})
            << 24000 << false;
        QTest::newRow("ffmpeg, variable bit rate, stereo 48 kHz")
            << encoded("ffmpeg-vbr.mp3", stereo48, "ffmpeg", {"-q:a", "2"}) << 48000 << true;
        QTest::newRow("ffmpeg, variable bit rate, mono 44.1 kHz")
            << encoded("ffmpeg-vbr-mono.mp3", mono44, "ffmpeg", {"-q:a", "4"}) << 44100 << true;
        QTest::newRow("ffmpeg, MPEG-2, stereo 24 kHz")
            << encoded("ffmpeg-mpeg2.mp3", stereo24, "ffmpeg", {"-b:a", "64k"}) << 24000 << true;
    }

    void mp3PlaysItsSoundOnly() {
        QFETCH(QString, path);
        QFETCH(int, rate);
        QFETCH(bool, edited);
        QVERIFY(!path.isEmpty());
        const quint64 sound = quint64(rate * kSeconds);

        const std::optional<Mp3GaplessTag> tag = readMp3GaplessTag(firstFrame(path));
        QVERIFY(tag.has_value());
        QCOMPARE(tag->sampleRate, rate);
        QCOMPARE(tag->soundSamples(), sound);
        QCOMPARE(mp3GaplessTagEdits(path).empty(), !edited);

        const Decoded decoded = decode(path);
        QVERIFY(decoded.ok);
        QCOMPARE(decoded.samples, sound);
        // A sine from its zero crossing: its first samples are small, never 23 ms of silence.
        QVERIFY2(
            decoded.silentStart <= quint64(rate / 1000),
            qPrintable(QStringLiteral("%1 silent samples at the start").arg(decoded.silentStart)));

        const MediaDurationProbeResult probed = probeMediaDuration(path);
        QVERIFY(probed.succeeded);
        QCOMPARE(probed.mediaType, PlaylistMediaType::Audio);
        QVERIFY(probed.durationMs.has_value());
        QVERIFY2(std::abs(*probed.durationMs - qint64(kSeconds * 1000)) <= 1,
                 qPrintable(QString::number(*probed.durationMs)));
    }

    // What is no tag of that layout is left to the parser as it is: the file decodes as before.
    void foreignFramesAreLeftAlone_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("tag");

        const QString stereo48 = sineWav(QStringLiteral("sine-48k-stereo.wav"), 48000, 2);
        const QByteArray lame =
            firstFrame(encoded("lame-vbr.mp3", stereo48, "lame", {"-V", "2", "--resample", "48"}));
        const std::optional<Mp3GaplessTag> found = readMp3GaplessTag(lame);
        QVERIFY(found.has_value());
        QByteArray foreign = lame;
        foreign.replace(found->tagOffset, 4, "ABCD");
        QByteArray noFrames = lame;
        noFrames[found->tagOffset - 120 + 7] = 0;  // the flags' frame count bit
        QByteArray noSound = lame;
        noSound.replace(found->tagOffset - 112, 4, QByteArray("\0\0\0\1", 4));
        noSound.replace(found->tagOffset + 21, 3, QByteArray("\xff\xff\xff", 3));

        QTest::newRow("the encoder's tag") << lame << true;
        QTest::newRow("a foreign name whose checksum fails") << foreign << false;
        QTest::newRow("no frame count") << noFrames << false;
        QTest::newRow("fewer samples than delay and padding") << noSound << false;
        QTest::newRow("cut before the tag's end") << lame.left(found->checksumOffset + 1) << false;
        QTest::newRow("a WAV file") << firstFrame(stereo48) << false;
        QTest::newRow("an MP3 without a Xing frame") << firstFrame(
            encoded("no-xing.mp3", stereo48, "ffmpeg", {"-q:a", "2", "-write_xing", "0"}))
                                                     << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void foreignFramesAreLeftAlone() {
        QFETCH(QByteArray, frame);
        QFETCH(bool, tag);
        QCOMPARE(readMp3GaplessTag(frame).has_value(), tag);
        QVERIFY(gaplessTagEdits(frame, 0).empty());
    }

    // The edits land on the same bytes however the source cuts the file into buffers.
    void editsApplyAcrossAnyBuffers_data() {
        QTest::addColumn<int>("bufferBytes");
        for (int bytes : {1, 3, 64, 157, 4096})
            QTest::newRow(qPrintable(QStringLiteral("%1 bytes").arg(bytes))) << bytes;
    }

    void editsApplyAcrossAnyBuffers() {
        QFETCH(int, bufferBytes);
        const QString path =
            encoded("ffmpeg-vbr.mp3", sineWav(QStringLiteral("sine-48k-stereo.wav"), 48000, 2),
                    "ffmpeg", {"-q:a", "2"});
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray original = file.read(8192);
        const std::vector<ByteEdit> edits = mp3GaplessTagEdits(path);
        QCOMPARE(edits.size(), std::size_t(2));

        QByteArray whole = original;
        applyByteEdits(edits, 0, whole.data(), quint64(whole.size()));
        QByteArray pieces = original;
        for (int at = 0; at < pieces.size(); at += bufferBytes)
            applyByteEdits(edits, quint64(at), pieces.data() + at,
                           quint64(std::min(bufferBytes, int(pieces.size()) - at)));
        QCOMPARE(pieces, whole);
        QVERIFY(whole != original);

        // The edited frame carries the parser's name and a checksum that holds over it.
        quint64 frameOffset = 0;
        firstFrame(path, &frameOffset);
        const QByteArray frame = whole.mid(qsizetype(frameOffset));
        const std::optional<Mp3GaplessTag> tag = readMp3GaplessTag(frame);
        QVERIFY(tag.has_value());
        QVERIFY(tag->encoderName.startsWith("LAME"));
        QVERIFY(gaplessTagEdits(frame, frameOffset).empty());
    }
};

TAVRIN_TEST(TestMp3GaplessTag)
#include "tst_mp3_gapless_tag.moc"
