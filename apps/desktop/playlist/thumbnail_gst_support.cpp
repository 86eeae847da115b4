#include "playlist/thumbnail_gst_support.h"

#include <QUrl>

#include <cstring>

namespace tavrin::media {

QString takeGErrorDetail(GError** error) {
    if (!error || !*error) {
        return {};
    }
    QString text = (*error)->message ? QString::fromUtf8((*error)->message) : QString();
    g_clear_error(error);
    return text;
}

namespace {

void configureDecoder(GstBin*, GstBin*, GstElement* element, gpointer data) {
    const int threads = GPOINTER_TO_INT(data);
    // Decoders only: converters and scalers have thread counts of their own choosing.
    GstElementFactory* factory = gst_element_get_factory(element);
    const char* klass =
        factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
    if (!klass || !std::strstr(klass, "Decoder"))
        return;
    GObjectClass* type = G_OBJECT_GET_CLASS(element);
    // libav's decoders decode into downstream's pictures directly, but hold on to those they
    // keep as references, so the base class copies nearly every picture into a block allocated
    // for it alone and freed a frame later. Without it they decode into pictures of their own
    // and copy each into a pooled one: the same copy, without a picture's allocation per frame.
    if (GParamSpec* direct = g_object_class_find_property(type, "direct-rendering");
        direct && G_PARAM_SPEC_VALUE_TYPE(direct) == G_TYPE_BOOLEAN
        && (direct->flags & G_PARAM_WRITABLE))
        g_object_set(element, "direct-rendering", FALSE, nullptr);
    // The thread properties of the decoders on this system: libav's, dav1d's and libvpx's.
    for (const char* name : {"max-threads", "n-threads", "threads"}) {
        GParamSpec* property = g_object_class_find_property(type, name);
        if (!property || !(property->flags & G_PARAM_WRITABLE)) {
            continue;
        }
        if (G_PARAM_SPEC_VALUE_TYPE(property) == G_TYPE_INT) {
            g_object_set(element, name, threads, nullptr);
        } else if (G_PARAM_SPEC_VALUE_TYPE(property) == G_TYPE_UINT) {
            g_object_set(element, name, guint(threads), nullptr);
        }
    }
}

}  // namespace

void configureDecoders(GstElement* pipeline, int threads) {
    if (GST_IS_BIN(pipeline) && threads > 0) {
        g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(configureDecoder),
                         GINT_TO_POINTER(threads));
    }
}

QByteArray fileUri(const QString& path) {
    return QUrl::fromLocalFile(path).toEncoded(QUrl::FullyEncoded);
}

}  // namespace tavrin::media
