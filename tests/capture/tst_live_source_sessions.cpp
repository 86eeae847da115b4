/*
 * Runs a UvcSourceSessionManager against controlled cameras and fake receivers and checks how it
 * opens, shares, fails, retries and stops capture sessions. Decks, the EDIT preview and the
 * thumbnails are the users of a session: setting a path or binding a deck starts it, and the tests
 * follow it through signals, state queries and frames pulled from the sinks. Starting and stopping
 * take time and finish through the event loop, so the tests poll with time limits. Each test gets
 * a new camera backend, and the managers are shut down before they are destroyed wherever a
 * session was opened.
 */
#include "capture/capture_sources.h"
#include "capture/uvc_source_session_manager.h"
#include "common/pad_probe.h"
#include "common/tavrin_test.h"
#include "live_source_fakes.h"
#include "network_video/network_video_settings.h"
#include "network_video/network_video_shared.h"
#include "outputs/decklink_source_path.h"

#include <QElapsedTimer>
#include <QSignalSpy>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

// Needed so that a ReceiverScript can travel through a QVariant as a column of the test data.
Q_DECLARE_METATYPE(ReceiverScript)

namespace {

using tavrin::platform::CameraInfo;
using ProgramSource = UvcSourceSessionManager::ProgramSource;

QString camera(const char* id) {
    return QStringLiteral("avfoundation:") + QLatin1String(id);
}

// These texts are compared word for word with what the manager reports, so a change of wording
// there has to be made here too.
const QString kUvcNoFrames =
    QStringLiteral("No video frames have arrived from the UVC input for 5 seconds.");
const QString kNdiNoFrames =
    QStringLiteral("No video frames have arrived from the NDI input for 5 seconds.");
const QString kOffline = QStringLiteral("The UVC input is offline. Waiting to retry.");
const QString kStuck = QStringLiteral("The previous UVC session could not be stopped safely.");

// Binds until the session is there; false on a refusal with a text or after the time limit.
bool bindWhenReady(UvcSourceSessionManager& manager, int deck, const QString& path,
                   ProgramSource& source, QString* error = nullptr, int timeoutMs = 15000) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < timeoutMs) {
        QString text;
        // A failed bind has two meanings. An empty text says that the session is still opening and
        // the call should be repeated, and a text says that the bind was refused. The string is
        // new in each round, so an old text cannot pass for a refusal.
        if (manager.bindProgramDeck(deck, path, source, &text))
            return true;
        if (!text.isEmpty()) {
            if (error)
                *error = text;
            return false;
        }
        QTest::qWait(20);
    }
    return false;
}

// The zeros stand for "no frame", which lets a test expect a width of 0 where nothing may arrive.
struct SinkFrame {
    int width = 0;
    int height = 0;
    QString format;
};

// Waits up to the timeout for one frame. With a timeout of 0 it takes only what is already queued.
// The sample belongs to the caller, so it is released after its caps have been read.
SinkFrame pull(GstElement* sink, GstClockTime timeout = 10 * GST_SECOND) {
    SinkFrame frame;
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), timeout);
    if (!sample)
        return frame;
    GstVideoInfo info;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
        frame.width = GST_VIDEO_INFO_WIDTH(&info);
        frame.height = GST_VIDEO_INFO_HEIGHT(&info);
        frame.format =
            QString::fromLatin1(gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)));
    }
    gst_sample_unref(sample);
    return frame;
}

// Presentation times of the buffers reaching a pad, while the probe is on it.
class BufferTimes {
public:
    // If the element is not found no probe is set and the count stays 0, so a test that waits for
    // frames runs into its time limit. The lookup returns a reference of its own, which is dropped
    // once the probe is in place.
    BufferTimes(GstElement* pipeline, const QString& element) {
        GstElement* found = gst_bin_get_by_name(GST_BIN(pipeline), element.toUtf8().constData());
        if (!found)
            return;
        m_probe.emplace(found, "sink", GST_PAD_PROBE_TYPE_BUFFER,
                        [this](GstPad*, GstPadProbeInfo* info) {
                            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                            // The probe runs on a streaming thread while the test reads the times
                            // from the main thread, hence the lock here and in the readers.
                            std::lock_guard lock(m_mutex);
                            if (buffer && GST_BUFFER_PTS_IS_VALID(buffer))
                                m_times.push_back(GST_BUFFER_PTS(buffer));
                            // Lets the buffer pass unchanged and leaves the probe in place for the
                            // next one.
                            return GST_PAD_PROBE_OK;
                        });
        gst_object_unref(found);
    }
    // The probe's callback holds the address of this object, so a copy would not be the one that
    // is being filled.
    BufferTimes(const BufferTimes&) = delete;
    BufferTimes& operator=(const BufferTimes&) = delete;

    std::size_t count() {
        std::lock_guard lock(m_mutex);
        return m_times.size();
    }
    // The shortest gap between timestamps, in milliseconds.
    double shortestGapMs() {
        std::lock_guard lock(m_mutex);
        // GST_CLOCK_TIME_NONE is the largest 64-bit value, so the first real gap replaces it. With
        // fewer than two times it would remain as a huge result, so a caller must first wait for
        // enough buffers.
        GstClockTime shortest = GST_CLOCK_TIME_NONE;
        for (std::size_t i = 1; i < m_times.size(); ++i)
            shortest = std::min(shortest, m_times[i] - m_times[i - 1]);
        return double(shortest) / double(GST_MSECOND);
    }

    // Frames per second over the whole span, which single short gaps do not move.
    double averageRate() {
        std::lock_guard lock(m_mutex);
        // Fewer than two times, or no span between them, give 0 instead of a division by zero.
        // Otherwise the gaps are counted: 31 times over 2 seconds are 30 gaps, or 15 fps.
        if (m_times.size() < 2 || m_times.back() <= m_times.front())
            return 0.0;
        return double(m_times.size() - 1) * double(GST_SECOND)
               / double(m_times.back() - m_times.front());
    }

private:
    // Members are destroyed in reverse order, so the probe is gone before the mutex and the list
    // that its callback uses.
    std::mutex m_mutex;
    std::vector<GstClockTime> m_times;
    // Last, so that it goes first.
    std::optional<tavrin::test::PadProbe> m_probe;
};

// Empties the queue without waiting, so that a later pull sees only frames that arrived after this
// call.
void drain(GstElement* sink) {
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0))
        gst_sample_unref(sample);
}

// The request only starts the shutdown. The event loop has to run until the manager reports the
// end, and false means that this took more than 5 seconds.
bool shutDown(UvcSourceSessionManager& manager) {
    manager.requestShutdown();
    return QTest::qWaitFor([&] { return manager.shutdownComplete(); }, 5000);
}

}  // namespace

class TestLiveSourceSessions : public QObject {
    Q_OBJECT

    std::shared_ptr<ControlledCameras> cameras_;

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        QVERIFY(tavrin::registerCaptureSources());
        // GStreamer must be initialised before elements are registered, so this comes after
        // gst_init.
        QVERIFY(registerStuckDeviceElement());
        // Network-video input on, as the runtime would set it with its add-on present.
        tavrin::NetworkVideoSettings settings;
        settings.inputEnabled = true;
        tavrin::networkvideo::applySettings(settings);
        auto& shared = tavrin::networkvideo::shared();
        std::lock_guard lock(shared.mutex);
        shared.inputAvailable = true;
    }

    void init() {
        // A new backend for each test starts the open count at 0 and drops delays or frozen
        // cameras set by the test before.
        cameras_ = std::make_shared<ControlledCameras>();
        cameras_->inner->setFrameFormat(320, 240, 0);
        cameras_->inner->setCameras({CameraInfo{"cam-a", "Desk", true, false},
                                     CameraInfo{"cam-b", "Stage", true, false},
                                     CameraInfo{"cam-slow", "Slow", true, false}});
        tavrin::platform::setCameraBackend(cameras_);
    }

    void cleanup() { tavrin::platform::setCameraBackend(nullptr); }

    void deckLinkPaths_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "decklink://3/1/2/5" << true;
        QTest::newRow("negative device") << "decklink://-7/0/128/0" << true;
        // The limits are those of a signed 64-bit device number and unsigned 32-bit second and
        // fourth numbers. Two rows below go one above such a limit.
        QTest::newRow("largest numbers")
            << "decklink://9223372036854775807/4294967295/1/4294967295" << true;
        QTest::newRow("device too large") << "decklink://9223372036854775808/0/1/0" << false;
        QTest::newRow("second too large") << "decklink://1/4294967296/1/0" << false;
        // The third number must have exactly one bit set, from 1 up to 128. Here 3 is 1 + 2, so it
        // names two connectors.
        QTest::newRow("two connector bits") << "decklink://1/0/3/0" << false;
        QTest::newRow("no connector") << "decklink://1/0/0/0" << false;
        QTest::newRow("connector beyond 128") << "decklink://1/0/256/0" << false;
        // Only the shortest spelling of a number is accepted. A path is rebuilt from its numbers
        // and compared as text, and "01" would come back as "1".
        QTest::newRow("leading zero") << "decklink://01/0/1/0" << false;
        QTest::newRow("minus zero") << "decklink://-0/0/1/0" << false;
        QTest::newRow("three numbers") << "decklink://1/0/1" << false;
        QTest::newRow("other case") << "DeckLink://1/0/1/0" << false;
    }

    void deckLinkPaths() {
        QFETCH(QString, path);
        QFETCH(bool, valid);
        TavrinDeckLinkStreamOptions options;
        QCOMPARE(tavrin::deckLinkSourceOptions(path, &options), valid);
        // The options pointer may be null, which turns the call into a plain check with the same
        // answer.
        QVERIFY(tavrin::deckLinkSourceOptions(path, nullptr) == valid);
        if (valid) {
            QCOMPARE(options.struct_size, 32u);
            QCOMPARE(options.start_time, 0);
            // Parsing and writing have to be exact inverses, because paths are compared as text
            // when sessions are looked up.
            QCOMPARE(tavrin::deckLinkSourcePath(options), path);
        }
        // Without a DeckLink add-on every path is refused with the runtime's text.
        QString detail;
        // Valid and invalid paths get the same refusal here, so the text does not tell which of
        // the reasons applied.
        QVERIFY(!tavrin::deckLinkInputAllowed(path, &detail));
        QCOMPARE(detail, QStringLiteral("DeckLink input is disabled, unavailable or has an "
                                        "invalid channel identifier."));
        if (!tavrin::isDeckLinkSource(path))
            return;  // a camera path to the session manager
        UvcSourceSessionManager manager(false);
        QVERIFY(!manager.ensureSource(path, &detail));
        QCOMPARE(detail, QStringLiteral("DeckLink input is disabled, unavailable or has an "
                                        "invalid channel identifier."));
    }

    // A deck's mapped sound of a network-video or DeckLink input comes from a sound receiver.
    void audioReceivers() {
        FakeReceivers receivers;
        UvcSourceSessionManager manager(false);
        GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
        // Turns the floating reference into one held by the test, so the element stays valid
        // across all the calls below, whatever each of them does with it.
        gst_object_ref_sink(appsrc);
        const QString network = tavrin::networkVideoSourcePath(QStringLiteral("Mixer"));
        const QString deckLink = QStringLiteral("decklink://2/0/1/0");
        QVERIFY(manager.startAudioReceiver(network, appsrc));
        QVERIFY(manager.startAudioReceiver(deckLink, appsrc));
        QVERIFY(!manager.startAudioReceiver(camera("cam-a"), appsrc));
        QVERIFY(!manager.startAudioReceiver(network, nullptr));
        // The refused call with a null element adds nothing, so the count is 1 and not 2. Sound
        // receivers are counted apart from picture receivers, of which none is created.
        QCOMPARE(receivers.audioCreated(network), 1);
        QCOMPARE(receivers.audioCreated(deckLink), 1);
        QCOMPARE(receivers.created(network), 0);
        gst_object_unref(appsrc);
        // Nothing runs: the shutdown is complete at once.
        QVERIFY(!manager.shutdownComplete());
        // Being idle does not count as shut down. The state turns to complete only after the
        // request, here within the same call because there is nothing to wait for.
        manager.requestShutdown();
        QVERIFY(manager.shutdownComplete());
    }

    // Two decks, the EDIT preview and the thumbnails run on one pipeline; each branch has its
    // size and rate, and one user leaving leaves the others flowing.
    void oneSessionServesEveryUser() {
        UvcSourceSessionManager manager(false);
        const QString path = camera("cam-a");
        QSignalSpy thumbnails(&manager, &UvcSourceSessionManager::thumbnailReady);
        QSignalSpy edits(&manager, &UvcSourceSessionManager::editPreviewReady);
        QSignalSpy errors(&manager, &UvcSourceSessionManager::sourceError);
        // The thumbnail user alone starts the session. The decks bound below join the pipeline
        // that is already running.
        manager.setPreviewDevicePaths({path});
        QVERIFY(QTest::qWaitFor([&] { return manager.sourceAvailable(path); }, 10000));

        ProgramSource a;
        ProgramSource b;
        QVERIFY(bindWhenReady(manager, 0, path, a));
        QVERIFY(bindWhenReady(manager, 1, path, b));
        QCOMPARE(a.pipeline, b.pipeline);
        // The names of the elements inside the pipeline begin with this session name, and the
        // probes further down look them up by it.
        QCOMPARE(QString::fromUtf8(GST_OBJECT_NAME(a.pipeline)), QStringLiteral("uvc-session-1"));
        QVERIFY(a.sink && b.sink && a.sink != b.sink);
        QVERIFY(manager.sourceIsPlaying(path));
        // The camera delivers 320x240, so the size and format seen here are the work of the
        // program branch.
        for (GstElement* sink : {a.sink, b.sink}) {
            const SinkFrame frame = pull(sink);
            QCOMPARE(frame.format, QStringLiteral("BGRA"));
            QCOMPARE(frame.width, 1920);
            QCOMPARE(frame.height, 1080);
        }

        // The EDIT branch delivers only while its valve is open.
        QCOMPARE(edits.count(), 0);
        manager.setEditPreviewPath(path);
        // Waits for the first image so that the EDIT branch is known to be flowing before its rate
        // is measured.
        QVERIFY(edits.wait(5000));
        // The branch rates are checked on the frames' timestamps, which a busy machine cannot
        // bend; the images reach the GUI thread by queued signals, whose arrival it can.
        {
            // Two probes sit in front of the rate limiters and two at the sinks, so the frames
            // offered can be set against the frames passed. The enclosing block takes the probes
            // off again while the pipeline still exists.
            BufferTimes thumbnailOffered(a.pipeline,
                                         QStringLiteral("uvc-session-1-thumbnail-rate"));
            BufferTimes editOffered(a.pipeline, QStringLiteral("uvc-session-1-edit-rate"));
            BufferTimes thumbnailTimes(a.pipeline, QStringLiteral("uvc-session-1-thumbnail-sink"));
            BufferTimes editTimes(a.pipeline, QStringLiteral("uvc-session-1-edit-sink"));
            thumbnails.clear();
            edits.clear();
            QVERIFY(QTest::qWaitFor(
                [&] {
                    // 21 times make 20 gaps, about 2 seconds at 10 fps. 31 times make 30 gaps,
                    // about 2 seconds at 15 fps. The images are awaited as well because they are
                    // examined after the block.
                    return thumbnailTimes.count() >= 21 && editTimes.count() >= 31
                           && !thumbnails.isEmpty() && !edits.isEmpty();
                },
                30000));
            // How many frames reach a branch's rate limiter depends on the machine: its leaky
            // queue drops what the branch cannot convert in time. Of a steady 30 fps stream, the
            // limiter passes every second frame for the EDIT preview's 15 fps and every third for
            // the thumbnails' 10 fps. Timestamps that jitter by more than a quarter period make
            // the rate element and the gap rule behind it pass a slot less now and then, down to
            // every fourth (EDIT) or sixth (thumbnail) frame; a branch passing fewer is broken.
            // No two frames of a branch come closer than three quarters of its period, stall or
            // not: a limiter that catches up after a stall would pass the 30 fps source's gaps.
            const auto passedShare = [](BufferTimes& passed, BufferTimes& offered) {
                // A frame or two between the limiter and the sink is still on its way.
                return double(passed.count() + 2)
                       / double(std::max<std::size_t>(offered.count(), 1));
            };
            const double thumbnailShare = passedShare(thumbnailTimes, thumbnailOffered);
            const double thumbnailAverage = thumbnailTimes.averageRate();
            const double editShare = passedShare(editTimes, editOffered);
            const double editAverage = editTimes.averageRate();
            // One frame in six is a share of 0.167, just above the limit of 0.15. The upper bound
            // of 15 fps would catch a branch whose limiter lets too much through.
            QVERIFY2(thumbnailShare >= 0.15 && thumbnailAverage <= 15.0,
                     qPrintable(QStringLiteral("%1 of %2 offered, %3 fps")
                                    .arg(thumbnailTimes.count())
                                    .arg(thumbnailOffered.count())
                                    .arg(thumbnailAverage)));
            // One frame in four is a share of 0.25, exactly the limit. At the full 30 fps of the
            // source the average would be well above 22.
            QVERIFY2(editShare >= 0.25 && editAverage <= 22.0,
                     qPrintable(QStringLiteral("%1 of %2 offered, %3 fps")
                                    .arg(editTimes.count())
                                    .arg(editOffered.count())
                                    .arg(editAverage)));
            // Three quarters of the 100 ms thumbnail period are 75 ms, and three quarters of the
            // 66.7 ms EDIT period are 50 ms. Neighbouring frames of the 30 fps source are 33 ms
            // apart and would fail both checks.
            const double thumbnailShortest = thumbnailTimes.shortestGapMs();
            const double editShortest = editTimes.shortestGapMs();
            QVERIFY2(thumbnailShortest >= 75.0, qPrintable(QString::number(thumbnailShortest)));
            QVERIFY2(editShortest >= 50.0, qPrintable(QString::number(editShortest)));
        }
        const QImage thumbnail = thumbnails.last().at(1).value<QImage>();
        // At 16:9 a width of 120 gives 67.5 lines, and the branch delivers 68.
        QCOMPARE(thumbnail.size(), QSize(120, 68));
        QCOMPARE(thumbnail.format(), QImage::Format_RGBA8888);
        const QImage edit = edits.last().at(1).value<QImage>();
        QCOMPARE(edit.size(), QSize(640, 360));
        QCOMPARE(manager.latestThumbnail(path).size(), QSize(120, 68));

        // An empty path ends the EDIT preview. An image that was already queued for the GUI thread
        // at this moment must not come out either, since the count has to stay 0 below.
        manager.setEditPreviewPath(QString());
        edits.clear();
        thumbnails.clear();
        // The five new thumbnails show that the session still runs, so the missing EDIT images
        // come from the closed branch and not from a stalled pipeline.
        QVERIFY(QTest::qWaitFor([&] { return thumbnails.count() >= 5; }, 5000));
        QCOMPARE(edits.count(), 0);

        // Deck A leaves; deck B keeps receiving, deck A's branch is closed.
        // Frames already behind the closed valve still arrive; those after them never do.
        manager.releaseProgramDeck(0);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(pull(b.sink).width, 1920);
        // The five frames pulled from deck B gave late frames of deck A time to arrive. They are
        // thrown away here, and after five more frames on B the sink of A must still be empty.
        drain(a.sink);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(pull(b.sink).width, 1920);
        QCOMPARE(pull(a.sink, 0).width, 0);
        manager.releaseProgramDeck(1);
        // With both decks gone the thumbnail user alone has to keep the session running.
        thumbnails.clear();
        QVERIFY(QTest::qWaitFor([&] { return thumbnails.count() >= 3; }, 5000));
        // One opening of the camera served all the users throughout the test.
        QCOMPARE(cameras_->openCount(), 1);
        QCOMPARE(errors.count(), 0);
        QVERIFY(shutDown(manager));
    }

    void programBranchSize_data() {
        QTest::addColumn<bool>("uhd");
        QTest::addColumn<QSize>("size");
        QTest::newRow("HD") << false << QSize(1920, 1080);
        QTest::newRow("4K") << true << QSize(3840, 2160);
    }

    void programBranchSize() {
        QFETCH(bool, uhd);
        QFETCH(QSize, size);
        UvcSourceSessionManager manager(uhd);
        ProgramSource source;
        QVERIFY(bindWhenReady(manager, 1, camera("cam-b"), source));
        const SinkFrame frame = pull(source.sink);
        QCOMPARE(frame.format, QStringLiteral("BGRA"));
        QCOMPARE(QSize(frame.width, frame.height), size);
        // Decks are numbered 0 and 1. Another number is refused without a word: the error text
        // keeps its old content and the source stays null.
        ProgramSource none;
        QString untouched = QStringLiteral("untouched");
        QVERIFY(!manager.bindProgramDeck(2, camera("cam-b"), none, &untouched));
        QCOMPARE(untouched, QStringLiteral("untouched"));
        QVERIFY(!none.pipeline && !none.sink);
        QVERIFY(shutDown(manager));
    }

    void failures_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("frozenCamera");
        QTest::addColumn<ReceiverScript>("script");
        QTest::addColumn<bool>("endOfStream");
        // An empty text marks the row in which the source must stay healthy.
        QTest::addColumn<QString>("text");
        const QString network = tavrin::networkVideoSourcePath(QStringLiteral("Studio (Cam)"));
        QTest::newRow("stopped camera")
            << camera("cam-a") << true << ReceiverScript() << false << kUvcNoFrames;
        ReceiverScript silent;
        silent.deliver = false;
        QTest::newRow("network video never delivers")
            << network << false << silent << false << kNdiNoFrames;
        ReceiverScript failing;
        failing.errorText = QStringLiteral("The sender went away.");
        QTest::newRow("bus error at start")
            << network << false << failing << false << failing.errorText;
        QTest::newRow("end of stream") << network << false << ReceiverScript() << true
                                       << QStringLiteral("The UVC input stream ended.");
        // Ten frames and then 7 seconds of silence, longer than the 5 second limit. Unlike the
        // source that never delivers, one that has already delivered must get through such a pause
        // without an error.
        ReceiverScript pausing;
        pausing.pauseAfterFrames = 10;
        pausing.pauseMs = 7000;
        QTest::newRow("network video pauses after delivering")
            << network << false << pausing << false << QString();
    }

    void failures() {
        QFETCH(QString, path);
        QFETCH(bool, frozenCamera);
        QFETCH(ReceiverScript, script);
        QFETCH(bool, endOfStream);
        QFETCH(QString, text);
        FakeReceivers receivers;
        // The script has to be in place before the manager creates a receiver for this path.
        receivers.setScript(path, script);
        cameras_->setFrozen(QStringLiteral("cam-a"), frozenCamera);
        UvcSourceSessionManager manager(false);
        QSignalSpy errors(&manager, &UvcSourceSessionManager::sourceError);
        QSignalSpy availability(&manager, &UvcSourceSessionManager::sourceAvailabilityChanged);
        QElapsedTimer clock;
        clock.start();
        QList<qint64> stamps;
        // Notes when each real thumbnail arrives. Null images only clear the display and are left
        // out, as they would hide the length of the pause.
        connect(&manager, &UvcSourceSessionManager::thumbnailReady, this,
                [&](const QString&, const QImage& image) {
                    if (!image.isNull())
                        stamps.append(clock.elapsed());
                });
        manager.setPreviewDevicePaths({path});
        if (endOfStream) {
            // End of stream reaches the bus once every branch has passed it on.
            manager.setEditPreviewPath(path);
            ProgramSource a;
            ProgramSource b;
            // GStreamer reports the end of a pipeline only when all its sinks have seen it. Both
            // deck branches must therefore be open, like the EDIT branch above.
            QVERIFY(bindWhenReady(manager, 0, path, a));
            QVERIFY(bindWhenReady(manager, 1, path, b));
            QVERIFY(QTest::qWaitFor([&] { return manager.sourceAvailable(path); }, 10000));
            QVERIFY(receivers.endOfStream(path));
        }
        if (text.isEmpty()) {
            // Frames again after a pause longer than the no-frame limit: nothing may have
            // failed in between.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    // Looks for a gap above 5.5 seconds that is followed by at least one more
                    // frame after the one that ended it. With stamps 900, 8000 and 8100 the gap of
                    // 7100 is found at i = 1, and the third stamp proves that frames flow again.
                    for (int i = 1; i + 1 < stamps.size(); ++i) {
                        if (stamps[i] - stamps[i - 1] > 5500)
                            return true;
                    }
                    return false;
                },
                20000));
            QCOMPARE(errors.count(), 0);
            QVERIFY(manager.sourceAvailable(path));
        } else {
            QVERIFY(QTest::qWaitFor([&] { return errors.count() > 0; }, 15000));
            // One failure gives one signal, although several users may depend on the session.
            QCOMPARE(errors.count(), 1);
            QCOMPARE(errors.first().at(1).toString(), text);
            QVERIFY(!manager.sourceAvailable(path));
            QVERIFY(manager.sourceOffline(path));
            QCOMPARE(availability.last().at(1).toBool(), false);
            if (endOfStream) {
                // Errors are numbered from 1 for each path. Asking for errors after 0 finds the
                // first, and asking after 1 finds nothing, so a caller that remembers the number
                // sees each error once.
                quint64 sequence = 0;
                QString detail;
                QVERIFY(manager.sourceErrorAfter(path, 0, sequence, detail));
                QCOMPARE(sequence, quint64(1));
                QCOMPARE(detail, text);
                QVERIFY(!manager.sourceErrorAfter(path, 1, sequence, detail));
            }
        }
        QVERIFY(shutDown(manager));
    }

    // The slow-opening case: the no-frame watchdog counts from the installation, so a camera
    // that opens within the open limit and then takes a moment for its first frame is healthy.
    void slowOpeningSourceBecomesHealthy() {
        // Opening takes 6 seconds and the first frame another 1.5. Counted from the start that is
        // 7.5 seconds and over the limit of 5, but counted from the installation it is only 1.5.
        cameras_->setOpenDelay(QStringLiteral("cam-slow"), 6000);
        cameras_->setWarmUp(QStringLiteral("cam-slow"), 1500);
        UvcSourceSessionManager manager(false);
        QSignalSpy errors(&manager, &UvcSourceSessionManager::sourceError);
        const QString path = camera("cam-slow");
        manager.setPreviewDevicePaths({path});
        // An error also ends the wait, so a failure shows in the next check instead of after 15
        // seconds.
        QVERIFY(QTest::qWaitFor([&] { return manager.sourceAvailable(path) || errors.count(); },
                                15000));
        QCOMPARE(errors.count(), 0);
        QVERIFY(manager.sourceAvailable(path));
        QVERIFY(shutDown(manager));
    }

    void repeatedFailureAndRetry() {
        UvcSourceSessionManager manager(false);
        const QString path = camera("cam-a");
        QSignalSpy errors(&manager, &UvcSourceSessionManager::sourceError);
        QSignalSpy availability(&manager, &UvcSourceSessionManager::sourceAvailabilityChanged);
        manager.setAvailableDevicePaths({path});
        manager.setRegisteredDevicePaths({path});
        manager.setPreviewDevicePaths({path});
        QVERIFY(QTest::qWaitFor([&] { return manager.sourceAvailable(path); }, 10000));
        availability.clear();

        manager.reportSourceFailure(path, QStringLiteral("the deck saw it fail"));
        // The path is already offline after the first report, so the second must change nothing:
        // one error with the first text and one change of availability.
        manager.reportSourceFailure(path, QStringLiteral("and again"));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().at(1).toString(), QStringLiteral("the deck saw it fail"));
        QCOMPARE(availability.count(), 1);
        QCOMPARE(availability.first().at(1).toBool(), false);
        QString error;
        // During the retry delay a direct request is refused with the offline text and does not
        // start an early attempt.
        QVERIFY(!manager.ensureSource(path, &error));
        QCOMPARE(error, kOffline);

        // The device leaves and comes back: retried at once, not after the delay.
        manager.setAvailableDevicePaths({});
        QVERIFY(!manager.ensureSource(path, &error));
        QCOMPARE(error, QStringLiteral("The UVC device is disconnected or disabled."));
        // Unplugging the device is no new failure, so no second error is emitted.
        QCOMPARE(errors.count(), 1);
        QElapsedTimer back;
        back.start();
        manager.setAvailableDevicePaths({path});
        QVERIFY(QTest::qWaitFor([&] { return manager.sourceAvailable(path); }, 10000));
        // The first opening and the one after the device came back, with no attempt in between.
        QCOMPARE(cameras_->openCount(), 2);
        QVERIFY2(back.elapsed() < 3000, qPrintable(QString::number(back.elapsed())));
        QVERIFY(shutDown(manager));
    }

    // The pending-bind case: a registered path that nobody previews stays open while a deck
    // waits to bind it.
    void pendingBindKeepsRegisteredSession() {
        UvcSourceSessionManager manager(false);
        const QString path = camera("cam-b");
        manager.setRegisteredDevicePaths({path});
        ProgramSource source;
        QString error;
        // False with an empty text means that the session is being opened. The request stays noted
        // for deck 0 and is what keeps the session alive until the second call.
        QVERIFY(!manager.bindProgramDeck(0, path, source, &error));
        QVERIFY(error.isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return manager.sourceAvailable(path); }, 10000));
        QVERIFY(manager.bindProgramDeck(0, path, source, &error));
        QVERIFY(source.pipeline && source.sink);
        QCOMPARE(cameras_->openCount(), 1);
        // Released by the deck, the proven path is closed and not reopened.
        manager.releaseProgramDeck(0);
        // The session has to be completely gone, neither running nor still stopping, before the
        // open count can show that it was not started again.
        QVERIFY(QTest::qWaitFor(
            [&] { return !manager.sourceIsRetiring(path) && !manager.sourceIsPlaying(path); },
            5000));
        // Available means that the path has proven to deliver, not that a session is running for
        // it.
        QVERIFY(manager.sourceAvailable(path));
        QCOMPARE(cameras_->openCount(), 1);
        QVERIFY(shutDown(manager));
    }

    void unstoppableSessionIsQuarantined() {
        FakeReceivers receivers;
        const QString path = tavrin::networkVideoSourcePath(QStringLiteral("Stuck"));
        ReceiverScript stuck;
        // The fake receiver refuses the change to the NULL state, so its pipeline cannot be
        // stopped.
        stuck.refuseNull = true;
        receivers.setScript(path, stuck);
        UvcSourceSessionManager manager(false);
        QSignalSpy errors(&manager, &UvcSourceSessionManager::sourceError);
        manager.setPreviewDevicePaths({path});
        QVERIFY(QTest::qWaitFor([&] { return manager.sourceAvailable(path); }, 10000));
        // Removing the only user makes the manager stop the session, which is where the refusal
        // shows.
        manager.setPreviewDevicePaths({});
        QVERIFY(QTest::qWaitFor([&] { return errors.count() > 0; }, 10000));
        QCOMPARE(errors.first().at(1).toString(), kStuck);
        QString error;
        // The path first answers with the offline text while its retry delay lasts. Only then does
        // the reason appear that blocks it for good.
        QVERIFY(QTest::qWaitFor(
            [&] {
                manager.ensureSource(path, &error);
                return error != kOffline;
            },
            5000));
        QCOMPARE(error, kStuck);
        // No second receiver may be created for a path whose first one still holds the input.
        QCOMPARE(receivers.created(path), 1);

        // A start that is still opening when the shutdown comes is left to its thread.
        cameras_->setOpenDelay(QStringLiteral("cam-slow"), 4000);
        manager.setPreviewDevicePaths({camera("cam-slow")});
        // Called while the slow camera is still opening, with no event loop run in between.
        manager.requestShutdown();
        QElapsedTimer shutdown;
        shutdown.start();
        QVERIFY(QTest::qWaitFor([&] { return manager.shutdownComplete(); }, 5000));
        // The opening takes 4 seconds, so an end within 3.5 shows that the shutdown waited neither
        // for it nor for the stuck session.
        QVERIFY2(shutdown.elapsed() <= 3500, qPrintable(QString::number(shutdown.elapsed())));
        // After the shutdown no source is started any more, and a request gets this text even for
        // a valid camera.
        QVERIFY(!manager.ensureSource(camera("cam-a"), &error));
        QCOMPARE(error, QStringLiteral("UVC device identification is missing."));
        manager.setPreviewDevicePaths({camera("cam-a")});
        QCOMPARE(cameras_->openCount(), 0);
        // The abandoned opener finishes and stops its own session.
        QVERIFY(QTest::qWaitFor([&] { return cameras_->opensReturned() == 1; }, 10000));
    }

    void deckLinkArbitration() {
        FakeReceivers receivers;
        // The first two paths agree in their first two numbers and differ only in the connector,
        // so they compete for one channel. The third has another second number and can run beside
        // them. A deck ranks above the EDIT preview, and the EDIT preview above the thumbnails.
        const QString thumbnailPath = QStringLiteral("decklink://4/1/1/0");
        const QString editPath = QStringLiteral("decklink://4/1/2/0");
        const QString otherChannel = QStringLiteral("decklink://4/2/1/0");
        ReceiverScript slowToStop;
        // A slow stop keeps the old session retiring long enough for the test to notice a new one
        // that starts too early.
        slowToStop.stopDelayMs = 700;
        receivers.setScript(thumbnailPath, slowToStop);
        receivers.setScript(editPath, slowToStop);
        UvcSourceSessionManager manager(false);
        QSignalSpy suspended(&manager, &UvcSourceSessionManager::sourceSuspended);
        QSignalSpy thumbnails(&manager, &UvcSourceSessionManager::thumbnailReady);
        QSignalSpy edits(&manager, &UvcSourceSessionManager::editPreviewReady);
        manager.setRegisteredDevicePaths({thumbnailPath, editPath, otherChannel});
        manager.setPreviewDevicePaths({thumbnailPath, otherChannel});
        QVERIFY(QTest::qWaitFor(
            [&] {
                return manager.sourceAvailable(thumbnailPath)
                       && manager.sourceAvailable(otherChannel);
            },
            10000));
        // The conflict is known in both directions from the registered paths, even though no
        // session of the EDIT path has been started yet.
        QCOMPARE(manager.conflictingDeckLinkInput(thumbnailPath), editPath);
        QCOMPARE(manager.conflictingDeckLinkInput(editPath), thumbnailPath);
        QCOMPARE(manager.conflictingDeckLinkInput(otherChannel), QString());

        // Equal priority never displaces.
        QString error = QStringLiteral("stale");
        // The text changes from "stale" to empty: the path is waiting for its turn and has not
        // failed.
        QVERIFY(!manager.ensureSource(editPath, &error));
        QVERIFY(error.isEmpty());
        QVERIFY(manager.sourceSuspendedForPriority(editPath));
        QVERIFY(!manager.sourceSuspendedForPriority(thumbnailPath));
        QCOMPARE(receivers.created(editPath), 0);

        // The EDIT preview takes the channel from the thumbnail user, and starts only after
        // that session has stopped.
        thumbnails.clear();
        manager.setEditPreviewPath(editPath);
        // The signal comes out during setEditPreviewPath itself, as no event loop has run since.
        QCOMPARE(suspended.count(), 1);
        QCOMPARE(suspended.first().at(0).toString(), thumbnailPath);
        QVERIFY(thumbnails.count() >= 1);
        QCOMPARE(thumbnails.first().at(0).toString(), thumbnailPath);
        // The null image tells the receiver to take down the old thumbnail, which would otherwise
        // stay as if it were live.
        QVERIFY(thumbnails.first().at(1).value<QImage>().isNull());
        QVERIFY(manager.sourceSuspendedForPriority(thumbnailPath));
        QVERIFY(manager.sourceIsRetiring(thumbnailPath));
        bool startedWhileRetiring = false;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Checked in each round of the wait. A receiver for the new path while the old one
                // is still stopping would mean two openings of one channel.
                if (receivers.created(editPath) > 0 && manager.sourceIsRetiring(thumbnailPath))
                    startedWhileRetiring = true;
                return manager.sourceAvailable(editPath);
            },
            10000));
        QVERIFY(!startedWhileRetiring);
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The preview may also send null images, so a real image for this very path is
                // looked for.
                for (const auto& edit : edits) {
                    if (edit.at(0).toString() == editPath && !edit.at(1).value<QImage>().isNull())
                        return true;
                }
                return false;
            },
            5000));
        // The thumbnail path keeps asking and stays refused.
        QVERIFY(!manager.ensureSource(thumbnailPath, &error));
        QVERIFY(error.isEmpty());

        // A deck bind takes the channel from the EDIT preview.
        suspended.clear();
        edits.clear();
        ProgramSource deckA;
        // The first attempts return false with an empty text while the EDIT session is stopping,
        // which is why the bind is repeated until it succeeds.
        QVERIFY(bindWhenReady(manager, 0, thumbnailPath, deckA));
        QCOMPARE(suspended.count(), 1);
        QCOMPARE(suspended.first().at(0).toString(), editPath);
        QVERIFY(!edits.isEmpty());
        QCOMPARE(edits.first().at(0).toString(), editPath);
        QVERIFY(edits.first().at(1).value<QImage>().isNull());
        QVERIFY(manager.sourceSuspendedForPriority(editPath));

        // A deck-bound path is never displaced, not by the other deck either.
        ProgramSource deckB;
        // Repeated attempts must not wear down the refusal. Each one has to clear the stale text
        // and leave the running session alone.
        for (int attempt = 0; attempt < 5; ++attempt) {
            error = QStringLiteral("stale");
            QVERIFY(!manager.bindProgramDeck(1, editPath, deckB, &error));
            QVERIFY(error.isEmpty());
            QTest::qWait(20);
        }
        QCOMPARE(suspended.count(), 1);
        QVERIFY(manager.sourceIsPlaying(thumbnailPath));
        // Withdraws the request that the refused binds left for deck 1.
        manager.releaseProgramDeck(1);
        QCOMPARE(manager.conflictingDeckLinkInput(thumbnailPath), editPath);
        QVERIFY(shutDown(manager));
    }

    void unstoppableDeckLinkInputBlocksItsChannel() {
        FakeReceivers receivers;
        const QString first = QStringLiteral("decklink://9/0/1/0");
        // Differs from the first path only in the fourth number, so it needs the same channel and
        // the same connector.
        const QString second = QStringLiteral("decklink://9/0/1/3");
        ReceiverScript stuck;
        stuck.refuseNull = true;
        receivers.setScript(first, stuck);
        UvcSourceSessionManager manager(false);
        QSignalSpy errors(&manager, &UvcSourceSessionManager::sourceError);
        manager.setPreviewDevicePaths({first});
        QVERIFY(QTest::qWaitFor([&] { return manager.sourceAvailable(first); }, 10000));
        // Ends the only use of the first input, and the failed stop is then reported as an error.
        manager.setPreviewDevicePaths({});
        QVERIFY(QTest::qWaitFor([&] { return errors.count() > 0; }, 10000));
        QString error;
        // Asked twice because the block has to last and must not give way on a second request.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QVERIFY(!manager.ensureSource(second, &error));
            QCOMPARE(error, QStringLiteral("The previous DeckLink input could not be stopped "
                                           "safely."));
        }
        // The second input was refused before any receiver was created for it.
        QCOMPARE(receivers.created(second), 0);
        // A session that cannot be stopped must not keep the manager from completing its shutdown.
        QVERIFY(shutDown(manager));
    }
};

TAVRIN_TEST(TestLiveSourceSessions)
#include "tst_live_source_sessions.moc"
