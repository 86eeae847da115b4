// tavrin-operator-monitor: shows the program picture and the overlay the controller publishes
// in the return-monitor block on descriptor 0. Arguments: "fd:0", the controller's process id,
// the window title. Exit status 6: no window system could be reached.

#include "operator_monitor_reader.h"
#include "shared/operator_monitor_frame.h"

#include <QApplication>
#include <QTimer>

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

namespace monitor = tavrin::monitor;

bool parseProcessId(const char* text, long long* value) {
    if (!*text)
        return false;
    long long parsed = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9' || parsed > 1'000'000'000'000LL)
            return false;
        parsed = parsed * 10 + (*c - '0');
    }
    *value = parsed;
    return true;
}

void parentGone(int) {
    _exit(0);
}

constexpr int kNoWindowSystem = 6;
QtMessageHandler previousHandler = nullptr;

// Qt treats a window system it cannot reach as fatal and aborts; this ends the program with a
// status and one line that says why instead. Other messages pass on as before.
void windowSystemStart(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        if (previousHandler)
            previousHandler(type, context, text);
        else
            std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        return;
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland))
        std::fprintf(stderr,
                     "tavrin-operator-monitor: no display to show the return monitor on "
                     "(neither DISPLAY nor WAYLAND_DISPLAY is set)\n");
    else
        std::fprintf(stderr,
                     "tavrin-operator-monitor: the display could not be opened to show the "
                     "return monitor (DISPLAY=\"%s\", WAYLAND_DISPLAY=\"%s\")\n",
                     display ? display : "", wayland ? wayland : "");
    std::fflush(stderr);
    _exit(kNoWindowSystem);
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the window system is reached, so a bad start shows and prints nothing.
    if (argc != 4 || std::strcmp(argv[1], "fd:0") != 0)
        return 2;
    long long controller = 0;
    if (!parseProcessId(argv[2], &controller) || controller < 2 || controller != getppid())
        return 3;
    struct stat info {};
    if (fstat(0, &info) != 0 || info.st_uid != geteuid()
        || info.st_size < off_t(monitor::kBlockBytes))
        return 3;
    void* address = mmap(nullptr, monitor::kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, 0, 0);
    close(0);
    if (address == MAP_FAILED)
        return 4;
    auto* block = static_cast<tavrin::OperatorMonitorSharedFrame*>(address);
    if (block->magic != monitor::kMagic || block->version != monitor::kVersion) {
        munmap(address, monitor::kBlockBytes);
        return 5;
    }
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    // The controller's death ends this process at once: the kernel's signal where it comes,
    // the watcher's poll where it does not (the signal follows the thread that started us).
    signal(SIGUSR1, parentGone);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    if (getppid() != controller)
        return 0;
    std::atomic<bool> stop{false};
    std::thread watcher([&stop, controller] {
        while (!stop.load()) {
            if (getppid() != controller)
                _exit(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    int status = 0;
    {
        previousHandler = qInstallMessageHandler(windowSystemStart);
        QApplication app(argc, argv);
        qInstallMessageHandler(previousHandler);
        QApplication::setApplicationName(QStringLiteral("Tavrin Return Monitor"));
        OperatorMonitorWidget widget;
        const QString title = QString::fromLocal8Bit(argv[3]);
        widget.setWindowTitle(title);
        widget.resize(960, 540);
        widget.show();

        OperatorMonitorReader reader;
        reader.block = block;
        reader.widget = &widget;
        reader.title = title;
        reader.start(tavrin::operatorMonitorNowMs());
        reader.diagnostics = qEnvironmentVariableIsSet("TAVRIN_OPERATOR_MONITOR_DIAGNOSTICS");
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [&reader] {
            if (!reader.tick(tavrin::operatorMonitorNowMs()))
                QCoreApplication::exit(3);
        });
        timer.start(16);
        status = app.exec();
    }
    stop.store(true);
    watcher.join();
    munmap(address, monitor::kBlockBytes);
    return status;
}
