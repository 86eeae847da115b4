// Virtual camera figures:
//   BM_PublishFrame          one 1080p frame offered into the frame block
//   BM_Memcpy1080p           a plain copy of the same 8,294,400 bytes (the peer of the above)
//   BM_PublishToViewer       controller publish -> camera viewer, through a real signed feeder
//                            and service: median and 95th percentile latency, served rate
// The end-to-end case signs copies of the programs with a throwaway authority (openssl).

#include "camera-service/camera_client.h"
#include "outputs/virtual_camera_output.h"

#include <benchmark/benchmark.h>

#include <QImage>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

// Handed to posix_spawn, so the children inherit this process's environment, including the
// XDG_RUNTIME_DIR that BM_PublishToViewer sets before it starts them.
extern char** environ;

namespace {

using namespace tavrin;

QImage frameImage() {
    QImage image(1920, 1080, QImage::Format_ARGB32);
    image.fill(qRgba(10, 20, 30, 255));
    return image;
}

// Sets the viewer count and the heartbeat by hand, because BM_PublishFrame starts no other process
// that could fill them in.
std::shared_ptr<vcam::Mapping> watchedChannel() {
    std::shared_ptr<vcam::Mapping> mapping = vcam::createControllerChannel();
    mapping->frame->viewers = 1;
    mapping->frame->senderHeartbeatNs = vcam::nowNs();
    vcam::setPublishedMapping(mapping);
    vcam::storeEnabledFlag(true);
    return mapping;
}

void BM_PublishFrame(benchmark::State& state) {
    const QImage image = frameImage();
    std::shared_ptr<vcam::Mapping> mapping = watchedChannel();
    quint64 sequence = 0;
    for (auto _ : state) {
        // Renewed each round so that the heartbeat does not age during a long run; this clock read
        // is part of the measured time.
        mapping->frame->senderHeartbeatNs = vcam::nowNs();
        if (!publishVirtualCameraFrame(image, ++sequence))
            state.SkipWithError("publish refused");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(vcam::kPixelBytes));
    vcam::setPublishedMapping(nullptr);
}
BENCHMARK(BM_PublishFrame)->Unit(benchmark::kMicrosecond);

void BM_Memcpy1080p(benchmark::State& state) {
    // Both vectors are written while they are constructed, so the timed copies do not pay for the
    // first touch of their pages.
    std::vector<unsigned char> from(vcam::kPixelBytes, 7), to(vcam::kPixelBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        // Without these two barriers the compiler could drop the copy, since nothing reads its
        // result.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(vcam::kPixelBytes));
}
BENCHMARK(BM_Memcpy1080p)->Unit(benchmark::kMicrosecond);

// Returns the raw status of std::system, so only the comparison with 0 has a meaning here. The
// redirection is appended to the text and therefore silences just the last command of an && chain.
int runCommand(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Copies `from` to `to` with a signature of the authority in `ca` under `name` and `team`.
bool signCopy(const std::string& ca, const std::string& from, const std::string& to,
              const std::string& name) {
    const std::string base = ca + "/" + name;
    // Three steps that each need the files of the one before: a key with its request, a code
    // signing certificate issued by the root in `ca`, and a detached DER signature over the bytes
    // of `from`. The || chain stops at the first failure.
    if (runCommand("openssl req -newkey rsa:2048 -nodes -keyout '" + base + ".key' -out '" + base
                   + ".csr' -subj '/O=Bench/CN=" + name + "/OU=BENCHTEAM'")
            != 0
        || runCommand("printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature\\n"
                      "extendedKeyUsage=codeSigning\\n' > '"
                      + base + ".ext' && openssl x509 -req -in '" + base + ".csr' -CA '" + ca
                      + "/root.pem' -CAkey '" + ca + "/root.key' -set_serial "
                      + std::to_string(rand()) + " -days 2 -extfile '" + base + ".ext' -out '"
                      + base + ".pem'")
               != 0
        || runCommand("openssl cms -sign -binary -md sha256 -in '" + from + "' -signer '" + base
                      + ".pem' -inkey '" + base + ".key' -outform DER -out '" + base + ".sig'")
               != 0)
        return false;
    std::ifstream in(from, std::ios::binary), signature(base + ".sig", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string der((std::istreambuf_iterator<char>(signature)), {});
    bytes += der;
    // The signature length follows as four bytes, lowest first: 1,500 is 0x05DC and is written as
    // DC 05 00 00. With the 12-byte marker at the very end, a reader can work backwards from the
    // end of the file to the signature and the original bytes.
    for (int shift = 0; shift < 32; shift += 8)
        bytes += char((der.size() >> shift) & 0xff);
    bytes += "TAVRINSIGv1\n";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is made executable and later started.
    std::ofstream(to, std::ios::binary) << bytes;
    return chmod(to.c_str(), 0700) == 0;
}

// A descriptor of 0 or more becomes the child's standard input; -1 leaves the inherited one in
// place. The caller has to reap the returned process with waitpid.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, int descriptor) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (descriptor >= 0)
        posix_spawn_file_actions_adddup2(&actions, descriptor, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Builds a small signed installation in a scratch directory, then starts the service, connects the
// viewer and starts the feeder, in that order. A driver thread publishes numbered frames while the
// benchmark loop receives them, and the number in the first pixel links each received frame to its
// publish time.
void BM_PublishToViewer(benchmark::State& state) {
    char scratchTemplate[] = "/tmp/tavcam-bench-XXXXXX";
    const std::string scratch = mkdtemp(scratchTemplate);
    const std::string ca = scratch + "/ca", libexec = scratch + "/libexec/tavrin/",
                      run = scratch + "/run";
    const std::string helpers = std::string(TAVRIN_HELPER_DIR) + "/";
    runCommand("mkdir -p '" + ca + "' '" + libexec + "' '" + scratch + "/share/tavrin' '" + run
               + "'");
    if (runCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + ca + "/root.key' -out '"
                   + ca
                   + "/root.pem' -days 2 -subj '/O=Bench/CN=Bench Root' -addext "
                     "basicConstraints=critical,CA:TRUE -addext "
                     "keyUsage=critical,keyCertSign,cRLSign")
            != 0
        || runCommand("cp '" + ca + "/root.pem' '" + scratch
                      + "/share/tavrin/codesign-root.pem' && cp '" + helpers + "tavrin-codesign' '"
                      + libexec + "'")
               != 0
        || !signCopy(ca, helpers + "tavrin-camera-service", libexec + "tavrin-camera-service",
                     "com.corvanta.tavrin3.camera-service")
        || !signCopy(ca, helpers + "tavrin-camera-output", libexec + "tavrin-camera-output",
                     camera::kProducerIdentifier)) {
        state.SkipWithError("cannot sign the programs");
        return;
    }
    // Set before the service starts and before the viewer connects, so both processes see the
    // scratch run directory instead of the user's own.
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    const pid_t service = spawn(libexec + "tavrin-camera-service", {}, -1);
    camera::CameraClient viewer;
    // The service needs a moment before it accepts connections: up to 200 tries with 50 ms between
    // them give it about 10 s.
    for (int i = 0; i < 200 && !viewer.connect(); ++i)
        usleep(50'000);
    viewer.start(camera::Stream::Source);

    std::shared_ptr<vcam::Mapping> mapping = vcam::createControllerChannel();
    vcam::setPublishedMapping(mapping);
    vcam::storeEnabledFlag(true);
    // The feeder gets this process's id as its argument and the channel's descriptor as its
    // standard input.
    const pid_t feeder =
        spawn(libexec + "tavrin-camera-output", {std::to_string(getpid())}, mapping->descriptor);

    // The driver stamps its frame number into the first pixel and remembers when it published.
    std::vector<std::atomic<quint64>> publishedAt(100000);
    std::atomic<bool> stop{false};
    std::thread driver([&] {
        QImage image = frameImage();
        quint32 number = 0;
        while (!stop) {
            const quint32 next = number + 1;
            reinterpret_cast<quint32*>(image.bits())[0] = next;
            // Taken before the publish, so the copy into the frame block counts as latency. It is
            // stored only once the publish succeeds, and a refused frame is tried again under the
            // same number.
            const quint64 now = vcam::nowNs();
            if (next < publishedAt.size() && publishVirtualCameraFrame(image, next)) {
                publishedAt[next] = now;
                number = next;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(33'333));
        }
    });

    std::vector<double> latenciesMs;
    quint32 lastSeen = 0;
    std::int64_t firstPts = 0, lastPts = 0;
    std::size_t served = 0;
    for (auto _ : state) {
        std::optional<camera::ServedFrame> frame;
        // Pumps until a frame is ready. The break below leaves only this inner loop, hence the
        // second test of `frame` after it.
        while (!(frame = viewer.takeFrame()))
            if (!viewer.pump(1000)) {
                state.SkipWithError("the service went away");
                break;
            }
        if (!frame)
            break;
        const quint64 receivedNs = vcam::nowNs();
        quint32 number;
        std::memcpy(&number, frame->memory->pixels, 4);
        // The same published frame may be served more than once, and only its first sighting
        // counts. The size check keeps a pixel value that is no frame number from indexing past
        // the array. A publish at 5,000,000 ns received at 12,000,000 ns gives 7.0 ms.
        if (number != lastSeen && number < publishedAt.size() && publishedAt[number] != 0) {
            latenciesMs.push_back(double(receivedNs - publishedAt[number]) / 1e6);
            lastSeen = number;
        }
        if (served++ == 0)
            firstPts = frame->ptsNs;
        lastPts = frame->ptsNs;
    }
    // The driver has to be joined first, as it uses the image, the times and the published
    // channel. The feeder gets no signal: `active` is cleared before the blocking wait for its
    // exit, and the service is terminated after that.
    stop = true;
    driver.join();
    mapping->frame->active = 0;
    int status = 0;
    waitpid(feeder, &status, 0);
    kill(service, SIGTERM);
    waitpid(service, &status, 0);
    vcam::setPublishedMapping(nullptr);
    runCommand("rm -rf '" + scratch + "'");

    std::sort(latenciesMs.begin(), latenciesMs.end());
    if (!latenciesMs.empty()) {
        state.counters["latency_median_ms"] = latenciesMs[latenciesMs.size() / 2];
        // With 200 samples this is index 190 and the median is index 100; both stay below the size
        // for any list that is not empty.
        state.counters["latency_p95_ms"] = latenciesMs[latenciesMs.size() * 95 / 100];
        state.counters["new_frames"] = double(latenciesMs.size());
    }
    // Frames are one more than the intervals between them: 31 frames whose timestamps span one
    // second give 30 per second. A single frame spans no time.
    if (served > 1)
        state.counters["served_per_s"] = double(served - 1) * 1e9 / double(lastPts - firstPts);
}
// The fixed iteration count keeps the library from calling the function repeatedly to find one,
// which would repeat the signing and the process starts. Real time is used because the loop mostly
// waits for other processes.
BENCHMARK(BM_PublishToViewer)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
