// A stand-in for the maker's VST3 add-on, for tests only: it speaks the real transport and run
// form, but its "modules" are "name.vst3" folders holding "plugin.json", which says how the
// plug-in behaves:
//   "gainDb"      gain applied to every sample (default 0)
//   "nanInRequest" write a NaN into the n-th request's output (1-based; 0 never)
//   "sleepMs"     sleep this long inside every request
//   "doneAheadMs" stamp each request as done this much later than it really was
//   "exitCode"    exit at once with this code
//   "neverReady"  never set the ready word
//   "editorResult" value written when the editor is asked for
//   "statusVersion" the "version" written to status.json (default 1)
// A file "exit" in the module folder makes a running instance exit with the code it holds.

#include "shared/vst_shared_transport.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

using tavrin::vst::SharedTransport;

namespace {

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

const char* argumentAfter(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return nullptr;
}

QJsonObject readDescriptor(const char* module) {
    QFile file(QString::fromLocal8Bit(module) + QStringLiteral("/plugin.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

}  // namespace

int main(int argc, char** argv) {
    const char* run = argumentAfter(argc, argv, "--run");
    const char* module = argumentAfter(argc, argv, "--module");
    if (!run || std::strcmp(run, "fd:0,1") != 0 || !module)
        return 2;
    const QJsonObject plugin = readDescriptor(module);
    if (plugin.isEmpty())
        return 5;
    if (plugin.contains(QStringLiteral("exitCode")))
        return plugin.value(QStringLiteral("exitCode")).toInt();
    const pid_t parent = pid_t(std::atoll(
        argumentAfter(argc, argv, "--parent") ? argumentAfter(argc, argv, "--parent") : "0"));

    void* mapped =
        mmap(nullptr, tavrin::vst::kSharedTransportBytes, PROT_READ | PROT_WRITE, MAP_SHARED, 0, 0);
    if (mapped == MAP_FAILED)
        return 4;
    auto* shared = static_cast<SharedTransport*>(mapped);
    if (shared->version.load() != tavrin::vst::kTransportVersion
        || shared->magic != tavrin::vst::kTransportMagic)
        return 4;

    const float gain =
        float(std::pow(10.0, plugin.value(QStringLiteral("gainDb")).toDouble() / 20.0));
    const int nanInRequest = plugin.value(QStringLiteral("nanInRequest")).toInt();
    const int sleepMs = plugin.value(QStringLiteral("sleepMs")).toInt();
    const std::int64_t doneAheadNs =
        std::int64_t(plugin.value(QStringLiteral("doneAheadMs")).toInt()) * 1'000'000;

    if (const char* stateDir = argumentAfter(argc, argv, "--state-dir")) {
        QFile status(QString::fromLocal8Bit(stateDir) + QStringLiteral("/status.json"));
        const QJsonObject written{
            {"version", plugin.value(QStringLiteral("statusVersion")).toInt(1)},
            {"request", 0},
            {"serial", 0},
            {"ok", true}};
        if (!status.open(QIODevice::WriteOnly) || status.write(QJsonDocument(written).toJson()) < 0)
            return 4;
    }
    const QString exitFile = QString::fromLocal8Bit(module) + QStringLiteral("/exit");

    std::thread heartbeat([shared] {
        for (;;) {
            shared->heartbeat.fetch_add(1, std::memory_order_release);
            usleep(100'000);
        }
    });
    heartbeat.detach();
    if (!plugin.value(QStringLiteral("neverReady")).toBool())
        shared->ready.store(1, std::memory_order_release);

    int requests = 0;
    for (;;) {
        if (parent > 0 && kill(parent, 0) != 0 && errno == ESRCH)
            return 0;
        if (QFile exitNow(exitFile); exitNow.open(QIODevice::ReadOnly))
            return exitNow.readAll().trimmed().toInt();
        if (shared->editorRequest.exchange(0) != 0)
            shared->editorResult.store(plugin.value(QStringLiteral("editorResult")).toInt(-1));
        pollfd entry{1, POLLIN, 0};
        const int polled = poll(&entry, 1, 100);
        if (polled <= 0)
            continue;
        if (entry.revents & (POLLERR | POLLHUP | POLLNVAL))
            return 0;
        unsigned char byte = 0;
        if (recv(1, &byte, 1, MSG_DONTWAIT) != 1)
            continue;
        std::atomic_thread_fence(std::memory_order_acquire);
        shared->workerStartNs.store(nowNs(), std::memory_order_release);
        ++requests;
        const std::uint32_t frames = std::min(shared->frames.load(std::memory_order_relaxed),
                                              tavrin::vst::kMaxRequestFrames);
        for (std::uint32_t k = 0; k < frames * 2; ++k)
            shared->output[k] = shared->input[k] * gain;
        if (requests == nanInRequest && frames > 0)
            shared->output[frames] = std::nanf("");
        if (sleepMs > 0)
            usleep(useconds_t(sleepMs) * 1000);
        shared->processedBlocks.fetch_add(1, std::memory_order_relaxed);
        shared->workerDoneNs.store(nowNs() + doneAheadNs, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const unsigned char answer = 1;
        send(1, &answer, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}
