/*
 * Tests the runtime that announces outputs, sends published frames and sound and lists sources,
 * together with the shared state and pixel functions beneath it. Some tests start a real runtime
 * and watch its state and the add-on's call log; others call serve() to set up a generation by
 * hand and inspect the publication slots directly. Shared state is read or changed under its
 * mutex. The output mask ties both kinds together: 1 is the composite, 2 Fill, 4 Key and 8 Alpha,
 * in the order of the outputs array.
 */
#include "common/tavrin_test.h"
#include "frame/controller_settings_location.h"
#include "network_video/network_video_addon.h"
#include "network_video/network_video_runtime.h"
#include "network_video/network_video_shared.h"
#include "network_video_fixture.h"

#include <QSettings>
#include <QtTest>

#include <gst/gst.h>

using tavrin::NetworkVideoSettings;
using namespace std::chrono_literals;

namespace {

tavrin::networkvideo::Shared& shared() {
    return tavrin::networkvideo::shared();
}

QString host() {
    return QSysInfo::machineHostName();
}

QStringList callLog() {
    return QString::fromUtf8(nvtest::controls()->call_log()).split('\n', Qt::SkipEmptyParts);
}

// A prefix also matches longer sender names: "destroy_sender Studio" counts the lines of Studio,
// Studio Fill and Studio Key alike.
int countLines(const QString& prefix) {
    int count = 0;
    for (const QString& line : callLog())
        count += line.startsWith(prefix) ? 1 : 0;
    return count;
}

// Input is switched on as well, so the same settings serve the tests of discovery and source
// lists.
NetworkVideoSettings outputs(const QString& name, bool composite, bool fill, bool key,
                             bool alpha = false) {
    NetworkVideoSettings settings;
    settings.outputEnabled = true;
    settings.inputEnabled = true;
    settings.outputName = name;
    settings.compositeEnabled = composite;
    settings.fillEnabled = fill;
    settings.keyEnabled = key;
    settings.alphaEnabled = alpha;
    return settings;
}

// Allocates a block of bytes and fills it with one float value. The bound i + 4 <= bytes keeps the
// last copy inside odd sizes. A stereo frame takes 8 bytes, so the usual 3,840 bytes are 480
// frames, or 10 ms at 48 kHz.
GstBuffer* audioBlock(int bytes, float value = 0.25f) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, gsize(bytes), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    for (int i = 0; i + 4 <= bytes; i += 4)
        std::memcpy(map.data + i, &value, 4);
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

void publishAudio(int bytes, std::int64_t time) {
    GstBuffer* buffer = audioBlock(bytes);
    tavrin::publishNetworkAudio(buffer, time);
    gst_buffer_unref(buffer);
}

// Serves a generation by hand, with no runtime running.
void serve(std::uint64_t generation, std::uint32_t mask) {
    // Slots, mask and generation change under one lock, so no other thread sees the new generation
    // with old slots. Clearing nextAudioTime makes the next block start a fresh audio timeline.
    std::lock_guard lock(shared().mutex);
    for (auto& publication : shared().publications)
        publication = {};
    shared().nextAudioTime = 0;
    shared().outputMask = mask;
    shared().outputGeneration = generation;
}

// Publishes frames (and audio blocks, when asked) until the call log has a line starting with
// `prefix`: a frame can be dropped on the way (busy record, or a sender too slow to take it
// within 200 ms on a loaded machine). The time stamps used, oldest first.
QList<std::int64_t> publishUntilLogged(const QString& prefix, const QByteArray& fill,
                                       const QByteArray& alpha, int width, int height,
                                       bool withAudio = false) {
    QList<std::int64_t> times;
    // Up to 200 rounds of 100 ms, about 20 s in all. At least one frame is published even if the
    // log already has the line, and running out of rounds is not reported, so callers check the
    // log themselves.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (withAudio)
            publishAudio(3840, 0);
        times << tavrin::networkVideoTimecode();
        tavrin::publishNetworkVideo(fill, alpha, width, height,
                                    tavrin::networkVideoOutputGeneration(), times.last());
        // Waiting this way keeps the event loop running between two publications.
        if (QTest::qWaitFor([&] { return countLines(prefix) > 0; }, 100))
            break;
    }
    return times;
}

// Four bytes per pixel, all with the same value, so the alpha byte is value too.
QByteArray picture(int width, int height, char value = 0x40) {
    return QByteArray(qsizetype(width) * height * 4, value);
}

// Bytes are stored in the order B, G, R, A, the layout that the picture functions work on.
QByteArray pixel(int b, int g, int r, int a) {
    const char bytes[4] = {char(b), char(g), char(r), char(a)};
    return QByteArray(bytes, 4);
}

}  // namespace

class TestNetworkVideoRuntime : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::NetworkVideoRuntime> runtime;

    // Settings are saved before the runtime is made, so that it starts with them and not with
    // those of the previous test.
    void start(const NetworkVideoSettings& settings) {
        tavrin::saveNetworkVideoSettings(settings);
        runtime = std::make_unique<tavrin::NetworkVideoRuntime>();
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        QString failure;
        QVERIFY2(nvtest::installAddon(&failure), qPrintable(failure));
        QVERIFY(nvtest::controls());
    }
    void init() { nvtest::resetSwitches(); }
    void cleanup() {
        // Tests that work on the slots by hand have no runtime. Where there is one, it has to be
        // completely gone before serve() below rewrites the shared state.
        if (runtime) {
            runtime->requestShutdown();
            QTRY_VERIFY_WITH_TIMEOUT(runtime->shutdownComplete(), 10000);
            runtime.reset();
        }
        nvtest::resetSwitches();
        tavrin::applyNetworkVideoSettings({});
        serve(0, 0);
    }

    void announcesOutputsAndListsOnlyOthers() {
        start(outputs("Studio", true, true, true));
        // 7 is 1 + 2 + 4: composite, Fill and Key are announced, while Alpha, worth 8, is off.
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoOutputMask() == 7u, 10000);
        tavrin::NetworkVideoState state = tavrin::networkVideoState();
        QCOMPARE(state.outputs[0].name, host() + " (Studio)");
        QCOMPARE(state.outputs[1].name, host() + " (Studio Fill)");
        QCOMPARE(state.outputs[2].name, host() + " (Studio Key)");
        QVERIFY(state.outputs[0].active && state.outputs[1].active);
        QVERIFY(!state.outputs[3].active);
        QCOMPARE(tavrin::networkVideoOutputMask(), 7u);
        QVERIFY(tavrin::networkVideoOutputGeneration() != 0);

        // A sender of another context is listed; the own ones never are.
        tavrin::NetworkVideoAddon remote;
        QVERIFY(remote.usable());
        void* camera = remote.api()->create_sender(remote.context(), "Camera");
        QVERIFY(camera);
        const QString cameraName = host() + " (Camera)";
        // Exactly one source, although three own senders are announced at the same time, shows
        // that the own ones are filtered out.
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoState().sources.size() == 1, 10000);
        state = tavrin::networkVideoState();
        QCOMPARE(
            state.sources.first(),
            (tavrin::NetworkVideoSource{cameraName, tavrin::networkVideoSourcePath(cameraName)}));
        QVERIFY(state.inputAvailable);
        // The handle has to go before remote does, since it belongs to that context.
        remote.api()->destroy_sender(remote.context(), camera);

        // Recorded with this machine's identity only.
        QSettings file(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        QCOMPARE(file.value("networkVideo/localOutputHostId").toString(),
                 tavrin::localOutputHostId());
        // The two sender threads announce in either order.
        QStringList recorded = file.value("networkVideo/localOutputSourceNames").toStringList();
        recorded.sort();
        QStringList expected{host() + " (Studio)", host() + " (Studio Fill)",
                             host() + " (Studio Key)"};
        expected.sort();
        QCOMPARE(recorded, expected);
    }

    void storedOwnNamesNeedThisMachine_data() {
        QTest::addColumn<bool>("thisMachine");
        QTest::newRow("this machine") << true;
        QTest::newRow("settings copied from another machine") << false;
    }
    void storedOwnNamesNeedThisMachine() {
        QFETCH(bool, thisMachine);
        {
            // The inner block destroys the QSettings object, which writes the file before the
            // runtime starts and reads it.
            QSettings file(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
            file.setValue("networkVideo/localOutputHostId",
                          thisMachine ? tavrin::localOutputHostId() : QString("another-machine"));
            file.setValue("networkVideo/localOutputSourceNames", QStringList{"far (Old Name)"});
        }
        {
            // Names left in memory by earlier tests would hide the effect; once cleared, the old
            // name can come only from the file.
            std::lock_guard lock(shared().mutex);
            shared().hostNames.clear();
            shared().ownSourceNames.clear();
        }
        start(outputs("Studio", false, false, false));
        QTRY_VERIFY_WITH_TIMEOUT(
            [] {
                // The lock is held just for one look, inside the lambda. Holding it between polls
                // would keep the runtime from filling in the names.
                std::lock_guard lock(shared().mutex);
                return !shared().hostNames.isEmpty();
            }(),
            10000);
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoState().inputAvailable, 10000);
        // With this machine's id the stored name counts as an own output and is refused as input.
        // With a foreign id the stored list is ignored, and the same path is allowed.
        QCOMPARE(tavrin::networkVideoInputAllowed(tavrin::networkVideoSourcePath("far (Old Name)")),
                 !thisMachine);
    }

    void renameWithdrawsAllBeforeAnnouncing() {
        start(outputs("Studio", true, true, true));
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoOutputMask() == 7u, 10000);
        const auto generation = shared().settingsGeneration.load();
        // Equal settings change nothing.
        tavrin::saveNetworkVideoSettings(outputs("Studio", true, true, true));
        // Saving equal settings must not raise the generation, or each save would take the outputs
        // down and announce them again.
        QCOMPARE(shared().settingsGeneration.load(), generation);
        nvtest::controls()->clear_log();

        tavrin::saveNetworkVideoSettings(outputs("News", true, true, true));
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoState().outputs[2].active
                                     && tavrin::networkVideoState().outputs[0].active
                                     && tavrin::networkVideoState().outputs[1].active,
                                 10000);
        QCOMPARE(tavrin::networkVideoState().outputs[0].name, host() + " (News)");
        const QStringList log = callLog();
        // The last destroy has to come before the first create. Destroys at 0, 1 and 2 with
        // creates from 3 on pass as 2 < 3; a create at 1 would fail as 2 < 1. The starting values
        // alone would pass on an empty log, so the two counts are checked first.
        int lastDestroy = -1, firstCreate = int(log.size());
        for (int i = 0; i < log.size(); ++i) {
            if (log[i].startsWith("destroy_sender Studio"))
                lastDestroy = i;
            if (log[i].startsWith("create_sender News"))
                firstCreate = std::min(firstCreate, i);
        }
        QCOMPARE(countLines("destroy_sender Studio"), 3);
        QCOMPARE(countLines("create_sender News"), 3);
        QVERIFY2(lastDestroy < firstCreate, qPrintable(log.join(" | ")));
        std::lock_guard lock(shared().mutex);
        // A withdrawn name stays among the own names, so a listing that still shows it is not
        // offered as a foreign source.
        QVERIFY(shared().ownSourceNames.contains(host() + " (Studio Key)"));
    }

    void fillThenKeyFromOnePublication() {
        start(outputs("Studio", false, true, true));
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoOutputMask() == 6u, 10000);
        nvtest::controls()->clear_log();
        // The first call ends at a Key line and the second at an audio line, so the log holds both
        // kinds before it is examined.
        publishUntilLogged("send_video Studio Key", {}, picture(4, 2), 4, 2, true);
        publishUntilLogged("send_audio", {}, picture(4, 2), 4, 2, true);
        // Each publication goes to Fill, then to Key, with the same time stamp; the newest may
        // still be on its way to Key.
        QStringList sends = callLog().filter("send_video");
        // Without its Key partner, the last Fill line would make the count odd and break the
        // comparison in pairs.
        if (!sends.isEmpty() && sends.last().contains(" Fill "))
            sends.removeLast();
        QVERIFY(!sends.isEmpty());
        QVERIFY(sends.size() % 2 == 0);
        for (int i = 0; i < sends.size(); i += 2) {
            QVERIFY2(sends[i].startsWith("send_video Studio Fill 0 "), qPrintable(sends[i]));
            // Turning the Fill line into a Key line has to give exactly the next entry, so all
            // other fields, the time stamp included, are equal.
            QCOMPARE(sends[i + 1], QString(sends[i]).replace(" Fill 0 ", " Key 0 "));
        }
        QCOMPARE(callLog().filter("send_audio").filter("Key"), QStringList());
        QVERIFY(tavrin::networkVideoState().outputs[2].framesSent > 0);
        QVERIFY(tavrin::networkVideoState().outputActive);
    }

    void keyOnlySendsNoAudio() {
        start(outputs("Studio", false, false, true));
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoOutputMask() == 4u, 10000);
        nvtest::controls()->clear_log();
        publishAudio(3840, 0);
        {
            std::lock_guard lock(shared().mutex);
            // Looked at right after publishing: the block is not even queued, rather than queued
            // and skipped later.
            QVERIFY(shared().publications[1].audio.empty());
        }
        publishUntilLogged("send_video Studio Key", {}, picture(4, 2), 4, 2, true);
        // Frames were sent while audio was offered with each of them, which gives the zero count
        // below its meaning.
        QVERIFY(countLines("send_video Studio Key") > 0);
        QCOMPARE(countLines("send_audio"), 0);
    }

    void frameThatWaitedTooLongIsNotSent() {
        start(outputs("Studio", true, false, false));
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoOutputMask() == 1u, 10000);
        nvtest::controls()->clear_log();
        // A value no real time stamp will have, so the frame can be recognised in the log.
        const std::int64_t staleTime = 12345;
        {
            std::lock_guard lock(shared().mutex);
            auto& slot = shared().publications[0];
            slot.fill = picture(4, 2);
            slot.width = 4;
            slot.height = 2;
            slot.time = staleTime;
            slot.generation = shared().outputGeneration;
            // The slot is filled by hand because only so can its publishing time be set in the
            // past. All fields change under one lock, then the sender thread is woken.
            slot.publishedAt = tavrin::networkvideo::SteadyClock::now() - 200ms;
            shared().changed.notify_all();
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            [] {
                std::lock_guard lock(shared().mutex);
                // Generation 0 marks an empty slot: the sender has taken the stale frame out.
                // Publishing earlier could overwrite it before it was ever judged.
                return shared().publications[0].generation == 0;
            }(),
            10000);
        publishUntilLogged("send_video", picture(4, 2), {}, 4, 2);
        // A later frame did go out, so the sender is alive and the missing stale line means a
        // deliberate drop.
        QVERIFY(countLines("send_video") > 0);
        QCOMPARE(countLines("send_video Studio 0 " + QString::number(staleTime)), 0);
    }

    void framesThatAreDropped_data() {
        QTest::addColumn<QByteArray>("fill");
        QTest::addColumn<QByteArray>("alpha");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("generation");
        QTest::addColumn<bool>("kept");
        QTest::newRow("valid") << picture(8, 2) << picture(8, 2) << 8 << 2 << 5 << true;
        // Empty pictures are not a size error; the publication is kept and carries only its time
        // and generation.
        QTest::newRow("no pictures at all") << QByteArray() << QByteArray() << 8 << 2 << 5 << true;
        QTest::newRow("generation 0") << picture(8, 2) << picture(8, 2) << 8 << 2 << 0 << false;
        QTest::newRow("older generation") << picture(8, 2) << picture(8, 2) << 8 << 2 << 4 << false;
        // The buffer matches the stated size here, 8,193 × 1 × 4 bytes, so the width alone causes
        // the drop. The next row does the same for the height.
        QTest::newRow("width 8,193") << picture(8193, 1) << QByteArray() << 8193 << 1 << 5 << false;
        QTest::newRow("height 4,321")
            << picture(1, 4321) << QByteArray() << 1 << 4321 << 5 << false;
        QTest::newRow("fill of the wrong size")
            << picture(8, 3) << picture(8, 2) << 8 << 2 << 5 << false;
        QTest::newRow("alpha of the wrong size")
            << picture(8, 2) << picture(7, 2) << 8 << 2 << 5 << false;
    }
    void framesThatAreDropped() {
        QFETCH(QByteArray, fill);
        QFETCH(QByteArray, alpha);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, generation);
        QFETCH(bool, kept);
        // Generation 5 with mask 15 serves all four outputs, so a kept frame has to show up in
        // each slot.
        serve(5, 15);
        tavrin::publishNetworkVideo(fill, alpha, width, height, std::uint64_t(generation), 77);
        std::lock_guard lock(shared().mutex);
        for (const auto& slot : shared().publications) {
            // A refused frame leaves each slot as serve() cleared it, with generation and time
            // both 0.
            QCOMPARE(slot.generation, kept ? 5u : 0u);
            QCOMPARE(slot.time, kept ? 77 : 0);
        }
    }

    void audioLimits_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("queued");  // blocks in each slot afterwards
        QTest::newRow("4 bytes") << 4 << 2;
        QTest::newRow("0 bytes") << 0 << 2;
        // A stereo frame of two floats is 8 bytes, and 3,844 is 480 frames and a half, so the
        // block is refused and the two before it stay.
        QTest::newRow("not whole stereo frames") << 3844 << 2;
        QTest::newRow("76,808 bytes") << 76808 << 2;
        QTest::newRow("8 bytes") << 8 << 3;
        // 76,800 bytes are 200 ms and fill the queue alone. Even with one 3,840-byte block dropped
        // the total would be 80,640, so both older blocks go and one is left. The 76,808 bytes
        // above are one frame too many and displace nothing.
        QTest::newRow("76,800 bytes displaces the queue") << 76800 << 1;
    }
    void audioLimits() {
        QFETCH(int, bytes);
        QFETCH(int, queued);
        serve(5, 15);
        publishAudio(3840, 0);
        publishAudio(3840, 0);
        publishAudio(bytes, 0);
        std::lock_guard lock(shared().mutex);
        for (const auto& slot : shared().publications) {
            QCOMPARE(int(slot.audio.size()), queued);
            QVERIFY(slot.queuedAudioBytes <= 76800);
        }
    }

    void audioTimeline_data() {
        QTest::addColumn<std::int64_t>("jump");
        QTest::addColumn<bool>("restarts");
        QTest::newRow("150 ms ahead") << std::int64_t(1'500'000) << true;
        QTest::newRow("150 ms back") << std::int64_t(-1'500'000) << true;
        QTest::newRow("50 ms jitter") << std::int64_t(500'000) << false;
        // The limit itself still counts as jitter; only more than 100 ms starts a new timeline.
        QTest::newRow("exactly 100 ms") << std::int64_t(1'000'000) << false;
    }
    void audioTimeline() {
        QFETCH(std::int64_t, jump);
        QFETCH(bool, restarts);
        serve(5, 1);
        const std::int64_t start = 1'000'000'000;
        publishAudio(3840, start);  // 480 frames: 10 ms
        // The first block lasts 10 ms, 100,000 units, so the second is expected at 1,000,100,000.
        // With 500,000 of jitter it is still stored at that time; with a jump of 1,500,000 it
        // keeps its own 1,001,600,000.
        const std::int64_t next = start + 100'000;
        publishAudio(3840, next + jump);
        std::lock_guard lock(shared().mutex);
        const auto& audio = shared().publications[0].audio;
        QCOMPARE(int(audio.size()), 2);
        QCOMPARE(audio[0].time, start);
        QCOMPARE(audio[1].time, restarts ? next + jump : next);
    }

    void senderFailuresRetry_data() {
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("create_sender gives null") << QByteArray("sender");
        // The add-on gives no message here, so the general text has to take its place; an empty
        // error would look like no error at all.
        QTest::newRow("create fails without a word") << QByteArray("create");
    }
    void senderFailuresRetry() {
        QFETCH(QByteArray, key);
        nvtest::controls()->control(key.constData(), 1);
        start(outputs("Studio", true, false, false));
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::networkVideoState().outputs[0].error,
                                  QString("NDI output could not be started."), 10000);
        // While no output could be started the generation stays 0, and publishers have nothing to
        // send to.
        QCOMPARE(tavrin::networkVideoOutputGeneration(), 0u);
        nvtest::controls()->control(key.constData(), 0);
        // The timeout leaves room for the pause before the next attempt. Success also has to clear
        // the old error, as the next check requires.
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoState().outputs[0].active, 15000);
        QVERIFY(tavrin::networkVideoState().outputs[0].error.isEmpty());
    }

    void shutdownDoesNotWaitForARetry() {
        nvtest::controls()->control("sender", 1);
        start(outputs("Studio", true, false, false));
        QTRY_VERIFY_WITH_TIMEOUT(!tavrin::networkVideoState().outputs[0].error.isEmpty(), 10000);
        runtime->requestShutdown();
        // Checked without waiting: the request itself ends publishing, before the threads have
        // finished.
        QCOMPARE(tavrin::networkVideoOutputGeneration(), 0u);
        // Well before the 3 s retry would end.
        QTRY_VERIFY_WITH_TIMEOUT(runtime->shutdownComplete(), 2000);
        QVERIFY(!tavrin::networkVideoState().inputAvailable);
    }

    void discoveryFailureIsShown() {
        nvtest::controls()->control("discovery", 1);
        start(outputs("Studio", false, false, false));
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::networkVideoState().status,
                                  QString("NDI source discovery could not be started."), 10000);
        QVERIFY(!tavrin::networkVideoState().inputAvailable);
        // Clearing the switch is enough; discovery is tried again without new settings or a
        // restart.
        nvtest::controls()->control("discovery", 0);
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoState().inputAvailable, 10000);
    }

    void pixels_data() {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("fillStraight");
        QTest::addColumn<QByteArray>("fillPremultiplied");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("alpha");
        // With alpha 0 the colour carries no meaning, so 9, 8, 7 becomes black in both kinds of
        // fill and fully transparent in the alpha picture.
        QTest::newRow("A 0") << pixel(9, 8, 7, 0) << pixel(0, 0, 0, 255) << pixel(0, 0, 0, 255)
                             << pixel(0, 0, 0, 255) << pixel(0, 0, 0, 0);
        QTest::newRow("A 1") << pixel(1, 0, 1, 1) << pixel(255, 0, 255, 255) << pixel(1, 0, 1, 255)
                             << pixel(1, 1, 1, 255) << pixel(255, 0, 255, 1);
        // Straight colour is (c × 255 + a / 2) / a, limited to 255. For a = 128, 64 gives 16,384 /
        // 128 = 128, while 200 gives 398 and is cut to 255. The key repeats the alpha 128 in B, G
        // and R; fill and key are opaque.
        QTest::newRow("A 128") << pixel(64, 128, 200, 128) << pixel(128, 255, 255, 255)
                               << pixel(64, 128, 200, 255) << pixel(128, 128, 128, 255)
                               << pixel(128, 255, 255, 128);
        QTest::newRow("A 255") << pixel(200, 0, 255, 255) << pixel(200, 0, 255, 255)
                               << pixel(200, 0, 255, 255) << pixel(255, 255, 255, 255)
                               << pixel(200, 0, 255, 255);
    }
    void pixels() {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, fillStraight);
        QFETCH(QByteArray, fillPremultiplied);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, alpha);
        QCOMPARE(tavrin::networkvideo::fillPicture(in, false), fillStraight);
        QCOMPARE(tavrin::networkvideo::fillPicture(in, true), fillPremultiplied);
        QCOMPARE(tavrin::networkvideo::keyPicture(in), key);
        QCOMPARE(tavrin::networkvideo::alphaPicture(in), alpha);
        // All three in one pass, as a sender of Fill and Key beside an Alpha sender makes them.
        for (bool premultiplied : {false, true}) {
            std::array<QByteArray, 4> pictures;
            // 14 is 2 + 4 + 8, so Fill, Key and Alpha are made and the composite at index 0 stays
            // empty. Two pixels in a row show that the pass moves on correctly. Only Fill depends
            // on premultiplied.
            tavrin::networkvideo::makeSenderPictures(in + in, 14, premultiplied, pictures);
            QCOMPARE(pictures[1], premultiplied ? fillPremultiplied + fillPremultiplied
                                                : fillStraight + fillStraight);
            QCOMPARE(pictures[2], key + key);
            QCOMPARE(pictures[3], alpha + alpha);
            QVERIFY(pictures[0].isEmpty());
        }
    }

    void unpremultiplyTableEqualsTheFormula() {
        // Alpha starts at 1, since the formula divides by it. Adding a / 2 rounds to the nearest
        // value: c 1 with a 2 gives 256 / 2 = 128. All 255 × 256 pairs are compared, and the first
        // difference ends the test.
        for (int a = 1; a < 256; ++a) {
            for (int c = 0; c < 256; ++c) {
                const int expected = std::min(255, (c * 255 + a / 2) / a);
                if (tavrin::networkvideo::unpremultiplied(std::uint8_t(c), std::uint8_t(a))
                    != expected)
                    QFAIL(qPrintable(QString("c %1, a %2").arg(c).arg(a)));
            }
        }
    }
};

TAVRIN_TEST(TestNetworkVideoRuntime)
#include "tst_network_video_runtime.moc"
