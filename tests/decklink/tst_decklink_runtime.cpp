/*
 * Runs the DeckLink output runtime against a test add-on and checks which outputs play, which
 * errors are reported and what reaches the add-on. A test sets the add-on's switches, saves
 * settings, builds a runtime and then polls the published state, because the runtime's answers
 * appear some time after the call. Composite, Fill and Key have indexes 0, 1 and 2 in the state
 * and the matching bits in the output mask, so 1 means Composite, 6 means Fill with Key, and 7
 * means all three. Frames and audio are handed over through the same shared record the runtime
 * reads, and the add-on's log and dump files show what came out.
 */
#include "common/tavrin_test.h"
#include "decklink_fixture.h"

#include "outputs/decklink_runtime.h"
#include "outputs/decklink_shared.h"

#include <gst/gst.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <memory>

using tavrin::DeckLinkSettings;
using tavrin::DeckLinkState;

namespace {

// The numbers in a path are device, channel index, connection and mode. Fill and Key below share
// device -5 but use indexes 0 and 1, so they count as two hardware channels and may run together.
const QString kCompositeChannel = QStringLiteral("decklink://7/0/1/0");
const QString kFillChannel = QStringLiteral("decklink://-5/0/1/0");
const QString kKeyChannel = QStringLiteral("decklink://-5/1/1/0");

DeckLinkSettings composite(std::uint32_t mode = DLTEST_MODE_1080) {
    DeckLinkSettings settings;
    settings.outputEnabled = true;
    settings.outputChannel = kCompositeChannel;
    settings.outputMode = mode;
    return settings;
}

// Starts from composite(), so the main output switch is on and the Composite channel and mode stay
// filled in even when withComposite is false. In that case compositeEnabled alone keeps Composite
// from playing, and the expected mask is 6 instead of 7.
DeckLinkSettings pair(bool withComposite = false) {
    DeckLinkSettings settings = composite();
    settings.compositeEnabled = withComposite;
    settings.fillEnabled = true;
    settings.keyEnabled = true;
    settings.fillChannel = kFillChannel;
    settings.keyChannel = kKeyChannel;
    settings.fillMode = DLTEST_MODE_1080;
    settings.keyMode = DLTEST_MODE_1080;
    return settings;
}

QByteArray filled(int width, int height, quint32 pixel) {
    QByteArray bytes(qsizetype(width) * height * 4, Qt::Uninitialized);
    auto* pixels = reinterpret_cast<quint32*>(bytes.data());
    std::fill(pixels, pixels + qsizetype(width) * height, pixel);
    return bytes;
}

// Rows are packed without padding, so the pixel at x 640, y 360 of a 1280 wide picture starts at
// byte (360 * 1280 + 640) * 4 = 1845760. The caller must stay inside the picture, as nothing here
// checks the range.
quint32 pixelAt(const QByteArray& bytes, int width, int x, int y) {
    quint32 value = 0;
    std::memcpy(&value, bytes.constData() + (qsizetype(y) * width + x) * 4, 4);
    return value;  // 0xAARRGGBB from B, G, R, A in memory
}

// The last frame an output of the test add-on dumped: its size and pixels.
struct Dumped {
    int width = 0;
    int height = 0;
    QByteArray pixels;
};

// Reads a dump laid out as two 32-bit numbers, width and height, followed by the pixels. A file
// that is missing or shorter than those 8 bytes gives a 0 x 0 result, which lets a polling test
// call this before the first frame has been written.
Dumped dumped(const QString& directory, const QString& stream) {
    QFile file(directory + "/out_" + stream + ".bgra");
    Dumped result;
    if (!file.open(QIODevice::ReadOnly))
        return result;
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 8)
        return result;
    quint32 size[2];
    std::memcpy(size, bytes.constData(), 8);
    result.width = int(size[0]);
    result.height = int(size[1]);
    result.pixels = bytes.mid(8);
    return result;
}

// Makes one block of a 1000 Hz stereo tone at 48000 Hz, with 8 bytes per frame for two floats. The
// phase comes from the absolute frame number, so blocks with consecutive firstFrame values join
// without a jump: one cycle is 48 frames, and frame 12 holds the peak of 0.5. The caller owns the
// returned buffer and must unref it.
GstBuffer* toneBlock(qint64 firstFrame, int frames) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, gsize(frames) * 8, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    auto* samples = reinterpret_cast<float*>(map.data);
    for (int i = 0; i < frames; ++i) {
        const float value =
            float(0.5 * std::sin(2.0 * M_PI * 1000.0 * double(firstFrame + i) / 48000.0));
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

}  // namespace

class TestDeckLinkRuntime : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::DeckLinkRuntime> runtime;

    // The settings are saved first because the runtime's constructor takes none. Switches that
    // must affect the first discovery have to be set before this call.
    void start(const DeckLinkSettings& settings) {
        tavrin::saveDeckLinkSettings(settings);
        runtime = std::make_unique<tavrin::DeckLinkRuntime>();
    }
    // Publishes one program frame for the outputs' current generation.
    static void publish(const QByteArray& compositePicture, const QByteArray& keyable, int width,
                        int height) {
        // The generation is read at the moment of the call, so a test that publishes in a loop
        // follows the outputs when they restart under a new number.
        tavrin::publishDeckLinkVideo(compositePicture, keyable, width, height,
                                     tavrin::deckLinkOutputGeneration(), 0);
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        QString failure;
        QVERIFY2(dltest::useAddon(&failure), qPrintable(failure));
        QVERIFY(dltest::controls());
    }
    void init() { dltest::resetSwitches(); }
    // Runs after a failed test too, so a runtime left behind is shut down before the next test
    // builds its own. Shutdown is only requested here and finishes later, so the object is
    // destroyed after shutdownComplete() turns true. A test may already have requested shutdown
    // itself, which makes this the second request.
    void cleanup() {
        if (runtime) {
            runtime->requestShutdown();
            QTRY_VERIFY_WITH_TIMEOUT(runtime->shutdownComplete(), 10000);
            runtime.reset();
        }
        dltest::resetSwitches();
    }

    void compositeStartsWhenReady() {
        // The first discovery waits inside the add-on: until it ends the runtime is checking.
        dltest::controls()->control("hold_listing", 1);
        start(composite());
        // Waiting for the add-on to log an open proves that the runtime has reached it, so the
        // Checking state below is read during the held discovery.
        QTRY_VERIFY_WITH_TIMEOUT(dltest::logCount("open") >= 1, 10000);
        QCOMPARE(tavrin::deckLinkState().availability, quint32(DeckLinkState::Checking));
        dltest::controls()->control("hold_listing", 0);
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkState().availability,
                                  quint32(DeckLinkState::Ready), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 1u, 10000);
        QVERIFY(tavrin::deckLinkOutputGeneration() != 0);
        const DeckLinkState state = tavrin::deckLinkState();
        QVERIFY(state.outputRunning && state.outputs[0].running);
        QVERIFY(state.addonError.isEmpty());
        QCOMPARE(dltest::logCount("open_output 7/0/1/1"), 1);
        runtime->requestShutdown();
        // Compared without waiting: the generation must drop to 0 within requestShutdown() itself,
        // before the output has been closed, so that no publisher still sees a live generation
        // during the shutdown.
        QCOMPARE(tavrin::deckLinkOutputGeneration(), 0u);
        QTRY_VERIFY_WITH_TIMEOUT(runtime->shutdownComplete(), 10000);
        QCOMPARE(dltest::logCount("close_output 7/0"), 1);
    }

    void failingOpenIsRetriedEverySecond() {
        dltest::controls()->control("open", 2);
        start(composite());
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkState().availability,
                                  quint32(DeckLinkState::RuntimeUnavailable), 10000);
        QCOMPARE(tavrin::deckLinkState().addonError, QStringLiteral("Test add-on: no driver."));
        // Three logged failures need at least two retries after the first attempt. The switch is
        // cleared only afterwards, so the recovery below happens in the same runtime without a
        // restart.
        QTRY_VERIFY_WITH_TIMEOUT(dltest::logCount("open_failed") >= 3, 10000);
        QCOMPARE(tavrin::deckLinkOutputMask(), 0u);
        dltest::controls()->control("open", 0);
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkState().availability,
                                  quint32(DeckLinkState::Ready), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 1u, 10000);
    }

    void noChannels() {
        dltest::controls()->control("channels", 1);
        start(composite());
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkState().availability,
                                  quint32(DeckLinkState::NoDevices), 10000);
        // An add-on that opens but lists nothing is reported as NoDevices, apart from the
        // RuntimeUnavailable of a failed open. The wanted output still gets an error of its own,
        // because its saved channel cannot be found.
        QVERIFY(tavrin::deckLinkState().channels.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(
            tavrin::deckLinkState().outputs[0].error,
            QStringLiteral("Select an available DeckLink output channel and video format."), 10000);
    }

    void vanishedChannelClosesAndComesBack() {
        start(composite());
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 1u, 10000);
        dltest::controls()->control("channels", 2);
        QTRY_COMPARE_WITH_TIMEOUT(
            tavrin::deckLinkState().outputs[0].error,
            QStringLiteral("Select an available DeckLink output channel and video format."), 10000);
        // Mask and generation are read once, with no polling, so both must already be cleared by
        // the time the error becomes visible.
        QCOMPARE(tavrin::deckLinkOutputMask(), 0u);
        QCOMPARE(tavrin::deckLinkOutputGeneration(), 0u);
        dltest::controls()->control("channels", 0);
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 1u, 10000);
        QVERIFY(tavrin::deckLinkState().outputs[0].error.isEmpty());
    }

    // QtTest checks the type of each streamed value against its column, hence 55u for the uint
    // columns. Plain string literals are stored as QString.
    void refusedConfigurations_data() {
        QTest::addColumn<QString>("fillChannel");
        QTest::addColumn<QString>("keyChannel");
        QTest::addColumn<uint>("fillMode");
        QTest::addColumn<uint>("keyMode");
        QTest::addColumn<QString>("error");
        // Fill gets -5/1/1/0 and Key gets -5/1/2/0. Only the connection differs, so both name
        // channel index 1 of device -5 and are refused.
        QTest::newRow("one channel index, two connectors")
            << kKeyChannel << "decklink://-5/1/2/0" << DLTEST_MODE_1080 << DLTEST_MODE_1080
            << "Each enabled output must use a different DeckLink hardware channel.";
        QTest::newRow("modes differ")
            << kFillChannel << kKeyChannel << DLTEST_MODE_1080 << DLTEST_MODE_720
            << "Fill and Key must use the same video format.";
        // Both modes are 55, so the pair passes the rule that Fill and Key match and fails on the
        // format itself.
        QTest::newRow("mode not offered") << kFillChannel << kKeyChannel << 55u << 55u
                                          << "The selected output format is unavailable.";
    }
    void refusedConfigurations() {
        QFETCH(QString, fillChannel);
        QFETCH(QString, keyChannel);
        QFETCH(uint, fillMode);
        QFETCH(uint, keyMode);
        QFETCH(QString, error);
        DeckLinkSettings settings = pair(true);
        settings.fillMode = fillMode;
        settings.fillChannel = fillChannel;
        settings.keyChannel = keyChannel;
        settings.keyMode = keyMode;
        start(settings);
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkState().outputs[2].error, error, 10000);
        QCOMPARE(tavrin::deckLinkState().outputs[1].error, error);
        // Composite is on a channel of its own and plays.
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 1u, 10000);
        // The refusal has to come before the hardware is touched: neither a single open nor a
        // preroll may be logged for device -5, even though Composite is already playing.
        QCOMPARE(dltest::logCount("open_output -5"), 0);
        QCOMPARE(dltest::logCount("preroll_output"), 0);
    }

    // Composite and Fill both name channel -5/0. Key has a channel of its own but is refused as
    // well, since Fill and Key run as a pair or not at all, and the mask stays 0.
    void compositeSharingTheFillChannelIsRefused() {
        DeckLinkSettings settings = pair(true);
        settings.outputChannel = kFillChannel;
        start(settings);
        const QString error =
            QStringLiteral("Each enabled output must use a different DeckLink hardware channel.");
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkState().outputs[0].error, error, 10000);
        QCOMPARE(tavrin::deckLinkState().outputs[1].error, error);
        QCOMPARE(tavrin::deckLinkState().outputs[2].error, error);
        QCOMPARE(tavrin::deckLinkOutputMask(), 0u);
    }

    void pairStart_data() {
        QTest::addColumn<int>("table");
        QTest::addColumn<int>("preroll");
        QTest::addColumn<bool>("synchronized");
        QTest::addColumn<QString>("detail");
        QTest::newRow("synchronized") << 0 << 0 << true << QString();
        QTest::newRow("no output table")
            << 7 << 0 << false << "Update the DeckLink add-on for synchronized playback support.";
        // A refused preroll and a missing output table both end in the fallback: Fill and Key
        // still play, but unsynchronized, with the reason in pairDetail.
        QTest::newRow("preroll answers 6")
            << 0 << 6 << false << "Test add-on: no common reference.";
    }
    void pairStart() {
        QFETCH(int, table);
        QFETCH(int, preroll);
        QFETCH(bool, synchronized);
        QFETCH(QString, detail);
        dltest::controls()->control("table", table);
        dltest::controls()->control("preroll", preroll);
        start(pair());
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 6u, 10000);
        const DeckLinkState state = tavrin::deckLinkState();
        QCOMPARE(state.pairSynchronized, synchronized);
        QCOMPARE(state.pairDetail, detail);
        QVERIFY(state.outputs[1].running && state.outputs[2].running);
        // The two ways of starting leave different traces. A synchronized pair goes through one
        // start_outputs and no open_output, while the fallback opens Fill and Key separately,
        // giving two open_output entries and no start_outputs.
        QCOMPARE(dltest::logCount("start_outputs"), synchronized ? 1 : 0);
        QCOMPARE(dltest::logCount("open_output -5/"), synchronized ? 0 : 2);
    }

    void failingOpenOutputIsRetried() {
        dltest::controls()->control("open_output", 1);
        start(composite());
        // The busy error shows only until the next attempt a second later, which a test starved
        // of CPU can miss: the add-on's log tells that the failed open was tried again.
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 1u, 10000);
        // The space at the end of each search text keeps open_output_busy entries out of the
        // open_output count. One of each means one refused attempt followed by one that worked.
        QCOMPARE(dltest::logCount("open_output_busy "), 1);
        QCOMPARE(dltest::logCount("open_output "), 1);
        QVERIFY(tavrin::deckLinkState().outputs[0].error.isEmpty());
    }

    void keyVideoFailureClosesFillToo() {
        start(pair());
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 6u, 10000);
        dltest::controls()->control("send_video", 1);
        const QByteArray keyable = filled(64, 36, 0x80404040u);
        const QString error = QStringLiteral("Test add-on: video link lost.");
        // The lambda is called again at each poll, so a fresh frame is published until the
        // add-on's failure shows up. A single frame could be sent before the outputs are ready to
        // take it.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                publish(QByteArray(), keyable, 64, 36);
                return tavrin::deckLinkState().outputs[1].error == error;
            }(),
            10000);
        // The pair shares one fate: both outputs carry the same error and each is closed once, so
        // Fill never plays on without its Key. Afterwards the two come back together and the
        // errors disappear.
        QCOMPARE(tavrin::deckLinkState().outputs[2].error, error);
        QCOMPARE(dltest::logCount("close_output -5/0"), 1);
        QCOMPARE(dltest::logCount("close_output -5/1"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 6u, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::deckLinkState().outputs[1].running
                                     && tavrin::deckLinkState().outputs[2].running,
                                 10000);
        QVERIFY(tavrin::deckLinkState().outputErrors.isEmpty());
    }

    void onlyOutputSettingsRestartOutputs() {
        start(pair(true));
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 7u, 10000);
        auto& record = tavrin::decklink::shared();
        const quint64 generation = record.settingsGeneration;
        DeckLinkSettings settings = pair(true);
        settings.inputMode = DLTEST_MODE_720;
        tavrin::applyDeckLinkSettings(settings);
        // An input change must leave both numbers alone, because a new generation would interrupt
        // outputs that are on air.
        QCOMPARE(quint64(record.settingsGeneration), generation);
        QCOMPARE(tavrin::deckLinkOutputGeneration(), generation);

        settings.premultipliedFill = true;
        tavrin::applyDeckLinkSettings(settings);
        // The output generation falls to 0 at once, inside the apply call, and reaches generation
        // + 1 only after the runtime has taken up the new settings.
        QCOMPARE(tavrin::deckLinkOutputGeneration(), 0u);
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputGeneration(), generation + 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 7u, 10000);
        // Only Fill and Key depend on the fill format, so they are closed once and prerolled a
        // second time, while Composite keeps its open output throughout the change.
        QCOMPARE(dltest::logCount("close_output -5/0"), 1);
        QCOMPARE(dltest::logCount("close_output -5/1"), 1);
        QCOMPARE(dltest::logCount("close_output 7/0"), 0);
        QCOMPARE(dltest::logCount("preroll_output -5/0"), 2);
    }

    void dumpedPictures() {
        QTemporaryDir directory;
        dltest::controls()->set_dump_dir(directory.path().toUtf8().constData());
        DeckLinkSettings settings = pair(true);
        settings.outputMode = DLTEST_MODE_720;
        start(settings);
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 7u, 10000);
        // Left half half-transparent grey (premultiplied), right half transparent.
        QByteArray keyable = filled(1920, 1080, 0);
        for (int y = 0; y < 1080; ++y) {
            auto* line = reinterpret_cast<quint32*>(keyable.data()) + qsizetype(y) * 1920;
            std::fill(line, line + 960, 0x80404040u);
        }
        // Composite runs at 1280 x 720 here, so this 1920 x 1080 picture has to be scaled. It is
        // one flat colour, which lets the check at the centre compare exact values whatever the
        // scaling does between neighbours.
        const QByteArray picture = filled(1920, 1080, 0xFF1E140Au);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                publish(picture, keyable, 1920, 1080);
                return dumped(directory.path(), "-5_1").width == 1920
                       && dumped(directory.path(), "7_0").width == 1280;
            }(),
            10000);
        const Dumped compositeOut = dumped(directory.path(), "7_0");
        QCOMPARE(compositeOut.height, 720);
        QCOMPARE(pixelAt(compositeOut.pixels, 1280, 640, 360), 0xFF1E140Au);
        const Dumped fill = dumped(directory.path(), "-5_0");
        QCOMPARE(fill.height, 1080);
        // Fill is sent with straight colour: 0x40 at alpha 0x80 is 64 * 255 / 128 = 127.5, rounded
        // to 0x80. Key carries the alpha as grey, which is 0x80 as well. Where the picture is
        // transparent both are opaque black. The columns 100 and 1500 lie well inside the two
        // halves, which meet at 960.
        QCOMPARE(pixelAt(fill.pixels, 1920, 100, 500), 0xFF808080u);
        QCOMPARE(pixelAt(fill.pixels, 1920, 1500, 500), 0xFF000000u);
        const Dumped key = dumped(directory.path(), "-5_1");
        QCOMPARE(pixelAt(key.pixels, 1920, 100, 500), 0xFF808080u);
        QCOMPARE(pixelAt(key.pixels, 1920, 1500, 500), 0xFF000000u);
        // Each of the three outputs has dumped at least one frame by now, which gives the lower
        // bound of 3.
        QVERIFY(tavrin::deckLinkState().sentFrames >= 3);
    }

    void dumpedAudioIsAContinuousTone() {
        QTemporaryDir directory;
        dltest::controls()->set_dump_dir(directory.path().toUtf8().constData());
        start(composite());
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 1u, 10000);
        auto& record = tavrin::decklink::shared();
        const QString file = directory.path() + "/out_7_0.f32";
        // Two seconds in 10 ms blocks, queued 50 at a time the way the publisher queues them
        // (the publisher itself drops a block when the record is busy; its rules are tested on
        // their own), so every pass may take several blocks at once.
        constexpr int kBlock = 480;
        constexpr int kBatch = 50;
        for (int batch = 0; batch < 4; ++batch) {
            {
                std::lock_guard lock(record.mutex);
                for (int i = 0; i < kBatch; ++i) {
                    // The block number runs on across batches, so the tone has no break where one
                    // batch ends. Batch 1, block 0 starts at frame 50 * 480 = 24000.
                    GstBuffer* buffer = toneBlock(qint64(batch * kBatch + i) * kBlock, kBlock);
                    GstMapInfo map;
                    gst_buffer_map(buffer, &map, GST_MAP_READ);
                    record.audioQueue.push_back(
                        {QByteArray(reinterpret_cast<const char*>(map.data), qsizetype(map.size)),
                         tavrin::mediaTimecode100ns()});
                    // The byte count must grow together with the queue and under the same lock, or
                    // the two would disagree for whoever takes blocks out. The QByteArray holds
                    // its own copy, so the buffer can be released right after.
                    record.queuedAudioBytes += qint64(map.size);
                    gst_buffer_unmap(buffer, &map);
                    gst_buffer_unref(buffer);
                }
            }
            // One batch is 50 * 480 * 8 = 192000 bytes, and the file reaches 768000 after four.
            // The exact size shows that no frame was lost or added, and waiting here keeps at most
            // one batch in the queue.
            QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(file).size(),
                                      qint64(batch + 1) * kBatch * kBlock * 8, 5000);
        }
        QProcess sox;
        // Needs the sox program on the path. It analyses the left channel and writes its
        // statistics to standard error, which is why that stream is read below.
        sox.start("sox", {"-t", "f32", "-r", "48000", "-c", "2", file, "-n", "remix", "1", "stat"});
        QVERIFY(sox.waitForFinished(30000));
        const QString report = QString::fromUtf8(sox.readAllStandardError());
        const QRegularExpression frequency("Rough\\s+frequency:\\s+(\\d+)");
        const QRegularExpressionMatch match = frequency.match(report);
        QVERIFY2(match.hasMatch(), qPrintable(report));
        // Gaps, repeats or reordered blocks would disturb the estimated frequency, so it must lie
        // between 995 and 1005 Hz. This complements the size check, which cannot see the order of
        // the samples.
        QVERIFY2(std::abs(match.captured(1).toInt() - 1000) <= 5, qPrintable(report));
    }
};

TAVRIN_TEST(TestDeckLinkRuntime)
#include "tst_decklink_runtime.moc"
