// What thumbnail generation takes from a media file besides the decoders' pictures: the time
// stamps and sample values of decoded audio, mapped onto waveform columns, and the bytes of
// embedded cover art, checked before Qt decodes them. Neither may crash on any value.
//
// Input: byte 0 the column count, bytes 1-8 the mapping duration, 9-10 the sample rate, then
// buffers of [flags][8-byte time][2-byte count][count floats]. The whole input is also offered
// as a cover picture.

#include <QImage>

#include <gst/gst.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "playlist/thumbnail_gst_support.h"
#include "playlist/thumbnail_waveform.h"

namespace {

template <typename T>
bool take(const uint8_t*& data, size_t& size, T* value) {
    if (size < sizeof(T)) {
        return false;
    }
    std::memcpy(value, data, sizeof(T));
    data += sizeof(T);
    size -= sizeof(T);
    return true;
}

void mapWaveform(const uint8_t* data, size_t size) {
    uint8_t columns = 0;
    int64_t durationNs = 0;
    uint16_t rate = 0;
    if (!take(data, size, &columns) || !take(data, size, &durationNs) || !take(data, size, &rate)) {
        return;
    }
    tavrin::media::WaveformColumns waveform(int(columns) + 1, durationNs > 0 ? durationNs : 1,
                                            int(rate) + 1);
    std::vector<float> samples;
    uint8_t flags = 0;
    uint64_t pts = 0;
    uint16_t count = 0;
    while (take(data, size, &flags) && take(data, size, &pts) && take(data, size, &count)) {
        const size_t available = std::min<size_t>(count, size / sizeof(float));
        samples.resize(available);
        if (available > 0) {
            std::memcpy(samples.data(), data, available * sizeof(float));
        }
        data += available * sizeof(float);
        size -= available * sizeof(float);
        waveform.addSamples((flags & 1) ? std::optional<quint64>(pts) : std::nullopt,
                            samples.data(), samples.size());
    }
}

void offerCoverArt(const uint8_t* data, size_t size) {
    GstTagList* tags = gst_tag_list_new_empty();
    GstBuffer* buffer = gst_buffer_new_memdup(data, size);
    GstSample* sample = gst_sample_new(buffer, nullptr, nullptr, nullptr);
    gst_tag_list_add(tags, GST_TAG_MERGE_APPEND, GST_TAG_IMAGE, sample, nullptr);
    const QImage art = tavrin::media::artworkFromTags(tags, QSize(120, 68));
    if (!art.isNull() && art.size() != QSize(120, 68)) {
        std::abort();
    }
    gst_sample_unref(sample);
    gst_buffer_unref(buffer);
    gst_tag_list_unref(tags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool initialised = gst_init_check(nullptr, nullptr, nullptr);
    if (!initialised) {
        std::abort();
    }
    mapWaveform(data, size);
    if (size > 0) {
        offerCoverArt(data, size);
    }
    return 0;
}
