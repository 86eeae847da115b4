#include "outputs/virtual_camera_runtime.h"

#include "capture/capture_device.h"
#include "frame/application_log.h"
#include "frame/controller_settings_location.h"
#include "frame/ui_text.h"
#include "outputs/virtual_camera_activation.h"
#include "outputs/virtual_camera_export.h"
#include "outputs/virtual_camera_output.h"
#include "outputs/virtual_camera_signature.h"
#include "platform/desktop/desktop_open.h"
#include "platform/processes/child_start.h"
#include "shared/installation_layout.h"
#include "shared/product_identity.h"
#include "shared/standalone_programs.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTimer>
#include <QtDebug>

namespace tavrin {
namespace {

constexpr char kEnabledKey[] = "virtualCamera/enabled";
constexpr char kFeederProgram[] = "tavrin-camera-output";

constexpr std::uint64_t kMsNs = 1'000'000;
constexpr int kTickMs = 100;
constexpr int kDestroyWaitMs = 200;
constexpr int kActivatedMessageMs = 5000;
// The frame program's status when its channel cannot become its descriptor 0.
constexpr int kDescriptorSetupStatus = 126;

// Set by the activation and the setting functions; shown instead of the computed status while
// it is not empty. Already translated. GUI thread only.
QString& activationMessage() {
    static QString message;
    return message;
}

// Why the camera frame program is refused, as last judged whether the camera is on or off;
// empty while it is accepted or not judged yet. Kept as the verdict, so the page shows it in
// the language of the moment. GUI thread only.
std::optional<vcam::SenderVerdict>& senderRefusal() {
    static std::optional<vcam::SenderVerdict> refusal;
    return refusal;
}

// Whether the runtime has judged the camera frame program since it started. GUI thread only.
bool& senderJudged() {
    static bool judged = false;
    return judged;
}

void noteSenderVerdict(const vcam::SenderVerdict& verdict) {
    senderJudged() = true;
    if (verdict.accepted())
        senderRefusal().reset();
    else
        senderRefusal() = verdict;
}

QString cameraServicePath() {
    return installationFolder(InstallationFolder::Helpers) + QLatin1Char('/')
           + QLatin1String(kCameraServiceProgram);
}

QString feederPath() {
    return installationFolder(InstallationFolder::Helpers) + QLatin1Char('/')
           + QLatin1String(kFeederProgram);
}

// Activation outcomes also reach the log: the activation-only start has no window to show
// them in.
void logActivation(const QString& level, const QString& message) {
    writeApplicationLog(level, QStringLiteral("VCAM"), message);
}

}  // namespace

bool virtualCameraEnabled() {
    return vcam::enabledFlag();
}

bool setVirtualCameraEnabled(bool enabled) {
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    settings.sync();
    if (settings.status() != QSettings::NoError || !settings.isWritable())
        return false;
    const QString key = QString::fromLatin1(kEnabledKey);
    const bool existed = settings.contains(key);
    const QVariant previous = settings.value(key);
    settings.setValue(key, enabled);
    settings.sync();
    if (settings.status() == QSettings::NoError) {
        vcam::storeEnabledFlag(enabled);
        activationMessage().clear();
        return true;
    }
    if (existed)
        settings.setValue(key, previous);
    else
        settings.remove(key);
    settings.sync();
    return false;
}

void reloadVirtualCameraEnabled() {
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    vcam::storeEnabledFlag(settings.value(QString::fromLatin1(kEnabledKey), false).toBool());
}

QString virtualCameraStatus() {
    if (!activationMessage().isEmpty())
        return activationMessage();
    if (!vcam::enabledFlag())
        return uiText("virtual_camera.mac.off");
    const std::shared_ptr<vcam::Mapping> mapping = vcam::tryPublishedMapping();
    if (!mapping) {
        // A refused program is not being prepared: nothing starts until it is replaced.
        const QString refusal = virtualCameraSenderRefusal();
        return refusal.isEmpty() ? uiText("virtual_camera.mac.helper_wait") : refusal;
    }
    switch (vcam::SenderState(mapping->frame->senderState.load())) {
        case vcam::SenderState::ReceiverWait:
            return uiText("virtual_camera.mac.receiver_wait");
        case vcam::SenderState::Sending:
            return uiText("virtual_camera.mac.sending");
        case vcam::SenderState::SourceWait:
            return uiText("virtual_camera.mac.source_wait");
        default:
            return uiText("virtual_camera.mac.extension_wait");
    }
}

QString virtualCameraSenderRefusal() {
    if (!senderRefusal())
        return QString();
    return vcam::senderRefusalText(*senderRefusal());
}

bool virtualCameraSenderJudged() {
    return senderJudged();
}

QString virtualCameraActivationUnavailable() {
    // Only an installation carries the camera service the way users get it; a build tree's
    // service would outlive the build it came from.
    if (!isDistributionDirectory(QCoreApplication::applicationDirPath()))
        return uiText("virtual_camera.mac.applications");
    if (!QFileInfo(cameraServicePath()).isExecutable())
        return uiText("virtual_camera.service_missing").arg(cameraServicePath());
    return QString();
}

bool activateVirtualCameraExtension() {
    activationMessage().clear();
    if (!isDistributionDirectory(QCoreApplication::applicationDirPath())) {
        activationMessage() = uiText("virtual_camera.mac.applications");
        logActivation(
            QStringLiteral("WARN"),
            QStringLiteral("Virtual camera activation not available: ") + activationMessage());
        return false;
    }
    const QString service = cameraServicePath();
    const QString unit =
        virtualCameraServiceFolder() + QLatin1Char('/') + QLatin1String(vcam::kCameraServiceUnit);
    const auto failed = [](const QString& reason) {
        activationMessage() = uiText("virtual_camera.mac.activation_failed").arg(reason);
        logActivation(QStringLiteral("WARN"), activationMessage());
    };
    if (!QFileInfo(service).isExecutable()) {
        failed(QStringLiteral("The camera service program is missing: %1").arg(service));
        return false;
    }
    // On Linux no operator approval and no restart are ever needed: the service is there or
    // it is not.
    activationMessage() = uiText("virtual_camera.mac.activating");
    vcam::CameraActivation::instance().request(
        service, unit,
        [] {
            // The camera monitor's last look; a process without one (the activation-only
            // start) looks once itself.
            vcam::CameraExport exported = vcam::cameraExport();
            if (!exported.looked)
                exported = vcam::lookForExportDevice();
            const QString problem = vcam::cameraExportProblem(exported);
            const QString text =
                problem.isEmpty() ? uiText("virtual_camera.mac.activated")
                                  : uiText("virtual_camera.export.activated_unseen").arg(problem);
            activationMessage() = text;
            logActivation(QStringLiteral("INFO"),
                          problem.isEmpty() ? QStringLiteral("Virtual camera activated")
                                            : QStringLiteral("Virtual camera activated; ") + text);
            QTimer::singleShot(kActivatedMessageMs, Qt::PreciseTimer,
                               &vcam::CameraActivation::instance(), [text] {
                                   if (activationMessage() == text)
                                       activationMessage().clear();
                               });
        },
        failed);
    return true;
}

QString virtualCameraServiceFolder() {
    return installationFolder(InstallationFolder::Resources);
}

void openVirtualCameraSettings(QObject* context,
                               std::function<void(const platform::DesktopOpenResult&)> done) {
    platform::openInDesktop(virtualCameraServiceFolder(), context, std::move(done));
}

class VirtualCameraRuntime::Impl : public QObject {
public:
    explicit Impl(const VirtualCameraRuntimeLimits& limits);
    ~Impl() override;

private:
    void tick();
    void stopProgram(std::uint64_t now);
    void finished(int exitCode, QProcess::ExitStatus exitStatus);

    static std::uint64_t ns(int ms) { return std::uint64_t(ms) * kMsNs; }

    const VirtualCameraRuntimeLimits limits;
    std::unique_ptr<QProcess> process;
    std::unique_ptr<QTimer> timer;
    std::shared_ptr<vcam::Mapping> mapping;
    std::uint64_t nextStartNs = 0;
    std::uint64_t stopRequestedNs = 0;
    std::uint64_t lastStartNs = 0;
    UvcSelfCameraRegistration registration;
    vcam::SenderSignatureCache signature;
    // The refusal last written to the log; each new reason is said once while the camera is on.
    std::optional<vcam::SenderVerdict> loggedRefusal;
};

VirtualCameraRuntime::Impl::Impl(const VirtualCameraRuntimeLimits& limits)
    : limits(limits), process(std::make_unique<QProcess>()), timer(std::make_unique<QTimer>()) {
    // The registration refused every camera from its construction until here.
    registration.finish(virtualCameraPath());
    reloadVirtualCameraEnabled();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(process.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError) {
        qWarning().noquote() << "Virtual camera sender:" << process->errorString();
    });
    connect(process.get(), &QProcess::finished, this, &Impl::finished);
    connect(timer.get(), &QTimer::timeout, this, &Impl::tick);
    timer->start(kTickMs);
    tick();
}

VirtualCameraRuntime::Impl::~Impl() {
    timer->stop();
    senderRefusal().reset();
    senderJudged() = false;
    vcam::setPublishedMapping(nullptr);
    if (mapping && mapping->frame)
        mapping->frame->active = 0;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(kDestroyWaitMs)) {
            process->kill();
            process->waitForFinished(kDestroyWaitMs);
        }
    }
    process->disconnect(this);
    mapping.reset();
    timer.reset();
    process.reset();
}

void VirtualCameraRuntime::Impl::finished(int exitCode, QProcess::ExitStatus exitStatus) {
    qInfo().noquote() << "Virtual camera sender exited" << exitCode << exitStatus;
    vcam::setPublishedMapping(nullptr);
    mapping.reset();
    nextStartNs = vcam::nowNs() + ns(limits.restartAfterEndMs);
}

void VirtualCameraRuntime::Impl::stopProgram(std::uint64_t now) {
    if (stopRequestedNs == 0) {
        stopRequestedNs = now;
        process->terminate();
    } else if (now - stopRequestedNs > ns(limits.killAfterMs)) {
        process->kill();
    }
}

void VirtualCameraRuntime::Impl::tick() {
    const std::uint64_t now = vcam::nowNs();
    const bool running = process->state() != QProcess::NotRunning;

    if (!vcam::enabledFlag()) {
        loggedRefusal.reset();
        vcam::setPublishedMapping(nullptr);
        if (mapping && mapping->frame)
            mapping->frame->active = 0;
        if (running)
            stopProgram(now);
        else
            mapping.reset();
        // Judged while off too, so the settings page can say why the camera cannot be fed
        // before the operator switches it on. The signing tool runs only when the program, the
        // controller or the root certificate changed.
        if (const std::optional<vcam::SenderVerdict> verdict = signature.verdict(feederPath()))
            noteSenderVerdict(*verdict);
        return;
    }

    if (running) {
        const std::uint64_t heartbeat =
            mapping && mapping->frame ? mapping->frame->senderHeartbeatNs.load() : 0;
        const std::uint64_t since = heartbeat != 0 ? heartbeat : lastStartNs;
        // A stamp from after `now` is fresh, not 584 years old.
        if (now > since && now - since > ns(limits.staleMs)) {
            if (mapping && mapping->frame) {
                mapping->frame->active = 0;
                mapping->frame->viewers = 0;
            }
            stopProgram(now);
        }
        return;
    }

    if (now < nextStartNs)
        return;
    // The signing tool runs beside the tick; until its verdict is in, nothing starts.
    const QString path = feederPath();
    const std::optional<vcam::SenderVerdict> verdict = signature.verdict(path);
    if (!verdict)
        return;
    noteSenderVerdict(*verdict);
    stopRequestedNs = 0;
    mapping = vcam::createControllerChannel();
    if (!mapping->frame) {
        mapping.reset();
        nextStartNs = vcam::nowNs() + ns(limits.nextStartMs);
        return;
    }
    platform::prepareChildProcess(*process, {mapping->descriptor, -1, kDescriptorSetupStatus});
    if (!verdict->accepted()) {
        // Said once for each new reason; the retries that follow change nothing.
        if (loggedRefusal != verdict)
            qWarning().noquote() << "Virtual camera sender signature or team is invalid:" << path
                                 << "-" << vcam::senderRefusalText(*verdict);
        loggedRefusal = verdict;
        vcam::setPublishedMapping(nullptr);
        mapping.reset();
        // Counted from after the refusal: the channel set-up before it can take a while.
        nextStartNs = vcam::nowNs() + ns(limits.signatureRetryMs);
        return;
    }
    loggedRefusal.reset();
    process->setProgram(path);
    process->setArguments({QString::number(QCoreApplication::applicationPid())});
    vcam::setPublishedMapping(mapping);
    qInfo().noquote() << "Virtual camera sender started:" << path;
    // The program's time to its first heartbeat, and the next start, count from its start,
    // not from the tick: the signature verdict and the channel set-up before it take their
    // own time, which under load would eat into the program's allowance.
    lastStartNs = vcam::nowNs();
    process->start(QIODevice::ReadWrite);
    nextStartNs = lastStartNs + ns(limits.nextStartMs);
}

VirtualCameraRuntime::VirtualCameraRuntime(const VirtualCameraRuntimeLimits& limits)
    : d(std::make_unique<Impl>(limits)) {}

VirtualCameraRuntime::~VirtualCameraRuntime() = default;

}  // namespace tavrin
