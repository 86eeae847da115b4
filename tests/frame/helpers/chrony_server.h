/*
 * Runs a private chronyd for a test and reports the port it serves on. start() writes a
 * configuration into a scratch directory of its own, launches the process and returns true only
 * once a real NTP request has been answered, so port() can be used straight away. The wait runs
 * the Qt event loop, so an application object must exist. The destructor calls stop(), which a
 * test may also call earlier to see how a client copes with silence.
 */
#pragma once

// chronyd serving NTP on a loopback port, for tests of the network clock and its readers.

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUdpSocket>

#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <csignal>

#include "common/tavrin_test.h"
#include "frame/network_time_clock.h"

namespace chrony_test {

inline QString chronydPath() {
    return QStandardPaths::findExecutable(QStringLiteral("chronyd"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

// Binding to port 0 lets the system pick a free port. The probe closes on return, which releases
// the port for chronyd; 0 means that the bind failed.
inline quint16 freeUdpPort() {
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0))
        return 0;
    return probe.localPort();
}

// chronyd in the foreground as a child of the test, serving NTP on a loopback port with its own
// configuration; it never touches the system clock (-x).
class ChronyServer {
public:
    bool start(bool localReference, QString* error) {
        const QString program = chronydPath();
        if (program.isEmpty()) {
            *error = QStringLiteral("chronyd is not installed (scripts/deps.sh test)");
            return false;
        }
        // The counter keeps servers of one test process apart: the first uses chrony-1, the second
        // chrony-2.
        m_directory = tavrin::test::scratchDirectory() + QStringLiteral("/chrony-")
                      + QString::number(++s_instances);
        QDir().mkpath(m_directory);
        m_port = freeUdpPort();
        QFile config(m_directory + QStringLiteral("/chrony.conf"));
        if (!config.open(QIODevice::WriteOnly)) {
            *error = config.errorString();
            return false;
        }
        QByteArray text = "port " + QByteArray::number(m_port) + "\n"
                          "bindaddress 127.0.0.1\n"
                          "allow 127.0.0.1\n"
                          "cmdport 0\n"
                          "bindcmdaddress /\n"
                          "pidfile " + QFile::encodeName(m_directory) + "/chronyd.pid\n";
        // Without this line chronyd has no time source at all and answers as unsynchronised.
        if (localReference)
            text += "local stratum 8\n";
        config.write(text);
        config.close();

        const passwd* user = getpwuid(geteuid());
        // -U lets chronyd start without root, and -u below names the current user so that it does
        // not try to switch to another.
        QStringList arguments{QStringLiteral("-d"), QStringLiteral("-x"), QStringLiteral("-U"),
                              QStringLiteral("-f"), config.fileName()};
        if (user)
            arguments << QStringLiteral("-u") << QString::fromLocal8Bit(user->pw_name);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // Runs in the child before chronyd is executed: the kernel then kills it when its parent
        // dies, even if a crash skips the destructor.
        m_process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.start(program, arguments);
        if (!m_process.waitForStarted(10000)) {
            *error = m_process.errorString();
            return false;
        }
        return waitUntilServing(error);
    }

    ~ChronyServer() { stop(); }

    // Ends the server; later requests to its port go unanswered.
    void stop() {
        // Up to 10 s for an orderly exit, then a kill; the last wait collects the process.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    quint16 port() const { return m_port; }

private:
    // Asks until the server answers; chronyd answers also while it is unsynchronised.
    bool waitUntilServing(QString* error) {
        QUdpSocket probe;
        bool answered = false;
        QObject::connect(&probe, &QUdpSocket::readyRead, [&] {
            // Reads the queue empty; one valid datagram is enough, and later ones cannot reset the
            // flag.
            while (probe.hasPendingDatagrams())
                answered = probe.receiveDatagram().isValid() || answered;
        });
        QTimer ask;
        QObject::connect(&ask, &QTimer::timeout, [&] {
            probe.writeDatagram(tavrin::ntp::buildRequest(QDateTime::currentMSecsSinceEpoch()),
                                QHostAddress(QStringLiteral("127.0.0.1")), m_port);
        });
        ask.start(100);
        QElapsedTimer waited;
        waited.start();
        // Ends on an answer, when chronyd exits, or after 20 s. qWait() keeps events flowing,
        // without which neither the timer nor readyRead would fire.
        while (!answered && m_process.state() == QProcess::Running && waited.elapsed() < 20000)
            QTest::qWait(50);
        if (!answered)
            *error = QStringLiteral("chronyd did not answer: ")
                     + QString::fromLocal8Bit(m_process.readAll());
        return answered;
    }

    static inline int s_instances = 0;
    QString m_directory;
    quint16 m_port = 0;
    QProcess m_process;
};

}  // namespace chrony_test

using chrony_test::ChronyServer;
