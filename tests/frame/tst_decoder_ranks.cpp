#include "common/tavrin_test.h"
#include "frame/decoder_ranks.h"

#include <QMap>

#include <gst/gst.h>

namespace {

struct DummyDecoder {
    const char* name;
    const char* klass;
};

// Elements registered in this process only, standing for what plug-ins may bring.
constexpr DummyDecoder kDummies[] = {
    {"tavrintesthwdec", "Codec/Decoder/Video/Hardware"},
    {"tavrintestswdec", "Codec/Decoder/Video"},
    {"tavrintestlowerhwdec", "Codec/Decoder/Video/hardware"},
    {"tavrintesthwaudiodec", "Codec/Decoder/Audio/Hardware"},
    {"tavrintesthwparser", "Codec/Parser/Video/Hardware"},
    {"vtdec", "Codec/Decoder/Video"},
    {"vtdec_hw", "Codec/Decoder/Video/Hardware"},
};

constexpr guint kInitialRank = GST_RANK_PRIMARY;

void dummyClassInit(gpointer klass, gpointer data) {
    const auto* dummy = static_cast<const DummyDecoder*>(data);
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), dummy->name, dummy->klass,
                                          "Decoder that only exists in the test", "Tavrin");
}

bool registerDummy(const DummyDecoder& dummy) {
    GTypeInfo info{};
    info.class_size = sizeof(GstElementClass);
    info.class_init = dummyClassInit;
    info.class_data = &dummy;
    info.instance_size = sizeof(GstElement);
    const QByteArray typeName = QByteArray("TavrinTestDummy_") + dummy.name;
    const GType type =
        g_type_register_static(GST_TYPE_ELEMENT, typeName.constData(), &info, GTypeFlags(0));
    return gst_element_register(nullptr, dummy.name, kInitialRank, type);
}

GstPluginFeature* feature(const char* name) {
    return gst_registry_lookup_feature(gst_registry_get(), name);
}

guint rankOf(const char* name) {
    GstPluginFeature* found = feature(name);
    if (!found)
        return G_MAXUINT;
    const guint rank = gst_plugin_feature_get_rank(found);
    gst_object_unref(found);
    return rank;
}

void setRank(const char* name, guint rank) {
    if (GstPluginFeature* found = feature(name)) {
        gst_plugin_feature_set_rank(found, rank);
        gst_object_unref(found);
    }
}

using Ranks = QMap<QString, int>;

}  // namespace

class TestDecoderRanks : public QObject {
    Q_OBJECT

private:
    guint aacRankAtStart_ = 0;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(gst_init_check(nullptr, nullptr, nullptr));
        for (const DummyDecoder& dummy : kDummies)
            QVERIFY2(registerDummy(dummy), dummy.name);
        aacRankAtStart_ = rankOf("avdec_aac");
        QVERIFY2(aacRankAtStart_ != G_MAXUINT, "avdec_aac (gstreamer1.0-libav) is needed");
    }

    void init() {
        for (const DummyDecoder& dummy : kDummies)
            setRank(dummy.name, kInitialRank);
        setRank("avdec_aac", aacRankAtStart_);
    }

    void videoDecoders_data() {
        QTest::addColumn<bool>("softwareDecoding");
        QTest::addColumn<qint64>("registryId");
        QTest::addColumn<Ranks>("expected");

        const Ranks hardwareAllowed = {{"tavrintesthwdec", kInitialRank},
                                       {"tavrintestswdec", kInitialRank},
                                       {"tavrintestlowerhwdec", kInitialRank},
                                       {"tavrintesthwaudiodec", kInitialRank},
                                       {"tavrintesthwparser", kInitialRank},
                                       {"vtdec", 384},
                                       {"vtdec_hw", 512}};
        Ranks software = hardwareAllowed;
        software["tavrintesthwdec"] = 0;
        software["vtdec"] = 0;
        software["vtdec_hw"] = 0;

        QTest::newRow("hardware decoding allowed") << false << qint64(1) << hardwareAllowed;
        QTest::newRow("software decoding") << true << qint64(1) << software;
        QTest::newRow("software decoding, other adapter")
            << true << ((qint64(226) << 20) | 128) << software;
    }

    // Only video decoders marked "Hardware" (case as written) and the two named ones are
    // touched, and each of those is logged with the rank it ends up with.
    void videoDecoders() {
        QFETCH(bool, softwareDecoding);
        QFETCH(qint64, registryId);
        QFETCH(Ranks, expected);

        for (const char* name : {"tavrintesthwdec", "vtdec", "vtdec_hw"}) {
            const QByteArray line = QByteArray("GPU_DECODER ") + name + " rank= "
                                    + QByteArray::number(expected.value(QLatin1String(name)));
            QTest::ignoreMessage(QtInfoMsg, line.constData());
        }
        tavrin::configureVideoDecoders(registryId, softwareDecoding);
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(int(rankOf(it.key().toUtf8().constData())), it.value());
    }

    void aacDecoderPreferred_data() {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("none") << 0 << 320;
        QTest::newRow("primary") << int(GST_RANK_PRIMARY) << 320;
        QTest::newRow("just below") << 319 << 320;
        QTest::newRow("already there") << 320 << 320;
        QTest::newRow("higher stays") << 400 << 400;
    }

    void aacDecoderPreferred() {
        QFETCH(int, before);
        QFETCH(int, after);
        setRank("avdec_aac", guint(before));
        tavrin::configureAudioDecoders();
        QCOMPARE(int(rankOf("avdec_aac")), after);
    }

    void cleanupTestCase() { setRank("avdec_aac", aacRankAtStart_); }
};

TAVRIN_TEST(TestDecoderRanks)
#include "tst_decoder_ranks.moc"
