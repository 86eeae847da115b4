#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class QApplication;
class QCommandLineParser;
class QIcon;
class QScreen;
class QWidget;

// The pieces of the controller's start-up that do not depend on the controller's components:
// the command line, the top-level windows and their placement, the add-on hand-over decision
// and the program-output decision. main() runs them in their order.

namespace tavrin {

// Raw arguments tested before the command-line parser exists.
inline constexpr char kActivateVirtualCameraArgument[] = "--activate-virtual-camera";
inline constexpr char kAddonRestartCompleteArgument[] = "--addon-restart-complete";
inline constexpr char kAddonRestartErrorPrefix[] = "--addon-restart-error=";

inline constexpr char kProgramWindowObjectName[] = "programVideoWindow";
inline constexpr char kControllerWindowObjectName[] = "controllerWindow";
inline constexpr char kAddonNoticeObjectName[] = "addonStartupDialog";

inline constexpr int kActivationOnlyQuitDelayMs = 60000;
// From the start of a close to the watchdog's end of the process.
inline constexpr int kShutdownDeadlineMs = 30000;
// Tests that cannot wait out the two limits above shorten them through these variables.
inline constexpr char kActivationOnlyQuitDelayVariable[] = "TAVRIN_TEST_ACTIVATION_ONLY_MS";
inline constexpr char kShutdownDeadlineVariable[] = "TAVRIN_TEST_SHUTDOWN_DEADLINE_MS";
inline constexpr int kControllerMinimumWidthPx = 664;
inline constexpr int kBareWindowMinimumWidthPx = 760;
inline constexpr int kBareWindowMarginPx = 10;

// `shippedMs`, or the shorter limit the environment variable `name` gives: a whole number of
// milliseconds from 1 to `shippedMs`. Any other value leaves the shipped limit.
int processTimeLimitMs(const char* name, int shippedMs);

// From the start of a close to the watchdog's end of the process: kShutdownDeadlineMs, or the
// shorter limit a test sets.
std::chrono::milliseconds controllerShutdownDeadline();

// The application window icon from the icon resources (16 to 256 pixels).
QIcon controllerWindowIcon();

// Declares the controller's options: help, description, "portable", "program-output-4k",
// "activate-virtual-camera" (taken from the raw arguments before the parser exists) and the two
// hidden add-on restart options.
void configureControllerCommandLine(QCommandLineParser& parser);

// Ends the process when `arguments` ask for the help (status 0, or 1 when they also hold an option
// the controller does not know), with the parser's text, before the process has written anything:
// no settings file, no log, no lock. Otherwise returns and leaves no trace.
void leaveForHelpOrUnknownOption(const QStringList& arguments);

// The program-output decision of this process, stored in "video.startupProgramOutput4k": the
// first call decides (true when forced, else the setting "video/programOutput4k"), later calls
// return that decision. False without an application object.
bool initializeProgramOutputResolution(bool force4k);

// The ON AIR window: frameless, blank cursor, its own native window, "Tavrin Player".
std::unique_ptr<QWidget> createProgramWindow();

// The controller window: deletes itself when closed, "Tavrin Controller".
QWidget* createControllerWindow();

// Sets the titles of both windows from their text ids (either may be null).
void retitleStartupWindows(QWidget* programWindow, QWidget* controllerWindow);

// The screen for the program window: the first screen that is not the primary one, else the
// primary screen; null without screens.
QScreen* fullscreenScreen();

// Moves the program window's native window to `screen` with the screen's full geometry.
void placeProgramWindow(QWidget* programWindow, QScreen* screen);

// Sizes the controller window to its hints, centres it in the primary screen's available area
// and shows it maximised.
void showControllerOnMainScreen(QWidget* window);

// Text size from the settings, UI scale from the primary screen, the application font scaled by
// both (also for menus), the "CONTROLLER_SCALE" log line and the configured skin: everything the
// first window needs to look as designed.
void applyControllerScaleFontAndSkin(QApplication& app);

// Shows the windows of the normal course: the controller on the main screen and, when the
// program output is available, the program window full screen on `programScreen` (wherever it
// is when null), then the controller raised above it and active.
void showStartupWindows(QWidget* controllerWindow, QWidget* programWindow, QScreen* programScreen,
                        bool programOutputAvailable);

// What start-up does about add-on work before anything else runs.
enum class AddonStartupCourse {
    Continue,           // start normally
    NoticeAndContinue,  // show the restart error, then start normally
    NoticeAndExit,      // show the restart error, then end with status 1
    HandOver,           // hand the process over to the add-on manager
};

// The remainder after "--addon-restart-error=" of the last argument starting with it; empty
// when there is none.
QString addonRestartErrorDetail(const QStringList& arguments);

// The hand-over decision. `restartInProgress` is asked only when the decision needs it.
AddonStartupCourse decideAddonStartupCourse(const QString& restartErrorDetail,
                                            qsizetype pendingJobCount, bool restartCompleteGiven,
                                            const std::function<bool()>& restartInProgress);

// The warning shown for an add-on restart error: "Could not complete the add-on restart: %1".
QString addonRestartFailedText(const QString& detail);

// The modal add-on notice box (no parent, one OK button). The caller adds palette and style.
std::unique_ptr<QMessageBox> createAddonNoticeBox(QMessageBox::Icon icon, const QString& text);

}  // namespace tavrin
