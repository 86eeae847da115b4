/*
 * Tests the guard that keeps the application from capturing its own virtual camera. The guard is
 * state shared by the whole process: a flag for the time before the camera is identified, and a
 * list of paths known to be the own camera. Path checks read it, while a registration object adds
 * a path and ends the initializing phase. The tests set this state directly under its mutex, then
 * check what is allowed, how a registration ends, and what the virtual camera runtime leaves
 * behind.
 */
#include "capture/capture_device.h"
#include "common/tavrin_test.h"
#include "outputs/virtual_camera_runtime.h"
#include "platform/camera/camera_backend.h"

namespace {

// Replaces both parts of the shared state under one lock, so that no reader sees the new flag with
// the old paths.
void resetGuard(bool initializing, const QStringList& selfPaths) {
    auto& guard = tavrin::uvcInputGuardDetail::state();
    std::lock_guard<std::mutex> lock(guard.mutex);
    guard.initializing = initializing;
    guard.selfCameraPaths = selfPaths;
}

const QString kFeedback = QStringLiteral(
    "Tavrin cannot read its own virtual camera because this would create a video feedback loop.");
const QString kInitializing = QStringLiteral(
    "Virtual camera identification is initializing. Retry when device discovery completes.");

}  // namespace

class TestCaptureDevice : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Other tests in this process would otherwise inherit a blocked guard or registered paths.
    void cleanup() { resetGuard(false, {}); }

    void guard_data() {
        QTest::addColumn<bool>("initializing");
        QTest::addColumn<QStringList>("selfPaths");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("detail");  // empty: allowed

        const QString own = tavrin::virtualCameraPath();
        QTest::newRow("other camera") << false << QStringList() << "avfoundation:usb-cam"
                                      << "";
        // The list of registered paths is empty here, so the own camera must be recognised by its
        // fixed path alone.
        QTest::newRow("own, as published") << false << QStringList() << own << kFeedback;
        QTest::newRow("own, lower case") << false << QStringList() << own.toLower() << kFeedback;
        QTest::newRow("own, prefix upper case")
            << false << QStringList() << own.toUpper() << kFeedback;
        // The registered path and the asked one differ in case both in the prefix and in the id,
        // and must still match.
        QTest::newRow("registered path in other case")
            << false << QStringList{"avfoundation:Loop-Cam"} << "AVFOUNDATION:loop-cam"
            << kFeedback;
        QTest::newRow("initializing: other camera")
            << true << QStringList() << "avfoundation:usb-cam" << kInitializing;
        QTest::newRow("initializing: any path")
            << true << QStringList() << "network-video://abc" << kInitializing;
        // While initializing, the request to retry takes precedence over the feedback text, even
        // for the own path.
        QTest::newRow("initializing: own camera") << true << QStringList() << own << kInitializing;
        QTest::newRow("audio input") << false << QStringList() << "coreaudio-input:mic"
                                     << "";
    }

    void guard() {
        QFETCH(bool, initializing);
        QFETCH(QStringList, selfPaths);
        QFETCH(QString, path);
        QFETCH(QString, detail);
        resetGuard(initializing, selfPaths);
        QString held = QStringLiteral("held from before");
        QCOMPARE(tavrin::uvcInputAllowed(path, &held), detail.isEmpty());
        QCOMPARE(held, detail);  // an allowed path clears a held detail
        // The detail argument may be left out, and the verdict must stay the same.
        QCOMPARE(tavrin::uvcInputAllowed(path), detail.isEmpty());
    }

    void virtualCameraIdIsUpperCaseUuid() {
        const QString uid = QString::fromLatin1(tavrin::platform::kVirtualCameraDeviceUid);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                  "[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(uid)
                    .hasMatch());
        QCOMPARE(tavrin::virtualCameraPath(), QStringLiteral("avfoundation:") + uid);
    }

    void registrationFinishesOnceAndAlwaysEndsInitializing() {
        resetGuard(true, {});
        {
            // The first finish both registers its path and ends the initializing phase, so an
            // unrelated camera is allowed while the object still exists.
            tavrin::UvcSelfCameraRegistration registration;
            registration.finish(QStringLiteral("avfoundation:Loop"));
            registration.finish(QStringLiteral("avfoundation:Second"));  // ignored
            QVERIFY(tavrin::uvcInputAllowed(QStringLiteral("avfoundation:usb")));
        }
        {
            tavrin::UvcSelfCameraRegistration again;
            again.finish(QStringLiteral("AVFOUNDATION:LOOP"));  // already there in other case
        }
        {
            auto& guard = tavrin::uvcInputGuardDetail::state();
            std::lock_guard<std::mutex> lock(guard.mutex);
            // Of the three finish calls only the first adds an entry: the second came after its
            // object had finished, and the third repeats a path that differs only in case.
            QCOMPARE(guard.selfCameraPaths, QStringList{QStringLiteral("avfoundation:Loop")});
            guard.initializing = true;
        }
        { tavrin::UvcSelfCameraRegistration unused; }  // its destructor ends initializing
        // Passes only if the flag was cleared and the path given to the second finish was really
        // dropped.
        QVERIFY(tavrin::uvcInputAllowed(QStringLiteral("avfoundation:Second")));
    }

    // The runtime is gone before the state is read, so the registration must outlast it.
    void virtualCameraRuntimeRegistersTheOwnCamera() {
        { tavrin::VirtualCameraRuntime runtime; }
        auto& guard = tavrin::uvcInputGuardDetail::state();
        std::lock_guard<std::mutex> lock(guard.mutex);
        QVERIFY(!guard.initializing);
        QCOMPARE(guard.selfCameraPaths, QStringList{tavrin::virtualCameraPath()});
    }
};

TAVRIN_TEST(TestCaptureDevice)
#include "tst_capture_device.moc"
