/*
 * Tests the monitors that poll for devices in the background and signal when the result changes. A
 * monitor calls an enumerator function repeatedly, publishes each snapshot of devices, error text
 * and availability, and announces it from the test's thread. Most camera tests feed it scripted
 * answers, so that a reorder, an exception or a shutdown happens at a known poll. The audio tests
 * poll a real daemon or an absent one. The probe for refused device nodes is tested apart from the
 * monitors, with a fake open function that counts its calls.
 */
#include "audio_fixture.h"
#include "capture/capture_device_lists.h"
#include "capture/device_monitors.h"
#include "common/tavrin_test.h"
#include "platform/audio/audio_input_sources.h"
#include "platform/camera/camera_backend.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace {

using CameraSnapshot = AsyncDeviceMonitor<UvcDevice>::Snapshot;

// Answers each poll with the next scripted step; the last step repeats. A step may hold the
// poll until released.
struct Script {
    // Guards the members below, which the polls and the test use from different threads.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<CameraSnapshot()>> steps;
    int calls = 0;
    bool held = false;

    // Steps A and B answer the polls with A, B, B and so on, because the last step is never
    // removed. There must be at least one step before the first poll. The step is run after the
    // lock is released, so one that throws or takes long does not keep the test from reading the
    // count.
    CameraSnapshot next() {
        std::function<CameraSnapshot()> step;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // A poll that arrives while the script is held waits here until the test clears the
            // flag and notifies.
            changed.wait(lock, [&] { return !held; });
            step = steps.size() > 1 ? steps.front() : steps.back();
            if (steps.size() > 1)
                steps.pop_front();
            // Counted before the step runs, so a count says that a poll has begun and not that its
            // result is published.
            ++calls;
        }
        changed.notify_all();
        return step();
    }
    int callCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// A successful poll: no error text, and monitoring available.
CameraSnapshot list(const QList<UvcDevice>& devices) {
    return {devices, QString(), true};
}

const UvcDevice kA{"A", "avfoundation:a"};
const UvcDevice kB{"B", "avfoundation:b"};

}  // namespace

class TestDeviceMonitors : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reorderIsAChangeAndRepeatIsNot() {
        auto script = std::make_shared<Script>();
        script->steps = {[] {
                             return list({kA, kB});
                         },
                         [] {
                             return list({kA, kB});
                         },
                         [] {
                             return list({kB, kA});
                         }};
        // The enumerator holds its own share of the script, so the script lives as long as a poll
        // can still call it.
        UvcDeviceMonitor monitor([script] { return script->next(); }, nullptr);
        QSignalSpy changed(&monitor, &UvcDeviceMonitor::devicesChanged);
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 5000);
        QCOMPARE(monitor.devices(), (QList<UvcDevice>{kA, kB}));
        QVERIFY(monitor.isAvailable());
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 5000);
        QCOMPARE(monitor.devices(), (QList<UvcDevice>{kB, kA}));
        // The unchanged second poll lay between the two and announced nothing; later polls
        // repeat the last list and announce nothing either.
        // A poll's result is published before the next poll starts, so two further polls mean
        // that a repeated result lies in the snapshot; a tick on it must announce nothing.
        const int calls = script->callCount();
        QTRY_VERIFY_WITH_TIMEOUT(script->callCount() >= calls + 2, 5000);
        // The monitor lives in this thread, so the call runs at once and the count below already
        // includes its effect.
        QVERIFY(QMetaObject::invokeMethod(&monitor, "refreshDevices"));
        QCOMPARE(changed.count(), 2);
    }

    // An exception must not end the polling: it is published as an unavailable monitor with a
    // fixed text and no devices, and the next good poll clears all of that.
    void throwingEnumeratorRecovers() {
        auto script = std::make_shared<Script>();
        script->steps = {[]() -> CameraSnapshot { throw std::runtime_error("boom"); },
                         [] { return list({kA}); }};
        UvcDeviceMonitor monitor([script] { return script->next(); }, nullptr);
        QSignalSpy changed(&monitor, &UvcDeviceMonitor::devicesChanged);
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 5000);
        QCOMPARE(monitor.errorDetail(), QStringLiteral("Device monitoring failed."));
        QVERIFY(!monitor.isAvailable());
        QVERIFY(monitor.devices().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 5000);
        QVERIFY(monitor.isAvailable());
        QVERIFY(monitor.errorDetail().isEmpty());
        QCOMPARE(monitor.devices(), QList<UvcDevice>{kA});
    }

    void deniedCamerasStillListed() {
        UvcDeviceMonitor monitor(
            [] {
                // Devices and an error arrive together, so the monitor must not empty the list
                // just because availability is false.
                return CameraSnapshot{
                    {kA}, QString::fromLatin1(tavrin::captureText::kCameraDenied), false};
            },
            nullptr);
        QSignalSpy changed(&monitor, &UvcDeviceMonitor::devicesChanged);
        QVERIFY(changed.wait(5000));
        QVERIFY(!monitor.isAvailable());
        QCOMPARE(monitor.errorDetail(), QString::fromLatin1(tavrin::captureText::kCameraDenied));
        QCOMPARE(monitor.devices(), QList<UvcDevice>{kA});
    }

    // A node is opened to learn whether it refuses this user once, and again only after it
    // changed: not at every poll.
    void refusedNodeIsProbedOncePerChange() {
        const QString node = tavrin::test::scratchDirectory() + "/video0";
        const QByteArray nodeName = QFile::encodeName(node);
        const auto create = [&] {
            QFile file(node);
            return file.open(QIODevice::WriteOnly);
        };
        QVERIFY(create());
        int opens = 0;
        int answer = EACCES;
        tavrin::platform::NodeAccessProbe probe([&](const QByteArray& path) {
            // Only opens of this node count, compared in the file system's encoding, which is what
            // the probe passes.
            opens += path == nodeName;
            return answer;
        });
        // True only if every one of the polls was refused. The probe is called on the left of the
        // condition, so it runs each time even after one answer was false.
        const auto polls = [&](int count) {
            bool refused = true;
            for (int i = 0; i < count; ++i)
                refused = probe.refuses(node) && refused;
            return refused;
        };
        QVERIFY(polls(5));
        QCOMPARE(opens, 1);

        // Its permissions change (a user added to the device's group changes them too).
        answer = 0;
        // The answer is changed before the permissions, so the probe that the change triggers sees
        // the new one. The next six questions then cost a single open, the second in all.
        QCOMPARE(::chmod(nodeName.constData(), 0666), 0);
        QVERIFY(!probe.refuses(node));
        QVERIFY(!polls(5));
        QCOMPARE(opens, 2);

        // Another device under the same name.
        answer = EPERM;
        // Removing, creating and changing the mode happen without a question in between, so
        // together they cost one probe. EPERM has to count as a refusal just as EACCES does.
        QVERIFY(QFile::remove(node));
        QVERIFY(create());
        QCOMPARE(::chmod(nodeName.constData(), 0640), 0);
        QVERIFY(polls(5));
        QCOMPARE(opens, 3);

        // Gone from the listing, then back: probed again.
        probe.keepOnly({});
        QVERIFY(polls(2));
        QCOMPARE(opens, 4);
        // A node that is still listed keeps its answer, and the count stays at 4.
        probe.keepOnly({node});
        QVERIFY(polls(2));
        QCOMPARE(opens, 4);

        // A node that went away refuses nothing and is forgotten.
        QVERIFY(QFile::remove(node));
        // A missing node is recognised without trying to open it, so the count does not move.
        QVERIFY(!probe.refuses(node));
        QCOMPARE(opens, 4);
    }

    void nothingPublishedAfterShutdown() {
        auto script = std::make_shared<Script>();
        script->steps = {[] { return list({kA}); }, [] { return list({kB}); }};
        UvcDeviceMonitor monitor([script] { return script->next(); }, nullptr);
        QSignalSpy changed(&monitor, &UvcDeviceMonitor::devicesChanged);
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 5000);
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            // From here on a new poll waits inside the script, so a shutdown can meet one that is
            // still unfinished.
            script->held = true;
        }
        // This has to return while a poll may still be held, since the same thread releases the
        // hold only afterwards.
        monitor.requestShutdown();
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            script->held = false;
        }
        // A waiting poll looks at the flag again only when notified. Without this it could stay
        // blocked and the shutdown would not complete.
        script->changed.notify_all();
        QTRY_VERIFY_WITH_TIMEOUT(monitor.shutdownComplete(), 5000);
        // Delivers whatever was queued for this thread, so a late result would show up in the
        // count below.
        QCoreApplication::processEvents();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(monitor.devices(), QList<UvcDevice>{kA});
    }

    void audioInputsFollowTheServer() {
        audiotest::OwnPulse pulse;
        QVERIFY(
            pulse.start({QStringLiteral("module-null-source source_name=tav_mic "
                                        "description=TavMic")}));
        auto sources = std::make_shared<tavrin::platform::AudioInputSourceList>(pulse.server());
        // Shared with the enumerator, which counts on the polling thread while the test reads,
        // hence the atomic.
        auto polls = std::make_shared<std::atomic<int>>(0);
        AudioInputDeviceMonitor monitor(
            [sources, polls] {
                AsyncDeviceMonitor<AudioInputDevice>::Snapshot snapshot;
                snapshot.devices = tavrin::audioInputDevices(*sources, &snapshot.errorDetail);
                // Availability follows from the error text alone, so an empty list without an
                // error still counts as available.
                snapshot.available = snapshot.errorDetail.isEmpty();
                polls->fetch_add(1);
                return snapshot;
            },
            nullptr);
        QSignalSpy changed(&monitor, &AudioInputDeviceMonitor::devicesChanged);
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 5000);
        QCOMPARE(monitor.devices(),
                 QList<AudioInputDevice>({{"TavMic", "coreaudio-input:tav_mic"}}));
        QVERIFY(monitor.isAvailable());

        // The server hands out module indexes when it loads them, so the index of the source's
        // module is looked up before it can be unloaded.
        QByteArray json;
        QVERIFY(pulse.pactl({"--format=json", "list", "modules"}, &json));
        QString index;
        for (const QJsonValue& value : QJsonDocument::fromJson(json).array())
            if (value.toObject().value("name").toString() == "module-null-source")
                index = QString::number(value.toObject().value("index").toInt());
        QVERIFY(!index.isEmpty());
        QVERIFY(pulse.pactl({"unload-module", index}));
        // Unloading the module removes the only input, and the monitor must announce the list
        // becoming empty as a change.
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 5000);
        QVERIFY(monitor.devices().isEmpty());
        // The counter counts a poll before its result is published: three more mean that a
        // later result lies in the snapshot; a tick on it must announce nothing.
        const int seen = polls->load();
        QTRY_VERIFY_WITH_TIMEOUT(polls->load() >= seen + 3, 5000);
        QVERIFY(QMetaObject::invokeMethod(&monitor, "refreshDevices"));
        QCOMPARE(changed.count(), 2);
    }

    // The list is empty before and after the poll, so the signal has to come from the failure
    // itself.
    void noAudioServer() {
        auto sources = std::make_shared<tavrin::platform::AudioInputSourceList>(
            QStringLiteral("unix:/nonexistent/native"));
        AudioInputDeviceMonitor monitor(
            [sources] {
                AsyncDeviceMonitor<AudioInputDevice>::Snapshot snapshot;
                snapshot.devices = tavrin::audioInputDevices(*sources, &snapshot.errorDetail);
                snapshot.available = snapshot.errorDetail.isEmpty();
                return snapshot;
            },
            nullptr);
        QSignalSpy changed(&monitor, &AudioInputDeviceMonitor::devicesChanged);
        QVERIFY(changed.wait(5000));
        QVERIFY(!monitor.isAvailable());
        QCOMPARE(monitor.errorDetail(), QString::fromLatin1(tavrin::captureText::kEnumerateFailed));
    }
};

TAVRIN_TEST(TestDeviceMonitors)
#include "tst_device_monitors.moc"
