#include "common/tavrin_test.h"

#include "compositor/compositor_kernels.h"

#include <QtTest>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

using namespace tavrin::compositor;

Q_DECLARE_METATYPE(tavrin::compositor::PixelFormat)

namespace {

int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// A valid premultiplied layer: no colour above its alpha.
std::vector<uint8_t> randomPremultipliedLayer(std::mt19937& random, int width, int height) {
    std::vector<uint8_t> layer(size_t(width) * height * 4);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t i = 0; i < layer.size(); i += 4) {
        // Many pixels fully opaque or fully clear, as in real pictures.
        const int kind = byte(random) % 4;
        const int alpha = kind == 0 ? 0 : kind == 1 ? 255 : byte(random);
        for (int c = 0; c < 3; ++c)
            layer[i + c] = uint8_t(alpha == 0 ? 0 : byte(random) % (alpha + 1));
        layer[i + 3] = uint8_t(alpha);
    }
    return layer;
}

// Random planes of `frame`'s format and size, each row padded by a random few bytes.
void fillPlanes(SourceFrame& frame, std::mt19937& random, std::vector<uint8_t> (&planes)[3]) {
    const int planeCount = frame.format == PixelFormat::Bgra   ? 1
                           : frame.format == PixelFormat::Nv12 ? 2
                                                               : 3;
    for (int plane = 0; plane < planeCount; ++plane) {
        const int planeWidth = plane == 0 ? frame.width : (frame.width + 1) / 2;
        const int planeHeight = plane == 0 ? frame.height : (frame.height + 1) / 2;
        const int bytesPerPixel = frame.format == PixelFormat::Bgra                 ? 4
                                  : frame.format == PixelFormat::Nv12 && plane == 1 ? 2
                                                                                    : 1;
        frame.strides[plane] = planeWidth * bytesPerPixel + int(random() % 17);
        planes[plane].resize(size_t(frame.strides[plane]) * planeHeight);
        for (uint8_t& byte : planes[plane])
            byte = uint8_t(random());
        frame.planes[plane] = planes[plane].data();
    }
}

float randomGain(std::mt19937& random) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float pick = unit(random);
    return pick < 0.2f ? 0.0f : pick < 0.4f ? 1.0f : unit(random);
}

}  // namespace

class TestCompositorKernels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void blendKernelMatchesTheReference_data() {
        QTest::addColumn<unsigned>("seed");
        for (unsigned seed : {1u, 2u, 3u, 17u, 99u, 2024u, 31337u, 4000000007u})
            QTest::addRow("seed %u", seed) << seed;
    }
    void blendKernelMatchesTheReference() {
        QFETCH(unsigned, seed);
        std::mt19937 random(seed);
        const int width = 37 + int(random() % 40);
        const int height = 3 + int(random() % 9);
        std::vector<uint8_t> layers[4];
        BlendParameters parameters;
        BlendLayer* targets[4] = {&parameters.lowerDeck, &parameters.upperDeck,
                                  &parameters.lowerDsk, &parameters.upperDsk};
        for (int k = 0; k < 4; ++k) {
            layers[k] = randomPremultipliedLayer(random, width, height);
            // Now and then a layer without a picture.
            targets[k]->pixels = random() % 5 == 0 ? nullptr : layers[k].data();
            targets[k]->gain = randomGain(random);
        }
        parameters.itemFade = randomGain(random);
        parameters.ftbVisible = randomGain(random);
        parameters.background = uint32_t(random()) & 0xffffff;

        const size_t bytes = size_t(width) * height * 4;
        std::vector<uint8_t> expected(bytes), expectedAlpha(bytes), actual(bytes),
            actualAlpha(bytes);
        blendReference(parameters, width, height, expected.data(), expectedAlpha.data());
        // In two bands, as the row-parallel caller splits the picture.
        blendRows(parameters, width, 0, height / 2, actual.data(), actualAlpha.data());
        blendRows(parameters, width, height / 2, height, actual.data(), actualAlpha.data());
        QVERIFY(largestDifference(expected, actual) <= 1);
        QVERIFY(largestDifference(expectedAlpha, actualAlpha) <= 1);
        for (size_t i = 3; i < bytes; i += 4)
            QCOMPARE(actual[i], uint8_t(255));
    }

    // One layer at full strength is copied where its rows are opaque: the picture must be the
    // blend's all the same, rows of bars, edges and half-covered pixels included.
    void singleFullLayerMatchesTheReference_data() {
        QTest::addColumn<int>("layer");
        QTest::newRow("lower deck") << 0;
        QTest::newRow("upper deck") << 1;
        QTest::newRow("lower DSK") << 2;
        QTest::newRow("upper DSK") << 3;
    }
    void singleFullLayerMatchesTheReference() {
        QFETCH(int, layer);
        std::mt19937 random(unsigned(layer) + 7);
        const int width = 64;
        const int height = 12;
        std::vector<uint8_t> pixels(size_t(width) * height * 4);
        std::uniform_int_distribution<int> byte(0, 255);
        for (size_t i = 0; i < pixels.size(); i += 4) {
            const int row = int(i / 4) / width;
            // Opaque rows, a clear bar, and rows with clear and half-covered pixels.
            const int alpha = row < 6 ? 255 : row < 8 ? 0 : (i / 4) % 5 == 0 ? byte(random) : 255;
            for (int c = 0; c < 3; ++c)
                pixels[i + c] = uint8_t(byte(random) % (alpha + 1));
            pixels[i + 3] = uint8_t(alpha);
        }
        BlendParameters parameters;
        BlendLayer* targets[4] = {&parameters.lowerDeck, &parameters.upperDeck,
                                  &parameters.lowerDsk, &parameters.upperDsk};
        *targets[layer] = {pixels.data(), 1.0f};
        parameters.background = 0x336699;
        const size_t bytes = pixels.size();
        std::vector<uint8_t> expected(bytes), actual(bytes);
        blendReference(parameters, width, height, expected.data(), nullptr);
        for (int band = 0; band < height; band += 2)
            blendRows(parameters, width, band, band + 2, actual.data(), nullptr);
        QVERIFY(largestDifference(expected, actual) <= 1);
        // The opaque rows are the layer itself.
        QVERIFY(std::equal(actual.begin(), actual.begin() + 6 * width * 4, pixels.begin()));
    }

    void crossfadeOfOpaquePicturesIsADissolve() {
        // Upper red at p, lower blue at 1 - p: p * red + (1 - p) * blue, nothing of the
        // background.
        const uint8_t red[4] = {0, 0, 255, 255};
        const uint8_t blue[4] = {255, 0, 0, 255};
        for (float p : {0.25f, 0.5f, 0.75f}) {
            BlendParameters parameters;
            parameters.upperDeck = {red, p};
            parameters.lowerDeck = {blue, 1.0f - p};
            parameters.background = 0x00ff00;
            uint8_t out[4];
            blendReference(parameters, 1, 1, out, nullptr);
            QCOMPARE(int(out[2]), int(std::lround(255 * p)));
            QCOMPARE(int(out[0]), int(std::lround(255 * (1 - p))));
            QCOMPARE(int(out[1]), 0);
        }
    }

    void layerPreparationMatchesTheReference_data() {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<PixelFormat>("format");
        // Frame size 0 x 0: random size and pixel aspect, random range.
        QTest::addColumn<QSize>("frameSize");
        QTest::addColumn<QSize>("outputSize");
        QTest::addColumn<int>("fullRange");  // -1: random
        const QSize output(192, 108);
        const std::pair<const char*, PixelFormat> ycbcrFormats[] = {{"NV12", PixelFormat::Nv12},
                                                                    {"I420", PixelFormat::I420}};
        for (unsigned seed : {5u, 8u, 13u, 21u, 34u, 55u}) {
            QTest::addRow("BGRA seed %u", seed)
                << seed << PixelFormat::Bgra << QSize() << output << -1;
            for (const auto& [name, format] : ycbcrFormats)
                QTest::addRow("%s seed %u", name, seed)
                    << seed << format << QSize() << output << -1;
        }
        // Square pixels at the output size, where nothing is resampled; odd sizes leave a
        // half-covered chroma column and row.
        struct Shape {
            const char* name;
            QSize frame;
            QSize output;
        };
        const Shape shapes[] = {
            {"output size", output, output},
            {"odd output size", QSize(193, 109), QSize(193, 109)},
            {"narrow odd output size", QSize(7, 5), QSize(7, 5)},
            {"720p shape into 1080p shape", QSize(128, 72), output},
            {"1080p shape into 720p shape", output, QSize(128, 72)},
        };
        for (const Shape& shape : shapes) {
            for (unsigned seed : {3u, 77u}) {
                QTest::addRow("BGRA %s seed %u", shape.name, seed)
                    << seed << PixelFormat::Bgra << shape.frame << shape.output << 0;
                for (const auto& [name, format] : ycbcrFormats)
                    for (int fullRange : {0, 1})
                        QTest::addRow("%s %s %s seed %u", name, shape.name,
                                      fullRange ? "full range" : "limited range", seed)
                            << seed << format << shape.frame << shape.output << fullRange;
            }
        }
    }
    void layerPreparationMatchesTheReference() {
        QFETCH(unsigned, seed);
        QFETCH(PixelFormat, format);
        QFETCH(QSize, frameSize);
        QFETCH(QSize, outputSize);
        QFETCH(int, fullRange);
        std::mt19937 random(seed);
        const int outputWidth = outputSize.width();
        const int outputHeight = outputSize.height();
        const bool randomShape = frameSize.isEmpty();
        SourceFrame frame;
        frame.format = format;
        frame.width = randomShape ? 1 + int(random() % 300) : frameSize.width();
        frame.height = randomShape ? 1 + int(random() % 200) : frameSize.height();
        std::vector<uint8_t> planes[3];
        fillPlanes(frame, random, planes);
        const bool full = fullRange < 0 ? random() % 2 == 0 : fullRange == 1;
        frame.matrix = ycbcrToRgbMatrix(0.2126, 0.0722, full);
        std::uniform_real_distribution<double> parShare(0.5, 2.0);
        const double aspect =
            randomShape ? double(frame.width) / frame.height * parShare(random) : 16.0 / 9.0;
        const Placement placement = placePicture(aspect, outputWidth, outputHeight);

        const size_t bytes = size_t(outputWidth) * outputHeight * 4;
        std::vector<uint8_t> expected(bytes), actual(bytes, 0xcd);
        prepareLayerReference(frame, placement, expected.data(), outputWidth, outputHeight);
        const LayerSampler sampler(frame, placement, outputWidth, outputHeight);
        // In two bands, as the row-parallel caller splits the picture.
        const int split = std::min(40, outputHeight / 2);
        sampler.prepareRows(actual.data(), 0, split);
        sampler.prepareRows(actual.data(), split, outputHeight);
        QVERIFY(largestDifference(expected, actual) <= 1);
    }

    void planarAndInterleavedChromaPrepareTheSamePixels_data() {
        QTest::addColumn<QSize>("frameSize");
        QTest::addColumn<QSize>("outputSize");
        QTest::newRow("output size") << QSize(192, 108) << QSize(192, 108);
        QTest::newRow("odd output size") << QSize(193, 109) << QSize(193, 109);
        QTest::newRow("scaled up, pillarboxed") << QSize(97, 72) << QSize(192, 108);
    }
    void planarAndInterleavedChromaPrepareTheSamePixels() {
        // The decoders' I420 is read as it comes instead of being converted to NV12 first: the
        // program picture must not change by a single step for it.
        QFETCH(QSize, frameSize);
        QFETCH(QSize, outputSize);
        std::mt19937 random(11);
        SourceFrame planar;
        planar.format = PixelFormat::I420;
        planar.width = frameSize.width();
        planar.height = frameSize.height();
        planar.matrix = ycbcrToRgbMatrix(0.2126, 0.0722, false);
        std::vector<uint8_t> planarPlanes[3];
        fillPlanes(planar, random, planarPlanes);
        SourceFrame interleaved = planar;
        interleaved.format = PixelFormat::Nv12;
        const int chromaWidth = (planar.width + 1) / 2;
        const int chromaHeight = (planar.height + 1) / 2;
        interleaved.strides[1] = chromaWidth * 2;
        std::vector<uint8_t> chroma(size_t(interleaved.strides[1]) * chromaHeight);
        for (int y = 0; y < chromaHeight; ++y) {
            for (int x = 0; x < chromaWidth; ++x) {
                chroma[size_t(y) * interleaved.strides[1] + 2 * x] =
                    planar.planes[1][size_t(y) * planar.strides[1] + x];
                chroma[size_t(y) * interleaved.strides[1] + 2 * x + 1] =
                    planar.planes[2][size_t(y) * planar.strides[2] + x];
            }
        }
        interleaved.planes[1] = chroma.data();
        interleaved.planes[2] = nullptr;
        interleaved.strides[2] = 0;

        const double aspect = double(frameSize.width()) / frameSize.height();
        const Placement placement = placePicture(aspect, outputSize.width(), outputSize.height());
        const size_t bytes = size_t(outputSize.width()) * outputSize.height() * 4;
        std::vector<uint8_t> fromPlanar(bytes, 0xcd), fromInterleaved(bytes, 0x5a);
        LayerSampler(planar, placement, outputSize.width(), outputSize.height())
            .prepareRows(fromPlanar.data(), 0, outputSize.height());
        LayerSampler(interleaved, placement, outputSize.width(), outputSize.height())
            .prepareRows(fromInterleaved.data(), 0, outputSize.height());
        QVERIFY(fromPlanar == fromInterleaved);
    }

    void fullSizeBgraPreparationIsExact() {
        // The common case: a 16:9 BGRA frame of the output size is only premultiplied.
        std::mt19937 random(7);
        SourceFrame frame;
        frame.width = 64;
        frame.height = 36;
        std::vector<uint8_t> pixels(size_t(frame.width) * frame.height * 4);
        for (uint8_t& byte : pixels)
            byte = uint8_t(random());
        frame.planes[0] = pixels.data();
        frame.strides[0] = frame.width * 4;
        const Placement placement = placePicture(16.0 / 9.0, 64, 36);
        std::vector<uint8_t> expected(pixels.size()), actual(pixels.size());
        prepareLayerReference(frame, placement, expected.data(), 64, 36);
        LayerSampler(frame, placement, 64, 36).prepareRows(actual.data(), 0, 36);
        QCOMPARE(actual, expected);
    }

    void placementFitsPicturesCentred_data() {
        QTest::addColumn<double>("aspect");
        QTest::addColumn<QSize>("output");
        QTest::addColumn<QRect>("expected");
        const QSize hd(1920, 1080);
        QTest::newRow("16:9") << 16.0 / 9.0 << hd << QRect(0, 0, 1920, 1080);
        QTest::newRow("4:3") << 4.0 / 3.0 << hd << QRect(240, 0, 1440, 1080);
        QTest::newRow("2.39:1") << 2048.0 / 858.0 << hd << QRect(0, 138, 1920, 804);
        QTest::newRow("no aspect") << 0.0 << hd << QRect(0, 0, 1920, 1080);
        // The presenters fit the 16:9 program picture into a surface of any shape.
        QTest::newRow("16:9 on 16:10") << 16.0 / 9.0 << QSize(2560, 1600)
                                       << QRect(0, 80, 2560, 1440);
        QTest::newRow("16:9 on 4:3") << 16.0 / 9.0 << QSize(1024, 768) << QRect(0, 96, 1024, 576);
        QTest::newRow("16:9 on a tall surface")
            << 16.0 / 9.0 << QSize(180, 320) << QRect(0, 109, 180, 102);
        QTest::newRow("16:9 on 21:9") << 16.0 / 9.0 << QSize(2520, 1080)
                                      << QRect(300, 0, 1920, 1080);
    }
    void placementFitsPicturesCentred() {
        QFETCH(double, aspect);
        QFETCH(QSize, output);
        QFETCH(QRect, expected);
        const Placement p = placePicture(aspect, output.width(), output.height(),
                                         double(output.width()) / output.height());
        QCOMPARE(QRect(p.x0, p.y0, p.x1 - p.x0, p.y1 - p.y0), expected);

        // Outside the picture opaque black, inside untouched.
        std::vector<uint32_t> picture(size_t(output.width()) * output.height(), 0x00123456u);
        fillBarsOpaque(p, reinterpret_cast<uint8_t*>(picture.data()), output.width(),
                       output.height());
        for (int y = 0; y < output.height(); ++y) {
            for (int x = 0; x < output.width(); ++x) {
                const uint32_t want = expected.contains(x, y) ? 0x00123456u : 0xff000000u;
                if (picture[size_t(y) * output.width() + x] != want)
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2").arg(x).arg(y)));
            }
        }
    }

    void halvingAveragesBlocks() {
        const uint8_t source[2 * 4 * 2] = {0, 10, 20, 255, 4, 10, 21, 255,
                                           2, 10, 20, 255, 2, 11, 20, 255};
        uint8_t out[4];
        halveRows(source, 2, out, 0, 1);
        QCOMPARE(int(out[0]), 2);
        QCOMPARE(int(out[1]), 10);
        QCOMPARE(int(out[2]), 20);
        QCOMPARE(int(out[3]), 255);
    }
};

TAVRIN_TEST(TestCompositorKernels)
#include "tst_compositor_kernels.moc"
