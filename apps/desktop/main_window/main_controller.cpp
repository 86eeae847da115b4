#include "main_window/main_controller.h"

#include "frame/about_window.h"
#include "frame/application_log.h"
#include "frame/background_io_queue.h"
#include "frame/log_viewer.h"
#include "frame/shutdown_watchdog.h"
#include "frame/system_load_widget.h"
#include "frame/ui_text.h"
#include "frame/user_info_bar.h"
#include "frame/user_info_center.h"
#include "operations/controller_operations.h"

#include <QAction>
#include <QCloseEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>

namespace {

constexpr auto kShutdownDeadline = std::chrono::milliseconds(30000);
constexpr int kCloseStepMs = 25;
constexpr int kLogErrorPollMs = 500;

}  // namespace

class MainController::Impl : public QObject {
public:
    Impl(QWidget* programWindow, QWidget* controllerWindow, bool programOutput4k,
         tavrin::UiLanguageManager* languageManager)
        : operations(new ControllerOperations(this)),
          programWindow(programWindow),
          controllerWindow(controllerWindow),
          programOutput4k(programOutput4k),
          languageManager(languageManager),
          messages(new UserInfoCenter(this)),
          fileQueue(new BackgroundIoQueue(this)) {
        // The playlist, the decks and the ON AIR output are not part of this build yet; the
        // window comes up without them and says so rather than pretending to be ready for air.
        const QString missingComponents = QStringLiteral(
            "Controller components are not available in this build: no playlist, "
            "decks or ON AIR output");
        tavrin::writeApplicationLog(
            QStringLiteral("WARN"), QStringLiteral("SYSTEM"),
            QStringLiteral("%1 (programOutput4k=%2)")
                .arg(missingComponents,
                     programOutput4k ? QStringLiteral("true") : QStringLiteral("false")));

        if (controllerWindow)
            buildControllerWindow();

        closeTimer.setInterval(kCloseStepMs);
        QObject::connect(&closeTimer, &QTimer::timeout, this, [this] { advanceClose(); });
        logErrorTimer.setInterval(kLogErrorPollMs);
        QObject::connect(&logErrorTimer, &QTimer::timeout, this, [this] { pollLogError(); });
        logErrorTimer.start();
        pollLogError();
        // After a log failure found at start, which matters more to the operator.
        messages->showWarning(QStringLiteral("SYSTEM"), missingComponents);

        if (programWindow)
            programWindow->installEventFilter(this);
        if (controllerWindow) {
            controllerWindow->installEventFilter(this);
            QObject::connect(controllerWindow, &QObject::destroyed, this,
                             [this] { shutdownPlayers(); });
        }
        if (programWindow)
            QObject::connect(programWindow, &QObject::destroyed, this,
                             [this] { shutdownPlayers(); });
    }

    ~Impl() override {
        tavrin::armApplicationShutdownDeadline(kShutdownDeadline);
        shutdownPlayers();
    }

    void buildControllerWindow() {
        auto* layout = new QVBoxLayout(controllerWindow);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);

        auto* menuBar = new QMenuBar(controllerWindow);
        menuBar->setObjectName(QStringLiteral("controllerMenuBar"));
        helpMenu = menuBar->addMenu(QString());
        helpMenu->setObjectName(QStringLiteral("helpMenu"));
        aboutAction = new QAction(helpMenu);
        aboutAction->setObjectName(QStringLiteral("aboutAction"));
        aboutAction->setMenuRole(QAction::AboutRole);
        helpMenu->addAction(aboutAction);
        QObject::connect(aboutAction, &QAction::triggered, this, [this] { showAbout(); });
        tavrin::installLogViewer(helpMenu, controllerWindow, languageManager, fileQueue);
        layout->setMenuBar(menuBar);
        layout->addStretch(1);

        auto* bottomBar = new QWidget(controllerWindow);
        bottomBar->setObjectName(QStringLiteral("controllerBottomBar"));
        auto* bottomLayout = new QHBoxLayout(bottomBar);
        bottomLayout->addWidget(new UserInfoBar(messages, bottomBar), 1);
        bottomLayout->addWidget(new SystemLoadWidget(bottomBar));
        layout->addWidget(bottomBar);

        retranslate();
    }

    void retranslate() {
        if (helpMenu)
            helpMenu->setTitle(tavrin::uiText("menu.help"));
        if (aboutAction)
            aboutAction->setText(tavrin::uiText("menu.help.about"));
        if (aboutWindow)
            aboutWindow->retranslate();
    }

    void showAbout() {
        if (!aboutWindow)
            aboutWindow = new tavrin::AboutWindow(controllerWindow);
        aboutWindow->retranslate();
        aboutWindow->show();
        aboutWindow->raise();
        aboutWindow->activateWindow();
    }

    // A broken log disk is told to the operator once per new error text, and so is its end.
    void pollLogError() {
        const QString error = tavrin::applicationLogError();
        if (error == reportedLogError)
            return;
        const bool resumed = error.isEmpty();
        reportedLogError = error;
        if (resumed)
            messages->showSuccess(
                QStringLiteral("SYSTEM"),
                QStringLiteral("Log writing resumed in %1").arg(tavrin::applicationLogDirectory()));
        else
            messages->showWarning(QStringLiteral("SYSTEM"), error);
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
        if (event->type() == QEvent::LanguageChange && watched == controllerWindow.data()) {
            retranslate();
            messages->retranslate();
        }
        return QObject::eventFilter(watched, event);
    }

    void beginClose() {
        if (closing)
            return;
        tavrin::armApplicationShutdownDeadline(kShutdownDeadline);
        closing = true;
        operations->setAcceptingOperations(false);
        tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
                                    QStringLiteral("Close requested"));
        if (controllerWindow)
            controllerWindow->setEnabled(false);
        fileQueue->requestShutdown();
        closeTimer.start();
    }

    // One poll of the close. Each component that has not finished ends the step; the log is
    // the last to stop so that every record of the close reaches its file.
    void advanceClose() {
        if (!fileQueue->shutdownComplete())
            return;
        tavrin::requestApplicationLogShutdown();
        if (!tavrin::applicationLogShutdownComplete())
            return;
        closeTimer.stop();
        logErrorTimer.stop();
        closeFinished = true;
        if (programWindow)
            programWindow->hide();
        if (controllerWindow)
            controllerWindow->close();
    }

    // Stops without waiting; runs when a window is destroyed and when the controller ends.
    void shutdownPlayers() { tavrin::armApplicationShutdownDeadline(kShutdownDeadline); }

    // First of all parts, so that every later component can bind its actions.
    ControllerOperations* operations;
    QPointer<QWidget> programWindow;
    QPointer<QWidget> controllerWindow;
    bool programOutput4k = false;
    tavrin::UiLanguageManager* languageManager = nullptr;
    UserInfoCenter* messages;
    BackgroundIoQueue* fileQueue;
    QPointer<QMenu> helpMenu;
    QPointer<QAction> aboutAction;
    QPointer<tavrin::AboutWindow> aboutWindow;
    QString reportedLogError;
    QTimer closeTimer;
    QTimer logErrorTimer;
    bool closing = false;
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
