#pragma once

// "tavrincoreaudiosrc": one audio input, chosen by its id, stamped on the pipeline clock.

#include <gst/gst.h>

G_BEGIN_DECLS
GType audio_input_source_get_type(void);
G_END_DECLS
