/*
 * Checks how the effects element chooses between its built-in equaliser and the plug-in route. The
 * choice follows a global plug-in mode, the element's slot and, for the ITEM slot, whether the
 * element is marked audible. The tests push one buffer through a harness and compare samples and
 * the GAP flag with what that route should give. The slot must be set before the element starts,
 * and the global mode must be off again for the equaliser test.
 */
#include "common/tavrin_test.h"

#include "audio_routing/audio_routing_services.h"
#include "audio_test_support.h"
#include "program_audio/audio_effects.h"
#include "program_audio/program_audio_bridge.h"

#include <gst/check/gstharness.h>

using namespace tavrin::test::audio;

namespace {

struct EffectsHarness {
    GstHarness* harness;
    explicit EffectsHarness(const char* slot) {
        // A launch line sets the slot while the element is being built. An element created without
        // one would fail to start, as the first test shows.
        harness = gst_harness_new_parse(
            QStringLiteral("tavrinaudioeffects slot=%1").arg(QLatin1String(slot)).toUtf8());
        gst_harness_set_src_caps_str(harness, tavrin::kProgramAudioCaps);
    }
    ~EffectsHarness() { gst_harness_teardown(harness); }
    GstElement* element() const {
        // The parsed bin holds the one effects element.
        GstIterator* it = gst_bin_iterate_elements(GST_BIN(harness->element));
        GValue item = G_VALUE_INIT;
        GstElement* found = nullptr;
        if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            found = GST_ELEMENT(g_value_get_object(&item));
        }
        // Unsetting the value drops the reference that the iterator gave. The returned pointer is
        // borrowed and stays valid only as long as the harness keeps its bin.
        g_value_unset(&item);
        gst_iterator_free(it);
        return found;
    }
};

struct VstModeScope {
    explicit VstModeScope(bool enabled) { tavrin::setVstModeEnabled(enabled); }
    // Runs even when a failed check returns early from a test. It switches the mode off rather
    // than restoring an earlier value, so these scopes are not meant to be nested.
    ~VstModeScope() { tavrin::setVstModeEnabled(false); }
};

}  // namespace

class TestAudioEffects : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { initializeEngineAudio(); }

    void startWithoutSlotFails() {
        GstElement* pipeline = parsePipeline(QStringLiteral(
            "audiotestsrc num-buffers=4 ! audio/x-raw,format=F32LE,rate=48000,channels=2,"
            "layout=interleaved ! tavrinaudioeffects ! fakesink"));
        QVERIFY(pipeline);
        QCOMPARE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        QCOMPARE(waitForError(pipeline, 5000),
                 QStringLiteral("Audio effects require an explicit slot"));
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }

    void builtInEqualiserWhilePluginsAreOff() {
        EffectsHarness effects("master");
        // Only the middle band is raised, and the tone sits at 2500 Hz, where that band peaks. A
        // gain of 15 dB is a factor of about 5.62, so the 0.1 tone grows to about 0.56 and stays
        // below full scale.
        tavrin::setAudioEffectEqualizer(effects.element(), 0, 15, 0);
        const std::vector<float> input = sine(2500, 0.1, 48000);
        GstBuffer* out = gst_harness_push_and_pull(effects.harness, makeBuffer(input, 0));
        const double gain = rmsDb(samplesOf(out), 24000) - rmsDb(input, 24000);
        QVERIFY2(std::fabs(gain - 15.0) < 0.3, qPrintable(QString::number(gain)));
        gst_buffer_unref(out);
    }

    void pluginRoute_data() {
        QTest::addColumn<QString>("slot");
        QTest::addColumn<bool>("audible");
        QTest::addColumn<bool>("gap");
        QTest::addColumn<bool>("gapAfter");
        QTest::addColumn<bool>("zeroed");
        // The deck that is not ON AIR leaves the ITEM plug-in alone and its audio untouched.
        QTest::newRow("item, not audible") << "item" << false << false << false << false;
        QTest::newRow("item, not audible, gap") << "item" << false << true << true << false;
        // Plug-in audio: a gap is silence handed to the plug-in, and no longer a gap after it.
        QTest::newRow("item, audible") << "item" << true << false << false << false;
        // Audible is false here and the gap is still processed, so that flag holds back the ITEM
        // slot but not MASTER.
        QTest::newRow("master, gap") << "master" << false << true << false << true;
        QTest::newRow("edit") << "edit" << false << false << false << false;
    }

    void pluginRoute() {
        QFETCH(QString, slot);
        QFETCH(bool, audible);
        QFETCH(bool, gap);
        QFETCH(bool, gapAfter);
        QFETCH(bool, zeroed);
        // Declared before the harness, so it is destroyed after it: the element is torn down while
        // plug-in mode is still on.
        VstModeScope plugins(true);
        EffectsHarness effects(slot.toUtf8().constData());
        // The built-in equaliser is not used while plug-ins are on.
        tavrin::setAudioEffectEqualizer(effects.element(), 15, 15, 15);
        tavrin::setAudioEffectAudible(effects.element(), audible);
        const std::vector<float> input = sine(1000, 0.25, 960);
        GstBuffer* buffer = makeBuffer(input, 0);
        if (gap) {
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_GAP);
        }
        GstBuffer* out = gst_harness_push_and_pull(effects.harness, buffer);
        QCOMPARE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_GAP), gapAfter);
        // Exact equality is the proof that the equaliser was bypassed, since three bands at +15 dB
        // would change the sine. In the MASTER gap row the sine under the flag must have been
        // overwritten with zeros.
        QVERIFY(samplesOf(out) == (zeroed ? std::vector<float>(input.size(), 0.0f) : input));
        gst_buffer_unref(out);
    }

    void slotEnumerationMatchesPluginSlots() {
        GstElement* element = gst_element_factory_make("tavrinaudioeffects", nullptr);
        GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "slot");
        QVERIFY(spec && G_IS_PARAM_SPEC_ENUM(spec));
        auto* enumClass = G_PARAM_SPEC_ENUM(spec)->enum_class;
        // The numbers behind the nicks must match VstSlot. The value -1 means no slot and is also
        // the default, which is why starting without a choice fails.
        QCOMPARE(g_enum_get_value_by_nick(enumClass, "none")->value, -1);
        QCOMPARE(g_enum_get_value_by_nick(enumClass, "edit")->value, int(tavrin::VstSlot::EDIT));
        QCOMPARE(g_enum_get_value_by_nick(enumClass, "item")->value, int(tavrin::VstSlot::ITEM));
        QCOMPARE(g_enum_get_value_by_nick(enumClass, "master")->value,
                 int(tavrin::VstSlot::MASTER));
        QCOMPARE(G_PARAM_SPEC_ENUM(spec)->default_value, -1);
        gst_object_unref(element);
    }
};

TAVRIN_TEST(TestAudioEffects)
#include "tst_audio_effects.moc"
