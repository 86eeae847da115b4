#pragma once

#include "main_window/main_controller.h"
#include "main_window/main_controller_impl.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

namespace tavrin {
class UiLanguageManager;
}

// Every message the test process logs while the capture is installed; each one also goes on to
// the handler that was there before.
void installLogCapture();
void removeLogCapture();
void clearCapturedLog();
// The captured lines that start with `prefix` (all of them for an empty one), in order.
QStringList logLines(const QString& prefix = QString());
// The captured lines logged as warnings or worse.
QStringList warningLines(const QString& prefix = QString());

// Runs a command-line tool that makes the tests' media; true once it ended with exit code 0.
bool runMediaTool(const QString& program, const QStringList& arguments);
// A WAV file in the scratch folder: a sine of `hz` at half of full scale, 48 kHz stereo; its
// path, empty when it could not be made.
QString makeToneClip(const QString& name, int hz, double seconds);
// A WAV file of about a quarter of a second of test tone, for items that need a playable file
// but no particular sound.
bool writeShortTone(const QString& path);

// A controller window composed in the test process (offscreen) as the program composes it, with
// its program window. Its user messages disappear at once and are kept in `shown`.
struct InProcessController {
    // Leaves `impl` null when the composition root cannot be reached.
    void composeController(tavrin::UiLanguageManager* language);
    // The controller goes first (its close arms the process's watchdog), then its windows.
    void endController();
    // Copies `file` to `name` in the scratch folder, unless that is there already, and adds the
    // copy to playlist 1 as an audio item; the item's id, 0 when it was not added.
    quint64 addAudioCopy(const QString& file, const QString& name);

    std::unique_ptr<QWidget> programWindow;
    QWidget* controllerWindow = nullptr;
    std::unique_ptr<MainController> controller;
    MainController::Impl* impl = nullptr;
    QList<QStringList> shown;  // severity, source, text
};
