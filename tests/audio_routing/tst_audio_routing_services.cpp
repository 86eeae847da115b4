/*
 * Runs two stereo frames through the plug-in step with the mode off, then on, and expects the
 * samples unchanged both times.
 */
#include "common/tavrin_test.h"

#include "audio_routing/audio_routing_services.h"

#include <vector>

class TestAudioRoutingServices : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pluginsOffLeaveSamplesDry() {
        std::vector<float> samples = {0.25f, -0.5f, 1.0f, 0.0f};
        const std::vector<float> before = samples;
        for (bool enabled : {false, true}) {
            tavrin::setVstModeEnabled(enabled);
            QCOMPARE(tavrin::vstModeEnabled(), enabled);
            tavrin::processVst(tavrin::VstSlot::MASTER, samples.data(), samples.size() / 2);
            QVERIFY(samples == before);
        }
        // The mode outlives each call, so the test ends with it off again.
        tavrin::setVstModeEnabled(false);
    }
};

TAVRIN_TEST(TestAudioRoutingServices)
#include "tst_audio_routing_services.moc"
