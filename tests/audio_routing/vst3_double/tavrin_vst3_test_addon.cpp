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
//   "checkpoints" false: never answer a checkpoint request
// The plug-in's state is its gain: an "input.json" in the state folder overrides "gainDb", and
// every checkpoint saves the gain in use.
// Scan form: "--scan" module "--result" file writes the descriptor's "entries" array as the
// result, or else one class, "uid" and "name" from the descriptor (defaults: 32 zeros and the
// folder's name), and exits 0. More descriptor keys for the scan form:
//   "scanSleepMs" sleep this long first
//   "scanBytes"   pad the result with spaces to this many bytes
//   "scanExitCode" exit with this code after writing the result
// A module without "plugin.json" gives exit code 1 and no result.
// A file "exit" in the module folder makes a running instance exit with the code it holds.

#include "shared/vst_shared_transport.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cerrno>
#include <chrono>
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

bool writeJson(const QString& path, const QJsonObject& object) {
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly)
           && file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) >= 0
           && file.commit();
}

QJsonObject readJson(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                          : QJsonObject();
}

QJsonObject blob(const QByteArray& bytes) {
    return {{"data", QString::fromLatin1(bytes.toBase64())},
            {"sha256", QString::fromLatin1(
                           QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())}};
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* scanned = argumentAfter(argc, argv, "--scan")) {
        const char* result = argumentAfter(argc, argv, "--result");
        const QJsonObject plugin = readDescriptor(scanned);
        if (!result
            || !QFile::exists(QString::fromLocal8Bit(scanned) + QStringLiteral("/plugin.json")))
            return 1;
        if (const int sleepMs = plugin.value("scanSleepMs").toInt(); sleepMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        const QJsonObject entry{
            {"uid", plugin.value("uid").toString(QString(32, QLatin1Char('0')))},
            {"name", plugin.value("name").toString(
                         QFileInfo(QString::fromLocal8Bit(scanned)).completeBaseName())},
            {"vendor", "Tavrin tests"}};
        const QJsonArray entries =
            plugin.contains("entries") ? plugin.value("entries").toArray() : QJsonArray{entry};
        QByteArray bytes = QJsonDocument(entries).toJson();
        const qint64 padded = plugin.value("scanBytes").toInteger();
        if (padded > bytes.size())
            bytes.append(QByteArray(padded - bytes.size(), ' '));
        QFile file(QString::fromLocal8Bit(result));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
        file.close();
        return plugin.value("scanExitCode").toInt();
    }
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

    const char* stateArgument = argumentAfter(argc, argv, "--state-dir");
    const char* classArgument = argumentAfter(argc, argv, "--class");
    const QString stateDir = QString::fromLocal8Bit(stateArgument ? stateArgument : ".");
    const QString uid = QString::fromLocal8Bit(classArgument ? classArgument : "");
    double gainDb = plugin.value(QStringLiteral("gainDb")).toDouble();
    const QJsonObject input = readJson(stateDir + QStringLiteral("/input.json"));
    if (!input.isEmpty())
        gainDb = QByteArray::fromBase64(
                     input.value("component").toObject().value("data").toString().toLatin1())
                     .toDouble();
    const float gain = float(std::pow(10.0, gainDb / 20.0));
    const QFileInfo moduleInfo(QString::fromLocal8Bit(module));
    const QString moduleKey = moduleInfo.canonicalFilePath().isEmpty()
                                  ? moduleInfo.absoluteFilePath()
                                  : moduleInfo.canonicalFilePath();
    const bool checkpoints = plugin.value(QStringLiteral("checkpoints")).toBool(true);
    const int statusVersion = plugin.value(QStringLiteral("statusVersion")).toInt(1);
    int handled = 0;
    int serial = 0;
    const int nanInRequest = plugin.value(QStringLiteral("nanInRequest")).toInt();
    const int sleepMs = plugin.value(QStringLiteral("sleepMs")).toInt();
    const std::int64_t doneAheadNs =
        std::int64_t(plugin.value(QStringLiteral("doneAheadMs")).toInt()) * 1'000'000;

    auto writeStatus = [&] {
        return writeJson(
            stateDir + QStringLiteral("/status.json"),
            {{"version", statusVersion}, {"request", handled}, {"serial", serial}, {"ok", true}});
    };
    if (!writeStatus())
        return 4;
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
        const int request =
            readJson(stateDir + QStringLiteral("/request.json")).value("request").toInt();
        if (checkpoints && request > handled) {
            ++serial;
            handled = request;
            const QJsonObject snapshot{{"format", "tavrin-vst3-state"},
                                       {"version", 1},
                                       {"module", moduleKey},
                                       {"uid", uid},
                                       {"component", blob(QByteArray::number(gainDb))},
                                       {"controller", QJsonValue::Null},
                                       {"serial", serial}};
            if (!writeJson(stateDir + QStringLiteral("/snapshot.json"), snapshot) || !writeStatus())
                return 4;
        }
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
