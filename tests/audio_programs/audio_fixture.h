#pragma once

// Real PulseAudio, real programs: the shared test daemon (or one of the test's own), the PFL
// output program fed from a real feed, a writer thread that plays a stamped sine into the feed,
// and a recorder of a sink's monitor.

#include "audio_routing/edit_pfl_feed.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace audiotest {

// The daemon scripts/test started for every unit; never altered by these tests.
struct SharedPulse {
    static bool running() { return qEnvironmentVariableIsSet("PULSE_SERVER"); }
    static QString server() { return qEnvironmentVariable("PULSE_SERVER"); }
    static QString sinkA();
    static QString sinkB();
};

// A PulseAudio daemon of the test's own, with the null sinks "tavrin_test_a" and
// "tavrin_test_b" (the default), for cases that unload sinks or stop the daemon.
class OwnPulse {
public:
    OwnPulse();
    ~OwnPulse();
    bool start(const QStringList& extraModules = {});
    QString server() const;
    qint64 pid() const;
    // Runs pactl against this daemon; false unless it exits 0.
    bool pactl(const QStringList& arguments, QByteArray* output = nullptr) const;
    void stopDaemon();  // SIGSTOP
    void continueDaemon();

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    bool stopped_ = false;
};

// Runs pactl against `server`.
bool pactl(const QString& server, const QStringList& arguments, QByteArray* output = nullptr);
// The index of a sink, -1 when the server has none of that name.
int sinkIndex(const QString& server, const QString& sink);

QString pflProgram();
QString devicesProgram();

// The PFL output program on a feed, started the way the controller starts it.
class PflRun {
public:
    PflRun();
    ~PflRun();
    tavrin::EditPflFeed& feed() { return feed_; }
    tavrin::pfl::SharedAudio& block() { return *feed_.audio(); }
    QProcess& program() { return program_; }

    // Resets the reader side and starts the program on `device` with `server`. With
    // `stopFirst` the stop request is already set when the program starts.
    void start(const QString& device, const QString& server, bool stopFirst = false);
    // Waits for the ready line (true) or the program's end (false).
    bool waitReady(int timeoutMs = 10'000);
    // Switches the output on once ready, as the supervisor does.
    void enable();
    QByteArray standardOutput();
    QByteArray standardError();

private:
    tavrin::EditPflFeed feed_;
    QProcess program_;
    QByteArray out_;
    QByteArray err_;
};

// Writes a sine, packet by packet, stamped so that packet k is due 10 ms after packet k-1; the
// stamps run slightly ahead of the clock. Packets in [gapFirst, gapFirst + gapCount) are left
// out, so the stream has a hole of that many 10 ms packets.
class SineWriter {
public:
    SineWriter(tavrin::EditPflFeed& feed, double frequency, float amplitude, int gapFirst = -1,
               int gapCount = 0);
    ~SineWriter();
    void start();
    void stop();
    int packetsWritten() const { return written_.load(); }
    // Host time at which the last packet written is due.
    std::int64_t lastDueNs() const { return lastDue_.load(); }

private:
    void run();

    tavrin::EditPflFeed& feed_;
    const double frequency_;
    const float amplitude_;
    const int gapFirst_;
    const int gapCount_;
    std::atomic<bool> stop_{false};
    std::atomic<int> written_{0};
    std::atomic<std::int64_t> lastDue_{0};
    std::thread thread_;
};

// Records a sink's monitor as 48 kHz stereo float.
class MonitorRecorder {
public:
    MonitorRecorder() = default;
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;
    ~MonitorRecorder();
    bool start(const QString& server, const QString& sink);
    // Waits until the monitor delivers data. An idle null sink renders ahead in blocks of up to
    // 2 s and asks a newly connected stream for nothing until that block has run out; once the
    // recorder (a 10 ms stream) receives data, the sink runs in short blocks, so a player started
    // after this is served at once.
    bool waitForData(int timeoutMs = 5'000);
    // While the recording goes on: the frames recorded so far, and their left channel from
    // frame `from` on.
    std::size_t recordedFrames() const;
    std::vector<float> recorded(std::size_t from = 0) const;
    // Ends the recording and returns the left channel.
    std::vector<float> finish();

private:
    QProcess recorder_;
    std::unique_ptr<QTemporaryFile> file_;
};

struct Measurement {
    double frequency = 0;  // from the typical period between rising zero crossings, Hz
    double rmsDb = -200;   // dBFS
};

// The first and last frame whose magnitude exceeds `threshold`, -1 when none.
int firstAbove(const std::vector<float>& samples, float threshold);
int lastAbove(const std::vector<float>& samples, float threshold);
Measurement measure(const std::vector<float>& samples, int from, int count);
// The magnitude of `frequency` in the samples (Goertzel), relative to full scale.
double toneLevel(const std::vector<float>& samples, double frequency);

}  // namespace audiotest
