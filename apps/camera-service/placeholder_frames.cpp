#include "camera-service/placeholder_frames.h"

#include "camera-service/camera_protocol.h"

#include <cairo.h>

namespace tavrin::camera {

FramePtr renderPlaceholder(bool withText, CoreError* error) {
    auto memory = std::make_shared<FrameMemory>();
    if (!makeFrameMemory(memory.get(),
                         withText ? "tavrin-camera-waiting" : "tavrin-camera-black")) {
        *error = {"TavCamera.Buffer", 1};
        return nullptr;
    }
    // Cairo's ARGB32 is premultiplied native-endian, so B, G, R, A in memory here.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        memory->pixels, CAIRO_FORMAT_ARGB32, kWidth, kHeight, int(kStride));
    cairo_t* context = cairo_create(surface);
    if (cairo_status(context) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(context);
        cairo_surface_destroy(surface);
        *error = {"TavCamera.Buffer", 2};
        return nullptr;
    }
    cairo_set_source_rgba(context, 0, 0, 0, 1);
    cairo_paint(context);
    if (withText) {
        cairo_select_font_face(context, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL,
                               CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(context, 28);
        cairo_set_source_rgba(context, 1, 1, 1, 1);
        // Baseline at the vertical middle, 60 pixels from the left edge.
        cairo_move_to(context, 60, kHeight / 2);
        cairo_show_text(context, kDeviceName);
    }
    cairo_surface_flush(surface);
    cairo_destroy(context);
    cairo_surface_destroy(surface);

    auto frame = std::make_shared<CameraFrame>();
    frame->width = kWidth;
    frame->height = kHeight;
    frame->fourcc = kFourccBgra;
    frame->descriptor = memory->descriptor;
    frame->pixels = memory->pixels;
    frame->release = [memory] {};  // keeps the memory for as long as the frame lives
    return frame;
}

}  // namespace tavrin::camera
