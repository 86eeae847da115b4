#include <QCoreApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>

#include "common/tavrin_test.h"

// A real drag and drop under X11, run in a child process on a display of its own (the pointer is
// moved for real, so no other test's window may share the screen): a row of playlist 1 dropped on
// the tab of playlist 2 reaches the tab callback with playlist 2, whose rows the list shows by
// then (the hover switch), and their count as the end row.
class TestPlaylistTabDropX11 : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rowDroppedOnAnotherPlaylistsTab() {
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QSKIP("needs xdotool (scripts/deps.sh test installs it)");
        const QString server = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (server.isEmpty())
            QSKIP("needs Xvfb (scripts/deps.sh test installs it)");
        // Xvfb picks a free display and writes its number to standard output.
        QProcess display;
        display.start(server, {QStringLiteral("-displayfd"), QStringLiteral("1"),
                               QStringLiteral("-screen"), QStringLiteral("0"),
                               QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                               QStringLiteral("tcp")});
        QVERIFY(display.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(display.canReadLine(), 30000);
        const QString displayNumber = QString::fromLatin1(display.readLine()).trimmed();
        QVERIFY2(!displayNumber.isEmpty(), "Xvfb gave no display number");
        auto stopDisplay = qScopeGuard([&display] {
            display.terminate();
            display.waitForFinished(10000);
        });
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + displayNumber);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // libxkbcommon-x11 hands strndup a buffer of exact length without a terminator, which
        // is legal but trips the strict string checks of the address sanitizer.
        QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
        sanitizer.replace(QStringLiteral("strict_string_checks=1"),
                          QStringLiteral("strict_string_checks=0"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizer);
        environment.insert(QStringLiteral("TAVRIN_TAB_DROP_CHILD"), QStringLiteral("1"));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--unit"), QStringLiteral("playlist_tab_drop_x11_child")});
        const bool finished = child.waitForFinished(120000);
        if (!finished) {
            child.kill();
            child.waitForFinished(10000);
        }
        const QString output = QString::fromLocal8Bit(child.readAllStandardOutput());
        const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
        QVERIFY2(finished, qPrintable("the drag did not end:\n" + output + errors));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(output + errors));
        // Item 101 (row 2 of playlist 1) moved to playlist 2, which holds 5 rows.
        QVERIFY2(output.contains(QStringLiteral("DROP 101 2 5 5 0")), qPrintable(output + errors));
    }
};

TAVRIN_TEST(TestPlaylistTabDropX11)
#include "tst_playlist_tab_drop_x11.moc"
