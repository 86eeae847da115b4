/*
 * Computes the compositor's picture on the CPU: source frames are fitted into the output, turned
 * into premultiplied BGRA layers, blended in pairs over a background colour and, if wanted, halved
 * in size. The LayerSampler constructor works out the filter taps and which shortcuts the frame
 * allows; prepareRows then reads those tables to fill any range of rows of a layer. blendRows
 * combines up to four such layers, again by row range. The two functions named Reference do the
 * same two jobs pixel by pixel in double precision. Elsewhere AVX2 or SSE2 loops take whole groups
 * of pixels, and a narrower or scalar loop finishes the row.
 */
#include "compositor/compositor_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVRIN_BLEND_AVX2 1
#include <immintrin.h>
#endif

namespace tavrin::compositor {

namespace {

constexpr double kOutputAspect = 16.0 / 9.0;
// A chroma byte of 128 means no colour. On the 0..1 scale the matrix works in, that is 128/255,
// slightly more than 0.5.
constexpr double kChromaOffset = 128.0 / 255.0;

// The clamp comes first so that the cast only sees 0..255. lround takes halves away from zero, so
// 2.5 gives 3, whereas the vector stores round by the CPU's current mode, by default halves to
// even.
uint8_t toByte(double value) {
    return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
}

// Texture coordinate of output pixel `index` inside a picture scaled by `scale`; 0..1 inside.
double pictureCoordinate(int index, int outputSize, double scale) {
    // The 0.5 added to the index takes the pixel's centre. With outputSize 4 and scale 0.5, pixels
    // 0 to 3 give -0.25, 0.25, 0.75 and 1.25, so only the middle two lie inside the picture.
    return ((index + 0.5) / outputSize - 0.5) / scale + 0.5;
}

// Two neighbouring texels and the share of the second; the first one gets 1 - weight.
struct Taps {
    int i0;
    int i1;
    double weight;
};

// Linear filtering with clamp-to-edge addressing at texture coordinate `u` of a plane of `size`
// texels.
Taps linearTaps(double u, int size) {
    // Texel centres sit at half positions, hence the - 0.5. With size 4, u = 0.25 gives 0.5, so
    // texels 0 and 1 count half each; u = 0 gives -0.5, and both indices clamp to texel 0.
    const double texel = u * size - 0.5;
    // floor, not a plain cast: a cast would turn -0.5 into 0 and make the weight negative at the
    // left or top edge.
    const double base = std::floor(texel);
    const int i = static_cast<int>(base);
    return {std::clamp(i, 0, size - 1), std::clamp(i + 1, 0, size - 1), texel - base};
}

// Bilinear sample of one channel, not rounded. `channels` is the distance in bytes between
// neighbouring samples, so 2 with channel 0 or 1 reads one half of an interleaved chroma plane.
double sampleReference(const uint8_t* plane, int stride, int width, int height, int channels,
                       int channel, double u, double v) {
    const Taps tx = linearTaps(u, width);
    const Taps ty = linearTaps(v, height);
    auto at = [&](int x, int y) { return double(plane[y * stride + x * channels + channel]); };
    const double top = at(tx.i0, ty.i0) * (1 - tx.weight) + at(tx.i1, ty.i0) * tx.weight;
    const double bottom = at(tx.i0, ty.i1) * (1 - tx.weight) + at(tx.i1, ty.i1) * tx.weight;
    return top * (1 - ty.weight) + bottom * ty.weight;
}

int chromaSize(int size) {
    // Rounds up, so that the last column or row of an odd-sized frame still has chroma: 5 luma
    // samples go with 3 chroma samples.
    return (size + 1) / 2;
}

}  // namespace

// Builds a matrix for samples scaled to 0..1. kr and kb are the luma weights of red and blue, and
// green gets the rest; kr + kb must stay below 1 because kg is a divisor. Limited range stretches
// the 219 luma steps and 224 chroma steps to full scale.
ColorMatrix ycbcrToRgbMatrix(double kr, double kb, bool fullRange) {
    const double ys = fullRange ? 1.0 : 255.0 / 219.0;
    const double cs = fullRange ? 1.0 : 255.0 / 224.0;
    const double yo = fullRange ? 0.0 : 16.0 / 255.0;
    const double kg = 1.0 - kr - kb;
    const double r = 2.0 * (1.0 - kr) * cs;
    const double g1 = -2.0 * kb * (1.0 - kb) / kg * cs;
    const double g2 = -2.0 * kr * (1.0 - kr) / kg * cs;
    const double b = 2.0 * (1.0 - kb) * cs;
    ColorMatrix m;
    // Rows give R, G and B from Y, Cb, Cr and a constant 1. The last column folds in both offsets:
    // limited-range white, Y 235 with both chroma at 128, comes to (235 - 16) / 219 = 1 in each
    // row.
    const double rows[3][4] = {
        {ys, 0.0, r, -kChromaOffset * r - ys * yo},
        {ys, g1, g2, -kChromaOffset * (g1 + g2) - ys * yo},
        {ys, b, 0.0, -kChromaOffset * b - ys * yo},
    };
    // A byte copy, so ColorMatrix::rows has to stay a 3 by 4 array of double.
    std::memcpy(m.rows, rows, sizeof rows);
    return m;
}

// Fits the whole picture centred into the output: one scale is 1 and the other shrinks to keep the
// aspect. A 4:3 picture in a 16:9 output 1920 wide gets scaleX 0.75 and columns 240 up to, not
// including, 1680.
Placement placePicture(double aspect, int outputWidth, int outputHeight, double outputAspect) {
    Placement p;
    // Written as !(x > 0) so that NaN takes the default as well. The output aspect is settled
    // first because an unusable picture aspect falls back to it and then fills the output.
    if (!(outputAspect > 0.0) || !std::isfinite(outputAspect))
        outputAspect = kOutputAspect;
    if (!(aspect > 0.0) || !std::isfinite(aspect))
        aspect = outputAspect;
    p.scaleX = std::min(aspect / outputAspect, 1.0);
    p.scaleY = std::min(outputAspect / aspect, 1.0);
    // Finds the half-open range of pixels whose centre lies in the picture. It tests the same
    // pictureCoordinate the samplers use, so the edges of the range and the sampled positions
    // cannot disagree by a rounding step.
    auto range = [](int size, double scale, int* begin, int* end) {
        *begin = size;
        *end = 0;
        for (int i = 0; i < size; ++i) {
            const double u = pictureCoordinate(i, size, scale);
            if (u >= 0.0 && u <= 1.0) {
                *begin = std::min(*begin, i);
                *end = i + 1;
            }
        }
        // When no centre falls inside, begin is still at size; an empty range is stored as 0..0 so
        // that begin never exceeds end.
        if (*end <= *begin)
            *begin = *end = 0;
    };
    range(outputWidth, p.scaleX, &p.x0, &p.x1);
    range(outputHeight, p.scaleY, &p.y0, &p.y1);
    return p;
}

// Writes just the pixels outside the placement and leaves the picture area as it is. An empty
// placement therefore turns the whole output black.
void fillBarsOpaque(const Placement& placement, uint8_t* picture, int width, int height) {
    constexpr uint32_t kOpaqueBlack = 0xff000000u;
    // Pixels are written as 32-bit words, so the buffer has to be aligned for them and packed at
    // width * 4 bytes per row. On a little-endian machine the top byte of the word is alpha, the
    // fourth byte in memory.
    auto* pixels = reinterpret_cast<uint32_t*>(picture);
    for (int y = 0; y < height; ++y) {
        uint32_t* row = pixels + size_t(y) * width;
        if (y < placement.y0 || y >= placement.y1) {
            std::fill(row, row + width, kOpaqueBlack);
            continue;
        }
        std::fill(row, row + placement.x0, kOpaqueBlack);
        std::fill(row + placement.x1, row + width, kOpaqueBlack);
    }
}

// Per-pixel version of what LayerSampler does by rows: the result is premultiplied BGRA, and
// everything outside the placement becomes transparent, not black, so that lower layers show
// through there.
void prepareLayerReference(const SourceFrame& frame, const Placement& placement, uint8_t* layer,
                           int outputWidth, int outputHeight) {
    for (int y = 0; y < outputHeight; ++y) {
        for (int x = 0; x < outputWidth; ++x) {
            uint8_t* out = layer + (size_t(y) * outputWidth + x) * 4;
            if (x < placement.x0 || x >= placement.x1 || y < placement.y0 || y >= placement.y1) {
                std::memset(out, 0, 4);
                continue;
            }
            const double u = pictureCoordinate(x, outputWidth, placement.scaleX);
            const double v = pictureCoordinate(y, outputHeight, placement.scaleY);
            if (frame.format == PixelFormat::Bgra) {
                double s[4];
                for (int c = 0; c < 4; ++c)
                    s[c] = sampleReference(frame.planes[0], frame.strides[0], frame.width,
                                           frame.height, 4, c, u, v);
                // Colour is multiplied by the alpha after filtering, not before;
                // filterPremultiplyRow keeps the same order. A filtered value of 200 with alpha
                // 128 becomes 200 * 128 / 255 = 100.39, stored as 100.
                const double a = s[3] / 255.0;
                for (int c = 0; c < 3; ++c)
                    out[c] = toByte(s[c] * a);
                out[3] = toByte(s[3]);
            } else {
                // The chroma planes are sampled at the same u and v but over their own size, which
                // puts each chroma sample in the middle of the luma pixels it covers.
                const int cw = chromaSize(frame.width);
                const int ch = chromaSize(frame.height);
                const bool planar = frame.format == PixelFormat::I420;
                // The 1.0 at the end multiplies the matrix's constant column. Without a third
                // plane, Cb and Cr are channels 0 and 1 of plane 1.
                const double yuv[4] = {
                    sampleReference(frame.planes[0], frame.strides[0], frame.width, frame.height, 1,
                                    0, u, v)
                        / 255.0,
                    sampleReference(frame.planes[1], frame.strides[1], cw, ch, planar ? 1 : 2, 0, u,
                                    v)
                        / 255.0,
                    planar ? sampleReference(frame.planes[2], frame.strides[2], cw, ch, 1, 0, u, v)
                                 / 255.0
                           : sampleReference(frame.planes[1], frame.strides[1], cw, ch, 2, 1, u, v)
                                 / 255.0,
                    1.0};
                double rgb[3];
                for (int r = 0; r < 3; ++r) {
                    double sum = 0.0;
                    for (int k = 0; k < 4; ++k)
                        sum += frame.matrix.rows[r][k] * yuv[k];
                    rgb[r] = std::clamp(sum, 0.0, 1.0) * 255.0;
                }
                // The matrix yields R, G, B while the layer stores B, G, R, hence the reversed
                // indices.
                out[0] = toByte(rgb[2]);
                out[1] = toByte(rgb[1]);
                out[2] = toByte(rgb[0]);
                out[3] = 255;
            }
        }
    }
}

#if defined(__SSE2__)
namespace {

// Widens four bytes to four floats in 0..255, blue in lane 0 and alpha in lane 3. memcpy lets the
// pixel sit at any address.
inline __m128 loadPixel(const uint8_t* p) {
    int32_t word;
    std::memcpy(&word, p, 4);
    const __m128i zero = _mm_setzero_si128();
    __m128i v = _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero);
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero));
}

// Clamps before converting, so the two narrowing packs have nothing left to saturate, and writes
// exactly four bytes.
inline void storePixel(uint8_t* p, __m128 v) {
    v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    const __m128i i = _mm_cvtps_epi32(v);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128());
    const int32_t word = _mm_cvtsi128_si32(packed);
    std::memcpy(p, &word, 4);
}

inline __m128 alphaOf(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3));
}

}  // namespace
#endif

#if defined(TAVRIN_BLEND_AVX2)
// Lets single functions use AVX2 while the rest of the file is built for the baseline CPU. Such a
// function may therefore be called only after hasAvx2() has returned true.
#define TAVRIN_AVX2 __attribute__((target("avx2")))
namespace {

bool hasAvx2() {
    // A function-local static, so the CPU is asked once and later calls read the stored answer.
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

}  // namespace
#endif

namespace {

// Exact round(value * alpha / 255) for straight-alpha BGRA, alpha kept.
void premultiplyRow(const uint8_t* in, int count, uint8_t* out) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(128);
    const __m128i alphaMask = _mm_set1_epi32(int(0xff000000u));
    auto premultiply = [&](__m128i v) {
        // Spreads each pixel's alpha over its own four 16-bit lanes.
        const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 3, 3, 3)),
                                              _MM_SHUFFLE(3, 3, 3, 3));
        // value * alpha + 128 stays below 65536, so 16-bit lanes hold it unsigned.
        const __m128i t = _mm_add_epi16(_mm_mullo_epi16(v, a), half);
        // Divides by 255 without a division. For value 200 and alpha 128, t is 25728, t >> 8 is
        // 100, and 25828 >> 8 gives 100. At 255 * 255 the sum reaches 65407, still within 16 bits.
        return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
    };
    for (; i + 4 <= count; i += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 4));
        const __m128i colour = _mm_packus_epi16(premultiply(_mm_unpacklo_epi8(pixels, zero)),
                                                premultiply(_mm_unpackhi_epi8(pixels, zero)));
        // The multiplication also hit the alpha lane, where 128 would have become 64, so alpha is
        // taken from the source pixels instead.
        const __m128i result =
            _mm_or_si128(_mm_andnot_si128(alphaMask, colour), _mm_and_si128(alphaMask, pixels));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), result);
    }
#endif
    // Finishes the up to three pixels the vector loop leaves, or the whole row without SSE2, with
    // the same integer formula.
    for (; i < count; ++i) {
        const unsigned a = in[i * 4 + 3];
        for (int c = 0; c < 3; ++c) {
            const unsigned t = in[i * 4 + c] * a + 128;
            out[i * 4 + c] = uint8_t((t + (t >> 8)) >> 8);
        }
        out[i * 4 + 3] = uint8_t(a);
    }
}

// Horizontal linear filtering of a row already filtered vertically (4 floats per pixel),
// then premultiplication.
template <typename Tap>
void filterPremultiplyRow(const float* row, const Tap* taps, int count, uint8_t* out) {
#if defined(__SSE2__)
    const __m128 inv255 = _mm_set1_ps(1.0f / 255.0f);
    // Selects the filtered alpha as factor for the three colour lanes and 1 for the alpha lane, so
    // alpha is stored as filtered and not squared.
    const __m128 colourLanes = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    const __m128 one = _mm_set1_ps(1.0f);
    for (int i = 0; i < count; ++i) {
        const __m128 p0 = _mm_loadu_ps(row + taps[i].i0 * 4);
        const __m128 p1 = _mm_loadu_ps(row + taps[i].i1 * 4);
        const __m128 s =
            _mm_add_ps(p0, _mm_mul_ps(_mm_sub_ps(p1, p0), _mm_set1_ps(taps[i].weight)));
        const __m128 a = _mm_mul_ps(alphaOf(s), inv255);
        const __m128 factor =
            _mm_or_ps(_mm_and_ps(colourLanes, a), _mm_andnot_ps(colourLanes, one));
        storePixel(out + i * 4, _mm_mul_ps(s, factor));
    }
#else
    for (int i = 0; i < count; ++i) {
        const float* p0 = row + taps[i].i0 * 4;
        const float* p1 = row + taps[i].i1 * 4;
        float s[4];
        for (int c = 0; c < 4; ++c)
            s[c] = p0[c] + (p1[c] - p0[c]) * taps[i].weight;
        const float a = s[3] * (1.0f / 255.0f);
        // Adding 0.5 and truncating rounds to nearest here, since the clamped value is never
        // negative.
        for (int c = 0; c < 3; ++c)
            out[i * 4 + c] = uint8_t(std::clamp(s[c] * a, 0.0f, 255.0f) + 0.5f);
        out[i * 4 + 3] = uint8_t(std::clamp(s[3], 0.0f, 255.0f) + 0.5f);
    }
#endif
}

using Matrix = float[3][4];

// `begin` counts from the start of the row, so this loop can take over where the vector loops
// stopped without moving the pointers. The samples are 0..255, so the constant column must already
// be scaled by 255.
void convertYcbcrScalar(const Matrix& m, const float* y, const float* cb, const float* cr,
                        int begin, int count, uint8_t* out) {
    for (int i = begin; i < count; ++i) {
        for (int r = 0; r < 3; ++r) {
            const float v = m[r][0] * y[i] + m[r][1] * cb[i] + m[r][2] * cr[i] + m[r][3];
            // Matrix rows 0, 1, 2 are R, G, B and go to bytes 2, 1, 0 of the pixel.
            out[i * 4 + 2 - r] = uint8_t(std::clamp(v, 0.0f, 255.0f) + 0.5f);
        }
        out[i * 4 + 3] = 255;
    }
}

#if defined(__SSE2__)
// Four pixels per step; returns how many pixels it did.
int convertYcbcrSse2(const Matrix& m, const float* y, const float* cb, const float* cr, int count,
                     uint8_t* out) {
    // Each coefficient is spread over a full vector once, before the loop.
    __m128 k[3][4];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            k[r][c] = _mm_set1_ps(m[r][c]);
    const __m128 zero = _mm_setzero_ps();
    const __m128 max = _mm_set1_ps(255.0f);
    const __m128i opaque = _mm_set1_epi32(int(0xff000000u));
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 vy = _mm_loadu_ps(y + i);
        const __m128 vcb = _mm_loadu_ps(cb + i);
        const __m128 vcr = _mm_loadu_ps(cr + i);
        __m128i channel[3];
        for (int r = 0; r < 3; ++r) {
            // The terms are grouped as (Y + Cb) + (Cr + constant), whereas the scalar loop adds
            // from left to right, so the last bits of the float sums can differ.
            const __m128 v =
                _mm_add_ps(_mm_add_ps(_mm_mul_ps(k[r][0], vy), _mm_mul_ps(k[r][1], vcb)),
                           _mm_add_ps(_mm_mul_ps(k[r][2], vcr), k[r][3]));
            channel[r] = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(v, zero), max));
        }
        // Each channel is 0..255 in its own 32-bit lane, so shifts and ORs are enough to build a
        // pixel: blue in the low byte, then green, red and alpha 255, which is BGRA in
        // little-endian memory.
        const __m128i pixels = _mm_or_si128(_mm_or_si128(channel[2], _mm_slli_epi32(channel[1], 8)),
                                            _mm_or_si128(_mm_slli_epi32(channel[0], 16), opaque));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), pixels);
    }
    return i;
}
#endif

#if defined(TAVRIN_AVX2)
// The same as the SSE2 loop, eight pixels per step.
TAVRIN_AVX2 int convertYcbcrAvx2(const Matrix& m, const float* y, const float* cb, const float* cr,
                                 int count, uint8_t* out) {
    __m256 k[3][4];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            k[r][c] = _mm256_set1_ps(m[r][c]);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 max = _mm256_set1_ps(255.0f);
    const __m256i opaque = _mm256_set1_epi32(int(0xff000000u));
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 vy = _mm256_loadu_ps(y + i);
        const __m256 vcb = _mm256_loadu_ps(cb + i);
        const __m256 vcr = _mm256_loadu_ps(cr + i);
        __m256i channel[3];
        for (int r = 0; r < 3; ++r) {
            const __m256 v = _mm256_add_ps(
                _mm256_add_ps(_mm256_mul_ps(k[r][0], vy), _mm256_mul_ps(k[r][1], vcb)),
                _mm256_add_ps(_mm256_mul_ps(k[r][2], vcr), k[r][3]));
            channel[r] = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, zero), max));
        }
        // Everything stays inside 32-bit lanes, so the pixels come out in order without the
        // reordering across 128-bit halves that doubleChromaAvx2 needs.
        const __m256i pixels =
            _mm256_or_si256(_mm256_or_si256(channel[2], _mm256_slli_epi32(channel[1], 8)),
                            _mm256_or_si256(_mm256_slli_epi32(channel[0], 16), opaque));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), pixels);
    }
    return i;
}
#endif

#if defined(TAVRIN_AVX2)
// The vector loops below do the scalar loops' float operations in the same order, so they give
// the same values; each returns how many values it did, the scalar loop does the rest.

// Eight values of a vertical interpolation between two source rows per step.
TAVRIN_AVX2 int interpolateRowsAvx2(const uint8_t* top, const uint8_t* bottom, float weight,
                                    int count, float* out) {
    const __m256 w = _mm256_set1_ps(weight);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        // The narrow load reads just the eight bytes this step uses, so the loop never reads
        // beyond `count` values.
        const __m256i t =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + i)));
        const __m256i b =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom + i)));
        // Subtracts as signed integers before converting, since the bottom value may be smaller
        // than the top one.
        const __m256 difference = _mm256_cvtepi32_ps(_mm256_sub_epi32(b, t));
        _mm256_storeu_ps(out + i,
                         _mm256_add_ps(_mm256_cvtepi32_ps(t), _mm256_mul_ps(difference, w)));
    }
    return i;
}

// Chroma samples 1 .. of doubleChroma's inner loop, eight samples (sixteen outputs) per step;
// returns the first sample it did not do.
TAVRIN_AVX2 int doubleChromaAvx2(const float* chroma, int chromaWidth, float* out) {
    const __m256 quarter = _mm256_set1_ps(0.25f);
    const __m256 threeQuarters = _mm256_set1_ps(0.75f);
    int k = 1;
    // Strictly less, because `after` reads up to chroma[k + 8], which must still be in the row.
    // With a width of 10 one step does samples 1 to 8 and returns 9, the last sample, which is
    // left to edge().
    for (; k + 8 < chromaWidth; k += 8) {
        const __m256 before = _mm256_loadu_ps(chroma + k - 1);
        const __m256 here = _mm256_loadu_ps(chroma + k);
        const __m256 after = _mm256_loadu_ps(chroma + k + 1);
        const __m256 even =
            _mm256_add_ps(_mm256_mul_ps(quarter, before), _mm256_mul_ps(threeQuarters, here));
        const __m256 odd =
            _mm256_add_ps(_mm256_mul_ps(threeQuarters, here), _mm256_mul_ps(quarter, after));
        // Interleaved: e0 o0 e1 o1 e4 o4 e5 o5 | e2 o2 e3 o3 e6 o6 e7 o7, then in order.
        const __m256 low = _mm256_unpacklo_ps(even, odd);
        const __m256 high = _mm256_unpackhi_ps(even, odd);
        // 0x20 joins the two low halves and 0x31 the two high halves, which puts outputs 2k to 2k
        // + 15 in ascending order.
        _mm256_storeu_ps(out + 2 * k, _mm256_permute2f128_ps(low, high, 0x20));
        _mm256_storeu_ps(out + 2 * k + 8, _mm256_permute2f128_ps(low, high, 0x31));
    }
    return k;
}
#endif

// Vertical linear interpolation of `count` values between two source rows.
void interpolateRows(const uint8_t* top, const uint8_t* bottom, float weight, int count,
                     float* out) {
    int i = 0;
#if defined(TAVRIN_AVX2)
    if (hasAvx2())
        i = interpolateRowsAvx2(top, bottom, weight, count, out);
#endif
    // Weight 0 gives the top row unchanged; 10 above 30 at weight 0.25 gives 15. Results stay
    // unrounded in 0..255, so rounding happens once, when the pixel is stored.
    for (; i < count; ++i)
        out[i] = float(top[i]) + float(bottom[i] - top[i]) * weight;
}

// Linear filtering of a chroma row up to a luma row of `count` pixels whose first pixel sits on
// the first chroma sample's left half: every output sits a quarter of a chroma sample off one.
void doubleChroma(const float* chroma, int chromaWidth, int count, float* out) {
    auto at = [&](int k) { return chroma[std::clamp(k, 0, chromaWidth - 1)]; };
    // Does one chroma sample with clamped neighbours and checked output positions. With count 5
    // and 3 chroma samples, sample 2 writes output 4 and skips output 5.
    auto edge = [&](int k) {
        if (2 * k < count)
            out[2 * k] = 0.25f * at(k - 1) + 0.75f * at(k);
        if (2 * k + 1 < count)
            out[2 * k + 1] = 0.75f * at(k) + 0.25f * at(k + 1);
    };
    edge(0);
    int k = 1;
#if defined(TAVRIN_AVX2)
    if (hasAvx2())
        k = doubleChromaAvx2(chroma, chromaWidth, out);
#endif
    // Needs no checks as long as count is at least 2 * chromaWidth - 1: the last sample done here,
    // chromaWidth - 2, writes at most output 2 * chromaWidth - 3.
    for (; k < chromaWidth - 1; ++k) {
        out[2 * k] = 0.25f * chroma[k - 1] + 0.75f * chroma[k];
        out[2 * k + 1] = 0.75f * chroma[k] + 0.25f * chroma[k + 1];
    }
    // With a single chroma sample, edge(0) has already done the whole row.
    if (chromaWidth > 1)
        edge(chromaWidth - 1);
}

// Planar Y, Cb, Cr (0..255) to opaque BGRA.
void convertYcbcrRow(const Matrix& m, const float* y, const float* cb, const float* cr, int count,
                     uint8_t* out) {
    // Each stage starts where the one before stopped. For 15 pixels on an AVX2 machine, AVX2 does
    // 8, SSE2 gets the other 7 and does 4, and the scalar loop does the last 3.
    int done = 0;
#if defined(TAVRIN_AVX2)
    if (hasAvx2())
        done = convertYcbcrAvx2(m, y, cb, cr, count, out);
#endif
#if defined(__SSE2__)
    done += convertYcbcrSse2(m, y + done, cb + done, cr + done, count - done, out + done * 4);
#endif
    convertYcbcrScalar(m, y, cb, cr, done, count, out);
}

}  // namespace

// Works out in advance the taps of each visible column and row, so entry 0 of a table belongs to
// placement.x0 or y0, not to output pixel 0. No pixels are read here; the planes are read in
// prepareRows and must still be valid then.
LayerSampler::LayerSampler(const SourceFrame& frame, const Placement& placement, int outputWidth,
                           int outputHeight)
    : frame_(frame), placement_(placement), outputWidth_(outputWidth) {
    // A tap within rounding noise of a whole texel reads that texel alone, whichever side of it
    // the coordinate's rounding fell: that keeps unscaled pictures recognisable below.
    auto tap = [](const Taps& t) {
        // A weight of 0.9999999999 turns into the second texel alone with weight 0. The exact
        // comparisons with 0.0f below depend on this snapping.
        constexpr double noise = 1e-9;
        if (t.weight > 1.0 - noise)
            return Tap{t.i1, t.i1, 0.0f};
        if (t.weight < noise)
            return Tap{t.i0, t.i0, 0.0f};
        return Tap{t.i0, t.i1, float(t.weight)};
    };
    const bool ycbcr = frame.format != PixelFormat::Bgra;
    // Cb and Cr have the same size, so one second set of taps serves both.
    const int planes = ycbcr ? 2 : 1;
    for (int plane = 0; plane < planes; ++plane) {
        const int pw = plane == 0 ? frame.width : chromaSize(frame.width);
        const int ph = plane == 0 ? frame.height : chromaSize(frame.height);
        for (int x = placement.x0; x < placement.x1; ++x)
            columns_[plane].push_back(
                tap(linearTaps(pictureCoordinate(x, outputWidth, placement.scaleX), pw)));
        for (int y = placement.y0; y < placement.y1; ++y)
            rows_[plane].push_back(
                tap(linearTaps(pictureCoordinate(y, outputHeight, placement.scaleY), ph)));
    }
    // Luma columns that land exactly on source columns, one after the other, need no filtering:
    // the case of every picture that arrives at the output's width.
    lumaDirect_ = !columns_[0].empty();
    // An empty placement leaves the flag false, which also keeps the columns_[0][0] reads below
    // away from an empty vector.
    for (size_t i = 0; i < columns_[0].size() && lumaDirect_; ++i)
        lumaDirect_ =
            columns_[0][i].i0 == columns_[0][0].i0 + int(i) && columns_[0][i].weight == 0.0f;
    // A frame shown at its own width: chroma columns fall a quarter of a sample off their
    // neighbours, so a fixed 1:3 filter replaces the per-column taps.
    chromaDoubled_ =
        ycbcr && lumaDirect_ && columns_[0][0].i0 == 0 && int(columns_[0].size()) == frame.width;
    // Checks that the computed taps really are the ones doubleChroma assumes. At width 8, column 5
    // has k = 2 and must read samples 2 and 3 with weight 0.25, as it does. At width 5 there are 3
    // chroma samples and column 1 gets weight 0.4, so such a frame keeps its per-column taps.
    for (size_t i = 0; i < columns_[1].size() && chromaDoubled_; ++i) {
        const int k = int(i / 2);
        const int last = chromaSize(frame.width) - 1;
        const Tap& t = columns_[1][i];
        const bool even = i % 2 == 0;
        chromaDoubled_ = t.i0 == std::clamp(even ? k - 1 : k, 0, last)
                         && t.i1 == std::clamp(even ? k : k + 1, 0, last)
                         && std::abs(t.weight - (even ? 0.75f : 0.25f)) < 1e-4f;
    }
    // True only for a BGRA frame that covers the output one to one; prepareBgraRow then skips
    // filtering altogether.
    identity_ = frame.format == PixelFormat::Bgra && frame.width == outputWidth
                && frame.height == outputHeight && placement.x0 == 0 && placement.x1 == outputWidth
                && placement.y0 == 0 && placement.y1 == outputHeight && lumaDirect_
                && columns_[0][0].i0 == 0;
    // Indexing rows_[0] by y works because identity_ already requires the placement to span all
    // output rows.
    for (int y = 0; y < outputHeight && identity_; ++y)
        identity_ = rows_[0][y].i0 == y && rows_[0][y].weight == 0.0f;
    // Y, Cb and Cr stay in 0..255, so the constant column scales by 255.
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k)
            matrix_[r][k] = float(frame.matrix.rows[r][k]);
        matrix_[r][3] = float(frame.matrix.rows[r][3] * 255.0);
    }
}

// Fills every byte of rows rowBegin up to, not including, rowEnd and touches no other row, so a
// layer can be prepared in separate bands. The layer is packed at outputWidth * 4 bytes per row.
void LayerSampler::prepareRows(uint8_t* layer, int rowBegin, int rowEnd) const {
    const size_t rowBytes = size_t(outputWidth_) * 4;
    for (int y = rowBegin; y < rowEnd; ++y) {
        uint8_t* out = layer + rowBytes * y;
        if (y < placement_.y0 || y >= placement_.y1) {
            std::memset(out, 0, rowBytes);
            continue;
        }
        // Clears the columns beside the picture, since the row functions write only between x0 and
        // x1. With x0 = 240 and x1 = 1680 in a width of 1920 that is 960 bytes on each side.
        std::memset(out, 0, size_t(placement_.x0) * 4);
        std::memset(out + size_t(placement_.x1) * 4, 0, size_t(outputWidth_ - placement_.x1) * 4);
        if (frame_.format == PixelFormat::Bgra)
            prepareBgraRow(out, y);
        else
            prepareYcbcrRow(out, y);
    }
}

void LayerSampler::prepareBgraRow(uint8_t* out, int y) const {
    // Output row y is source row y here, so the integer path applies and neither taps nor floats
    // are needed.
    if (identity_) {
        premultiplyRow(frame_.planes[0] + size_t(frame_.strides[0]) * y, outputWidth_, out);
        return;
    }
    // The row table starts at the placement's first row, hence the subtraction; prepareRows calls
    // this only for rows inside the placement.
    const Tap& ty = rows_[0][y - placement_.y0];
    const uint8_t* top = frame_.planes[0] + size_t(frame_.strides[0]) * ty.i0;
    const uint8_t* bottom = frame_.planes[0] + size_t(frame_.strides[0]) * ty.i1;
    // Separable: first between the two source rows over the whole width (contiguous), then
    // between neighbouring columns per output pixel.
    thread_local std::vector<float> scratch;
    // The whole source row is interpolated, not just the columns in use. The scratch vector
    // belongs to the thread and keeps its capacity, so memory is allocated only when a row needs
    // more than before.
    const int values = frame_.width * 4;
    scratch.resize(size_t(values));
    float* row = scratch.data();
    interpolateRows(top, bottom, ty.weight, values, row);
    filterPremultiplyRow(row, columns_[0].data(), int(columns_[0].size()),
                         out + size_t(placement_.x0) * 4);
}

// Runs in three steps: interpolate between source rows, bring luma and chroma to the output
// columns, then convert colours. The steps pass floats in 0..255 to each other, so nothing is
// rounded before the conversion.
void LayerSampler::prepareYcbcrRow(uint8_t* out, int y) const {
    const Tap& ly = rows_[0][y - placement_.y0];
    // Chroma has its own row taps because its plane has about half as many rows.
    const Tap& cy = rows_[1][y - placement_.y0];
    const uint8_t* yTop = frame_.planes[0] + size_t(frame_.strides[0]) * ly.i0;
    const uint8_t* yBottom = frame_.planes[0] + size_t(frame_.strides[0]) * ly.i1;
    const uint8_t* cTop = frame_.planes[1] + size_t(frame_.strides[1]) * cy.i0;
    const uint8_t* cBottom = frame_.planes[1] + size_t(frame_.strides[1]) * cy.i1;
    const int lumaWidth = frame_.width;
    const int chromaWidth = chromaSize(frame_.width);
    const int count = placement_.x1 - placement_.x0;
    thread_local std::vector<float> scratch;
    // One block is cut into six runs: the source-width Y, Cb and Cr rows, then their output-width
    // versions. For width and count 1920 that is 1920 + 2 * 960 + 3 * 1920 = 9600 floats. The
    // pointers are taken after the resize because it may move the block.
    scratch.resize(size_t(lumaWidth) + 2 * size_t(chromaWidth) + 3 * size_t(count));
    float* lumaRow = scratch.data();
    float* cbRow = lumaRow + lumaWidth;
    float* crRow = cbRow + chromaWidth;
    float* lumaOut = crRow + chromaWidth;
    float* cbOut = lumaOut + count;
    float* crOut = cbOut + count;
    // Separable, as for BGRA; Y, Cb and Cr end up in three planar runs so that the colour
    // conversion works on whole vectors.
    const float lwy = ly.weight;
    const float cwy = cy.weight;
    interpolateRows(yTop, yBottom, lwy, lumaWidth, lumaRow);
    if (frame_.format == PixelFormat::I420) {
        const uint8_t* crTop = frame_.planes[2] + size_t(frame_.strides[2]) * cy.i0;
        const uint8_t* crBottom = frame_.planes[2] + size_t(frame_.strides[2]) * cy.i1;
        interpolateRows(cTop, cBottom, cwy, chromaWidth, cbRow);
        interpolateRows(crTop, crBottom, cwy, chromaWidth, crRow);
    } else {
        // The same interpolation as interpolateRows, but it also splits the interleaved plane:
        // even bytes go to the Cb run and odd bytes to the Cr run.
        for (int i = 0; i < chromaWidth; ++i) {
            cbRow[i] = float(cTop[2 * i]) + float(cBottom[2 * i] - cTop[2 * i]) * cwy;
            crRow[i] = float(cTop[2 * i + 1]) + float(cBottom[2 * i + 1] - cTop[2 * i + 1]) * cwy;
        }
    }

    const Tap* lx = columns_[0].data();
    const Tap* cx = columns_[1].data();
    const float* luma = lumaOut;
    if (lumaDirect_) {
        // Consecutive unfiltered columns are already lying in the source row, so the conversion
        // reads them in place, starting at the first visible one, and lumaOut stays unused.
        luma = lumaRow + lx[0].i0;
    } else {
        for (int i = 0; i < count; ++i) {
            const float l0 = lumaRow[lx[i].i0];
            lumaOut[i] = l0 + (lumaRow[lx[i].i1] - l0) * lx[i].weight;
        }
    }
    // chromaDoubled_ guarantees that count equals the frame width and that the first column is
    // source column 0, which doubleChroma relies on.
    if (chromaDoubled_) {
        doubleChroma(cbRow, chromaWidth, count, cbOut);
        doubleChroma(crRow, chromaWidth, count, crOut);
    } else {
        for (int i = 0; i < count; ++i) {
            const float w = cx[i].weight;
            cbOut[i] = cbRow[cx[i].i0] + (cbRow[cx[i].i1] - cbRow[cx[i].i0]) * w;
            crOut[i] = crRow[cx[i].i0] + (crRow[cx[i].i1] - crRow[cx[i].i0]) * w;
        }
    }
    // The planar runs start at the first visible column, so only the output pointer is moved by
    // x0.
    convertYcbcrRow(matrix_, luma, cbOut, crOut, count, out + size_t(placement_.x0) * 4);
}

void blendReference(const BlendParameters& p, int width, int height, uint8_t* composite,
                    uint8_t* alpha) {
    // The background holds blue in its low byte, then green and red; its top byte is ignored and
    // the background counts as opaque.
    const double background[4] = {double((p.background) & 0xff), double((p.background >> 8) & 0xff),
                                  double((p.background >> 16) & 0xff), 255.0};
    for (size_t i = 0; i < size_t(width) * height; ++i) {
        auto pixel = [&](const BlendLayer& layer, int c) {
            // A layer without pixels reads as fully transparent, so the formulas below need no
            // special case for it.
            return layer.pixels ? layer.pixels[i * 4 + c] / 255.0 : 0.0;
        };
        // A pair of layers (deck A/B, or the two DSK decks): the upper one at its gain, the lower
        // one at its gain but never beyond what the upper one leaves uncovered. With gains
        // p and 1 - p that is a true dissolve, p * U + (1 - p) * L, with no dip; with the lower
        // gain at 1 it is the upper layer over the lower one.
        auto pair = [&](const BlendLayer& upper, const BlendLayer& lower, double* out) {
            // Coverage counts the gain as well as the pixel's own alpha. With both layers opaque,
            // 200 at gain 0.25 over 100 at gain 1 cuts the lower weight to 0.75 and gives 50 + 75
            // = 125.
            const double upperAlpha = pixel(upper, 3) * upper.gain;
            const double lowerWeight = std::min(double(lower.gain), 1.0 - upperAlpha);
            for (int c = 0; c < 4; ++c)
                out[c] = pixel(upper, c) * upper.gain + pixel(lower, c) * lowerWeight;
        };
        double decks[4];
        double dsk[4];
        pair(p.upperDeck, p.lowerDeck, decks);
        pair(p.upperDsk, p.lowerDsk, dsk);
        double c[4];
        // The DSK pair lies over the decks, which show through where it leaves room. itemFade dims
        // the decks alone, while ftbVisible scales everything including alpha, so at 0 only the
        // background remains.
        for (int k = 0; k < 4; ++k)
            c[k] = (dsk[k] + decks[k] * p.itemFade * (1.0 - dsk[3])) * p.ftbVisible;
        for (int k = 0; k < 4; ++k) {
            // The background fills whatever c leaves uncovered, so the composite's alpha always
            // comes out as 255. The optional alpha picture gets c itself, premultiplied and
            // without background.
            composite[i * 4 + k] = toByte((c[k] + background[k] / 255.0 * (1.0 - c[3])) * 255.0);
            if (alpha)
                alpha[i * 4 + k] = toByte(c[k] * 255.0);
        }
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace {

// Step 0 marks an absent layer, whose base points to a single four-byte pixel. Loading a pair
// there would read eight bytes, so zeros are used instead.
TAVRIN_AVX2 inline __m256 loadPair(const uint8_t* pixels, size_t step, size_t i) {
    const __m128i two = step == 0
                            ? _mm_setzero_si128()
                            : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels + i * 4));
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(two));
}

// The shuffle works within each 128-bit half, so each of the two pixels gets its own alpha.
TAVRIN_AVX2 inline __m256 alphaOfPair(__m256 v) {
    return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3));
}

TAVRIN_AVX2 inline void storePair(uint8_t* out, __m256 v) {
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    const __m256i i = _mm256_cvtps_epi32(v);
    // Splitting the vector and packing its halves keeps the two pixels in order; a 256-bit pack
    // would work on each half separately and leave gaps between them.
    const __m128i words =
        _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

// Two pixels per step; the same arithmetic as the one-pixel loop below, lane by lane.
TAVRIN_AVX2 void blendPairsAvx2(const uint8_t* const base[4], const size_t step[4],
                                const float gain[4], const BlendParameters& p, size_t begin,
                                size_t end, uint8_t* composite, uint8_t* alpha) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 inv255 = _mm256_set1_ps(1.0f / 255.0f);
    const __m256 background = _mm256_setr_ps(
        float(p.background & 0xff), float((p.background >> 8) & 0xff),
        float((p.background >> 16) & 0xff), 255.0f, float(p.background & 0xff),
        float((p.background >> 8) & 0xff), float((p.background >> 16) & 0xff), 255.0f);
    const __m256 upperDeckGain = _mm256_set1_ps(gain[0]);
    const __m256 lowerDeckGain = _mm256_set1_ps(gain[1]);
    const __m256 upperDskGain = _mm256_set1_ps(gain[2]);
    const __m256 lowerDskGain = _mm256_set1_ps(gain[3]);
    const __m256 itemFade = _mm256_set1_ps(p.itemFade);
    const __m256 ftbVisible = _mm256_set1_ps(p.ftbVisible);
    for (size_t i = begin; i + 2 <= end; i += 2) {
        const __m256 upperDeck = _mm256_mul_ps(loadPair(base[0], step[0], i), upperDeckGain);
        // The gain is already in upperDeck, so its alpha lane is the coverage. Values here run
        // 0..255, hence the factor 1/255 before subtracting from 1.
        const __m256 lowerDeckWeight = _mm256_min_ps(
            lowerDeckGain, _mm256_sub_ps(one, _mm256_mul_ps(alphaOfPair(upperDeck), inv255)));
        const __m256 decks =
            _mm256_add_ps(upperDeck, _mm256_mul_ps(loadPair(base[1], step[1], i), lowerDeckWeight));
        const __m256 upperDsk = _mm256_mul_ps(loadPair(base[2], step[2], i), upperDskGain);
        const __m256 lowerDskWeight = _mm256_min_ps(
            lowerDskGain, _mm256_sub_ps(one, _mm256_mul_ps(alphaOfPair(upperDsk), inv255)));
        const __m256 dsk =
            _mm256_add_ps(upperDsk, _mm256_mul_ps(loadPair(base[3], step[3], i), lowerDskWeight));
        const __m256 under = _mm256_sub_ps(one, _mm256_mul_ps(alphaOfPair(dsk), inv255));
        const __m256 c = _mm256_mul_ps(
            _mm256_add_ps(dsk, _mm256_mul_ps(_mm256_mul_ps(decks, itemFade), under)), ftbVisible);
        const __m256 uncovered = _mm256_sub_ps(one, _mm256_mul_ps(alphaOfPair(c), inv255));
        storePair(composite + i * 4, _mm256_add_ps(c, _mm256_mul_ps(background, uncovered)));
        if (alpha)
            storePair(alpha + i * 4, c);
    }
}

}  // namespace
#endif

namespace {

// Whether every one of `count` BGRA pixels has alpha 255.
bool allOpaque(const uint8_t* pixels, size_t count) {
    // A bit survives the AND only if it is set in every pixel, so the top byte stays 0xff only
    // when each alpha is 255. Zero pixels count as opaque.
    uint32_t all = 0xffffffffu;
    for (size_t i = 0; i < count; ++i) {
        uint32_t pixel;
        std::memcpy(&pixel, pixels + i * 4, 4);
        all &= pixel;
    }
    return (all >> 24) == 0xffu;
}

}  // namespace

// Blends the given rows of four premultiplied layers, each packed at `width` pixels per row, and
// writes no other rows. `alpha` may be null.
void blendRows(const BlendParameters& p, int width, int rowBegin, int rowEnd, uint8_t* composite,
               uint8_t* alpha) {
    // Stands in for an absent layer: with step 0 each index reads this same pixel, so the blend
    // loops need no branch per layer.
    static const uint8_t zeroPixel[4] = {0, 0, 0, 0};
    // The order is fixed: the loops below use 0 and 1 as the upper and lower deck and 2 and 3 as
    // the upper and lower DSK.
    const BlendLayer* layers[4] = {&p.upperDeck, &p.lowerDeck, &p.upperDsk, &p.lowerDsk};
    const uint8_t* base[4];
    size_t step[4];
    float gain[4];
    for (int k = 0; k < 4; ++k) {
        // A layer with a gain of 0 or less, or NaN, is treated as absent.
        const bool present = layers[k]->pixels && layers[k]->gain > 0.0f;
        base[k] = present ? layers[k]->pixels : zeroPixel;
        step[k] = present ? 4 : 0;
        gain[k] = present ? layers[k]->gain : 0.0f;
    }
    size_t begin = size_t(rowBegin) * width;
    const size_t end = size_t(rowEnd) * width;
    // One layer at full strength, nothing faded and no alpha wanted: where all its pixels are
    // opaque the picture is that layer, exactly what the blend below would give, so the rows
    // are copied (the usual ON AIR picture, one deck playing).
    if (!alpha && p.itemFade == 1.0f && p.ftbVisible == 1.0f) {
        int drawn = -1;
        int count = 0;
        for (int k = 0; k < 4; ++k) {
            if (step[k] != 0) {
                drawn = k;
                ++count;
            }
        }
        // The count is tested first because `drawn` is still -1 when no layer is present; the
        // opacity scan comes last because it reads every pixel of the rows.
        if (count == 1 && gain[drawn] == 1.0f && allOpaque(base[drawn] + begin * 4, end - begin)) {
            std::memcpy(composite + begin * 4, base[drawn] + begin * 4, (end - begin) * 4);
            return;
        }
    }
#if defined(TAVRIN_BLEND_AVX2)
    if (hasAvx2()) {
        blendPairsAvx2(base, step, gain, p, begin, end, composite, alpha);
        // An odd pixel at the end goes through the one-pixel loop.
        begin = begin + (end - begin) / 2 * 2;
    }
#endif
#if defined(__SSE2__)
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 inv255 = _mm_set1_ps(1.0f / 255.0f);
    // _mm_set_ps takes the highest lane first, so alpha leads and blue ends up in lane 0, matching
    // loadPixel.
    const __m128 background =
        _mm_set_ps(255.0f, float((p.background >> 16) & 0xff), float((p.background >> 8) & 0xff),
                   float(p.background & 0xff));
    const __m128 upperDeckGain = _mm_set1_ps(gain[0]);
    const __m128 lowerDeckGain = _mm_set1_ps(gain[1]);
    const __m128 upperDskGain = _mm_set1_ps(gain[2]);
    const __m128 lowerDskGain = _mm_set1_ps(gain[3]);
    const __m128 itemFade = _mm_set1_ps(p.itemFade);
    const __m128 ftbVisible = _mm_set1_ps(p.ftbVisible);
    for (size_t i = begin; i < end; ++i) {
        const __m128 upperDeck = _mm_mul_ps(loadPixel(base[0] + i * step[0]), upperDeckGain);
        const __m128 lowerDeckWeight =
            _mm_min_ps(lowerDeckGain, _mm_sub_ps(one, _mm_mul_ps(alphaOf(upperDeck), inv255)));
        const __m128 decks =
            _mm_add_ps(upperDeck, _mm_mul_ps(loadPixel(base[1] + i * step[1]), lowerDeckWeight));
        const __m128 upperDsk = _mm_mul_ps(loadPixel(base[2] + i * step[2]), upperDskGain);
        const __m128 lowerDskWeight =
            _mm_min_ps(lowerDskGain, _mm_sub_ps(one, _mm_mul_ps(alphaOf(upperDsk), inv255)));
        const __m128 dsk =
            _mm_add_ps(upperDsk, _mm_mul_ps(loadPixel(base[3] + i * step[3]), lowerDskWeight));
        // The share the DSK pair leaves to the decks: a DSK alpha of 51 leaves 1 - 51 / 255 = 0.8.
        const __m128 under = _mm_sub_ps(one, _mm_mul_ps(alphaOf(dsk), inv255));
        const __m128 c =
            _mm_mul_ps(_mm_add_ps(dsk, _mm_mul_ps(_mm_mul_ps(decks, itemFade), under)), ftbVisible);
        const __m128 uncovered = _mm_sub_ps(one, _mm_mul_ps(alphaOf(c), inv255));
        storePixel(composite + i * 4, _mm_add_ps(c, _mm_mul_ps(background, uncovered)));
        if (alpha)
            storePixel(alpha + i * 4, c);
    }
#else
    const float background[4] = {float(p.background & 0xff), float((p.background >> 8) & 0xff),
                                 float((p.background >> 16) & 0xff), 255.0f};
    for (size_t i = begin; i < end; ++i) {
        float px[4][4];
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 4; ++c)
                px[k][c] = base[k][i * step[k] + c];
        const float upperDeckAlpha = px[0][3] * gain[0] / 255.0f;
        const float lowerDeckWeight = std::min(gain[1], 1.0f - upperDeckAlpha);
        const float upperDskAlpha = px[2][3] * gain[2] / 255.0f;
        const float lowerDskWeight = std::min(gain[3], 1.0f - upperDskAlpha);
        float c[4];
        float dsk[4];
        // Both pairs are finished for all four channels before the next loop, which needs dsk[3]
        // for every channel.
        for (int k = 0; k < 4; ++k) {
            dsk[k] = px[2][k] * gain[2] + px[3][k] * lowerDskWeight;
            c[k] = px[0][k] * gain[0] + px[1][k] * lowerDeckWeight;
        }
        for (int k = 0; k < 4; ++k)
            c[k] = (dsk[k] + c[k] * p.itemFade * (1.0f - dsk[3] / 255.0f)) * p.ftbVisible;
        // Kept apart from the loop above because each channel of the composite needs the final
        // c[3], which is computed last.
        for (int k = 0; k < 4; ++k) {
            composite[i * 4 + k] = uint8_t(
                std::clamp(c[k] + background[k] * (1.0f - c[3] / 255.0f), 0.0f, 255.0f) + 0.5f);
            if (alpha)
                alpha[i * 4 + k] = uint8_t(std::clamp(c[k], 0.0f, 255.0f) + 0.5f);
        }
    }
#endif
}

// Averages each 2 by 2 block into one pixel. The row range counts destination rows, so the source
// must hold 2 * rowEnd rows.
void halveRows(const uint8_t* source, int sourceWidth, uint8_t* destination, int rowBegin,
               int rowEnd) {
    // An odd source width drops its last column: 5 becomes 2. The source stride below still uses
    // the full width.
    const int width = sourceWidth / 2;
    const size_t sourceRow = size_t(sourceWidth) * 4;
    for (int y = rowBegin; y < rowEnd; ++y) {
        const uint8_t* a = source + sourceRow * (2 * y);
        const uint8_t* b = a + sourceRow;
        uint8_t* out = destination + size_t(width) * 4 * y;
        for (int x = 0; x < width * 4; ++x) {
            // Maps a destination byte to the same channel in the left pixel of its block: x = 5 is
            // channel 1 of pixel 1 and gives i = 9, with its right neighbour at 13.
            const int i = (x >> 2) * 8 + (x & 3);
            // The 2 rounds to nearest: 10, 11, 12 and 14 add up to 47, and 49 >> 2 gives 12 for a
            // mean of 11.75.
            out[x] = uint8_t((a[i] + a[i + 4] + b[i] + b[i + 4] + 2) >> 2);
        }
    }
}

}  // namespace tavrin::compositor
