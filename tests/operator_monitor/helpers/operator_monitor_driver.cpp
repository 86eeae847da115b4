// Stands for the controller's View menu: creates a return-monitor feed, publishes the overlay
// document given as the first argument, starts the monitor program (second argument) on it and
// publishes colour bars at the rate of the third argument (frames per second) until killed.
// Prints "MONITOR_PID <pid>"; the monitor's own output goes to this program's output.

#include "../colour_bars.h"
#include "outputs/operator_monitor_output.h"
#include "platform/processes/child_start.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    tavrin::OperatorMonitorControlFeed feed;
    if (!feed.available())
        return 1;
    tavrin::setOperatorMonitorEnabled(true);
    feed.publish(QByteArray(argv[1]));

    QProcess monitor;
    monitor.setProgram(QString::fromLocal8Bit(argv[2]));
    monitor.setArguments({tavrin::operatorMonitorChannelName(), QString::number(getpid()),
                          QStringLiteral("Return Monitor")});
    monitor.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    tavrin::platform::prepareChildProcess(monitor, {feed.sharedDescriptor()});
    monitor.start();
    if (!monitor.waitForStarted())
        return 1;
    std::printf("MONITOR_PID %lld\n", static_cast<long long>(monitor.processId()));
    std::fflush(stdout);
    QObject::connect(&monitor, &QProcess::finished, &app,
                     [](int code) { QCoreApplication::exit(code); });

    const QImage bars = colourBars();
    quint64 sequence = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout,
                     [&] { tavrin::publishOperatorMonitorFrame(bars, ++sequence); });
    timer.start(1000 / std::max(1, atoi(argv[3])));
    return app.exec();
}
