#include "frame/controller_instance.h"

#include "frame/application_log.h"
#include "frame/controller_skin.h"
#include "frame/localized_text.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "platform/instance/instance_lock.h"
#include "platform/runtime/runtime_directory.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

#include <cstdio>

namespace tavrin {
namespace {

constexpr char kRaiseRequest[] = "raise";
constexpr char kRaisedAnswer[] = "raised";
constexpr char kStartingAnswer[] = "starting";
// The holder's note in the lock file: until its window exists, and after.
constexpr char kStartingNote[] = "starting";
constexpr char kRunningNote[] = "running";
constexpr qint64 kRequestLimitBytes = 64;
// A caller that connects and says nothing is dropped after this long.
constexpr int kIdleConnectionMs = 5000;

void bringToFront(QWidget* window) {
    if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

}  // namespace

QString controllerInstanceLockPath(const QString& settingsFile) {
    return QFileInfo(settingsFile).absoluteDir().filePath(QStringLiteral("controller.lock"));
}

QString controllerInstanceSocketPath(const QString& settingsFile) {
    const QByteArray digest =
        QCryptographicHash::hash(settingsFile.toUtf8(), QCryptographicHash::Sha256).toHex();
    return platform::runtimeDirectory() + QStringLiteral("/tavrin-controller-")
           + QString::fromLatin1(digest.left(16));
}

ControllerInstance::ControllerInstance(const QString& settingsFile, QObject* parent)
    : QObject(parent),
      m_settingsFile(settingsFile),
      m_lock(std::make_unique<platform::InstanceLock>(controllerInstanceLockPath(settingsFile))) {}

ControllerInstance::~ControllerInstance() {
    if (m_server)
        m_server->close();
}

ControllerInstance::Claim ControllerInstance::claim() {
    if (m_settingsFile.isEmpty())
        return Claim::Unlocked;
    switch (m_lock->tryLock()) {
        case platform::InstanceLock::Result::HeldElsewhere:
            return Claim::AlreadyRunning;
        case platform::InstanceLock::Result::Failed:
            return Claim::Unlocked;
        case platform::InstanceLock::Result::Acquired:
            break;
    }
    m_lock->setHolderNote(m_window ? kRunningNote : kStartingNote);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString socketPath = controllerInstanceSocketPath(m_settingsFile);
    // Whatever is left at the name belonged to a controller that has ended: the lock is ours.
    QLocalServer::removeServer(socketPath);
    if (!m_server->listen(socketPath)) {
        qWarning().noquote() << "A later start cannot bring this controller to the front:"
                             << m_server->errorString();
        return Claim::Owned;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] { answer(); });
    return Claim::Owned;
}

void ControllerInstance::answer() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kIdleConnectionMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kRequestLimitBytes)
                    socket->abort();
                return;
            }
            if (socket->readLine(kRequestLimitBytes).trimmed() != kRaiseRequest) {
                socket->abort();
                return;
            }
            const bool raised = !m_window.isNull();
            if (raised)
                bringToFront(m_window);
            writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
                                raised ? QStringLiteral("Another start of the controller was "
                                                        "refused; the controller window was "
                                                        "brought to the front")
                                       : QStringLiteral("Another start of the controller was "
                                                        "refused while this one starts"));
            socket->write(QByteArray(raised ? kRaisedAnswer : kStartingAnswer) + '\n');
            socket->disconnectFromServer();
        });
    }
}

void ControllerInstance::setWindow(QWidget* window) {
    m_window = window;
    if (m_lock->isLocked())
        m_lock->setHolderNote(window ? kRunningNote : kStartingNote);
}

qint64 ControllerInstance::runningProcessId() const {
    return m_lock->holderProcessId();
}

bool ControllerInstance::runningControllerStarting() const {
    // Only a holder that says it has its window has one.
    return m_lock->holderNote() != kRunningNote;
}

QDateTime ControllerInstance::runningControllerStartedAt() const {
    return runningControllerStarting() ? m_lock->holderNoteTime() : QDateTime();
}

QString ControllerInstance::error() const {
    return m_lock->error();
}

bool raiseRunningController(const QString& settingsFile, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(controllerInstanceSocketPath(settingsFile));
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return false;
    socket.write(QByteArray(kRaiseRequest) + '\n');
    while (!socket.canReadLine() && !deadline.hasExpired()
           && socket.state() == QLocalSocket::ConnectedState)
        socket.waitForReadyRead(int(deadline.remainingTime()));
    return socket.canReadLine() && socket.readLine(kRequestLimitBytes).trimmed() == kRaisedAnswer;
}

void reportControllerAlreadyRunning(const QString& settingsFile, qint64 processId,
                                    RunningController found, const QDateTime& startedAt) {
    const bool starting = found == RunningController::Starting;
    QString running = processId > 0 ? QStringLiteral("process %1").arg(processId)
                                    : QStringLiteral("another process");
    // A start that hangs shows here as one that began long ago.
    if (starting && startedAt.isValid())
        running += QStringLiteral(", starting since ")
                   + startedAt.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
    const QString outcome =
        starting ? QStringLiteral("Its controller window appears when that start is complete.")
        : found == RunningController::Raised
            ? QStringLiteral("Its controller window was brought to the front.")
            : QStringLiteral("Its controller window could not be brought to the front.");
    const QString line = QStringLiteral(
                             "Tavrin is already %1 for this user (%2, settings %3). %4 This start "
                             "changed nothing and ends with status %5.\n")
                             .arg(starting ? QStringLiteral("starting") : QStringLiteral("running"),
                                  running, settingsFile, outcome)
                             .arg(kControllerAlreadyRunningExitCode);
    std::fputs(line.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);

    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    const QString platform = QGuiApplication::platformName();
    if (!application || platform == QLatin1String("offscreen")
        || platform == QLatin1String("minimal"))
        return;
    // The operator's language, loaded for this box only: installing it through the language
    // manager would store the choice in the settings file, which this start leaves alone.
    const UiLanguageManager languages(nullptr);
    const UiLanguageDefinition* row = languages.definition(languages.configuredLanguage());
    QTranslator translator;
    const bool translated = row && translator.load(row->catalogPath);
    if (translated)
        QCoreApplication::installTranslator(&translator);
    {
        QMessageBox box(
            QMessageBox::Warning, uiText("window.controller.title"),
            LocalizedText(starting ? "startup.already_starting" : "startup.already_running")
                .resolve(),
            QMessageBox::Ok);
        box.setObjectName(QStringLiteral("alreadyRunningDialog"));
        box.setWindowModality(Qt::ApplicationModal);
        box.setPalette(controllerSkinPalette(*application, ControllerSkinPalette::Classic));
        box.exec();
    }
    if (translated)
        QCoreApplication::removeTranslator(&translator);
}

}  // namespace tavrin
