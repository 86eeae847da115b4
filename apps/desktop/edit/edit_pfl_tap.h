#pragma once

// The EDIT deck's pre-fade tap: a pad probe that copies the stereo float audio passing a pad
// into the PFL ring as time-stamped packets, and advances the ring's generation on the events
// after which queued audio must not play.

#include "audio_routing/edit_pfl_feed.h"

#include <gst/gst.h>

#include <memory>

namespace tavrin::edit {

struct PflTap {
    gulong probe = 0;
    // The tap's producer token on the feed; valid while the probe is installed.
    const void* token = nullptr;
};

// Installs the tap on `pad` for buffers, downstream events and flushes. `pipeline` (not owned)
// gives the clock and base time. The tap writes only while its token holds the feed's producer
// claim. A probe id of 0: the tap could not be installed.
PflTap installEditPflTap(GstPad* pad, std::shared_ptr<EditPflFeed> feed, GstElement* pipeline);

}  // namespace tavrin::edit
