#include "common/tavrin_test.h"
#include "pfl_renderer.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace pfl = tavrin::pfl;

namespace {

constexpr std::int64_t kStart = 1'000'000'000'000;  // host time of the first packet
constexpr double kFrameNs = 1e9 / 48'000;
// Callbacks come half a frame off the packet grid, so no frame sits exactly on a packet edge.
constexpr std::int64_t kHalfFrameNs = 10'417;

// A block as the controller leaves it while PFL plays, and a renderer as the program starts it.
struct Bench {
    std::unique_ptr<pfl::SharedAudio> block{new pfl::SharedAudio{}};
    pfl::Renderer renderer{};
    std::int64_t frame = 0;  // frames rendered so far

    Bench() {
        block->version = 1;
        block->generation.store(1);
        block->enabled.store(1);
        block->playing.store(1);
    }

    // Queues a packet of `frames` frames whose both channels are value(frame index).
    void push(std::int64_t hostTimeNs, unsigned frames, const std::function<float(unsigned)>& value,
              std::uint32_t generation = 0) {
        const std::uint32_t index = block->writeIndex.load();
        pfl::AudioPacket& packet = block->packets[index % pfl::kRingPackets];
        packet.generation = generation ? generation : block->generation.load();
        packet.frameCount = frames;
        packet.hostTimeNs = hostTimeNs;
        for (unsigned i = 0; i < frames; ++i)
            packet.samples[2 * i] = packet.samples[2 * i + 1] = value(i);
        block->writeIndex.store(index + 1);
    }

    // Renders `frames` frames one callback at a time, each at the moment its frame is due, so
    // the playhead tracks the clock exactly; returns the left channel.
    std::vector<float> render(int frames, std::int64_t clockOffsetNs = 0) {
        std::vector<float> left;
        float out[2];
        for (int k = 0; k < frames; ++k, ++frame) {
            const auto now =
                std::int64_t(double(kStart) + pfl::kPlayoutDelayNs + double(frame) * kFrameNs)
                + kHalfFrameNs + clockOffsetNs;
            renderer.render(*block, out, 1, now);
            left.push_back(out[0]);
        }
        return left;
    }
};

float ramp(std::int64_t frame) {
    return float(frame) * 1e-4f;
}

}  // namespace

class TestPflRenderer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void seamlessPacketsPlayTheirSamples();
    void packetsJoinOnlyWhenContiguous_data();
    void packetsJoinOnlyWhenContiguous();
    void gapFadesOutAndIn();
    void newGenerationCrossfadesAndDropsOldPackets();
    void clockJumps_data();
    void clockJumps();
    void pausedOutputDiscardsAndFades();
    void renderRequests_data();
    void renderRequests();
};

void TestPflRenderer::seamlessPacketsPlayTheirSamples() {
    Bench bench;
    for (int k = 0; k < 8; ++k)
        bench.push(kStart + k * 10'000'000, 480, [k](unsigned i) { return ramp(k * 480 + i); });
    const std::vector<float> out = bench.render(8 * 480 - 2);
    // The first 240 frames fade in; from then on every frame is its sample, across every packet
    // boundary.
    for (int frame = 240; frame < int(out.size()); ++frame) {
        const float expected = ramp(frame) + 0.5e-4f;
        if (std::fabs(out[frame] - expected) > 2e-6f)
            QFAIL(qPrintable(QStringLiteral("frame %1: %2 instead of %3")
                                 .arg(frame)
                                 .arg(out[frame])
                                 .arg(expected)));
    }
    QVERIFY(std::fabs(out[100] - (ramp(100) + 0.5e-4f) * 101.0f / 240.0f) < 1e-6f);
    QCOMPARE(bench.block->readIndex.load(), 8u);
}

void TestPflRenderer::packetsJoinOnlyWhenContiguous_data() {
    QTest::addColumn<std::int64_t>("gapNs");
    QTest::addColumn<bool>("joined");
    QTest::newRow("contiguous") << std::int64_t(0) << true;
    QTest::newRow("500,000 ns apart") << std::int64_t(500'000) << true;
    QTest::newRow("600,000 ns apart") << std::int64_t(600'000) << false;
    QTest::newRow("600,000 ns overlap") << std::int64_t(-600'000) << false;
}

void TestPflRenderer::packetsJoinOnlyWhenContiguous() {
    QFETCH(std::int64_t, gapNs);
    QFETCH(bool, joined);
    Bench bench;
    bench.push(kStart, 480, [](unsigned) { return 0.25f; });
    bench.push(kStart + 10'000'000 + gapNs, 480, [](unsigned) { return 0.75f; });
    // Frame 479 plays half a frame past the first packet's last sample: joined, it lies halfway
    // to the next packet's first sample; not joined, the last sample is held.
    const std::vector<float> out = bench.render(480);
    QCOMPARE(out[478], 0.25f);
    if (joined)
        QVERIFY2(std::fabs(out[479] - 0.5f) < 0.01f, qPrintable(QString::number(out[479])));
    else
        QCOMPARE(out[479], 0.25f);
}

void TestPflRenderer::gapFadesOutAndIn() {
    Bench bench;
    bench.push(kStart, 480, [](unsigned) { return 0.5f; });
    // 20 ms of silence in the stream, then the sound goes on.
    bench.push(kStart + 30'000'000, 480, [](unsigned) { return 0.5f; });
    const std::vector<float> out = bench.render(480 * 4);
    QCOMPARE(out[479], 0.5f);
    // The held sample falls by one fade step per frame, reaching silence after 240 frames.
    QVERIFY(std::fabs(out[480] - 0.5f * 239 / 240) < 1e-5f);
    QCOMPARE(out[480 + 239], 0.0f);
    QCOMPARE(out[1439], 0.0f);
    // Then it rises again over 240 frames from where the next packet starts.
    QVERIFY(std::fabs(out[1440] - 0.5f / 240) < 1e-5f);
    QVERIFY(std::fabs(out[1440 + 239] - 0.5f) < 1e-5f);
    float largestStep = 0;
    for (std::size_t k = 1; k < out.size(); ++k)
        largestStep = std::max(largestStep, std::fabs(out[k] - out[k - 1]));
    QVERIFY2(largestStep <= 0.5f / 240 + 1e-6f, qPrintable(QString::number(largestStep)));
}

void TestPflRenderer::newGenerationCrossfadesAndDropsOldPackets() {
    Bench bench;
    for (int k = 0; k < 2; ++k)
        bench.push(kStart + k * 10'000'000, 480, [](unsigned) { return 0.5f; });
    QCOMPARE(bench.render(480).back(), 0.5f);

    // A flush while old packets still wait: they are never played.
    bench.block->generation.fetch_add(1);
    bench.push(
        kStart + 20'000'000, 480, [](unsigned) { return 0.9f; }, 1);
    for (int k = 0; k < 6; ++k)
        bench.push(kStart + 10'000'000 + k * 10'000'000, 480, [](unsigned) { return -0.5f; });
    const std::vector<float> out = bench.render(480 * 4);
    for (int k = 0; k < 240; ++k) {
        const float faded = float(k + 1) / 240;
        const float expected = 0.5f * (1 - faded) - 0.5f * faded;
        if (std::fabs(out[k] - expected) > 1e-5f)
            QFAIL(qPrintable(
                QStringLiteral("frame %1: %2 instead of %3").arg(k).arg(out[k]).arg(expected)));
    }
    for (std::size_t k = 240; k < out.size(); ++k)
        QCOMPARE(out[k], -0.5f);
}

void TestPflRenderer::clockJumps_data() {
    QTest::addColumn<std::int64_t>("jumpNs");
    QTest::addColumn<bool>("resync");
    QTest::newRow("90 ms ahead: caught up slowly") << std::int64_t(90'000'000) << false;
    QTest::newRow("90 ms behind: caught up slowly") << std::int64_t(-90'000'000) << false;
    QTest::newRow("101 ms ahead: resynchronised") << std::int64_t(101'000'000) << true;
    QTest::newRow("150 ms behind: resynchronised") << std::int64_t(-150'000'000) << true;
}

void TestPflRenderer::clockJumps() {
    QFETCH(std::int64_t, jumpNs);
    QFETCH(bool, resync);
    Bench bench;
    for (int k = 0; k < 40; ++k)
        bench.push(kStart + k * 10'000'000, 480, [](unsigned) { return 0.5f; });
    QCOMPARE(bench.render(480).back(), 0.5f);

    const double playhead = bench.renderer.playhead;
    const std::vector<float> out = bench.render(480, jumpNs);
    const double target = double(kStart + kHalfFrameNs) + 480 * kFrameNs + double(jumpNs);
    if (resync) {
        // From the held sample to silence and back in over 5 ms, without a step.
        QVERIFY(std::fabs(bench.renderer.playhead - (target + 480 * kFrameNs))
                < 480 * kFrameNs * 0.0021);
        QVERIFY(std::fabs(out[0] - 0.5f) < 0.01f);
    } else {
        // The playhead moves at most 0.2 % faster or slower than the clock.
        const double rate = (bench.renderer.playhead - playhead) / (480 * kFrameNs);
        QVERIFY2(std::fabs(rate - (jumpNs > 0 ? 1.002 : 0.998)) < 1e-6,
                 qPrintable(QString::number(rate, 'f', 7)));
    }
    float largestStep = 0;
    for (std::size_t k = 1; k < out.size(); ++k)
        largestStep = std::max(largestStep, std::fabs(out[k] - out[k - 1]));
    QVERIFY2(largestStep <= 0.5f / 240 + 1e-6f, qPrintable(QString::number(largestStep)));
}

void TestPflRenderer::pausedOutputDiscardsAndFades() {
    Bench bench;
    for (int k = 0; k < 10; ++k)
        bench.push(kStart + k * 10'000'000, 480, [](unsigned) { return 0.5f; });
    QCOMPARE(bench.render(480).back(), 0.5f);
    bench.block->playing.store(0);
    const std::vector<float> out = bench.render(480);
    QCOMPARE(bench.block->readIndex.load(), bench.block->writeIndex.load());
    QVERIFY(std::fabs(out[0] - 0.5f * 239 / 240) < 1e-5f);
    QCOMPARE(out[239], 0.0f);
    QCOMPARE(out.back(), 0.0f);
}

void TestPflRenderer::renderRequests_data() {
    QTest::addColumn<unsigned>("frames");
    QTest::addColumn<unsigned>("channels");
    QTest::addColumn<int>("bytesShort");
    QTest::addColumn<int>("status");
    QTest::newRow("16,384 frames") << 16'384u << 2u << 0 << 0;
    QTest::newRow("one frame") << 1u << 2u << 0 << 0;
    QTest::newRow("16,385 frames") << 16'385u << 2u << 0 << -50;
    QTest::newRow("mono") << 480u << 1u << 0 << -50;
    QTest::newRow("buffer one byte short") << 480u << 2u << 1 << -50;
}

void TestPflRenderer::renderRequests() {
    QFETCH(unsigned, frames);
    QFETCH(unsigned, channels);
    QFETCH(int, bytesShort);
    QFETCH(int, status);
    std::unique_ptr<pfl::SharedAudio> block(new pfl::SharedAudio{});
    block->version = 1;
    block->generation.store(1);
    auto context = std::make_unique<pfl::RenderContext>();
    context->block = block.get();
    const std::size_t bytes = std::size_t(frames) * 8 - std::size_t(bytesShort);
    std::vector<float> buffer(bytes / sizeof(float) + 1, 0.7f);

    const std::int64_t before = pfl::monotonicNowNs();
    QCOMPARE(pfl::renderRequest(*context, buffer.data(), bytes, frames, channels), status);
    QCOMPARE(context->renderError.load(), status);
    QCOMPARE(context->callbackCount.load(), status == 0 ? 1u : 0u);
    if (status == 0)
        QVERIFY(block->heartbeatNs.load() >= before);
    else
        QCOMPARE(block->heartbeatNs.load(), std::int64_t(0));
    for (std::size_t k = 0; k < bytes / sizeof(float); ++k) {
        if (buffer[k] != 0.0f)
            QFAIL("the request was not filled with silence");
    }
}

TAVRIN_TEST(TestPflRenderer)
#include "tst_pfl_renderer.moc"
