#include "common/tavrin_test.h"
#include "frame/controller_instance.h"
#include "platform/instance/instance_lock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

#include <unistd.h>

using tavrin::ControllerInstance;
using tavrin::platform::InstanceLock;

// The one-controller-per-settings lock, in this process: a second holder of another open file is
// refused and told who holds it, a release frees it, and no child program keeps it. Refused
// starts and the raise of the running window are process tests of the controller.
class TestControllerInstance : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void secondClaimIsRefusedUntilTheFirstEnds();
    void childProgramsDoNotHoldTheLock();
    void unusableLockFileStartsUnlocked();
};

void TestControllerInstance::secondClaimIsRefusedUntilTheFirstEnds() {
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("profile/user.ini"));
    QCOMPARE(tavrin::controllerInstanceLockPath(settings),
             dir.filePath(QStringLiteral("profile/controller.lock")));
    // Installations and test runs with their own settings never share the socket.
    QVERIFY(
        tavrin::controllerInstanceSocketPath(settings)
        != tavrin::controllerInstanceSocketPath(dir.filePath(QStringLiteral("other/user.ini"))));

    const QDateTime beforeClaim = QDateTime::currentDateTime().addSecs(-1);
    auto first = std::make_unique<ControllerInstance>(settings);
    QCOMPARE(first->claim(), ControllerInstance::Claim::Owned);
    QFile lock(tavrin::controllerInstanceLockPath(settings));
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readAll(), QByteArray::number(qint64(::getpid())) + "\nstarting\n");
    lock.close();
    QCOMPARE(QFile::permissions(lock.fileName()) & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());

    // Until the first has its window, a later start learns that it is still starting, and
    // since when.
    ControllerInstance second(settings);
    QCOMPARE(second.claim(), ControllerInstance::Claim::AlreadyRunning);
    QCOMPARE(second.runningProcessId(), qint64(::getpid()));
    QVERIFY(second.runningControllerStarting());
    QVERIFY(second.runningControllerStartedAt() >= beforeClaim);
    QVERIFY(second.runningControllerStartedAt() <= QDateTime::currentDateTime());

    QWidget window;
    first->setWindow(&window);
    QCOMPARE(second.claim(), ControllerInstance::Claim::AlreadyRunning);
    QCOMPARE(second.runningProcessId(), qint64(::getpid()));
    QVERIFY(!second.runningControllerStarting());
    QVERIFY(!second.runningControllerStartedAt().isValid());
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readAll(), QByteArray::number(qint64(::getpid())) + "\nrunning\n");
    lock.close();

    // Ended, however it ends, the lock is free again; the file it leaves behind blocks nothing.
    first.reset();
    QVERIFY(QFileInfo::exists(lock.fileName()));
    QCOMPARE(second.claim(), ControllerInstance::Claim::Owned);
}

// The add-on manager restarts the controller once this process has ended; a descriptor it
// inherited would hold the lock and refuse that start.
void TestControllerInstance::childProgramsDoNotHoldTheLock() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("controller.lock"));
    auto held = std::make_unique<InstanceLock>(path);
    QCOMPARE(held->tryLock(), InstanceLock::Result::Acquired);
    QProcess child;
    child.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(child.waitForStarted());
    held.reset();

    InstanceLock next(path);
    QCOMPARE(next.tryLock(), InstanceLock::Result::Acquired);
    child.kill();
    child.waitForFinished();
}

void TestControllerInstance::unusableLockFileStartsUnlocked() {
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("user.ini"));
    QVERIFY(QDir().mkpath(tavrin::controllerInstanceLockPath(settings)));
    ControllerInstance instance(settings);
    QCOMPARE(instance.claim(), ControllerInstance::Claim::Unlocked);
    QVERIFY(!instance.error().isEmpty());
    // An unknown settings location has nothing to lock.
    QCOMPARE(ControllerInstance(QString()).claim(), ControllerInstance::Claim::Unlocked);
}

TAVRIN_TEST(TestControllerInstance)
#include "tst_controller_instance.moc"
