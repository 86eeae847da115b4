#include "frame/decoder_ranks.h"

#include <QLoggingCategory>
#include <QString>

#include <gst/gst.h>

#include <cstring>

namespace tavrin {
namespace {

Q_LOGGING_CATEGORY(lcDecoders, "tavrin.gpu")

constexpr guint kPreferredAacRank = GST_RANK_PRIMARY + 64;

// Decoders that count as hardware whatever their class says, with the rank each one gets
// while hardware decoding is allowed.
struct NamedHardwareDecoder {
    const char* name;
    guint rank;
};
constexpr NamedHardwareDecoder kNamedHardwareDecoders[] = {
    {"vtdec_hw", 512},
    {"vtdec", 384},
};

const NamedHardwareDecoder* namedHardwareDecoder(const char* name) {
    for (const NamedHardwareDecoder& decoder : kNamedHardwareDecoders) {
        if (std::strcmp(decoder.name, name) == 0)
            return &decoder;
    }
    return nullptr;
}

}  // namespace

void configureVideoDecoders(qint64 registryId, bool softwareDecoding) {
    Q_UNUSED(registryId)
    GList* factories = gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO, GST_RANK_NONE);
    for (GList* item = factories; item; item = item->next) {
        auto* factory = GST_ELEMENT_FACTORY(item->data);
        auto* feature = GST_PLUGIN_FEATURE(factory);
        const char* name = gst_plugin_feature_get_name(feature);
        const char* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
        const NamedHardwareDecoder* named = namedHardwareDecoder(name);
        if (!named && !(klass && std::strstr(klass, "Hardware")))
            continue;
        if (softwareDecoding)
            gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
        else if (named)
            gst_plugin_feature_set_rank(feature, named->rank);
        qCInfo(lcDecoders).noquote() << QStringLiteral("GPU_DECODER %1 rank= %2")
                                            .arg(QString::fromUtf8(name))
                                            .arg(gst_plugin_feature_get_rank(feature));
    }
    gst_plugin_feature_list_free(factories);
}

void configureAudioDecoders() {
    GstElementFactory* factory = gst_element_factory_find("avdec_aac");
    if (!factory)
        return;
    auto* feature = GST_PLUGIN_FEATURE(factory);
    if (gst_plugin_feature_get_rank(feature) < kPreferredAacRank)
        gst_plugin_feature_set_rank(feature, kPreferredAacRank);
    gst_object_unref(factory);
}

}  // namespace tavrin
