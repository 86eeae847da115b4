#pragma once

// Pixel kernels of the program compositor. Every formula exists twice: a plain scalar reference
// in double precision that states the maths, and a fast row kernel (float, vectorisable inner
// loops, called on row ranges from several threads) that must stay within one 8-bit step of it.
//
// Pictures are 8-bit BGRA rows (B, G, R, A in memory), `width * 4` bytes apart unless a stride
// is given. A prepared layer is an output-sized picture in premultiplied BGRA, transparent
// outside the fitted picture.

#include <cstdint>
#include <vector>

namespace tavrin::compositor {

enum class PixelFormat { Bgra, Nv12, I420 };

// Coefficients of (Y, Cb, Cr, 1) for red, green and blue, on values normalised to 0..1.
struct ColorMatrix {
    double rows[3][4] = {};
};

ColorMatrix ycbcrToRgbMatrix(double kr, double kb, bool fullRange);

// One decoded frame as the kernels read it. NV12: plane 0 is Y (width x height), plane 1 is
// interleaved CbCr (ceil(width/2) x ceil(height/2)). I420: the same, with Cb in plane 1 and Cr
// in plane 2, as decoders deliver it. BGRA: plane 0, straight alpha.
struct SourceFrame {
    PixelFormat format = PixelFormat::Bgra;
    int width = 0;
    int height = 0;
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    ColorMatrix matrix;
};

// Where a picture of display aspect `aspect` lands when fitted centred into the output (16:9
// unless `outputAspect` says otherwise): its scale relative to the output and the output pixels
// whose centres fall inside it.
struct Placement {
    double scaleX = 1.0;
    double scaleY = 1.0;
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

Placement placePicture(double aspect, int outputWidth, int outputHeight,
                       double outputAspect = 16.0 / 9.0);

// Paints the output pixels outside `placement` opaque black (a prepared layer leaves them
// transparent), so that the picture can be shown as it is.
void fillBarsOpaque(const Placement& placement, uint8_t* picture, int width, int height);

// Reference: fills the whole output-sized prepared layer.
void prepareLayerReference(const SourceFrame& frame, const Placement& placement, uint8_t* layer,
                           int outputWidth, int outputHeight);

// Sampling positions of one frame in one placement, computed once per frame and shared by the
// threads that fill its rows.
class LayerSampler {
public:
    LayerSampler(const SourceFrame& frame, const Placement& placement, int outputWidth,
                 int outputHeight);
    // Fills output rows [rowBegin, rowEnd) of the prepared layer.
    void prepareRows(uint8_t* layer, int rowBegin, int rowEnd) const;

private:
    struct Tap {
        int i0 = 0;
        int i1 = 0;
        float weight = 0.0f;  // of i1
    };
    void prepareBgraRow(uint8_t* out, int y) const;
    void prepareYcbcrRow(uint8_t* out, int y) const;

    SourceFrame frame_;
    Placement placement_;
    int outputWidth_ = 0;
    bool identity_ = false;    // BGRA at the output size: premultiplication only
    bool lumaDirect_ = false;  // output columns hit consecutive source columns exactly
    bool chromaDoubled_ = false;
    float matrix_[3][4] = {};
    std::vector<Tap> columns_[2];  // per output column inside the placement: luma, chroma
    std::vector<Tap> rows_[2];     // per output row inside the placement: luma, chroma
};

struct BlendLayer {
    const uint8_t* pixels = nullptr;  // prepared layer, or none
    float gain = 0.0f;
};

struct BlendParameters {
    BlendLayer lowerDeck;
    BlendLayer upperDeck;
    BlendLayer lowerDsk;
    BlendLayer upperDsk;
    float itemFade = 1.0f;    // on the deck group only
    float ftbVisible = 1.0f;  // 1 - fade-to-black coverage
    uint32_t background = 0;  // 0xRRGGBB
};

// Reference: composes the whole picture. `alpha` (optional) receives the premultiplied layers
// after fade to black, before the background.
void blendReference(const BlendParameters& parameters, int width, int height, uint8_t* composite,
                    uint8_t* alpha);

// Fast kernel: rows [rowBegin, rowEnd) of the same picture.
void blendRows(const BlendParameters& parameters, int width, int rowBegin, int rowEnd,
               uint8_t* composite, uint8_t* alpha);

// Halves a picture in both directions (each output pixel is the mean of a 2 x 2 block, which
// is what linear filtering gives at exactly half size). Rows [rowBegin, rowEnd) of the output.
void halveRows(const uint8_t* source, int sourceWidth, uint8_t* destination, int rowBegin,
               int rowEnd);

}  // namespace tavrin::compositor
