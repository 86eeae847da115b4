#pragma once

#include <QtGlobal>

// Ranks of GStreamer decoders, which decide what automatic decoder selection picks. Both
// functions need an initialised GStreamer and must run before the pipelines they affect are
// built.

namespace tavrin {

// Hardware video decoders (decoder factories for video whose class names "Hardware") get rank 0
// when `softwareDecoding` is set and keep their rank otherwise; each one considered is logged
// as "GPU_DECODER <name> rank= <rank>". The registry id of the selected adapter does not change
// the ranks.
void configureVideoDecoders(qint64 registryId, bool softwareDecoding);

// Raises "avdec_aac" to rank 320 (primary + 64) when it ranks lower, so AAC audio prefers it.
void configureAudioDecoders();

}  // namespace tavrin
