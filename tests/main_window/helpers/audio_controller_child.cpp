// The controller window as the program shows it, on X11, for the tests of its sound: the
// controller reads the settings file named first and logs into the folder named second; it plays
// through the PulseAudio server of its environment and finds the PFL and device programs beside
// itself. It runs until it is closed.
//   audio_controller_child <settings file> <log folder>
// Output: one "key=value" line per finding, again each time a value changes:
//   available, vstAvailable  whether the ON AIR players and the plug-in add-on are there
//   window            the controller window's X id
//   active            whether the controller window is the active one
//   editPlay, editPfl, offAir  the centres of those buttons
//   items             items in playlist 1 once no import is pending
//   editLoaded        the file on the EDIT deck while its transport is enabled
//   editPlaying       whether the EDIT deck plays
//   pfl, pflReaders   the PFL output's status id and the reader program's process id (0: none)
//   onAir             the ON AIR item id
//   output            the ON AIR output: applied device;status id;ready
//   settings          "open" or "closed"
//   onAirDevices      the ids the open settings dialog offers for the ON AIR output
//   outputState       the audio page's state line, line breaks as " / ", after the ON AIR
//                     output as the controller has it then (applied device;ready;)
//   refreshes         device list checks of the audio output coordination so far
//   bar               what the message bar shows, its labels joined by "|", line breaks as " / "
//   vst               the EDIT plug-in slot's status key
//   chosen            the device a command chose on the settings page ("none": not there)
// Commands, one a line on standard input:
//   add <path>                      adds the file to playlist 1, as a drop on the playlist does
//   program-output <id>, pfl-output <id>
//                                   chooses the device on the open settings dialog's audio page
//   settings-close                  closes the settings dialog
//   check                           runs the playlist's media availability check
//   answer yes|no                   follows the link of that name on the message bar
//   vst <module> <uid>              applies the plug-in to the EDIT slot

#include "../controller_impl_access.h"
#include "addons/binary_verification.h"
#include "audio_routing/audio_output_coordinator.h"
#include "audio_routing/audio_output_device_monitor.h"
#include "audio_routing/edit_pfl_output.h"
#include "audio_routing/vst_service.h"
#include "child_report.h"
#include "edit/edit_player.h"
#include "edit/edit_session_controller.h"
#include "frame/application_log.h"
#include "frame/controller_startup.h"
#include "frame/ui_language_manager.h"
#include "frame/user_info_bar.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller.h"
#include "main_window/main_controller_impl.h"
#include "onair/program_playout_controller.h"
#include "playlist/playlist_model.h"
#include "settings/controller_settings_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <gst/gst.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <memory>

namespace {

QString oneLine(QString text) {
    return text.replace(QLatin1Char('\n'), QStringLiteral(" / "));
}

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString centreOf(const QWidget* widget) {
    const QPoint centre = widget->mapToGlobal(widget->rect().center());
    return QStringLiteral("%1,%2").arg(centre.x()).arg(centre.y());
}

// Prints a value only when it differs from the one printed last under its key.
class ChangeReporter {
public:
    void operator()(const QString& key, const QString& value) {
        if (last_.contains(key) && last_.value(key) == value)
            return;
        last_.insert(key, value);
        report(key, value);
    }
    // The next value is printed whatever it is.
    void forget(const QString& key) { last_.remove(key); }

private:
    QHash<QString, QString> last_;
};

class AudioWindow : public QObject {
public:
    AudioWindow(MainController& controller, QWidget* window)
        : impl_(controllerImpl(controller)), window_(window) {
        connect(impl_->audioOutputs->deviceMonitor(), &AudioOutputDeviceMonitor::refreshed, this,
                [this] { report(QStringLiteral("refreshes"), QString::number(++refreshes_)); });
        connect(impl_->userInfo, &UserInfoCenter::messageChanged, this, [this] {
            // The bar has taken the message by now: it was connected first.
            if (auto* bar = window_->findChild<UserInfoBar*>()) {
                QStringList texts;
                for (const QLabel* label : bar->findChildren<QLabel*>())
                    texts << label->text();
                report(QStringLiteral("bar"), oneLine(texts.join(QLatin1Char('|'))));
            }
        });
        poll_.setInterval(20);
        connect(&poll_, &QTimer::timeout, this, [this] { poll(); });
        poll_.start();
        // Never blocks the window: a wake-up without a whole line reads what there is.
        ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
        input_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(input_, &QSocketNotifier::activated, this, [this] { readCommands(); });
    }

private:
    void poll() {
        ChangeReporter& changed = changed_;
        PlaylistModel* model = impl_->playlistModel;
        if (!impl_->importsPending())
            changed(QStringLiteral("items"), QString::number(model->itemCount(1)));
        EditSessionController* edit = impl_->editSession;
        if (EditPflOutput* pfl = edit->pflOutputController()) {
            changed(QStringLiteral("pfl"), QString::fromLatin1(pfl->statusId()));
            changed(QStringLiteral("pflReaders"), QString::number(pfl->programProcessId()));
        }
        changed(QStringLiteral("editPlaying"), flag(edit->editPlayer().isPlaying()));
        const auto* play =
            window_ ? window_->findChild<QPushButton*>(QStringLiteral("editPlayButton")) : nullptr;
        const auto* file =
            window_ ? window_->findChild<QLabel*>(QStringLiteral("editFileLabel")) : nullptr;
        if (play && file && play->isEnabled())
            changed(QStringLiteral("editLoaded"), file->text());
        changed(QStringLiteral("onAir"), QString::number(model->onAirItemId()));
        ProgramPlayoutController* playout = impl_->programPlayout;
        const QString output = playout->appliedProgramOutputDevice() + QLatin1Char(';')
                               + playout->programOutputDeviceStatusKey() + QLatin1Char(';')
                               + flag(playout->programAudioOutputReady());
        changed(QStringLiteral("output"), output);
        changed(QStringLiteral("vst"),
                tavrin::VstService::instance()->statusKey(tavrin::VstSlot::EDIT));
        tavrin::ControllerSettingsDialog* dialog = impl_->settingsDialog;
        changed(QStringLiteral("settings"),
                dialog ? QStringLiteral("open") : QStringLiteral("closed"));
        if (!dialog) {
            changed.forget(QStringLiteral("outputState"));
            changed.forget(QStringLiteral("onAirDevices"));
        }
        if (dialog) {
            if (auto* selector =
                    dialog->findChild<QComboBox*>(QStringLiteral("programOutputDeviceComboBox"))) {
                QStringList ids;
                for (int index = 0; index < selector->count(); ++index)
                    ids << selector->itemData(index).toString();
                changed(QStringLiteral("onAirDevices"), ids.join(QLatin1Char(',')));
            }
            if (auto* state =
                    dialog->findChild<QLabel*>(QStringLiteral("programOutputDeviceState")))
                changed(QStringLiteral("outputState"),
                        playout->appliedProgramOutputDevice() + QLatin1Char(';')
                            + flag(playout->programAudioOutputReady()) + QLatin1Char(';')
                            + oneLine(state->text()));
        }
    }

    void readCommands() {
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (count <= 0) {
            input_->setEnabled(false);
            return;
        }
        pending_.append(buffer, count);
        qsizetype end = 0;
        while ((end = pending_.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending_.left(end)).trimmed();
            pending_.remove(0, end + 1);
            // Commands run from the event loop, so a modal dialog they end returns first.
            QTimer::singleShot(0, this, [this, line] { run(line); });
        }
    }

    void run(const QString& line) {
        const QString command = line.section(QLatin1Char(' '), 0, 0);
        const QString argument = line.section(QLatin1Char(' '), 1);
        tavrin::ControllerSettingsDialog* dialog = impl_->settingsDialog;
        if (command == QLatin1String("add")) {
            impl_->registerPlaylistPaths({argument});
        } else if (command == QLatin1String("program-output")
                   || command == QLatin1String("pfl-output")) {
            const QString name = command == QLatin1String("program-output")
                                     ? QStringLiteral("programOutputDeviceComboBox")
                                     : QStringLiteral("editPflOutputDeviceComboBox");
            auto* selector = dialog ? dialog->findChild<QComboBox*>(name) : nullptr;
            const int index = selector ? selector->findData(argument) : -1;
            if (index >= 0)
                selector->setCurrentIndex(index);
            report(QStringLiteral("chosen"), index >= 0 ? argument : QStringLiteral("none"));
        } else if (command == QLatin1String("settings-close")) {
            if (dialog)
                dialog->reject();
        } else if (command == QLatin1String("check")) {
            impl_->playlistModel->refreshMediaAvailability();
        } else if (command == QLatin1String("answer")) {
            // The link as the operator clicks it on the bar.
            auto* bar = window_->findChild<UserInfoBar*>();
            auto* label =
                bar ? bar->findChild<QLabel*>(QStringLiteral("userInfoMessageLabel")) : nullptr;
            if (label)
                Q_EMIT label->linkActivated(argument == QLatin1String("yes")
                                                ? QStringLiteral("pfl-yes")
                                                : QStringLiteral("pfl-no"));
        } else if (command == QLatin1String("vst")) {
            tavrin::VstService::instance()->select(tavrin::VstSlot::EDIT,
                                                   argument.section(QLatin1Char(' '), 0, 0),
                                                   argument.section(QLatin1Char(' '), 1, 1));
        }
    }

    MainController::Impl* impl_;
    QPointer<QWidget> window_;
    QTimer poll_;
    QSocketNotifier* input_ = nullptr;
    QByteArray pending_;
    ChangeReporter changed_;
    int refreshes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    gst_init(&argc, &argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 3)
        return 2;
    app.setProperty("tavrin.settingsFile", arguments.at(1));
    tavrin::startApplicationLog(arguments.at(2));
    // The signing tool of a sanitizer build on a loaded machine may take longer than a user's
    // computer would be given.
    tavrin::addons::setSigningToolLimits(60000, 60000);
    tavrin::UiLanguageManager languages(&app);
    if (!languages.setLanguage(tavrin::UiLanguage::English))
        return 3;

    std::unique_ptr<QWidget> programWindow = tavrin::createProgramWindow();
    QWidget* controllerWindow = tavrin::createControllerWindow();
    QObject::connect(controllerWindow, &QObject::destroyed, &app, &QCoreApplication::quit);
    int status = 0;
    {
        MainController controller(programWindow.get(), controllerWindow, false, &languages);
        report(QStringLiteral("available"), flag(controller.isAvailable()));
        report(QStringLiteral("vstAvailable"), flag(tavrin::VstService::instance()->available()));
        const int width = std::max(1600, controllerWindow->minimumSizeHint().width());
        controllerWindow->resize(width, 1000);
        controllerWindow->move(0, 0);
        if (controller.isAvailable()) {
            programWindow->setGeometry(width + 2, 0, 256, 144);
            programWindow->show();
        }
        AudioWindow watcher(controller, controllerWindow);
        reportWhenActive(controllerWindow);
        controllerWindow->show();
        controllerWindow->raise();
        controllerWindow->activateWindow();
        QTimer::singleShot(500, controllerWindow, [controllerWindow] {
            for (const auto& [key, name] :
                 {std::pair{"editPlay", "editPlayButton"}, std::pair{"editPfl", "editPflButton"},
                  std::pair{"offAir", "offAirButton"},
                  std::pair{"rate0.5", "programPlaybackRate050Button"},
                  std::pair{"rate1", "programPlaybackRate100Button"},
                  std::pair{"rate1.5", "programPlaybackRate150Button"},
                  std::pair{"rate2", "programPlaybackRate200Button"}}) {
                if (const auto* button =
                        controllerWindow->findChild<QPushButton*>(QLatin1String(name)))
                    report(QLatin1String(key), centreOf(button));
            }
            report(QStringLiteral("window"), QString::number(controllerWindow->winId()));
        });
        app.exec();
        status = controllerImpl(controller)->closeFinished ? 0 : 1;
    }
    tavrin::stopApplicationLog();
    return status;
}
