// The return monitor: its program, the channel it reads, and the overlay document.

#include "frame/application_log.h"
#include "frame/controller_settings_location.h"
#include "frame/ui_text.h"
#include "main_window/operator_timer_settings_dialog.h"
#include "main_window/view_menu_controller.h"
#include "outputs/operator_monitor_output.h"
#include "platform/processes/child_start.h"
#include "shared/installation_layout.h"

#include <QAction>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QMetaEnum>
#include <QSettings>
#include <QTimer>

#include <initializer_list>

namespace tavrin {
namespace {

constexpr int kPresentationRefreshMs = 100;
constexpr qsizetype kMaximumCueLength = 500;
constexpr qsizetype kMaximumFieldLength = 1024;
// The child's exit status when its descriptor could not be set up before exec.
constexpr int kDescriptorSetupStatus = 127;

const char* const kFieldKeys[] = {"remaining", "file", "modes", "rate", "pages"};

// One compact `"key":value` member. QJsonObject sorts its keys, while the overlay document keeps
// an agreed order, so objects are put together member by member.
QByteArray jsonMember(const char* key, const QJsonValue& value) {
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QJsonDocument(QJsonArray{QString::fromLatin1(key)})
               .toJson(QJsonDocument::Compact)
               .mid(1)
               .chopped(1)
           + ':' + wrapped.mid(1).chopped(1);
}

QByteArray orderedObject(const QJsonObject& object, std::initializer_list<const char*> keys) {
    QByteArray text("{");
    for (const char* key : keys) {
        if (text.size() > 1)
            text += ',';
        text += jsonMember(key, object.value(QLatin1String(key)));
    }
    return text + '}';
}

QString operatorMonitorProgram() {
    return installationFolder(InstallationFolder::Helpers)
           + QStringLiteral("/tavrin-operator-monitor");
}

}  // namespace

void ViewMenuController::buildOperatorMonitor() {
    operatorMonitorAction = viewMenu->addAction(QString());
    operatorMonitorAction->setObjectName(QStringLiteral("operatorMonitorAction"));
    operatorMonitorAction->setCheckable(true);

    operatorMonitorProcess = new QProcess(this);
    operatorMonitorProcess->setObjectName(QStringLiteral("operatorMonitorProcess"));
    auto* refresh = new QTimer(this);
    connect(refresh, &QTimer::timeout, this, [this] {
        if (operatorMonitorProcess && operatorMonitorProcess->state() == QProcess::Running)
            publishOperatorMonitorPresentation();
    });
    refresh->start(kPresentationRefreshMs);
    connect(operatorMonitorProcess, &QProcess::readyReadStandardOutput, this, [this] {
        const QString text =
            QString::fromUtf8(operatorMonitorProcess->readAllStandardOutput()).trimmed();
        writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("RETURN MONITOR"),
                            QStringLiteral("RETURN_MONITOR ") + text);
    });
    operatorMonitorProcess->setStandardErrorFile(QProcess::nullDevice());
    connect(operatorMonitorProcess, &QProcess::finished, this,
            &ViewMenuController::operatorMonitorEnded);
    connect(operatorMonitorProcess, &QProcess::started, this, [this] {
        if (!shuttingDown && operatorMonitorAction)
            operatorMonitorAction->setEnabled(true);
    });
    connect(operatorMonitorProcess, &QProcess::errorOccurred, this,
            &ViewMenuController::operatorMonitorError);
    connect(operatorMonitorAction, &QAction::toggled, this,
            &ViewMenuController::switchOperatorMonitor);
}

void ViewMenuController::switchOperatorMonitor(bool on) {
    if (shuttingDown || !operatorMonitorAction || !operatorMonitorProcess)
        return;
    if (!on) {
        setOperatorMonitorEnabled(false);
        operatorMonitorAction->setEnabled(false);
        operatorMonitorProcess->kill();
        // Already ended by itself: nothing will finish, so the action comes back now.
        if (operatorMonitorProcess->state() == QProcess::NotRunning)
            operatorMonitorAction->setEnabled(true);
        return;
    }
    // The old channel goes only once the new one exists.
    auto feed = std::make_unique<OperatorMonitorControlFeed>();
    operatorMonitorFeed = std::move(feed);
    const int descriptor = operatorMonitorFeed->sharedDescriptor();
    if (!operatorMonitorFeed->available() || descriptor < 0) {
        {
            const QSignalBlocker blocker(operatorMonitorAction);
            operatorMonitorAction->setChecked(false);
        }
        setOperatorMonitorEnabled(false);
        Q_EMIT operatorMonitorUnavailable();
        return;
    }
    // Descriptor 0 becomes the channel, everything else above standard error closes at exec;
    // a failed set-up ends the child with a status of its own before exec.
    platform::prepareChildProcess(*operatorMonitorProcess,
                                  {descriptor, -1, kDescriptorSetupStatus});
    setOperatorMonitorEnabled(true);
    publishOperatorMonitorPresentation();
    operatorMonitorAction->setEnabled(false);
    operatorMonitorProcess->setProgram(operatorMonitorProgram());
    operatorMonitorProcess->setArguments({operatorMonitorChannelName(),
                                          QString::number(QCoreApplication::applicationPid()),
                                          uiText("menu.view.operator_monitor")});
    operatorMonitorProcess->start(QIODevice::ReadWrite);
}

void ViewMenuController::turnOperatorMonitorOff() {
    setOperatorMonitorEnabled(false);
    if (!operatorMonitorAction)
        return;
    const QSignalBlocker blocker(operatorMonitorAction);
    operatorMonitorAction->setChecked(false);
    operatorMonitorAction->setEnabled(!shuttingDown);
}

void ViewMenuController::operatorMonitorEnded(int exitCode, QProcess::ExitStatus status) {
    const bool wanted = operatorMonitorAction && operatorMonitorAction->isChecked();
    turnOperatorMonitorOff();
    if (wanted && (exitCode != 0 || status == QProcess::CrashExit))
        Q_EMIT operatorMonitorUnavailable();
}

void ViewMenuController::operatorMonitorError(QProcess::ProcessError error) {
    writeApplicationLog(QStringLiteral("WARNING"), QStringLiteral("RETURN MONITOR"),
                        QStringLiteral("Operator monitor process error %1")
                            .arg(QString::fromLatin1(
                                QMetaEnum::fromType<QProcess::ProcessError>().valueToKey(error))));
    if (error != QProcess::FailedToStart)
        return;
    turnOperatorMonitorOff();
    Q_EMIT operatorMonitorUnavailable();
}

QByteArray ViewMenuController::operatorMonitorPresentation() const {
    const QStringList status =
        operatorMonitorStatusProvider ? operatorMonitorStatusProvider() : QStringList();
    const OperatorMonitorSettings& s = operatorMonitorSettings;
    const bool selected[] = {s.remaining, s.file, s.modes, s.rate, s.pages};
    QJsonArray fields;
    for (int i = 0; i < 5; ++i) {
        if (!selected[i])
            continue;
        const bool pages = i == 4;
        // The countdown takes the place of the item's times and modes.
        if (!pages && s.timerEnabled)
            continue;
        if (pages && (status.size() < 5 || status.at(4).isEmpty()))
            continue;
        const QString value =
            i < status.size() ? status.at(i).left(kMaximumFieldLength) : QString(QChar(0x2014));
        QJsonObject field;
        field.insert(QStringLiteral("key"), QLatin1String(kFieldKeys[i]));
        field.insert(QStringLiteral("label"),
                     uiText(QByteArray("operator_monitor.").append(kFieldKeys[i]).constData()));
        field.insert(QStringLiteral("value"), value);
        fields.append(field);
    }
    QByteArray document("{");
    document += jsonMember("screen", s.screen) + ',';
    document += jsonMember("information", s.information) + ',';
    document += jsonMember("fields", fields) + ',';
    document += QByteArray("\"timer\":")
                + orderedObject(
                    operatorTimerPresentation(),
                    {"enabled", "running", "started", "seconds", "text", "warning", "warningColor"})
                + ',';
    document += jsonMember("cue", operatorMonitorCue) + ',';
    document += jsonMember("title", uiText("menu.view.operator_monitor"));
    document += '}';
    return document;
}

void ViewMenuController::publishOperatorMonitorPresentation() {
    if (!operatorMonitorFeed)
        return;
    operatorMonitorFeed->publish(operatorMonitorPresentation());
}

void ViewMenuController::setOperatorMonitorCue(const QString& cue) {
    operatorMonitorCue = cue.left(kMaximumCueLength).trimmed();
    publishOperatorMonitorPresentation();
}

void ViewMenuController::reloadOperatorMonitorSettings() {
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    const OperatorMonitorSettings previous = operatorMonitorSettings;
    operatorMonitorSettings = loadOperatorMonitorSettings(settings);
    const qint64 now = timerClock.isValid() ? timerClock.elapsed() : 0;
    operatorTimer.apply(operatorMonitorSettings, now);
    const OperatorMonitorSettings& next = operatorMonitorSettings;
    if (operatorTimerDialog
        && (next.timerDurationSeconds != previous.timerDurationSeconds
            || next.timerWarning1Minutes != previous.timerWarning1Minutes
            || next.timerWarning2Minutes != previous.timerWarning2Minutes
            || next.timerWarning1Color != previous.timerWarning1Color
            || next.timerWarning2Color != previous.timerWarning2Color))
        operatorTimerDialog->reload();
    updateOperatorTimer();
    publishOperatorMonitorPresentation();
}

void ViewMenuController::requestShutdown() {
    if (shuttingDown)
        return;
    shuttingDown = true;
    setOperatorMonitorEnabled(false);
    if (operatorMonitorAction) {
        const QSignalBlocker blocker(operatorMonitorAction);
        operatorMonitorAction->setChecked(false);
        operatorMonitorAction->setEnabled(false);
    }
    if (operatorMonitorProcess && operatorMonitorProcess->state() != QProcess::NotRunning)
        operatorMonitorProcess->kill();
}

bool ViewMenuController::shutdownComplete() const {
    return !operatorMonitorProcess || operatorMonitorProcess->state() == QProcess::NotRunning;
}

}  // namespace tavrin
