// Stands in for the controller: owns a PFL feed, starts tavrin-pfl-output on the sink named on
// the command line, prints "pid <program pid>" once the program is ready, then waits to be
// killed. Usage: pfl_test_writer <death-signal|watchdog> <sink>
//   death-signal  starts the program with the controller's child set-up (the program dies with
//                 this process);
//   watchdog      starts it without a death signal, so only the program's own watch of its
//                 parent can end it.

#include "audio_routing/edit_pfl_feed.h"
#include "platform/processes/child_start.h"

#include <QCoreApplication>
#include <QProcess>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const std::string mode = argv[1];
    const QString program = QCoreApplication::applicationDirPath() + "/../bin/tavrin-pfl-output";
    tavrin::EditPflFeed feed;
    if (!feed.available())
        return 1;
    feed.audio()->readerState.store(tavrin::pfl::kReaderStarting);
    const QString parent = QString::number(getpid());

    if (mode == "death-signal") {
        QProcess process;
        tavrin::platform::prepareChildProcess(process, {feed.sharedDescriptor()});
        process.start(program, {"fd:0", QString::fromLocal8Bit(argv[2]), parent});
        QByteArray out;
        while (!out.contains("PFL_COREAUDIO ready")) {
            if (!process.waitForReadyRead(10'000))
                return 1;
            out += process.readAllStandardOutput();
        }
        std::printf("pid %lld\n", static_cast<long long>(process.processId()));
        std::fflush(stdout);
        for (;;)
            pause();
    }

    // The program's output goes to a file: a pipe would break with this process and end the
    // program by SIGPIPE instead of its own watch.
    std::FILE* log = std::tmpfile();
    if (mode != "watchdog" || !log)
        return 2;
    const QByteArray path = program.toLocal8Bit();
    const QByteArray parentText = parent.toLatin1();
    const pid_t child = fork();
    if (child == 0) {
        dup2(feed.sharedDescriptor(), 0);
        dup2(fileno(log), 1);
        execl(path.constData(), path.constData(), "fd:0", argv[2], parentText.constData(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    char buffer[256];
    for (int tries = 0; seen.find("PFL_COREAUDIO ready") == std::string::npos; ++tries) {
        int status = 0;
        if (tries > 10'000 || waitpid(child, &status, WNOHANG) != 0)
            return 1;
        const ssize_t got = pread(fileno(log), buffer, sizeof buffer, off_t(seen.size()));
        if (got > 0)
            seen.append(buffer, std::size_t(got));
        else
            usleep(1'000);
    }
    std::printf("pid %lld\n", static_cast<long long>(child));
    std::fflush(stdout);
    for (;;)
        pause();
}
