// The controller's entry point: brings the process up in one fixed order, takes one of its
// courses (camera activation only, add-on hand-over, bare error window, the controller) and
// tears it down again.

#include "addons/addon_registry.h"
#include "addons/restart_handover.h"
#include "capture/capture_sources.h"
#include "documents/pdf_source_session_manager.h"
#include "frame/application_log.h"
#include "frame/controller_instance.h"
#include "frame/controller_settings_location.h"
#include "frame/controller_skin.h"
#include "frame/controller_startup.h"
#include "frame/controller_window_scaling.h"
#include "frame/decoder_ranks.h"
#include "frame/gpu_preferences.h"
#include "frame/localized_text.h"
#include "frame/media_runtime.h"
#include "frame/plain_combo_popup_style.h"
#include "frame/termination_request.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "frame/user_info_bar.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller.h"
#include "onair/program_pdf_source_factory.h"
#include "outputs/virtual_camera_runtime.h"
#include "platform/display/foreign_window_destruction.h"
#include "platform/memory/picture_memory.h"
#include "platform/signals/termination_signals.h"
#include "settings/settings_style_sheet.h"
#include "shared/product_identity.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDebug>
#include <QDir>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <gst/gst.h>

#include <memory>
#include <optional>

namespace {

// A second start on the same settings raises the running controller (or says that it is still
// starting) and ends with its own status before it has changed anything.
int refuseSecondController(const tavrin::ControllerInstance& instance) {
    using tavrin::RunningController;
    const QString settingsFile = tavrin::controllerSettingsFilePath();
    // A controller without its window yet cannot show one; asking would only wait.
    const RunningController found =
        instance.runningControllerStarting()           ? RunningController::Starting
        : tavrin::raiseRunningController(settingsFile) ? RunningController::Raised
                                                       : RunningController::NotRaised;
    tavrin::reportControllerAlreadyRunning(settingsFile, instance.runningProcessId(), found,
                                           instance.runningControllerStartedAt());
    return tavrin::kControllerAlreadyRunningExitCode;
}

// Shows one add-on notice and waits until the operator has closed it.
void showAddonNotice(QMessageBox::Icon icon, const QString& text) {
    // The notice is the only trace of a hand-over, so it goes to the log as well.
    tavrin::writeApplicationLog(
        icon == QMessageBox::Warning ? QStringLiteral("WARN") : QStringLiteral("INFO"),
        QStringLiteral("ADDONS"), text);
    std::unique_ptr<QMessageBox> box = tavrin::createAddonNoticeBox(icon, text);
    box->setPalette(tavrin::controllerSkinPalette(*qApp, tavrin::ControllerSkinPalette::Classic));
    box->setStyleSheet(tavrin::settingsStyleSheet(box->objectName()));
    box->exec();
}

// Add-on work pending or a restart under way hands the process over to the add-on manager.
// Returns the exit status when the process must end here.
std::optional<int> handOverAddonWork(const QStringList& arguments) {
    const QString applicationDirectory = QCoreApplication::applicationDirPath();
    const QString stateDirectory = tavrin::addons::stateDirectory(applicationDirectory);
    const qsizetype pendingJobs = tavrin::addons::pendingJobs(applicationDirectory).size();
    const QString detail = tavrin::addonRestartErrorDetail(arguments);
    const auto course = tavrin::decideAddonStartupCourse(
        detail, pendingJobs,
        arguments.contains(QLatin1String(tavrin::kAddonRestartCompleteArgument)),
        [&] { return tavrin::addons::restartInProgress(applicationDirectory); });
    switch (course) {
        case tavrin::AddonStartupCourse::Continue:
            return std::nullopt;
        case tavrin::AddonStartupCourse::NoticeAndContinue:
            showAddonNotice(QMessageBox::Warning, tavrin::addonRestartFailedText(detail));
            return std::nullopt;
        case tavrin::AddonStartupCourse::NoticeAndExit:
            showAddonNotice(QMessageBox::Warning, tavrin::addonRestartFailedText(detail));
            return 1;
        case tavrin::AddonStartupCourse::HandOver:
            break;
    }
    QString error;
    if (tavrin::addons::requestRestart(applicationDirectory, arguments.mid(1), QDir::currentPath(),
                                       &error)) {
        showAddonNotice(QMessageBox::Information,
                        tavrin::uiText("settings.addons.startup_resuming"));
        return 0;
    }
    showAddonNotice(QMessageBox::Warning,
                    tavrin::addonRestartFailedText(error + QLatin1Char('\n') + stateDirectory));
    return 1;
}

// The bare error window: the one thing a controller without a media runtime can show.
int runBareErrorWindow(QApplication& app, tavrin::TerminationRequest& termination,
                       tavrin::ControllerInstance& instance) {
    QWidget window;
    window.setObjectName(QString::fromLatin1(tavrin::kControllerWindowObjectName));
    window.setAttribute(Qt::WA_StyledBackground);
    window.setWindowTitle(tavrin::uiText("window.controller.title"));
    window.setMinimumWidth(tavrin::scalePx(tavrin::kBareWindowMinimumWidthPx));
    auto* centre = new UserInfoCenter(&window);
    auto* layout = new QVBoxLayout(&window);
    const int margin = tavrin::scalePx(tavrin::kBareWindowMarginPx);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->addWidget(new UserInfoBar(centre, &window));
    centre->showError(QStringLiteral("SYSTEM"),
                      tavrin::LocalizedText("startup.gstreamer_runtime_missing"));
    tavrin::showControllerOnMainScreen(&window);
    termination.setWindow(&window);
    instance.setWindow(&window);
    return app.exec();
}

int runController(QApplication& app, int argc, char** argv,
                  tavrin::UiLanguageManager* languageManager,
                  tavrin::TerminationRequest& termination, tavrin::ControllerInstance& instance) {
    // A broken media runtime leaves only the bare error window; GStreamer never starts.
    if (!tavrin::configureBundledMediaRuntime())
        return runBareErrorWindow(app, termination, instance);

    gst_init(&argc, &argv);
    tavrin::configureAudioDecoders();
    tavrin::attachGStreamerLog();
    // The decks and the capture pipelines name the camera and audio input sources.
    tavrin::registerCaptureSources();
    // PDF items ON AIR play through the PDF live source.
    tavrin::registerProgramPdfSourceManagerFactory(&makePdfSourceManager);

    // Help and unknown options leave here, before any window exists.
    auto parser = std::make_unique<QCommandLineParser>();
    tavrin::configureControllerCommandLine(*parser);
    parser->process(app);

    const bool programOutput4k = tavrin::initializeProgramOutputResolution(
        parser->isSet(QStringLiteral("program-output-4k")));
    auto virtualCamera = std::make_unique<tavrin::VirtualCameraRuntime>();

    std::unique_ptr<QWidget> programWindow = tavrin::createProgramWindow();
    QScreen* programScreen = tavrin::fullscreenScreen();
    tavrin::placeProgramWindow(programWindow.get(), programScreen);

    QWidget* controllerWindow = tavrin::createControllerWindow();
    auto controller = std::make_unique<MainController>(programWindow.get(), controllerWindow,
                                                       programOutput4k, languageManager);
    const bool programOutputAvailable = controller->isAvailable();
    if (!programOutputAvailable)
        programWindow->hide();

    QObject::connect(controllerWindow, &QObject::destroyed, &app, &QCoreApplication::quit);
    // A controller window that another X client destroys closes the way a close button does.
    tavrin::platform::ForeignWindowDestruction destroyedWindows;
    QObject::connect(
        &destroyedWindows, &tavrin::platform::ForeignWindowDestruction::nativeWindowDestroyed,
        controllerWindow,
        [controllerWindow](quintptr windowId) {
            if (windowId == 0 || windowId != quintptr(controllerWindow->internalWinId()))
                return;
            tavrin::writeApplicationLog(
                QStringLiteral("WARN"), QStringLiteral("SYSTEM"),
                QStringLiteral("The controller window was destroyed by another program: closing"));
            controllerWindow->close();
        },
        Qt::QueuedConnection);
    termination.setWindow(controllerWindow);
    instance.setWindow(controllerWindow);
    QObject::connect(languageManager, &tavrin::UiLanguageManager::languageChanged, controllerWindow,
                     [program = QPointer<QWidget>(programWindow.get()), controllerWindow] {
                         tavrin::retitleStartupWindows(program, controllerWindow);
                     });

    tavrin::showStartupWindows(controllerWindow, programWindow.get(), programScreen,
                               programOutputAvailable);

    // The window owns its scaling; it attaches once the event loop runs.
    QTimer::singleShot(0, controllerWindow, [controllerWindow] {
        new tavrin::ControllerWindowScaling(controllerWindow);
    });
    tavrin::logStartupSnapshot(QStringLiteral("controller-ready"));

    const int status = app.exec();

    controller.reset();
    programWindow.reset();
    virtualCamera.reset();
    parser.reset();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread allocates: an emptied player's pictures go back to the system at once.
    // An allocator that does not take the setting keeps its own policy.
    static_cast<void>(tavrin::platform::returnPictureMemoryOnFree());
    auto app = std::make_unique<QApplication>(argc, argv);
    // Installed first, so that no signal during start-up ends the process unlogged; requests
    // are handled once the event loop runs.
    tavrin::TerminationRequest termination;
    auto terminationSignals = std::make_unique<tavrin::platform::TerminationSignals>();
    QObject::connect(terminationSignals.get(), &tavrin::platform::TerminationSignals::received,
                     app.get(), [&termination](const QString& name) { termination.request(name); });
    QApplication::setStyle(new tavrin::PlainComboPopupStyle(QApplication::style()));
    auto icon = std::make_unique<QIcon>(tavrin::controllerWindowIcon());
    QApplication::setWindowIcon(*icon);

    tavrin::initializeProductIdentity();
    // No application display name: the X11 and Wayland platforms would append it to every
    // window title ("Tavrin Controller — Tavrin").
    QApplication::setApplicationVersion(QStringLiteral("3.0.0-beta.2"));
    tavrin::initializeControllerSettingsLocation();

    // One controller per settings location, decided before this process changes anything.
    const bool activationOnly =
        app->arguments().contains(QLatin1String(tavrin::kActivateVirtualCameraArgument));
    // The help and a mistyped option need nothing of what follows, and leave nothing behind.
    if (!activationOnly)
        tavrin::leaveForHelpOrUnknownOption(app->arguments());
    auto instance =
        std::make_unique<tavrin::ControllerInstance>(tavrin::controllerSettingsFilePath());
    const tavrin::ControllerInstance::Claim claim =
        activationOnly ? tavrin::ControllerInstance::Claim::Unlocked : instance->claim();
    if (claim == tavrin::ControllerInstance::Claim::AlreadyRunning)
        return refuseSecondController(*instance);
    // Only the controller of the location writes its settings, so a write lock found now was
    // left by a writer that ended; waiting for it to age would hold the start.
    const QString leftWriteLock =
        claim == tavrin::ControllerInstance::Claim::Owned
            ? tavrin::removeLeftSettingsWriteLock(tavrin::controllerSettingsFilePath())
            : QString();
    const tavrin::ControllerSettingsFileCheck& settingsFile = tavrin::prepareStartupSettingsFile();

    tavrin::configureGStreamerRegistryLocation();
    tavrin::freezeGpuPreferences();
    tavrin::startApplicationLog();
    if (!leftWriteLock.isEmpty())
        tavrin::writeApplicationLog(QStringLiteral("WARN"), QStringLiteral("SETTINGS"),
                                    leftWriteLock);
    if (settingsFile.problem != tavrin::ControllerSettingsFileCheck::Problem::None)
        tavrin::writeApplicationLog(QStringLiteral("WARN"), QStringLiteral("SETTINGS"),
                                    tavrin::settingsFileLogLine(settingsFile));
    if (!instance->error().isEmpty())
        qWarning().noquote() << "Another controller on the same settings would not be refused:"
                             << instance->error();
    if (!terminationSignals->isInstalled())
        qWarning().noquote() << "Termination signals end the process at once:"
                             << terminationSignals->error();
    auto languageManager = std::make_unique<tavrin::UiLanguageManager>(app.get());
    QString languageError;
    if (!languageManager->initialize(&languageError))
        qWarning().noquote() << languageError;

    const QStringList arguments = app->arguments();
    int status = 0;
    if (activationOnly) {
        tavrin::activateVirtualCameraExtension();
        QTimer::singleShot(tavrin::processTimeLimitMs(tavrin::kActivationOnlyQuitDelayVariable,
                                                      tavrin::kActivationOnlyQuitDelayMs),
                           Qt::CoarseTimer, app.get(), &QCoreApplication::quit);
        status = app->exec();
    } else {
        tavrin::applyControllerScaleFontAndSkin(*app);
        if (const std::optional<int> handedOver = handOverAddonWork(arguments))
            status = *handedOver;
        else
            status = runController(*app, argc, argv, languageManager.get(), termination, *instance);
    }

    languageManager.reset();
    terminationSignals.reset();
    tavrin::stopApplicationLog();
    // Held to the end, so that the next controller starts only once this one saved its session.
    instance.reset();
    icon.reset();
    app.reset();
    return status;
}
