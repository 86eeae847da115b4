#pragma once

// Scoped holders and small helpers for the GStreamer objects that media analysis and thumbnail
// generation create per call. Internal to the playlist library.

#include <QImage>
#include <QSize>
#include <QString>

#include <gst/gst.h>

#include <memory>

namespace tavrin::media {

struct GstObjectDeleter {
    void operator()(gpointer object) const {
        if (object) {
            gst_object_unref(object);
        }
    }
};

struct GObjectDeleter {
    void operator()(gpointer object) const {
        if (object) {
            g_object_unref(object);
        }
    }
};

struct GstSampleDeleter {
    void operator()(GstSample* sample) const {
        if (sample) {
            gst_sample_unref(sample);
        }
    }
};

struct GstMessageDeleter {
    void operator()(GstMessage* message) const {
        if (message) {
            gst_message_unref(message);
        }
    }
};

struct GstCapsDeleter {
    void operator()(GstCaps* caps) const {
        if (caps) {
            gst_caps_unref(caps);
        }
    }
};

template <typename T>
using GstObjectHolder = std::unique_ptr<T, GstObjectDeleter>;
template <typename T>
using GObjectHolder = std::unique_ptr<T, GObjectDeleter>;
using GstSampleHolder = std::unique_ptr<GstSample, GstSampleDeleter>;
using GstMessageHolder = std::unique_ptr<GstMessage, GstMessageDeleter>;
using GstCapsHolder = std::unique_ptr<GstCaps, GstCapsDeleter>;

// The error's message as text (empty without one); the error is cleared.
QString takeGErrorDetail(GError** error);

// The fully percent-encoded file URI of a local path, as GStreamer's URI handlers expect it.
QByteArray fileUri(const QString& path);

// Makes every decoder that the pipeline creates decode on at most `threads` threads, into
// pictures of its own that it copies into pooled ones rather than into freshly allocated ones
// (libav's: direct rendering off). Thumbnails
// are made a few at a time beside playout, so each job is held to about one core (the default).
// A libav decoder left to itself starts a thread per core, each holding frames of its own: at
// 1080p that is tens of megabytes a thread, for no picture a player shows in real time.
void configureDecoders(GstElement* pipeline, int threads = 1);
// The players' decoders (program decks, EDIT): two threads keep a 1080p stream of 50 or 60
// frames a second in real time with room to spare, at a fraction of a thread per core's memory.
inline constexpr int kPlayerDecoderThreads = 2;

// Embedded cover art of a tag list ("image", else "preview-image") fitted and centred on a
// black canvas of `size`; null when there is none that is safe to decode.
QImage artworkFromTags(const GstTagList* tags, const QSize& size);

}  // namespace tavrin::media
