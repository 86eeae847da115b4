#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include "common/tavrin_test.h"

// A real drag and drop under X11, run in a child process on the display of the test command:
// a row of playlist 1 dropped on the tab of playlist 2 reaches the tab callback with playlist 2,
// whose rows the list shows by then (the hover switch), and their count as the end row.
class TestPlaylistTabDropX11 : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rowDroppedOnAnotherPlaylistsTab() {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs the X11 display that scripts/test starts");
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QSKIP("needs xdotool (scripts/deps.sh test installs it)");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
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
        QVERIFY(child.waitForFinished(120000));
        const QString output = QString::fromLocal8Bit(child.readAllStandardOutput());
        const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(output + errors));
        // Item 101 (row 2 of playlist 1) moved to playlist 2, which holds 5 rows.
        QVERIFY2(output.contains(QStringLiteral("DROP 101 2 5 5 0")), qPrintable(output + errors));
    }
};

TAVRIN_TEST(TestPlaylistTabDropX11)
#include "tst_playlist_tab_drop_x11.moc"
