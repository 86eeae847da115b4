/*
 * Runs Xvfb and, if asked, openbox as child processes. start() reads the display number from the
 * server's output and keeps it as the name that the window manager and later children get, so it
 * has to succeed before environment() is of use. The destructor ends whatever still runs.
 */
#include "own_display.h"

#include "controller_child.h"
#include "x11_windows.h"

#include <QElapsedTimer>
#include <QTest>

OwnDisplay::OwnDisplay(const QSize& screen, bool windowManager)
    : m_screen(screen), m_windowManager(windowManager) {}

OwnDisplay::~OwnDisplay() {
    // The window manager goes first because it is a client of the server. Each process gets 10
    // seconds to end before it is killed.
    for (QProcess* process : {&m_manager, &m_server}) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        if (!process->waitForFinished(10000)) {
            process->kill();
            process->waitForFinished(10000);
        }
    }
}

bool OwnDisplay::start(QString* error) {
    // The server writes its display number to standard output once it accepts clients.
    m_server.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                    QStringLiteral("0"),
                    QStringLiteral("%1x%2x24").arg(m_screen.width()).arg(m_screen.height()),
                    QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QElapsedTimer waited;
    waited.start();
    // Waits in slices of 100 ms, so a server that exits early ends the wait long before the 30
    // seconds are up.
    while (!m_server.canReadLine() && m_server.state() != QProcess::NotRunning
           && waited.elapsed() < 30000)
        m_server.waitForReadyRead(100);
    const QByteArray number = m_server.readLine().trimmed();
    if (number.isEmpty()) {
        *error = QStringLiteral("Xvfb did not start: ")
                 + QString::fromLocal8Bit(m_server.readAllStandardError());
        return false;
    }
    // A line of "99" gives the name ":99".
    m_name = QLatin1Char(':') + QString::fromLatin1(number);
    if (!m_windowManager)
        return true;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_name);
    m_manager.setProcessEnvironment(environment);
    m_manager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_manager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!m_manager.waitForStarted(30000)) {
        *error = QStringLiteral("openbox did not start: ") + m_manager.errorString();
        return false;
    }
    // A started process does not manage the screen yet, so the display is polled until a window
    // manager shows up.
    X11Windows x(m_name);
    if (!QTest::qWaitFor([&] { return x.hasWindowManager(); }, 30000)) {
        *error = QStringLiteral("openbox did not take the screen");
        return false;
    }
    return true;
}

QProcessEnvironment OwnDisplay::environment() const {
    QProcessEnvironment environment = x11ChildEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_name);
    return environment;
}
