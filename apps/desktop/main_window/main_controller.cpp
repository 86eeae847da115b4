#include "main_window/main_controller.h"

#include "frame/application_log.h"
#include "frame/shutdown_watchdog.h"

#include <QCloseEvent>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>

namespace {

constexpr auto kShutdownDeadline = std::chrono::milliseconds(30000);
constexpr int kCloseStepMs = 25;

}  // namespace

class MainController::Impl : public QObject {
public:
    Impl(QWidget* programWindow, QWidget* controllerWindow, bool programOutput4k,
         tavrin::UiLanguageManager* languageManager)
        : programWindow(programWindow),
          controllerWindow(controllerWindow),
          programOutput4k(programOutput4k),
          languageManager(languageManager) {
        // The playlist, the decks and the ON AIR output are not part of this build yet; the
        // window comes up empty and says so rather than pretending to be ready for air.
        tavrin::writeApplicationLog(
            QStringLiteral("WARN"), QStringLiteral("SYSTEM"),
            QStringLiteral("Controller components are not available in this build: no playlist, "
                           "decks or ON AIR output (programOutput4k=%1)")
                .arg(programOutput4k ? QStringLiteral("true") : QStringLiteral("false")));

        closeTimer.setInterval(kCloseStepMs);
        QObject::connect(&closeTimer, &QTimer::timeout, this, [this] { advanceClose(); });

        if (programWindow)
            programWindow->installEventFilter(this);
        if (controllerWindow)
            controllerWindow->installEventFilter(this);
        if (controllerWindow)
            QObject::connect(controllerWindow, &QObject::destroyed, this,
                             [this] { shutdownPlayers(); });
        if (programWindow)
            QObject::connect(programWindow, &QObject::destroyed, this,
                             [this] { shutdownPlayers(); });
    }

    ~Impl() override {
        tavrin::armApplicationShutdownDeadline(kShutdownDeadline);
        shutdownPlayers();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close
            && (watched == controllerWindow.data() || watched == programWindow.data())) {
            if (closeFinished)
                return false;
            event->ignore();
            beginClose();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

    void beginClose() {
        if (closeStarted)
            return;
        tavrin::armApplicationShutdownDeadline(kShutdownDeadline);
        closeStarted = true;
        tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
                                    QStringLiteral("Close requested"));
        if (controllerWindow)
            controllerWindow->setEnabled(false);
        closeTimer.start();
    }

    // One poll of the close. Each component that has not finished ends the step; the log is
    // the last to stop so that every record of the close reaches its file.
    void advanceClose() {
        tavrin::requestApplicationLogShutdown();
        if (!tavrin::applicationLogShutdownComplete())
            return;
        closeTimer.stop();
        closeFinished = true;
        if (programWindow)
            programWindow->hide();
        if (controllerWindow)
            controllerWindow->close();
    }

    // Stops without waiting; runs when a window is destroyed and when the controller ends.
    void shutdownPlayers() { tavrin::armApplicationShutdownDeadline(kShutdownDeadline); }

    QPointer<QWidget> programWindow;
    QPointer<QWidget> controllerWindow;
    bool programOutput4k = false;
    tavrin::UiLanguageManager* languageManager = nullptr;
    QTimer closeTimer;
    bool closeStarted = false;
    bool closeFinished = false;
};

MainController::MainController(QWidget* programWindow, QWidget* controllerWindow,
                               bool programOutput4k, tavrin::UiLanguageManager* languageManager)
    : d(std::make_unique<Impl>(programWindow, controllerWindow, programOutput4k, languageManager)) {
}

MainController::~MainController() = default;

bool MainController::isAvailable() const {
    return false;
}
