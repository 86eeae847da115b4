// The ON AIR take end to end, through the real widgets and the ON AIR playout controller:
//  - ClickToFirstFrame: from the click on "playlistOnAirButton" with a ready standby to the first
//    composed program frame that shows the item; "audio_after_picture_ms" is how much later the
//    first sample of its tone reached a recorder of the program sink's monitor. Each take starts
//    from OFF AIR (black, silence). Peer, same run: bench/take (the player's own take to the
//    first composed frame). Goal: picture <= peer + 16 ms, audio <= 50 ms after the picture.
//    "picture_delay_ms": how long the program picture waits for the program sound's latency.
//  - DskTakePictureGap/first and /again: the longest time between two program pictures in the
//    second after a DSK take onto a DSK deck, over its first take (each of the two DSK decks on a
//    fresh composition) and, as the peer in the same run, over takes onto the same decks again.
//    Goal: first <= again + 5 ms (no stall for a layer's first picture).
//  - PollCpu: the CPU time of one playback poll (updatePlaybackUi) with an item ON AIR, BGM
//    playing and a DSK layer on. Goal: < 1 ms.
// Needs PULSE_SERVER (the program output plays into the server's default sink) and
// TAVRIN_TEST_PULSE_SINK, the sink whose monitor is recorded (default "tavrin_test_a").

#include "frame/user_info_center.h"
#include "onair/bgm_playout_controller.h"
#include "onair/program_panel.h"
#include "onair/program_playout_controller.h"
#include "operations/controller_operations.h"
#include "player/dual_deck_player.h"
#include "player/dual_deck_player_impl.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include "onair_bench_composition.h"
#include "widget_benchmark_main.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Action = ControllerOperations::Action;
using bench::Composition;
using bench::spin;
using bench::spinUntil;

// The player keeps its internals behind a private pointer; named here through an explicit
// instantiation, as its own bench reaches the Impl it builds.
struct PlayerImplMember {
    using type = DualDeckPlayer::Impl* DualDeckPlayer::*;
    friend type implMember(PlayerImplMember);
};
template <typename Tag, typename Tag::type Member>
struct ExposeMember {
    friend typename Tag::type implMember(Tag) { return Member; }
};
template struct ExposeMember<PlayerImplMember, &DualDeckPlayer::d>;

DualDeckPlayer::Impl& implOf(DualDeckPlayer& player) {
    return *(player.*implMember(PlayerImplMember()));
}

QString makeClip(const QString& directory, const QString& name, const QString& pattern, int hz,
                 int seconds) {
    const QString path = QDir(directory).filePath(name);
    QProcess gst;
    gst.start(QStringLiteral("gst-launch-1.0"),
              {QStringLiteral("-q"),
               QStringLiteral("matroskamux"),
               QStringLiteral("name=mux"),
               QStringLiteral("!"),
               QStringLiteral("filesink"),
               QStringLiteral("location=%1").arg(path),
               QStringLiteral("videotestsrc"),
               QStringLiteral("pattern=%1").arg(pattern),
               QStringLiteral("num-buffers=%1").arg(seconds * 25),
               QStringLiteral("!"),
               QStringLiteral("video/x-raw,width=1280,height=720,framerate=25/1"),
               QStringLiteral("!"),
               QStringLiteral("jpegenc"),
               QStringLiteral("!"),
               QStringLiteral("mux."),
               QStringLiteral("audiotestsrc"),
               QStringLiteral("freq=%1").arg(hz),
               QStringLiteral("volume=0.5"),
               QStringLiteral("samplesperbuffer=960"),
               QStringLiteral("num-buffers=%1").arg(seconds * 50),
               QStringLiteral("!"),
               QStringLiteral("audio/x-raw,rate=48000,channels=2,format=S16LE"),
               QStringLiteral("!"),
               QStringLiteral("mux.")});
    gst.waitForFinished(120000);
    return gst.exitCode() == 0 ? path : QString();
}

// Reads the sink's monitor on its own thread and notes the host time at which each onset (sound
// after at least 100 ms of silence) reached this process.
class OnsetRecorder {
public:
    explicit OnsetRecorder(const QString& sink) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const std::string device = QStringLiteral("--device=%1.monitor").arg(sink).toStdString();
        const char* argv[] = {
            "parec",        device.c_str(),     "--raw", "--format=float32le", "--rate=48000",
            "--channels=2", "--latency-msec=5", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const int spawned = posix_spawnp(&pid_, "parec", &actions, nullptr,
                                         const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            pid_ = 0;
            return;
        }
        fd_ = fds[0];
        reader_ = std::thread([this] { run(); });
    }
    ~OnsetRecorder() {
        // Only the recorder this bench started, by its pid; its end closes the pipe.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool running() const { return pid_ > 0; }
    // The first onset at or after `since`, or none.
    std::optional<Clock::time_point> onsetAfter(Clock::time_point since) {
        std::lock_guard lock(mutex_);
        for (Clock::time_point onset : onsets_)
            if (onset >= since)
                return onset;
        return std::nullopt;
    }

private:
    void run() {
        constexpr std::size_t kFrameBytes = sizeof(float) * 2;
        std::vector<char> pending;
        std::vector<char> chunk(240 * kFrameBytes);
        long long quiet = 0;
        for (;;) {
            const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
            const Clock::time_point arrived = Clock::now();
            if (got <= 0)
                break;
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + got);
            const std::size_t frames = pending.size() / kFrameBytes;
            const auto* samples = reinterpret_cast<const float*>(pending.data());
            for (std::size_t k = 0; k < frames; ++k) {
                const bool loud = std::fabs(samples[2 * k]) > 0.05f;
                if (loud && quiet > 4800) {
                    const auto framesAfter = qint64(frames - 1 - k);
                    std::lock_guard lock(mutex_);
                    onsets_.push_back(
                        arrived - std::chrono::nanoseconds(framesAfter * 1'000'000'000 / 48000));
                }
                quiet = loud ? 0 : quiet + 1;
            }
            pending.erase(pending.begin(), pending.begin() + qsizetype(frames * kFrameBytes));
        }
    }

    pid_t pid_ = 0;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<Clock::time_point> onsets_;
};

bool centreIs(const QImage& picture, int red, int blue) {
    if (picture.isNull())
        return false;
    const QRgb pixel = picture.pixel(picture.width() / 2, picture.height() / 2);
    return std::abs(qRed(pixel) - red) < 40 && std::abs(qBlue(pixel) - blue) < 40;
}

QString monitoredSink() {
    const QString sink = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK");
    return sink.isEmpty() ? QStringLiteral("tavrin_test_a") : sink;
}

void BM_ClickToFirstFrame(benchmark::State& state) {
    if (!qEnvironmentVariableIsSet("PULSE_SERVER")) {
        state.SkipWithError("PULSE_SERVER is not set");
        return;
    }
    QTemporaryDir directory;
    const QString clips[2] = {
        makeClip(directory.path(), QStringLiteral("red440.mkv"), QStringLiteral("red"), 440, 20),
        makeClip(directory.path(), QStringLiteral("blue1k.mkv"), QStringLiteral("blue"), 1000, 20)};
    Composition c;
    if (clips[0].isEmpty() || clips[1].isEmpty() || !c.controller->isAvailable()
        || !spinUntil([&] { return c.controller->programAudioOutputReady(); }, 20000)) {
        state.SkipWithError("the clips or the player could not be made");
        return;
    }
    OnsetRecorder recorder(monitoredSink());
    if (!recorder.running()) {
        state.SkipWithError("parec could not be started");
        return;
    }
    const quint64 ids[2] = {c.add(clips[0]), c.add(clips[1])};
    DualDeckPlayer::Impl& impl = implOf(*c.controller->player());
    QPushButton* onAir = c.window.findChild<QPushButton*>(QStringLiteral("playlistOnAirButton"));
    double audioLag = 0.0;
    int audioSamples = 0;
    int next = 0;
    for (auto _ : state) {
        c.controller->clearOnAir();
        // Black and silent before the take: let the recorder see the silence.
        spin(300);
        if (!c.cueReady(ids[next])) {
            state.SkipWithError("the cue did not become ready");
            break;
        }
        const int red = next == 0 ? 255 : 0;
        const int blue = next == 0 ? 0 : 255;
        quint64 seen = impl.compositor->renderedFrameCount();
        const Clock::time_point start = Clock::now();
        onAir->click();
        Clock::time_point shown{};
        for (;;) {
            const quint64 rendered = impl.compositor->renderedFrameCount();
            if (rendered == seen) {
                QThread::usleep(100);
                continue;
            }
            const Clock::time_point at = Clock::now();
            seen = rendered;
            if (centreIs(impl.compositor->captureStillFrame()(), red, blue)) {
                shown = at;
                break;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(shown - start).count());
        std::optional<Clock::time_point> heard;
        spinUntil(
            [&] {
                heard = recorder.onsetAfter(start);
                return heard.has_value();
            },
            3000);
        if (heard) {
            audioLag += std::chrono::duration<double, std::milli>(*heard - shown).count();
            ++audioSamples;
        }
        next = 1 - next;
    }
    state.counters["audio_after_picture_ms"] = audioSamples ? audioLag / audioSamples : -1.0;
    state.counters["audio_measured"] = audioSamples;
    state.counters["picture_delay_ms"] =
        double(implOf(*c.controller->player()).compositor->presentationDelay().count()) / 1e6;
}
BENCHMARK(BM_ClickToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Peer, same run and recorder: the player's own take of a ready cue from OFF AIR, without the
// panels or the controller: to the first composed frame, and the tone's first sample after it.
void BM_PlayerTakePeer(benchmark::State& state) {
    if (!qEnvironmentVariableIsSet("PULSE_SERVER")) {
        state.SkipWithError("PULSE_SERVER is not set");
        return;
    }
    QTemporaryDir directory;
    const QString clips[2] = {
        makeClip(directory.path(), QStringLiteral("red440.mkv"), QStringLiteral("red"), 440, 20),
        makeClip(directory.path(), QStringLiteral("blue1k.mkv"), QStringLiteral("blue"), 1000, 20)};
    QWidget program;
    QWidget monitor;
    DualDeckPlayer::Impl impl(&program, &monitor, false, nullptr, {});
    if (clips[0].isEmpty() || clips[1].isEmpty() || !impl.available
        || !spinUntil(
            [&] {
                impl.processBusMessages();
                return impl.output.ready();
            },
            20000)) {
        state.SkipWithError("the clips or the player could not be made");
        return;
    }
    OnsetRecorder recorder(monitoredSink());
    double audioLag = 0.0;
    int audioSamples = 0;
    int next = 0;
    for (auto _ : state) {
        impl.clearMedia();
        spin(300);
        DeckSource source;
        source.path = clips[next];
        if (!impl.cue(source)
            || !spinUntil(
                [&] {
                    impl.processBusMessages();
                    return impl.cueStatus != DualDeckPlayer::CueStatus::Preparing;
                },
                20000)
            || impl.cueStatus != DualDeckPlayer::CueStatus::Ready) {
            state.SkipWithError("the cue did not become ready");
            break;
        }
        const int red = next == 0 ? 255 : 0;
        const int blue = next == 0 ? 0 : 255;
        quint64 seen = impl.compositor->renderedFrameCount();
        const Clock::time_point start = Clock::now();
        impl.takeCue(false, 1.0f, nullptr);
        impl.play();
        Clock::time_point shown{};
        for (;;) {
            const quint64 rendered = impl.compositor->renderedFrameCount();
            if (rendered == seen) {
                QThread::usleep(100);
                continue;
            }
            const Clock::time_point at = Clock::now();
            seen = rendered;
            if (centreIs(impl.compositor->captureStillFrame()(), red, blue)) {
                shown = at;
                break;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(shown - start).count());
        std::optional<Clock::time_point> heard;
        spinUntil(
            [&] {
                impl.processBusMessages();
                heard = recorder.onsetAfter(start);
                return heard.has_value();
            },
            3000);
        if (heard) {
            audioLag += std::chrono::duration<double, std::milli>(*heard - shown).count();
            ++audioSamples;
        }
        next = 1 - next;
    }
    state.counters["audio_after_picture_ms"] = audioSamples ? audioLag / audioSamples : -1.0;
    state.counters["audio_measured"] = audioSamples;
    state.counters["picture_delay_ms"] = double(impl.compositor->presentationDelay().count()) / 1e6;
    impl.requestShutdown();
    while (!impl.shutdownComplete.load()) {
        impl.requestShutdown();
        QThread::msleep(5);
    }
}
BENCHMARK(BM_PlayerTakePeer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The longest time between two consecutive pictures among `frames`, in milliseconds.
double longestPictureGapMs(const std::vector<ProgramGpuCompositor::RenderedFrame>& frames) {
    double longest = 0.0;
    for (std::size_t k = 1; k < frames.size(); ++k)
        longest = std::max(longest, double(frames[k].timeNs - frames[k - 1].timeNs) / 1e6);
    return longest;
}

void dskTakePictureGap(benchmark::State& state, bool again) {
    QTemporaryDir directory;
    const QString clip =
        makeClip(directory.path(), QStringLiteral("red440.mkv"), QStringLiteral("red"), 440, 30);
    const QString keys[2] = {
        makeClip(directory.path(), QStringLiteral("key1.mkv"), QStringLiteral("green"), 880, 10),
        makeClip(directory.path(), QStringLiteral("key2.mkv"), QStringLiteral("blue"), 660, 10)};
    if (clip.isEmpty() || keys[0].isEmpty() || keys[1].isEmpty()) {
        state.SkipWithError("the clips could not be made");
        return;
    }
    double sum = 0.0;
    double worst = 0.0;
    int measured = 0;
    for (auto _ : state) {
        // A fresh composition each time: its compositor has shown no DSK picture yet.
        Composition c;
        DualDeckPlayer* player = c.controller->player();
        const quint64 item = c.add(clip);
        if (!c.controller->isAvailable() || !c.cueReady(item)) {
            state.SkipWithError("the cue did not become ready");
            return;
        }
        c.window.findChild<QPushButton*>(QStringLiteral("playlistOnAirButton"))->click();
        if (!spinUntil([&] { return c.controller->programIsPlaying(); }, 20000)) {
            state.SkipWithError("the item did not play");
            return;
        }
        spin(500);
        double gapMs = 0.0;
        // Each DSK deck's first take, then (the peer) each deck's take again.
        for (int round = 0; round < (again ? 4 : 2); ++round) {
            if (!player->cueDsk(keys[round % 2], 0, -1)
                || !spinUntil([&] { return player->dskCueStatus() == DskPlayback::Status::Ready; },
                              20000)) {
                state.SkipWithError("the DSK cue did not become ready");
                return;
            }
            spin(200);
            const std::vector<ProgramGpuCompositor::RenderedFrame> latest =
                player->renderedFrames();
            const quint64 before = latest.empty() ? 0 : latest.back().number;
            if (!player->takeDskCue(true, false, 1.0f)) {
                state.SkipWithError("the DSK take failed");
                return;
            }
            spin(1000);
            if (!again || round >= 2)
                gapMs = std::max(
                    gapMs, longestPictureGapMs(player->renderedFrames(before ? before - 1 : 0)));
        }
        state.SetIterationTime(gapMs / 1000.0);
        sum += gapMs;
        worst = std::max(worst, gapMs);
        ++measured;
    }
    state.counters["longest_gap_ms"] = measured ? sum / measured : -1.0;
    state.counters["worst_gap_ms"] = worst;
}

void BM_DskTakePictureGap_first(benchmark::State& state) {
    dskTakePictureGap(state, false);
}
BENCHMARK(BM_DskTakePictureGap_first)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_DskTakePictureGap_again(benchmark::State& state) {
    dskTakePictureGap(state, true);
}
BENCHMARK(BM_DskTakePictureGap_again)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void BM_PollCpu(benchmark::State& state) {
    QTemporaryDir directory;
    const QString clip =
        makeClip(directory.path(), QStringLiteral("red440.mkv"), QStringLiteral("red"), 440, 60);
    const QString music =
        makeClip(directory.path(), QStringLiteral("music.mkv"), QStringLiteral("black"), 660, 60);
    const QString key =
        makeClip(directory.path(), QStringLiteral("key.mkv"), QStringLiteral("green"), 880, 60);
    Composition c;
    if (clip.isEmpty() || music.isEmpty() || key.isEmpty() || !c.controller->isAvailable()) {
        state.SkipWithError("the clips or the player could not be made");
        return;
    }
    c.controller->setBgmControlsVisible(true);
    const quint64 item = c.add(clip);
    const int bgmList = c.model.createPlaylist();
    c.model.setPlaylistMode(bgmList, PlaylistMode::Bgm);
    const quint64 bgmItem = c.add(music, bgmList, PlaylistMediaType::Audio);
    if (!c.cueReady(item)) {
        state.SkipWithError("the cue did not become ready");
        return;
    }
    c.window.findChild<QPushButton*>(QStringLiteral("playlistOnAirButton"))->click();
    c.model.setActivePlaylistNumber(bgmList);
    c.operations.execute(Action::SelectItem, bgmItem);
    c.controller->bgmController()->play();
    DualDeckPlayer* player = c.controller->player();
    player->cueDsk(key, 0, -1);
    spinUntil([&] { return player->dskCueStatus() == DskPlayback::Status::Ready; }, 20000);
    player->takeDskCue(true, false, 1.0f);
    const bool layers = spinUntil(
        [&] {
            return c.controller->programIsPlaying()
                   && player->bgmStatus() == BgmPlayback::Status::Playing
                   && player->dskStatus() == DskPlayback::Status::OnAir;
        },
        20000);
    if (!layers) {
        fprintf(stderr, "item %d bgm %d dsk %d\n", int(c.controller->programIsPlaying()),
                int(player->bgmStatus()), int(player->dskStatus()));
        state.SkipWithError("item, BGM and DSK did not all run");
        return;
    }
    double cpu = 0.0;
    for (auto _ : state) {
        const double before = threadCpuSeconds();
        c.controller->updatePlaybackUi();
        const double used = threadCpuSeconds() - before;
        cpu += used;
        state.SetIterationTime(used);
        // Between polls, as the 100 ms timer leaves the loop free.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PollCpu)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
    return bench::runWidgetBenchmarks(argc, argv);
}
