#include "frame/controller_startup.h"

#include <algorithm>

#include "frame/controller_settings_location.h"
#include "frame/controller_skin.h"
#include "frame/focus_helpers.h"
#include "frame/ui_scale.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QTranslator>
#include <QVariant>
#include <QWidget>
#include <QWindow>

namespace tavrin {
namespace {

constexpr char kProgramOutput4kProperty[] = "video.startupProgramOutput4k";
constexpr char kProgramOutput4kKey[] = "video/programOutput4k";
constexpr char kProgramOutput4kOption[] = "program-output-4k";

}  // namespace

QIcon controllerWindowIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/tavrin/assets/icons/tavrin3/windows/png/Tavrin3_%1x%1.png")
                         .arg(size));
    return icon;
}

int processTimeLimitMs(const char* name, int shippedMs) {
    bool ok = false;
    const int value = qEnvironmentVariable(name).trimmed().toInt(&ok);
    return ok && value >= 1 && value <= shippedMs ? value : shippedMs;
}

std::chrono::milliseconds controllerShutdownDeadline() {
    return std::chrono::milliseconds(
        processTimeLimitMs(kShutdownDeadlineVariable, kShutdownDeadlineMs));
}

void configureControllerCommandLine(QCommandLineParser& parser) {
    parser.setApplicationDescription(uiText("application.description"));
    parser.addHelpOption();

    QCommandLineOption restartError(QStringLiteral("addon-restart-error"), QString(),
                                    QStringLiteral("detail"));
    restartError.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(restartError);
    QCommandLineOption restartComplete(QStringLiteral("addon-restart-complete"));
    restartComplete.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(restartComplete);

    parser.addOption(QCommandLineOption(
        QStringLiteral("portable"),
        QStringLiteral("Accepted but ignored on Linux: the settings are always in user.ini in the "
                       "application data folder.")));
    parser.addOption(QCommandLineOption(QString::fromLatin1(kProgramOutput4kOption),
                                        uiText("application.option.program_output_4k")));
    // Taken from the raw arguments before anything else starts; listed so that it can be found.
    parser.addOption(QCommandLineOption(QString::fromLatin1(kActivateVirtualCameraArgument + 2),
                                        uiText("application.option.activate_virtual_camera")));
}

void leaveForHelpOrUnknownOption(const QStringList& arguments) {
    // Only a request for the help leaves this early. A mistyped option is answered where the
    // start-up parses its command line, after the media runtime check, so that a broken
    // installation shows its error window whatever the command line holds.
    static const QStringList kHelp{QStringLiteral("-h"), QStringLiteral("--help"),
                                   QStringLiteral("-?"), QStringLiteral("--help-all")};
    if (std::none_of(arguments.begin() + std::min<qsizetype>(1, arguments.size()), arguments.end(),
                     [](const QString& argument) { return kHelp.contains(argument); }))
        return;
    // GStreamer's own options are known only once GStreamer has started; the parse of the
    // start-up proper sees them.
    QStringList ours;
    for (const QString& argument : arguments) {
        if (!argument.startsWith(QLatin1String("--gst-")))
            ours << argument;
    }
    // The help in the configured language, read without storing anything.
    QTranslator catalogue;
    const UiLanguageManager languages(nullptr);
    const UiLanguageDefinition* row = languages.definition(languages.configuredLanguage());
    const bool loaded = row && catalogue.load(row->catalogPath);
    if (loaded)
        QCoreApplication::installTranslator(&catalogue);
    QCommandLineParser parser;
    configureControllerCommandLine(parser);
    // The help ends the process with 0, an unknown option with 1; otherwise nothing happens.
    parser.process(ours);
    if (loaded)
        QCoreApplication::removeTranslator(&catalogue);
}

bool initializeProgramOutputResolution(bool force4k) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    const QVariant stored = app->property(kProgramOutput4kProperty);
    if (stored.isValid())
        return stored.toBool();
    bool decision = force4k;
    if (!decision)
        decision = controllerSetting(QString::fromLatin1(kProgramOutput4kKey), false).toBool();
    app->setProperty(kProgramOutput4kProperty, decision);
    return decision;
}

std::unique_ptr<QWidget> createProgramWindow() {
    auto window = std::make_unique<QWidget>();
    window->setObjectName(QString::fromLatin1(kProgramWindowObjectName));
    window->setWindowFlag(Qt::FramelessWindowHint);
    // An output, never an input: a window manager gives it no focus, so it never takes the
    // full-screen layer above the controller on a single screen.
    window->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setCursor(Qt::BlankCursor);
    window->setAttribute(Qt::WA_NativeWindow);
    retitleStartupWindows(window.get(), nullptr);
    return window;
}

QWidget* createControllerWindow() {
    auto* window = new QWidget;
    window->setObjectName(QString::fromLatin1(kControllerWindowObjectName));
    window->setAttribute(Qt::WA_StyledBackground);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setMinimumWidth(scalePx(kControllerMinimumWidthPx));
    retitleStartupWindows(nullptr, window);
    return window;
}

void retitleStartupWindows(QWidget* programWindow, QWidget* controllerWindow) {
    if (programWindow)
        programWindow->setWindowTitle(uiText("window.player.title"));
    if (controllerWindow)
        controllerWindow->setWindowTitle(uiText("window.controller.title"));
}

QScreen* fullscreenScreen() {
    QScreen* primary = QGuiApplication::primaryScreen();
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (QScreen* screen : screens) {
        if (screen != primary)
            return screen;
    }
    return primary;
}

void placeProgramWindow(QWidget* programWindow, QScreen* screen) {
    if (!programWindow || !screen)
        return;
    programWindow->winId();
    if (QWindow* handle = programWindow->windowHandle()) {
        handle->setScreen(screen);
        handle->setGeometry(screen->geometry());
    }
    programWindow->setGeometry(screen->geometry());
}

void showControllerOnMainScreen(QWidget* window) {
    if (!window)
        return;
    window->adjustSize();
    window->resize(
        window->size().expandedTo(window->sizeHint()).expandedTo(window->minimumSizeHint()));
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        const QRect available = primary->availableGeometry();
        QRect frame = window->geometry();
        frame.moveCenter(available.center());
        window->winId();
        if (QWindow* handle = window->windowHandle()) {
            handle->setScreen(primary);
            handle->setGeometry(frame);
        }
        window->setGeometry(frame);
    }
    window->showMaximized();
}

void applyControllerScaleFontAndSkin(QApplication& app) {
    setUiTextSize(controllerSetting(QStringLiteral("accessibility/textSize"), 0).toInt());
    const QScreen* screen = QGuiApplication::primaryScreen();
    setUiScale(
        screen ? controllerScaleForGeometry(QSizeF(screen->size()), QSizeF(screen->availableSize()))
               : 1.0);

    QFont font = QApplication::font();
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * uiScale() * uiTextScale());
    else
        font.setPixelSize(scaleTextPx(font.pixelSize()));
    QApplication::setFont(font);

    if (screen) {
        QString line;
        QDebug(&line).noquote() << "CONTROLLER_SCALE logicalScreen=" << screen->size()
                                << "available=" << screen->availableSize()
                                << "devicePixelRatio=" << screen->devicePixelRatio()
                                << "uiScale=" << uiScale();
        qInfo().noquote() << line.trimmed();
    }

    QString error;
    if (!applyControllerSkin(app, configuredControllerSkinKey(), &error))
        qWarning().noquote() << error;
    QApplication::setFont(font, "QMenuBar");
    QApplication::setFont(font, "QMenu");
}

void showStartupWindows(QWidget* controllerWindow, QWidget* programWindow, QScreen* programScreen,
                        bool programOutputAvailable) {
    showControllerOnMainScreen(controllerWindow);
    if (programOutputAvailable && programWindow) {
        placeProgramWindow(programWindow, programScreen);
        showFullScreenWithoutFocusRequest(programWindow);
        programWindow->raise();
    }
    if (controllerWindow) {
        controllerWindow->raise();
        controllerWindow->activateWindow();
    }
}

QString addonRestartErrorDetail(const QStringList& arguments) {
    const QString prefix = QString::fromLatin1(kAddonRestartErrorPrefix);
    QString detail;
    for (const QString& argument : arguments) {
        if (argument.startsWith(prefix))
            detail = argument.mid(prefix.size());
    }
    return detail;
}

AddonStartupCourse decideAddonStartupCourse(const QString& restartErrorDetail,
                                            qsizetype pendingJobCount, bool restartCompleteGiven,
                                            const std::function<bool()>& restartInProgress) {
    if (!restartErrorDetail.isEmpty())
        return pendingJobCount > 0 ? AddonStartupCourse::NoticeAndExit
                                   : AddonStartupCourse::NoticeAndContinue;
    if (pendingJobCount > 0)
        return AddonStartupCourse::HandOver;
    if (restartCompleteGiven)
        return AddonStartupCourse::Continue;
    return restartInProgress && restartInProgress() ? AddonStartupCourse::HandOver
                                                    : AddonStartupCourse::Continue;
}

QString addonRestartFailedText(const QString& detail) {
    return uiText("settings.addons.restart_failed").arg(detail);
}

std::unique_ptr<QMessageBox> createAddonNoticeBox(QMessageBox::Icon icon, const QString& text) {
    auto box =
        std::make_unique<QMessageBox>(icon, uiText("settings.addons.title"), text, QMessageBox::Ok);
    box->setObjectName(QString::fromLatin1(kAddonNoticeObjectName));
    // The detail comes from the add-on manager or a file system error, never markup.
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

}  // namespace tavrin
