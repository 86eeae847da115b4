// Prints p50 and p99 of processVst round trips at 256, 1,024 and 4,096 frames through the
// add-on's test double at 0 dB, and of a bare one-byte datagram ping-pong with the same process.

#include "audio_routing/vst_bridge.h"
#include "platform/processes/child_start.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vst = tavrin::vst;

namespace {

constexpr int kRounds = 5000;

// Takes the samples by value so that it can sort its own copy. With 5,000 rounds it prints the
// entries at index 2,500 and 4,950, converted from nanoseconds to microseconds.
void report(const char* what, std::vector<std::int64_t> ns) {
    std::sort(ns.begin(), ns.end());
    std::printf("%-28s p50 %7.1f us   p99 %7.1f us\n", what, double(ns[ns.size() / 2]) / 1000.0,
                double(ns[ns.size() * 99 / 100]) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    const QString module = folder.path() + "/unity.vst3";
    QDir().mkpath(module);
    QFile descriptor(module + "/plugin.json");
    if (!descriptor.open(QIODevice::WriteOnly) || descriptor.write("{\"gainDb\": 0}") < 0)
        return 1;
    // Closing flushes the text to disk before the add-on process is started on this folder.
    descriptor.close();

    auto bridge = std::make_shared<vst::Bridge>();
    // Eight fixed characters and 20 random hexadecimal digits, so that runs at the same time do
    // not collide on a name.
    const QByteArray name =
        "/tavvst-" + QUuid::createUuid().toString(QUuid::Id128).left(20).toLatin1();
    if (!bridge->transport.create(name.constData()))
        return 1;
    bridge->shared = bridge->transport.shared();
    QProcess addon;
    // The order matters: the memory descriptor comes first and the socket second, in line with the
    // fd:0,1 argument below.
    tavrin::platform::prepareChildProcess(
        addon, {bridge->transport.memoryDescriptor(), bridge->transport.addonSocket()});
    addon.start(VST3_TEST_ADDON, {"--run", "fd:0,1", "--module", module, "--class", "0", "--parent",
                                  QString::number(getpid()), "--state-dir", folder.path()});
    if (!addon.waitForStarted())
        return 1;
    // A started process is not yet an answering one. Waiting for its flag in the shared memory
    // keeps the start-up time out of the first measured rounds.
    while (bridge->shared->ready.load() == 0)
        usleep(1000);
    vst::exchangeBridge(tavrin::VstSlot::MASTER, bridge);
    tavrin::setVstModeEnabled(true);

    for (int frames : {256, 1024, 4096}) {
        // Two samples per frame, so 256 frames need 512 floats.
        std::vector<float> samples(std::size_t(frames) * 2, 0.1f);
        std::vector<std::int64_t> ns;
        ns.reserve(kRounds);
        for (int round = 0; round < kRounds; ++round) {
            const std::int64_t t0 = vst::LocalTransport::nowNs();
            tavrin::processVst(tavrin::VstSlot::MASTER, samples.data(), std::size_t(frames));
            ns.push_back(vst::LocalTransport::nowNs() - t0);
        }
        // Checked once per size, after the rounds: a bridge that failed on the way would make the
        // collected times meaningless.
        if (bridge->failed.load()) {
            std::printf("failed with code %d\n", bridge->error.load());
            return 1;
        }
        report(qPrintable(QString("processVst %1 frames").arg(frames)), ns);
    }

    // The peer: the same process answering a request of 0 frames, which is one byte each way.
    bridge->shared->frames.store(0);
    std::vector<std::int64_t> ns;
    const int socket = bridge->transport.controllerSocket();
    for (int round = 0; round < kRounds; ++round) {
        const std::int64_t t0 = vst::LocalTransport::nowNs();
        const unsigned char byte = 1;
        if (send(socket, &byte, 1, MSG_DONTWAIT) != 1)
            return 1;
        pollfd entry{socket, POLLIN, 0};
        unsigned char answer = 0;
        // Waits at most 50 ms for the answer; a missing one ends the program instead of entering
        // the figures.
        if (poll(&entry, 1, 50) != 1 || recv(socket, &answer, 1, MSG_DONTWAIT) != 1)
            return 1;
        ns.push_back(vst::LocalTransport::nowNs() - t0);
    }
    report("datagram ping-pong", ns);

    // The mode is switched off and the bridge taken out of its slot before the add-on is killed,
    // so the slot does not keep a bridge whose process is gone.
    tavrin::setVstModeEnabled(false);
    vst::exchangeBridge(tavrin::VstSlot::MASTER, {});
    addon.kill();
    addon.waitForFinished();
    return 0;
}
