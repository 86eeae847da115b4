// The Roland LAN link through the switcher controller, against a V-160HD peer on loopback:
//   - ON AIR (`onAirChanged`) until the first byte of the program select reaches the peer;
//   - the peer's tally showing the linked input until the controller executed the take;
//   - peer: a plain socket write and read round trip to the same server.

#include "operations/controller_operations.h"
#include "switchers/switcher_control.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

constexpr char kPassword[] = "Bn4#";
// The linked input: 4, index 3.
constexpr int kLinkedIndex = 3;

// A V-160HD on a loopback port: a password prompt, "VER;", the tally table and acknowledged
// program selects. One thread per connection, blocking sockets.
class Peer {
public:
    Peer() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 4);
        socklen_t size = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        acceptor = std::thread([this] { acceptLoop(); });
    }

    ~Peer() {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        acceptor.join();
        {
            std::lock_guard lock(mutex);
            for (const int fd : clients)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : handlers)
            t.join();
    }

    quint16 port = 0;
    // The switcher's program: the linked input or input 1.
    std::atomic<bool> linkedOnProgram{false};
    std::atomic<int> selects{0};
    std::atomic<qint64> lastSelectNs{0};
    std::atomic<int> statusQueries{0};

private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex);
            if (stopping) {
                ::close(fd);
                return;
            }
            clients.push_back(fd);
            handlers.emplace_back([this, fd] { serve(fd); });
        }
    }

    static void send(int fd, const std::string& text) {
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    void serve(int fd) {
        send(fd, "Password:");
        std::string pending;
        bool passwordTaken = false;
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            const qint64 at = nowNs();
            pending.append(buffer, size_t(count));
            if (!passwordTaken) {
                const size_t end = pending.find("\r\n");
                if (end == std::string::npos)
                    continue;
                pending.erase(0, end + 2);
                passwordTaken = true;
            }
            size_t end;
            while ((end = pending.find(';')) != std::string::npos) {
                const std::string command = pending.substr(0, end + 1);
                pending.erase(0, end + 1);
                answer(fd, command, at);
            }
        }
        ::close(fd);
    }

    void answer(int fd, const std::string& command, qint64 at) {
        if (command == "VER;") {
            send(fd, "VER:V-160HD,1.00;");
        } else if (command.rfind("RQH:", 0) == 0) {
            std::string tally;
            const int on = linkedOnProgram ? kLinkedIndex : 0;
            for (int i = 0; i < 52; ++i)
                tally += i == on ? "01" : "00";
            ++statusQueries;
            send(fd, "DTH:0C0000," + tally + ";");
        } else if (command.rfind("DTH:", 0) == 0) {
            // The switcher shows what it was told, so the select is observed.
            if (command == "DTH:002100,03;")
                linkedOnProgram = true;
            lastSelectNs = at;
            ++selects;
            send(fd, "\x06");
        } else {
            send(fd, "\x06");
        }
    }

    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex mutex;
    std::vector<int> clients;
    std::vector<std::thread> handlers;
};

// Stands in for the ON AIR playout's signal.
class Playout : public QObject {
    Q_OBJECT

Q_SIGNALS:
    void onAirChanged(bool onAir);
    void ftbChanged(bool active);
};

// The controller linked to the peer and ready, with a take that records when it ran.
struct Link {
    Peer peer;
    Playout playout;
    ControllerOperations operations;
    QObject owner;
    std::atomic<qint64> takeNs{0};
    std::atomic<int> takes{0};
    tavrin::SwitcherController controller{&playout};

    Link() {
        operations.bind(ControllerOperations::Action::TakeSelectedOnAir, &owner, [this] {
            takeNs = nowNs();
            ++takes;
        });
        controller.setOperations(&operations);
        tavrin::SwitcherControlSettings settings;
        settings.rolandEnabled = true;
        settings.rolandModel = tavrin::RolandSwitcherModel::V160Hd;
        tavrin::RolandModelSettings v160;
        v160.host = QStringLiteral("127.0.0.1");
        v160.port = peer.port;
        v160.password = QString::fromLatin1(kPassword);
        v160.sourceNumber = kLinkedIndex + 1;
        v160.takeProgramWhenOnAir = true;
        v160.takeOnAirWhenProgramSelected = true;
        settings.rolandProfiles.insert(QStringLiteral("v160hd"), v160);
        controller.applySettings(settings);
    }

    ~Link() {
        controller.requestShutdown();
        while (!controller.isShutdownComplete())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    template <typename Condition>
    bool spin(Condition condition, int timeoutMs = 10000) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (Clock::now() > until)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        return true;
    }

    bool ready() {
        return spin([this] { return controller.switcherReady(); });
    }
};

void BM_OnAirToFirstCommandByte(benchmark::State& state) {
    Link link;
    if (!link.ready()) {
        state.SkipWithError("the switcher link did not become ready");
        return;
    }
    double worstMs = 0.0;
    for (auto _ : state) {
        const int before = link.peer.selects;
        const qint64 start = nowNs();
        Q_EMIT link.playout.onAirChanged(true);
        if (!link.spin([&] { return link.peer.selects > before; })) {
            state.SkipWithError("the select did not reach the peer");
            break;
        }
        const double ms = double(link.peer.lastSelectNs - start) / 1e6;
        worstMs = std::max(worstMs, ms);
        state.SetIterationTime(ms / 1000.0);
        // The next take starts from a quiet link, not on the heels of this one.
        const int queries = link.peer.statusQueries;
        link.spin([&] { return link.peer.statusQueries > queries; });
    }
    state.counters["worst_ms"] = worstMs;
}
BENCHMARK(BM_OnAirToFirstCommandByte)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

void BM_TallyChangeToAction(benchmark::State& state) {
    Link link;
    if (!link.ready()) {
        state.SkipWithError("the switcher link did not become ready");
        return;
    }
    double worstMs = 0.0;
    for (auto _ : state) {
        // Off program first, seen by two polls; then on.
        link.peer.linkedOnProgram = false;
        const int queries = link.peer.statusQueries;
        link.spin([&] { return link.peer.statusQueries >= queries + 2; });
        const int before = link.takes;
        const qint64 start = nowNs();
        link.peer.linkedOnProgram = true;
        if (!link.spin([&] { return link.takes > before; })) {
            state.SkipWithError("the take did not run");
            break;
        }
        const double ms = double(link.takeNs - start) / 1e6;
        worstMs = std::max(worstMs, ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["worst_ms"] = worstMs;
}
BENCHMARK(BM_TallyChangeToAction)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// Peer: the same server, a plain blocking socket that writes "VER;" and reads the reply.
void BM_PlainSocketRoundTripPeer(benchmark::State& state) {
    Peer peer;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(peer.port);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("no connection to the peer");
        ::close(fd);
        return;
    }
    char buffer[256];
    ::recv(fd, buffer, sizeof buffer, 0);  // the prompt
    const std::string password = std::string(kPassword) + "\r\n";
    ::send(fd, password.data(), password.size(), 0);
    const std::string reply = "VER:V-160HD,1.00;";
    for (auto _ : state) {
        ::send(fd, "VER;", 4, 0);
        size_t got = 0;
        while (got < reply.size()) {
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            got += size_t(count);
        }
    }
    ::close(fd);
}
BENCHMARK(BM_PlainSocketRoundTripPeer)->Unit(benchmark::kMillisecond)->Iterations(1000);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QTemporaryDir settings;
    qputenv("TAVRIN_SWITCHER_SETTINGS_FILE", settings.filePath("switcher.ini").toUtf8());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "switcher_lan_bench.moc"
