/*
 * Runs the real processes that audio tests need and turns what they play into numbers. A test
 * picks a PulseAudio server, shared or its own, starts the PFL output program on one of its sinks
 * through PflRun, and lets a SineWriter thread put packets into the feed that PflRun owns.
 * MonitorRecorder captures the sink's monitor through parec into a temporary file, and the free
 * functions at the end find edges, pitch and level in the recorded left channel. PflRun::start
 * leaves the output disabled, so the usual order is start, waitReady, enable.
 */
#include "audio_fixture.h"

#include "common/tavrin_test.h"
#include "platform/processes/child_start.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace audiotest {

QString SharedPulse::sinkA() {
    // An unset variable and one set to nothing both read as empty here, so either gives the
    // default name.
    const QString name = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK");
    return name.isEmpty() ? QStringLiteral("tavrin_test_a") : name;
}

QString SharedPulse::sinkB() {
    const QString name = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK_B");
    return name.isEmpty() ? QStringLiteral("tavrin_test_b") : name;
}

// False covers a pactl that could not start, one still busy after 10 s, a crash and a non-zero
// exit. On a timeout `output` is left untouched, but after a non-zero exit it still receives what
// pactl printed.
bool pactl(const QString& server, const QStringList& arguments, QByteArray* output) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), server);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(10'000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    // The exit code means something only after a normal exit, so the exit status is tested first.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A failed pactl call also gives -1, and unparsable JSON does so too because it yields an empty
// array. A caller cannot tell these cases from a missing sink.
int sinkIndex(const QString& server, const QString& sink) {
    QByteArray json;
    if (!pactl(server,
               {QStringLiteral("--format=json"), QStringLiteral("list"), QStringLiteral("sinks")},
               &json))
        return -1;
    for (const QJsonValue& value : QJsonDocument::fromJson(json).array()) {
        const QJsonObject object = value.toObject();
        if (object.value(QStringLiteral("name")).toString() == sink)
            return object.value(QStringLiteral("index")).toInt(-1);
    }
    return -1;
}

QString pflProgram() {
    return tavrin::test::buildRoot() + QStringLiteral("/bin/tavrin-pfl-output");
}

QString devicesProgram() {
    return tavrin::test::buildRoot() + QStringLiteral("/bin/tavrin-audio-devices");
}

// --- own daemon -----------------------------------------------------------------------------

OwnPulse::OwnPulse() : dir_(QStringLiteral("/tmp/tavpa-XXXXXX")) {}

OwnPulse::~OwnPulse() {
    if (daemon_.state() == QProcess::NotRunning)
        return;
    // A stopped process does not act on SIGTERM until it is continued. Without this the wait below
    // would use up its 5 s and end in SIGKILL.
    continueDaemon();
    daemon_.terminate();
    if (!daemon_.waitForFinished(5'000)) {
        daemon_.kill();
        daemon_.waitForFinished();
    }
}

// True means that the daemon has answered a pactl call and that tavrin_test_a is the default sink.
// After a failure a daemon that did start keeps running until the destructor ends it.
bool OwnPulse::start(const QStringList& extraModules) {
    if (!dir_.isValid())
        return false;
    const QString root = dir_.path();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The runtime and home directories point into the temporary directory, which keeps this
    // daemon's files apart from those of the user's own sound server.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root);
    environment.insert(QStringLiteral("HOME"), root);
    environment.remove(QStringLiteral("PULSE_SERVER"));
    // Off the session bus: the first sound server on a bus takes its PulseAudio name, and any
    // other refuses to start.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    daemon_.setProcessEnvironment(environment);
    daemon_.setStandardOutputFile(QProcess::nullDevice());
    daemon_.setStandardErrorFile(root + QStringLiteral("/daemon.log"));
    // -n skips the default start-up script, so only the modules loaded here exist. --daemonize=no
    // keeps the daemon as the direct child, which pid() and the stop signals rely on. The socket
    // path must match the one server() returns.
    QStringList arguments{
        QStringLiteral("-n"),
        QStringLiteral("--daemonize=no"),
        QStringLiteral("--exit-idle-time=-1"),
        QStringLiteral("--disallow-exit"),
        QStringLiteral("--use-pid-file=no"),
        QStringLiteral("--log-target=stderr"),
        QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=%1/native")
            .arg(root),
        QStringLiteral("--load=module-null-sink sink_name=tavrin_test_a rate=48000 "
                       "format=float32le channels=2"),
        QStringLiteral("--load=module-null-sink sink_name=tavrin_test_b rate=48000 "
                       "format=float32le channels=2"),
    };
    // Each entry holds a module name with its parameters and becomes one argument, spaces
    // included: "module-null-sink sink_name=x" turns into "--load=module-null-sink sink_name=x".
    for (const QString& module : extraModules)
        arguments << QStringLiteral("--load=") + module;
    daemon_.start(QStringLiteral("pulseaudio"), arguments);
    if (!daemon_.waitForStarted(5'000))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (daemon_.state() == QProcess::NotRunning)
            return false;
        if (pactl({QStringLiteral("info")}))
            return pactl({QStringLiteral("set-default-sink"), QStringLiteral("tavrin_test_a")});
        QThread::msleep(50);  // polling for the socket; nothing is proven by the wait
    }
    return false;
}

QString OwnPulse::server() const {
    return QStringLiteral("unix:%1/native").arg(dir_.path());
}

qint64 OwnPulse::pid() const {
    return daemon_.processId();
}

bool OwnPulse::pactl(const QStringList& arguments, QByteArray* output) const {
    return audiotest::pactl(server(), arguments, output);
}

// processId() is 0 when no daemon runs, and kill() with pid 0 would signal the test's whole
// process group, hence the check before the call.
void OwnPulse::stopDaemon() {
    if (daemon_.processId() > 0 && ::kill(pid_t(daemon_.processId()), SIGSTOP) == 0)
        stopped_ = true;
}

// Does nothing unless stopDaemon() succeeded before, so the destructor can call it
// unconditionally.
void OwnPulse::continueDaemon() {
    if (stopped_ && daemon_.processId() > 0)
        ::kill(pid_t(daemon_.processId()), SIGCONT);
    stopped_ = false;
}

// --- the program ----------------------------------------------------------------------------

PflRun::PflRun() = default;

PflRun::~PflRun() {
    if (program_.state() != QProcess::NotRunning) {
        program_.kill();
        program_.waitForFinished();
    }
}

// The block is reset before the program is launched, so no value the new program stores can be
// overwritten by the reset.
void PflRun::start(const QString& device, const QString& server, bool stopFirst) {
    // The supervisor's reset before every start.
    tavrin::pfl::SharedAudio& shared = block();
    // Moving the read index up to the write index drops what an earlier run left unread: with
    // writeIndex at 120, the new reader starts at 120.
    shared.readIndex.store(shared.writeIndex.load());
    shared.stopRequested.store(stopFirst ? 1 : 0);
    shared.enabled.store(0);
    shared.readerState.store(tavrin::pfl::kReaderStarting);
    shared.readerError.store(0);
    shared.heartbeatNs.store(0);
    feed_.flush();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), server);
    program_.setProcessEnvironment(environment);
    tavrin::platform::prepareChildProcess(program_, {feed_.sharedDescriptor()});
    // The last argument is this process's id, which lets the program watch for the end of its
    // parent.
    program_.start(pflProgram(), {feed_.mappingName(), device, QString::number(qint64(getpid()))});
}

bool PflRun::waitReady(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The search runs over everything collected in out_, so a ready line split across two reads is
    // still found. Running out of time returns false, like the program's end.
    while (!out_.contains("PFL_COREAUDIO ready")) {
        if (program_.state() == QProcess::NotRunning || std::chrono::steady_clock::now() > deadline)
            return false;
        // Besides waiting, this call lets QProcess notice that the program has ended, as no event
        // loop runs here.
        program_.waitForReadyRead(50);
        out_ += program_.readAllStandardOutput();
    }
    return true;
}

void PflRun::enable() {
    block().enabled.store(1);
}

// Returns all output collected so far, including what waitReady() has read, not just the new part.
QByteArray PflRun::standardOutput() {
    out_ += program_.readAllStandardOutput();
    return out_;
}

QByteArray PflRun::standardError() {
    err_ += program_.readAllStandardError();
    return err_;
}

// --- writer and recorder --------------------------------------------------------------------

SineWriter::SineWriter(tavrin::EditPflFeed& feed, double frequency, float amplitude, int gapFirst,
                       int gapCount)
    : feed_(feed),
      frequency_(frequency),
      amplitude_(amplitude),
      gapFirst_(gapFirst),
      gapCount_(gapCount) {}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined first.
// The feed is held by reference and must outlive the writer.
SineWriter::~SineWriter() {
    stop();
}

// Meant for one use per object: stop_ is never cleared, so a start after stop() writes no packets.
void SineWriter::start() {
    thread_ = std::thread([this] { run(); });
}

void SineWriter::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void SineWriter::run() {
    using tavrin::pfl::kPacketFrames;
    // The address of this local serves as the producer's identity, so claim, write and release
    // must all be given the same pointer.
    const int tap = 0;
    if (!feed_.claimProducer(&tap))
        return;
    std::vector<float> packet(kPacketFrames * 2);
    const std::int64_t first = tavrin::EditPflFeed::nowNs() + 20'000'000;
    for (std::int64_t k = 0; !stop_; ++k) {
        // Due times are computed from k and not from the sleeps, so late wake-ups do not add up.
        // Packet 0 is due 20 ms after the start and is therefore written at once.
        const std::int64_t due = first + k * tavrin::pfl::kPacketDurationNs;
        // Write each packet about 20 ms before it is due, as a decoder running ahead would.
        while (!stop_ && tavrin::EditPflFeed::nowNs() < due - 20'000'000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // k keeps counting through the gap, so time stamps and phase go on as if the packets had
        // been sent. With gapFirst 50 and gapCount 3, packets 50 to 52 are missing and 53 keeps
        // its own due time.
        if (k >= gapFirst_ && k < gapFirst_ + gapCount_)
            continue;
        for (unsigned i = 0; i < kPacketFrames; ++i) {
            // The frame number counts from the start of the stream, which keeps the sine
            // continuous across packet borders.
            const double n = double(k * kPacketFrames + i);
            const float value = amplitude_ * float(std::sin(2 * M_PI * frequency_ * n / 48'000));
            packet[2 * i] = value;
            packet[2 * i + 1] = value;
        }
        if (feed_.writeBuffer(&tap, packet.data(), packet.size() * sizeof(float),
                              feed_.generation(), due)
            > 0) {
            // Stored before the count goes up, so a thread that sees the new count also sees a due
            // time at least that recent. Packets the feed does not accept change neither value.
            lastDue_ = due;
            ++written_;
        }
    }
    feed_.releaseProducer(&tap);
}

MonitorRecorder::~MonitorRecorder() {
    if (recorder_.state() != QProcess::NotRunning) {
        recorder_.terminate();
        recorder_.waitForFinished(5'000);
    }
}

bool MonitorRecorder::start(const QString& server, const QString& sink) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), server);
    recorder_.setProcessEnvironment(environment);
    // A file, not a pipe: the test thread does not read while it waits, and a full pipe would
    // make the recorder drop audio.
    file_ = std::make_unique<QTemporaryFile>();
    // A QTemporaryFile has a file name only after it has been opened, and parec's output is
    // redirected by that name.
    if (!file_->open())
        return false;
    recorder_.setStandardOutputFile(file_->fileName());
    recorder_.start(QStringLiteral("parec"),
                    {QStringLiteral("--device=%1.monitor").arg(sink), QStringLiteral("--raw"),
                     QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                     QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=10")});
    // True says only that parec was launched; waitForData() tells whether audio arrives.
    return recorder_.waitForStarted(5'000);
}

bool MonitorRecorder::waitForData(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (file_ && file_->size() == 0) {
        if (recorder_.state() == QProcess::NotRunning
            || std::chrono::steady_clock::now() > deadline)
            return false;
        // Serves as a 10 ms sleep that also notices when parec ends.
        recorder_.waitForFinished(10);
    }
    return file_ != nullptr;
}

std::size_t MonitorRecorder::recordedFrames() const {
    // A frame is two 4-byte floats, 8 bytes. A half-written frame is not counted: 3844 bytes give
    // 480 frames.
    return file_ ? std::size_t(QFileInfo(file_->fileName()).size()) / 8 : 0;
}

std::vector<float> MonitorRecorder::recorded(std::size_t from) const {
    if (!file_)
        return {};
    // A reader of its own: the recorder may be writing the last frame while this reads.
    QFile file(file_->fileName());
    if (!file.open(QIODevice::ReadOnly) || !file.seek(qint64(from) * 8))
        return {};
    const QByteArray data = file.readAll();
    const auto frames = std::size_t(data.size()) / 8;
    std::vector<float> left(frames);
    const auto* samples = reinterpret_cast<const float*>(data.constData());
    for (std::size_t k = 0; k < frames; ++k)
        left[k] = samples[2 * k];
    return left;
}

std::vector<float> MonitorRecorder::finish() {
    // The file is read only after parec has ended or 5 s have passed, so that the tail of the
    // recording is included.
    recorder_.terminate();
    recorder_.waitForFinished(5'000);
    return recorded();
}

int firstAbove(const std::vector<float>& samples, float threshold) {
    for (std::size_t k = 0; k < samples.size(); ++k) {
        if (std::fabs(samples[k]) > threshold)
            return int(k);
    }
    return -1;
}

int lastAbove(const std::vector<float>& samples, float threshold) {
    // The decrement sits in the condition because k is unsigned: three samples are visited as 2,
    // 1, 0, and an empty vector ends the loop at once.
    for (std::size_t k = samples.size(); k-- > 0;) {
        if (std::fabs(samples[k]) > threshold)
            return int(k);
    }
    return -1;
}

Measurement measure(const std::vector<float>& samples, int from, int count) {
    Measurement result;
    // A window outside the samples or shorter than two frames gives the default result, 0 Hz and
    // -200 dB.
    if (from < 0 || count < 2 || std::size_t(from + count) > samples.size())
        return result;
    double energy = 0;
    double lastCrossing = -1;
    std::vector<double> periods;
    for (int k = from; k < from + count; ++k) {
        energy += double(samples[k]) * samples[k];
        if (k > from && samples[k - 1] < 0 && samples[k] >= 0) {
            // Places the crossing between the two samples by linear interpolation: -0.25 followed
            // by 0.75 crosses a quarter of a frame after k - 1.
            const double at = k - 1 + samples[k - 1] / double(samples[k - 1] - samples[k]);
            if (lastCrossing >= 0)
                periods.push_back(at - lastCrossing);
            lastCrossing = at;
        }
    }
    // The tiny addend keeps the logarithm finite, so digital silence reads -300 dB. A full-scale
    // sine has a mean square of 0.5 and reads about -3 dB.
    result.rmsDb = 10 * std::log10(energy / count + 1e-30);
    // The pitch from the typical period: a short gap in what a loaded machine recorded changes
    // one period, not the pitch.
    if (!periods.empty()) {
        // Only the middle element has to be in its sorted place. Periods of 48, 100 and 48 frames
        // give 48, hence 1000 Hz.
        std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2),
                         periods.end());
        result.frequency = 48'000.0 / periods[periods.size() / 2];
    }
    return result;
}

double toneLevel(const std::vector<float>& samples, double frequency) {
    if (samples.empty())
        return 0;
    const double w = 2 * M_PI * frequency / 48'000;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0;
    double s2 = 0;
    for (float sample : samples) {
        const double s0 = sample + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The squared magnitude at the wanted frequency, from the last two filter states alone.
    // Rounding can push it just below zero, so it is clamped before the square root.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // Scaling by 2/N turns the magnitude into an amplitude: a sine of amplitude 0.5 over whole
    // periods reads about 0.5.
    return 2 * std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

}  // namespace audiotest
