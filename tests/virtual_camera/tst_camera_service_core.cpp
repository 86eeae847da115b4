/*
 * Runs the camera service's rules through small text scripts, with a hand-driven clock in place of
 * real timers. A script step is split into a verb, arguments and an optional expected result. It
 * then either calls the core or reads back state that the fake's hooks have recorded, and a
 * mismatch fails the row with its line number. Time moves only on a wait step, which fires the due
 * timers one by one and, unless answers are held, delivers pending consume answers after each.
 * Property values and the text listing are checked directly at the end, without a script.
 */
#include "common/tavrin_test.h"

#include "camera-service/camera_protocol.h"
#include "camera-service/camera_service_core.h"

#include <QtTest>

#include <map>
#include <memory>
#include <vector>

using namespace tavrin::camera;

namespace {

constexpr char kTeam[] = "TESTTEAM";

// The service's rules under a fake clock: timers fire in due order as the clock is moved on,
// and consume answers are delivered after each event unless held back.
class FakeService {
public:
    // The hooks capture this, so a FakeService has to stay at one address for as long as its core
    // lives; copying or moving one would leave the hooks pointing at the old object.
    FakeService() {
        static unsigned char pixels[16];
        // The two placeholders have the same size, format and pixel memory, and the text argument
        // is ignored. Tests tell them apart by the address of the frame object alone.
        const auto placeholder = [](const char*) {
            auto frame = std::make_shared<CameraFrame>();
            frame->width = kWidth;
            frame->height = kHeight;
            frame->fourcc = kFourccBgra;
            frame->pixels = pixels;
            return FramePtr(frame);
        };
        waiting = placeholder("waiting");
        black = placeholder("black");
        CoreHooks hooks;
        hooks.nowNs = [this] { return now; };
        // The first argument is a delay from the current fake time, not an absolute time. Starting
        // an id again overwrites its entry, so the earlier due time is forgotten. A period of 0
        // makes a one-shot timer.
        hooks.startTimer = [this](TimerId id, std::uint64_t first, std::uint64_t period) {
            timers[id] = {true, now + first, period};
        };
        // Stopping an id that was never started merely creates a disarmed entry, which advance()
        // skips.
        hooks.stopTimer = [this](TimerId id) { timers[id].armed = false; };
        hooks.propertyChanged = [this](const std::string& name, const std::string& value) {
            if (name == kViewerProperty)
                viewerNotices.push_back(QString::fromStdString(value));
        };
        // Only the latest frame is kept, whichever client it went to, so a "served" step sees what
        // the last send delivered, not a history.
        hooks.sendFrame = [this](ClientId, const FramePtr& frame, std::uint64_t) {
            served = frame;
        };
        hooks.scheduledOutput = [](ClientId, std::uint64_t, std::uint64_t) {};
        hooks.log = [this](const std::string& line) { logs << QString::fromStdString(line); };
        core = std::make_unique<CameraServiceCore>(std::move(hooks), waiting, black, kTeam);
    }

    // Moves the clock by ns, stopping at each due time on the way. A timer due exactly at the
    // target still fires. The search restarts after every event because a callback may start, stop
    // or re-arm timers.
    void advance(std::uint64_t ns) {
        const std::uint64_t target = now + ns;
        for (;;) {
            Timer* next = nullptr;
            TimerId nextId{};
            // Picks the earliest due timer. The strict comparison means that on a tie the lower id
            // in map order fires first, which keeps runs repeatable.
            for (auto& [id, timer] : timers)
                if (timer.armed && timer.due <= target && (!next || timer.due < next->due)) {
                    next = &timer;
                    nextId = id;
                }
            if (!next)
                break;
            // The clock is set to the due time before the callback, so the core reads the moment
            // the timer was meant to fire rather than the end of the wait.
            now = next->due;
            // Re-arming or disarming comes before timerFired(). If it came after, it would
            // overwrite whatever the callback did to its own timer through the start and stop
            // hooks.
            if (next->period)
                next->due += next->period;
            else
                next->armed = false;
            core->timerFired(nextId);
            if (!holdAnswers)
                core->deliverAnswers();
        }
        now = target;
    }

    // Makes a full frame stamped ageNs before the fake present; a larger age than that of the
    // previous frame can therefore put it out of order. The frame is recorded before the core
    // judges it, so rejected frames also use up a number in "frame N".
    FramePtr producerFrame(std::int64_t ageNs, int width, int height) {
        static unsigned char pixels[16];
        auto frame = std::make_shared<CameraFrame>();
        frame->width = width;
        frame->height = height;
        frame->fourcc = kFourccBgra;
        frame->pixels = pixels;
        frame->ptsNs = std::int64_t(now) - ageNs;
        frame->ptsValid = true;
        frames.push_back(frame);
        return frame;
    }

    struct Timer {
        bool armed = false;
        std::uint64_t due = 0;
        std::uint64_t period = 0;
    };
    // Starts at 100 s, so that subtracting a frame's age of a second or two leaves a positive
    // timestamp.
    std::uint64_t now = 100'000'000'000;
    std::map<TimerId, Timer> timers;
    bool holdAnswers = false;
    FramePtr waiting, black, served;
    // Holding every producer frame to the end of the scenario keeps its address from being reused,
    // which the pointer comparison in the "served" step depends on.
    std::vector<FramePtr> frames;
    QStringList viewerNotices;
    QStringList logs;
    // Declared last and so destroyed first, while the timers, logs and frames that its hooks write
    // to still exist.
    std::unique_ptr<CameraServiceCore> core;
};

// Each named kind differs from "good" in one field, so a refusal can be pinned on that field. A
// misspelt kind falls through to the empty identity and behaves as unsigned.
ProducerIdentity identityNamed(const QString& kind) {
    if (kind == "good")
        return {true, kProducerIdentifier, kTeam};
    if (kind == "otherTeam")
        return {true, kProducerIdentifier, "OTHERTEAM"};
    if (kind == "otherId")
        return {true, "com.example.other", kTeam};
    if (kind == "unknown")
        return {true, "unknown", kTeam};
    if (kind == "brokenSignature")
        return {false, kProducerIdentifier, kTeam};
    return {};  // unsigned
}

// Adding 0.5 before truncation rounds to the nearest nanosecond, so "1.4" gives 1400000000 even if
// the product lands just below it. This suits non-negative values only; text that isn't a number
// gives 0.
std::uint64_t seconds(const QString& text) {
    return std::uint64_t(text.toDouble() * 1e9 + 0.5);
}

// Scripts compare the error domain alone, so two failures in the same domain look alike here.
QString errorText(const CoreError& error) {
    return error.failed() ? QString::fromStdString(error.domain) : QStringLiteral("ok");
}

}  // namespace

class TestCameraServiceCore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row is a scenario, one step a line: an action and, after "->", what must follow.
    void scenarios_data() {
        QTest::addColumn<QString>("script");
        // Connecting alone does not count as viewing. Client 2 disconnects without stopping its
        // source, and that must lower the count to 0 and stop the source timer just as a stop
        // would.
        QTest::newRow("viewer count follows the source starts") << R"(
            connect 1
            connect 2
            viewers -> 0
            startSource 1 -> ok
            startSource 2 -> ok
            sourceTimer -> on
            stopSource 1
            viewers -> 1
            notices -> 1,2,1
            disconnect 2
            notices -> 1,2,1,0
            sourceTimer -> off)";
        // Frame 1 is still served 1.45 s after it was queued and has given way to black at 1.55 s,
        // so the row brackets the hold time between those two.
        QTest::newRow("waiting, black, producer frames, black, waiting") << R"(
            connect 1
            startSource 1 -> ok
            wait 0.05
            served -> waiting
            connect 2
            authorize 2 good -> ok
            startSink 2 -> ok
            wait 0.05
            served -> black
            enqueue 2 0 -> ok
            wait 0.05
            served -> frame 1
            wait 1.4
            served -> frame 1
            wait 0.1
            served -> black
            disconnect 2
            wait 0.04
            served -> waiting
            log -> ON AIR producer disconnected)";
        // Frames 1, 4 and 5 are the dropped ones. Frame 4 is queued 0.05 s after frame 3 but is
        // 0.2 s old against 0.1 s, so its timestamp lies 0.05 s earlier. Enqueue still answers ok
        // for dropped frames. Frame 2 is 1.4 s old on arrival and is served 1.45 s later, so the
        // hold time does not run from its timestamp.
        QTest::newRow("frames that are too old, out of order or the wrong size are dropped") << R"(
            connect 1
            startSource 1 -> ok
            connect 2
            authorize 2 good -> ok
            startSink 2 -> ok
            enqueue 2 1.6 -> ok
            wait 0.05
            served -> black
            enqueue 2 1.4 -> ok
            wait 0.05
            served -> frame 2
            wait 1.4
            served -> frame 2
            enqueue 2 0.1 -> ok
            wait 0.05
            served -> frame 3
            enqueue 2 0.2 -> ok
            wait 0.05
            served -> frame 3
            enqueue 2 0 1280x720 -> ok
            wait 0.05
            served -> frame 3
            enqueue 2 0 -> ok
            wait 0.05
            served -> frame 6)";
        // A duration of 2/60 equals the stream's 1/30 and is accepted, so the ratio matters and
        // not the spelling.
        QTest::newRow("stream settings") << R"(
            set sink frameDuration=1/60 -> TavCamera.Duration
            set source activeFormatIndex=1 -> TavCamera.Format
            set source frameDuration=2/60 -> ok
            set device anything=1 -> ok)";
        QTest::newRow("sink start without a producer") << R"(
            connect 1
            startSink 1 -> TavCamera.Producer)";
        // Frame 1 is queued while a consume is outstanding and its answer is held; the second sink
        // start then makes that answer stale. Delivering it must neither show frame 1 nor leave
        // the core consuming, and the next consume has to pick up frame 2.
        QTest::newRow("an answer of an earlier generation is ignored; a second start consumes")
            << R"(
            connect 1
            startSource 1 -> ok
            connect 2
            authorize 2 good -> ok
            startSink 2 -> ok
            hold
            wait 0.02
            consuming -> true
            enqueue 2 0 -> ok
            startSink 2 -> ok
            deliver
            served -> black
            consuming -> false
            wait 0.02
            enqueue 2 0 -> ok
            wait 0.05
            served -> frame 2)";
        QTest::newRow("an answer outstanding when the producer goes is ignored") << R"(
            connect 1
            startSource 1 -> ok
            connect 2
            authorize 2 good -> ok
            startSink 2 -> ok
            hold
            wait 0.02
            disconnect 2
            deliver
            wait 0.04
            served -> waiting)";
        // Five refusals leave no producer recorded, and the same client is then accepted with a
        // good identity, so a refusal does not bar later attempts.
        QTest::newRow("producer identity") << R"(
            connect 1
            authorize 1 unsigned -> refused
            log -> Producer identity rejected signingID=none
            authorize 1 otherTeam -> refused
            log -> Producer identity rejected signingID=com.corvanta.tavrin3.camera-output
            authorize 1 unknown -> refused
            log -> Producer identity rejected signingID=unknown
            authorize 1 otherId -> refused
            authorize 1 brokenSignature -> refused
            producer -> none
            authorize 1 good -> ok
            producer -> recorded)";
        // The 6 s wait outlasts the 5 s start limit, showing that the limit no longer applies once
        // the sink has started. Stopping the sink is enough to let client 2 in, even though client
        // 1 stays connected.
        QTest::newRow("a second producer is refused while the first streams") << R"(
            connect 1
            connect 2
            authorize 1 good -> ok
            startSink 1 -> ok
            authorize 2 good -> refused
            startSink 2 -> TavCamera.Authorization
            wait 6
            producer -> recorded
            stopSink 1
            authorize 2 good -> ok)";
        // Waits of 4.9 s and 0.2 s straddle the limit. With nobody recorded, a sink start fails
        // with the Producer domain; the row above gets Authorization because another client holds
        // the place.
        QTest::newRow("a producer that does not start within 5 s is dropped") << R"(
            connect 1
            connect 2
            authorize 1 good -> ok
            wait 4.9
            authorize 2 good -> refused
            wait 0.2
            producer -> none
            log -> Producer dropped: the sink was not started within 5 s
            startSink 1 -> TavCamera.Producer
            authorize 2 good -> ok
            startSink 2 -> ok)";
    }
    void scenarios() {
        QFETCH(QString, script);
        FakeService fake;
        int lineNumber = 0;
        for (QString line : script.split('\n')) {
            ++lineNumber;
            line = line.trimmed();
            if (line.isEmpty())
                continue;
            const QString action = line.section(" -> ", 0, 0);
            const QString expected = line.section(" -> ", 1);
            const QStringList words = action.split(' ');
            const QString verb = words.value(0);
            // value() gives an empty string when a word is missing, so verbs without a client end
            // up with 0, which they don't use.
            const ClientId client = words.value(1).toULongLong();
            QString actual;
            if (verb == "connect") {
                fake.core->connectClient(client);
            } else if (verb == "disconnect") {
                fake.core->disconnectClient(client);
            } else if (verb == "startSource") {
                actual = errorText(fake.core->startStream(std::uint32_t(Stream::Source), client));
            } else if (verb == "stopSource") {
                fake.core->stopStream(std::uint32_t(Stream::Source), client);
            } else if (verb == "startSink") {
                actual = errorText(fake.core->startStream(std::uint32_t(Stream::Sink), client));
            } else if (verb == "stopSink") {
                fake.core->stopStream(std::uint32_t(Stream::Sink), client);
            } else if (verb == "authorize") {
                actual = fake.core->authorizeProducer(client, identityNamed(words.value(2)))
                             ? "ok"
                             : "refused";
            } else if (verb == "enqueue") {
                int width = kWidth, height = kHeight;
                if (words.size() > 3) {
                    width = words[3].section('x', 0, 0).toInt();
                    height = words[3].section('x', 1, 1).toInt();
                }
                actual = errorText(fake.core->enqueue(
                    client, fake.producerFrame(std::int64_t(seconds(words[2])), width, height),
                    fake.frames.size()));
                // A queued frame can complete an outstanding consume, so answers are delivered
                // here as well as after timer events.
                if (!fake.holdAnswers)
                    fake.core->deliverAnswers();
            } else if (verb == "wait") {
                fake.advance(seconds(words.value(1)));
            } else if (verb == "hold") {
                fake.holdAnswers = true;
            } else if (verb == "deliver") {
                // Clearing the hold first means later steps go back to automatic delivery;
                // "deliver" is not a one-off release.
                fake.holdAnswers = false;
                fake.core->deliverAnswers();
            } else if (verb == "set") {
                // Any word other than sink or source selects the device scope.
                const std::uint32_t scope = words[1] == "sink" ? std::uint32_t(Scope::SinkStream)
                                            : words[1] == "source"
                                                ? std::uint32_t(Scope::SourceStream)
                                                : std::uint32_t(Scope::Device);
                actual = errorText(
                    fake.core->setProperties(scope, {{words[2].section('=', 0, 0).toStdString(),
                                                      words[2].section('=', 1).toStdString()}}));
            } else if (verb == "viewers") {
                const auto values =
                    fake.core->properties(std::uint32_t(Scope::Device), {kViewerProperty});
                actual = values.size() == 1 ? QString::fromStdString(values[0].second) : "?";
            } else if (verb == "notices") {
                // Notices accumulate from the start of the scenario, so each expectation lists the
                // whole sequence so far.
                actual = fake.viewerNotices.join(',');
            } else if (verb == "sourceTimer") {
                actual = fake.core->sourceRunning() ? "on" : "off";
            } else if (verb == "consuming") {
                actual = fake.core->consuming() ? "true" : "false";
            } else if (verb == "producer") {
                actual = fake.core->hasProducer() ? "recorded" : "none";
            } else if (verb == "served") {
                if (!fake.served)
                    actual = "nothing";
                else if (fake.served == fake.waiting)
                    actual = "waiting";
                else if (fake.served == fake.black)
                    actual = "black";
                // Numbers are 1-based in order of creation. A served frame that matches nothing
                // leaves the result empty, which fails the comparison.
                for (std::size_t i = 0; i < fake.frames.size(); ++i)
                    if (fake.served == fake.frames[i])
                        actual = QString("frame %1").arg(i + 1);
            } else if (verb == "log") {
                // Passes if the exact line was logged at any point so far, not just last.
                // Otherwise the whole log becomes the result, so the failure message shows what
                // was written.
                actual = fake.logs.contains(expected) ? expected : fake.logs.join(" | ");
            } else {
                QFAIL(qPrintable("unknown step: " + line));
            }
            // A step without "->" has its result ignored, so a setup call that must succeed needs
            // "-> ok" written out.
            if (!expected.isEmpty() && actual != expected)
                QFAIL(qPrintable(QString("line %1 \"%2\": got \"%3\", expected \"%4\"")
                                     .arg(lineNumber)
                                     .arg(line, actual, expected)));
        }
    }

    void propertiesAndListing() {
        FakeService fake;
        const auto sink =
            fake.core->properties(std::uint32_t(Scope::SinkStream),
                                  {"activeFormatIndex", "frameDuration", "sinkBufferQueueSize",
                                   "sinkBuffersRequiredForStartup"});
        // The comparison covers order too: values must come back in the order the names were asked
        // for.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"activeFormatIndex", "0"},
            {"frameDuration", "1/30"},
            {"sinkBufferQueueSize", "3"},
            {"sinkBuffersRequiredForStartup", "1"}};
        QVERIFY(sink == expected);
        // A property the stream doesn't have is left out of the answer rather than returned with
        // an empty value.
        QCOMPARE(fake.core->properties(std::uint32_t(Scope::SourceStream), {"sinkBufferQueueSize"})
                     .size(),
                 size_t(0));
        const auto device =
            fake.core->properties(std::uint32_t(Scope::Device), {"transportType", "model"});
        QCOMPARE(device.at(0).second, std::string("virt"));
        QCOMPARE(device.at(1).second, std::string("Tavrin ON AIR camera"));
        // An empty name list still yields at least one provider entry, so it does not mean "return
        // nothing".
        QCOMPARE(fake.core->properties(std::uint32_t(Scope::Provider), {}).at(0).second,
                 std::string("Tavrin"));
        const QString listing = QString::fromStdString(CameraServiceCore::listing());
        // Listing fields are separated by tabs, and the checks include them, so changing the
        // separator breaks this test.
        QVERIFY(listing.contains("Tavrin Virtual Camera\tBAC4B305-4C38-44BE-A1D3-DA855F14415D"));
        QVERIFY(listing.contains("stream\t1\tsink\tTavrin ON AIR Input"));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output is included below, after
// the definition it relies on.
TAVRIN_TEST(TestCameraServiceCore)
#include "tst_camera_service_core.moc"
