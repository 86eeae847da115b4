/*
 * Starts real child processes through prepareChildProcess and judges the set-up from outside. One
 * test hands over two open descriptors and lets a shell list what it holds; the other hands over a
 * number nothing has open and reads how the child ended.
 */
#include "common/tavrin_test.h"
#include "platform/processes/child_start.h"

#include <QTemporaryFile>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using tavrin::platform::ChildDescriptors;
using tavrin::platform::prepareChildProcess;

class TestChildStart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void placesChannelsAndClosesTheRest();
    void failedSetUpEndsTheChild_data();
    void failedSetUpEndsTheChild();
};

void TestChildStart::placesChannelsAndClosesTheRest() {
    const int channel = memfd_create("tavrin-channel", MFD_CLOEXEC);
    QVERIFY(channel >= 0);
    // Inherited by every child unless the set-up closes it.
    const int leaked = open("/dev/null", O_RDONLY);
    QVERIFY(leaked >= 0);
    QTemporaryFile output;
    QVERIFY(output.open());

    QProcess child;
    // The channel is expected as the shell's descriptor 0 and the file as its descriptor 1.
    prepareChildProcess(child, {channel, int(output.handle())});
    child.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("readlink /proc/$$/fd/0; ls /proc/$$/fd")});
    QVERIFY(child.waitForFinished(10'000));
    close(channel);
    close(leaked);
    QCOMPARE(child.exitCode(), 0);
    // The shell's output went to the file, so QProcess's own pipe yields nothing.
    QCOMPARE(child.readAllStandardOutput(), QByteArray());

    // The child's writes moved the offset shared with this handle, so reading must restart at 0.
    output.seek(0);
    // The shell's own descriptors, as its child ls sees them.
    const QList<QByteArray> lines = output.readAll().trimmed().split('\n');
    QVERIFY(lines.size() >= 2);
    QVERIFY2(lines[0].startsWith("/memfd:tavrin-channel"), lines[0].constData());
    // ls sorts its names, so one descriptor too many, such as the leaked one, would show as an
    // extra line.
    QCOMPARE(lines.mid(1), (QList<QByteArray>{"0", "1", "2"}));
}

void TestChildStart::failedSetUpEndsTheChild_data() {
    QTest::addColumn<int>("failureStatus");
    QTest::addColumn<int>("exitCode");
    // -1 leaves the field at its default, which must give 127.
    QTest::newRow("default status") << -1 << 127;
    QTest::newRow("caller's status") << 42 << 42;
}

void TestChildStart::failedSetUpEndsTheChild() {
    QFETCH(int, failureStatus);
    QFETCH(int, exitCode);
    // A descriptor number nothing has open, far above what the child's set-up opens itself.
    const int closed = 900;
    QVERIFY(fcntl(closed, F_GETFD) < 0);
    ChildDescriptors descriptors{closed, -1};
    if (failureStatus >= 0)
        descriptors.failureStatus = failureStatus;
    QProcess child;
    prepareChildProcess(child, descriptors);
    child.start(QStringLiteral("/bin/true"), {});
    QVERIFY(child.waitForFinished(10'000));
    // The child must exit by itself, not die from a signal.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), exitCode);
}

TAVRIN_TEST(TestChildStart)
#include "tst_child_start.moc"
