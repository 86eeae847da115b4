#include "controller_fixture.h"

#include "common/tavrin_test.h"
#include "controller_impl_access.h"
#include "frame/user_info_center.h"
#include "playlist/playlist_model.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>

namespace {

QMutex logMutex;
QStringList capturedLog;
// The lines logged as warnings or worse, a subset of the above.
QStringList capturedWarnings;
QtMessageHandler previousHandler = nullptr;

void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    {
        QMutexLocker lock(&logMutex);
        capturedLog << text;
        if (type != QtDebugMsg && type != QtInfoMsg)
            capturedWarnings << text;
    }
    if (previousHandler)
        previousHandler(type, context, text);
}

}  // namespace

void installLogCapture() {
    previousHandler = qInstallMessageHandler(&captureLog);
}

void removeLogCapture() {
    qInstallMessageHandler(previousHandler);
}

void clearCapturedLog() {
    QMutexLocker lock(&logMutex);
    capturedLog.clear();
    capturedWarnings.clear();
}

QStringList logLines(const QString& prefix) {
    QMutexLocker lock(&logMutex);
    QStringList found;
    for (const QString& line : capturedLog) {
        if (line.startsWith(prefix))
            found << line;
    }
    return found;
}

QStringList warningLines(const QString& prefix) {
    QMutexLocker lock(&logMutex);
    QStringList found;
    for (const QString& line : capturedWarnings) {
        if (line.startsWith(prefix))
            found << line;
    }
    return found;
}

bool runMediaTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitCode() == 0;
}

QString makeToneClip(const QString& name, int hz, double seconds) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    const bool made = runMediaTool(
        QStringLiteral("gst-launch-1.0"),
        {QStringLiteral("-q"), QStringLiteral("audiotestsrc"), QStringLiteral("wave=sine"),
         QStringLiteral("freq=%1").arg(hz), QStringLiteral("volume=0.5"),
         QStringLiteral("num-buffers=%1").arg(int(seconds * 100)),
         QStringLiteral("samplesperbuffer=480"), QStringLiteral("!"),
         QStringLiteral("audio/x-raw,rate=48000,channels=2,format=S16LE"), QStringLiteral("!"),
         QStringLiteral("wavenc"), QStringLiteral("!"), QStringLiteral("filesink"),
         QStringLiteral("location=") + path});
    return made ? path : QString();
}

bool writeShortTone(const QString& path) {
    return runMediaTool(
        QStringLiteral("gst-launch-1.0"),
        {QStringLiteral("-q"), QStringLiteral("audiotestsrc"), QStringLiteral("num-buffers=10"),
         QStringLiteral("!"), QStringLiteral("wavenc"), QStringLiteral("!"),
         QStringLiteral("filesink"), QStringLiteral("location=") + path});
}

void InProcessController::composeController(tavrin::UiLanguageManager* language) {
    programWindow = std::make_unique<QWidget>();
    controllerWindow = new QWidget;
    controllerWindow->resize(1600, 1000);
    controller =
        std::make_unique<MainController>(programWindow.get(), controllerWindow, false, language);
    impl = controllerImpl(*controller);
    if (!impl)
        return;
    impl->userInfo->setDisplayDuration(0);
    QObject::connect(impl->userInfo, &UserInfoCenter::messageChanged, impl->userInfo,
                     [this](UserInfoSeverity severity, const QString& source, const QString& text,
                            const QString&) {
                         shown.append({QString::number(int(severity)), source, text});
                     });
    controllerWindow->show();
}

void InProcessController::endController() {
    controller.reset();
    delete controllerWindow;
    controllerWindow = nullptr;
    programWindow.reset();
}

quint64 InProcessController::addAudioCopy(const QString& file, const QString& name) {
    PlaylistItemRegistration item;
    item.filePath = tavrin::test::scratchDirectory() + QLatin1Char('/') + name;
    if (!QFileInfo::exists(item.filePath))
        QFile::copy(file, item.filePath);
    item.displayName = name;
    item.mediaType = PlaylistMediaType::Audio;
    item.playlistNumber = 1;
    return impl->playlistModel->addItems({item}).value(0);
}
