/*
 * Plays a tone through the effects element of the MASTER slot into a PulseAudio sink and compares
 * the recorded level in three states: no plug-in, a plug-in of -6.02 dB, and that plug-in's
 * process killed. playedToneDb makes one playback and returns one level, and childProcesses finds
 * the process to kill. The first, dry level is the reference for the two later ones, so the steps
 * of the test depend on their order.
 */
#include "audio_fixture.h"
#include "audio_routing/vst_bridge.h"
#include "audio_routing/vst_service.h"
#include "common/tavrin_test.h"
#include "program_audio/audio_effects.h"
#include "vst_fixture.h"

#include "../../addons/addon_fixture.h"
#include "addons/binary_verification.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gst/gst.h>

#include <cmath>

#include <signal.h>
#include <unistd.h>

using tavrin::VstService;
using tavrin::VstSlot;

namespace {

// A 1 kHz tone through the MASTER effects element into the shared test sink, recorded from its
// monitor; returns the tone's level in dB.
double playedToneDb() {
    // The recorder must already deliver data when the pipeline starts, or the beginning of the
    // tone would be lost. Each failure in this function returns -200, far below a real level, so
    // the callers' range checks fail on it.
    audiotest::MonitorRecorder recorder;
    if (!recorder.start(audiotest::SharedPulse::server(), audiotest::SharedPulse::sinkA())
        || !recorder.waitForData())
        return -200;
    // 100 buffers of 480 frames make 48000 frames, one second at 48 kHz, after which the source
    // ends the stream by itself.
    const QString description =
        QStringLiteral(
            "audiotestsrc wave=sine freq=1000 volume=0.25 num-buffers=100 samplesperbuffer=480 ! "
            "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
            "tavrinaudioeffects slot=master ! pulsesink server=%1 device=%2")
            .arg(audiotest::SharedPulse::server(), audiotest::SharedPulse::sinkA());
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (!pipeline) {
        g_clear_error(&error);
        return -200;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Blocks until the stream ends, an error arrives or 20 seconds pass. A timeout gives null,
    // which counts as not played.
    GstMessage* end = gst_bus_timed_pop_filtered(
        bus, 20 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool played = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (end)
        gst_message_unref(end);
    gst_object_unref(bus);
    // GStreamer wants an element in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    // The recording is ended before the result is judged, so a failed playback does not leave it
    // running.
    const std::vector<float> samples = recorder.finish();
    if (!played)
        return -200;
    // The threshold separates the tone from silence: the tone peaks at 0.25 dry and at about 0.125
    // through the plug-in, both well above 0.01.
    const int first = audiotest::firstAbove(samples, 0.01f);
    const int last = audiotest::lastAbove(samples, 0.01f);
    // Less than 24000 samples between the edges means a broken playback. Cutting 4800 from each
    // end then still leaves at least 14400 to measure.
    if (first < 0 || last - first < 24000)
        return -200;
    // The middle of the tone, away from its edges.
    return audiotest::measure(samples, first + 4800, last - first - 9600).rmsDb;
}

// The running children of this process, from /proc.
QList<pid_t> childProcesses() {
    QList<pid_t> children;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        // /proc also lists entries such as "self" and "sys"; only names that are numbers are
        // processes.
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        // A process may end between the listing and this open, which is no error here.
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // "pid (name) state ppid ...": the name may hold spaces, so read after its ')'.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // For "42 (a b) S 17 ..." the fields start with "S" and "17", the state and the parent's
        // pid. A zombie has ended and only waits to be reaped, so it does not count as running.
        if (fields.size() > 1 && fields[0] != "Z" && fields[1].toInt() == getpid())
            children.append(pid);
    }
    return children;
}

}  // namespace

// The single test carries its state from step to step: the dry level, then the serving plug-in,
// then its killed process.
class TestVstProgramAudio : public QObject {
    Q_OBJECT

    QTemporaryDir folder;

private Q_SLOTS:
    void initTestCase() {
        if (!audiotest::SharedPulse::running())
            QSKIP("No PulseAudio test daemon");
        // GStreamer must be initialized before an element is registered, and the element must be
        // registered before playedToneDb names it in a pipeline.
        gst_init(nullptr, nullptr);
        QVERIFY(tavrin::registerAudioEffects());
        QString failure;
        const QString addon = vsttest::signedDouble(&failure);
        QVERIFY2(!addon.isEmpty(), qPrintable(failure));
        qputenv("TAVRIN_VST3_ADDON_FILE", QFile::encodeName(addon));
        tavrin::addons::setSigningToolLimits(60000, 60000);
        // The service stores its selection in this file, so the test writes to its own temporary
        // folder and not to the user's settings.
        qApp->setProperty("tavrin.settingsFile", folder.path() + "/user.ini");
        QVERIFY(VstService::instance()->setEnabled(true));
    }

    void pluginLevelOnTheSinkAndDryAfterKill() {
        const QString module = folder.path() + "/half.vst3";
        QVERIFY(addontest::writeFile(module + "/plugin.json",
                                     QJsonDocument(QJsonObject{{"gainDb", -6.02}}).toJson()));
        VstService* service = VstService::instance();
        // Taken before a plug-in is selected. A sine of peak 0.25 has an RMS of about 0.177, or
        // -15 dB against 1.0, so -30 leaves room and still catches the -200 of a failure.
        const double dry = playedToneDb();
        QVERIFY(dry > -30);

        service->select(VstSlot::MASTER, module, "0123456789ABCDEF0123456789ABCDEF");
        QTRY_COMPARE_WITH_TIMEOUT(service->statusKey(VstSlot::MASTER), QString("vst.active"),
                                  20000);
        const double through = playedToneDb();
        // With -15.05 dry, the plug-in should give -21.07, and -21.07 + 15.05 + 6.02 is 0. The 0.1
        // dB allows for small measuring differences.
        QVERIFY2(std::fabs(through - dry + 6.02) <= 0.1,
                 qPrintable(QString("%1 / %2").arg(through).arg(dry)));

        // The add-on killed: the next check reports it, and the tone plays at its own level.
        QSignalSpy failed(service, &VstService::failure);
        const auto bridge = tavrin::vst::loadBridge(VstSlot::MASTER);
        QVERIFY(bridge);
        // No failure may have arrived so far, so the one awaited below belongs to the kill.
        QVERIFY(failed.isEmpty());
        const QList<pid_t> children = childProcesses();
        // With more than one child, the first might be a different process than the add-on.
        QCOMPARE(children.size(), 1);  // the add-on; the recorder has ended
        QCOMPARE(::kill(children.first(), SIGKILL), 0);
        // The wait runs the event loop, which the service needs to notice the exit and emit the
        // signal.
        QVERIFY(failed.wait(10000));
        QCOMPARE(service->statusKey(VstSlot::MASTER), QString("vst.failed"));
        const double afterKill = playedToneDb();
        QVERIFY2(std::fabs(afterKill - dry) <= 0.1,
                 qPrintable(QString("%1 / %2").arg(afterKill).arg(dry)));
    }
};

TAVRIN_TEST(TestVstProgramAudio)
#include "tst_vst_program_audio.moc"
