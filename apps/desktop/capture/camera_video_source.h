#pragma once

// "tavrinavfvideosrc": one camera, chosen by its id, delivering packed BGRA frames.

#include <gst/gst.h>

G_BEGIN_DECLS
GType camera_video_source_get_type(void);
G_END_DECLS
