// Network-video sender pictures: time to make the three pictures of one program frame (Fill
// straight, Key, Alpha) at 1920x1080 and 3840x2160 from the premultiplied picture, with the
// lookup table in the one pass the senders use, and with a division per colour byte as the peer
// in the same run. Both write into arrays kept from frame to frame.
#include "network_video/network_video_runtime.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <algorithm>
#include <array>
#include <random>

namespace {

QByteArray randomPremultiplied(int width, int height) {
    std::mt19937 random(7);
    QByteArray picture(qsizetype(width) * height * 4, Qt::Uninitialized);
    auto* bytes = reinterpret_cast<uint8_t*>(picture.data());
    for (qsizetype i = 0; i < picture.size(); i += 4) {
        const uint8_t alpha = uint8_t(random() % 3 == 0 ? 255 : random());
        for (int c = 0; c < 3; ++c)
            bytes[i + c] = uint8_t(random() % (alpha + 1u));
        bytes[i + 3] = alpha;
    }
    return picture;
}

inline uint8_t divide(uint8_t c, uint8_t a) {
    return uint8_t(std::min(255, (c * 255 + a / 2) / a));
}

// The peer: the same three pictures, dividing per colour byte.
void divisionPictures(const QByteArray& alpha, QByteArray& fill, QByteArray& key,
                      QByteArray& straight) {
    for (QByteArray* picture : {&fill, &key, &straight}) {
        if (picture->size() != alpha.size())
            *picture = QByteArray(alpha.size(), Qt::Uninitialized);
    }
    const auto* in = reinterpret_cast<const uint8_t*>(alpha.constData());
    auto* f = reinterpret_cast<uint8_t*>(fill.data());
    auto* k = reinterpret_cast<uint8_t*>(key.data());
    auto* s = reinterpret_cast<uint8_t*>(straight.data());
    for (qsizetype i = 0; i < alpha.size(); i += 4) {
        const uint8_t a = in[i + 3];
        for (int c = 0; c < 3; ++c) {
            const uint8_t value = a == 0 ? 0 : divide(in[i + c], a);
            f[i + c] = value;
            s[i + c] = value;
            k[i + c] = a;
        }
        f[i + 3] = 255;
        k[i + 3] = 255;
        s[i + 3] = a;
    }
}

void BM_ThreePicturesTable(benchmark::State& state) {
    const QByteArray alpha = randomPremultiplied(int(state.range(0)), int(state.range(1)));
    std::array<QByteArray, 4> pictures;
    for (auto _ : state) {
        tavrin::networkvideo::makeSenderPictures(alpha, 2 | 4 | 8, false, pictures);
        benchmark::DoNotOptimize(pictures[1].constData());
        benchmark::DoNotOptimize(pictures[2].constData());
        benchmark::DoNotOptimize(pictures[3].constData());
    }
}

void BM_ThreePicturesDivision(benchmark::State& state) {
    const QByteArray alpha = randomPremultiplied(int(state.range(0)), int(state.range(1)));
    QByteArray fill, key, straight;
    for (auto _ : state) {
        // The arrays are reused, as the senders reuse theirs.
        divisionPictures(alpha, fill, key, straight);
        benchmark::DoNotOptimize(fill.constData());
        benchmark::DoNotOptimize(key.constData());
        benchmark::DoNotOptimize(straight.constData());
    }
}

}  // namespace

BENCHMARK(BM_ThreePicturesTable)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreePicturesDivision)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
