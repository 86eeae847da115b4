#include "outputs/virtual_camera_signature.h"

#include "camera-service/camera_protocol.h"
#include "frame/ui_text.h"
#include "shared/installation_layout.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThreadPool>

#include <sys/stat.h>

#include <mutex>

namespace tavrin {
namespace {

constexpr int kToolStartMs = 5000;
constexpr int kToolFinishMs = 15000;
constexpr qint64 kMaxToolOutput = 16384;

// "device:inode:size:mtime:ctime" of a file; empty when it cannot be looked at.
QString fileIdentity(const QString& path) {
    struct stat status {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &status) != 0)
        return QString();
    return QStringLiteral("%1:%2:%3:%4.%5:%6.%7")
        .arg(quint64(status.st_dev))
        .arg(quint64(status.st_ino))
        .arg(qint64(status.st_size))
        .arg(qint64(status.st_mtim.tv_sec))
        .arg(qint64(status.st_mtim.tv_nsec))
        .arg(qint64(status.st_ctim.tv_sec))
        .arg(qint64(status.st_ctim.tv_nsec));
}

// What the signing tool said; None when it did not run to its end (not started, killed after
// its time, crashed), which says nothing about the file.
enum class ToolAnswer { Yes, No, None };

ToolAnswer runCodesign(const QStringList& arguments, QByteArray* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(
        installationFolder(InstallationFolder::Helpers) + QStringLiteral("/tavrin-codesign"),
        arguments, QIODevice::ReadOnly);
    bool finished = process.waitForStarted(kToolStartMs);
    if (finished)
        finished = process.waitForFinished(kToolFinishMs);
    if (!finished) {
        process.kill();
        process.waitForFinished(kToolStartMs);
        return ToolAnswer::None;
    }
    if (output)
        *output = process.readAll().left(kMaxToolOutput);
    if (process.exitStatus() != QProcess::NormalExit)
        return ToolAnswer::None;
    return process.exitCode() == 0 ? ToolAnswer::Yes : ToolAnswer::No;
}

// The signer of a file as the tool displays it, without trust; No when it shows none.
ToolAnswer signerOf(const QString& path, QString* identifier, QString* team) {
    QByteArray output;
    const ToolAnswer answer =
        runCodesign({QStringLiteral("-dv"), QStringLiteral("--verbose=4"), path}, &output);
    if (answer != ToolAnswer::Yes)
        return answer;
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith("Identifier="))
            *identifier = QString::fromUtf8(line.mid(11)).trimmed();
        else if (line.startsWith("TeamIdentifier="))
            *team = QString::fromUtf8(line.mid(15)).trimmed();
    }
    if (*team == QLatin1String("not set"))
        team->clear();
    return answer;
}

// The controller's own signing team, looked up again only when its executable file changes or
// the tool gave no answer last time. `definite` false: the tool gave none now.
QString ownTeam(bool* definite) {
    static std::mutex mutex;
    static QString identity;
    static QString team;
    const QString self = QCoreApplication::applicationFilePath();
    const QString now = fileIdentity(self);
    std::lock_guard lock(mutex);
    *definite = true;
    if (now.isEmpty() || now != identity) {
        QString identifier, found;
        const ToolAnswer answer = signerOf(self, &identifier, &found);
        *definite = answer != ToolAnswer::None && !now.isEmpty();
        identity = *definite ? now : QString();
        team = found;
    }
    return team;
}

struct SignatureVerdict {
    vcam::SenderVerdict sender;
    bool definite = true;  // false: the tool gave no answer, so ask again next time
};

SignatureVerdict senderSignature(const QString& path) {
    SignatureVerdict verdict;
    verdict.sender.path = path;
    const auto refuse = [&](vcam::SenderCheck check) {
        verdict.sender.check = check;
        return verdict;
    };
    if (path.isEmpty() || !QFileInfo::exists(path))
        return refuse(vcam::SenderCheck::Missing);
    if (!QFileInfo(codesignRootCertificate()).isFile())
        return refuse(vcam::SenderCheck::NoRootCertificate);
    // Without a team of its own the controller cannot tell its frame program from any other.
    verdict.sender.ownTeam = ownTeam(&verdict.definite);
    if (verdict.sender.ownTeam.isEmpty())
        return refuse(vcam::SenderCheck::ControllerUnsigned);
    // Who signed it is read first, without trust, so that a refusal can name the signer.
    const ToolAnswer shown = signerOf(path, &verdict.sender.identifier, &verdict.sender.team);
    verdict.definite = verdict.definite && shown != ToolAnswer::None;
    if (shown != ToolAnswer::Yes)
        return refuse(vcam::SenderCheck::Unsigned);
    const ToolAnswer checked =
        runCodesign({QStringLiteral("--verify"), QStringLiteral("--strict"), path});
    verdict.definite = verdict.definite && checked != ToolAnswer::None;
    if (checked != ToolAnswer::Yes)
        return refuse(vcam::SenderCheck::Untrusted);
    if (verdict.sender.identifier != QLatin1String(camera::kProducerIdentifier))
        return refuse(vcam::SenderCheck::OtherProgram);
    if (verdict.sender.team != verdict.sender.ownTeam)
        return refuse(vcam::SenderCheck::OtherTeam);
    return refuse(vcam::SenderCheck::Accepted);
}

}  // namespace

bool cameraSenderSignatureValid(const QString& path) {
    return senderSignature(path).sender.accepted();
}

namespace vcam {

SenderVerdict checkSender(const QString& path) {
    return senderSignature(path).sender;
}

QString senderRefusalText(const SenderVerdict& verdict) {
    switch (verdict.check) {
        case SenderCheck::Accepted:
            return QString();
        case SenderCheck::Missing:
            return uiText("virtual_camera.sender.missing").arg(verdict.path);
        case SenderCheck::NoRootCertificate:
            return uiText("virtual_camera.sender.no_root");
        case SenderCheck::ControllerUnsigned:
            return uiText("virtual_camera.sender.controller_unsigned");
        case SenderCheck::Unsigned:
            return uiText("virtual_camera.sender.unsigned");
        case SenderCheck::Untrusted:
            return uiText("virtual_camera.sender.untrusted");
        case SenderCheck::OtherProgram:
            return uiText("virtual_camera.sender.other_program").arg(verdict.identifier);
        case SenderCheck::OtherTeam:
            return uiText("virtual_camera.sender.other_team")
                .arg(verdict.team.isEmpty() ? QStringLiteral("-") : verdict.team, verdict.ownTeam);
    }
    return QString();
}

struct SenderSignatureCache::Check {
    std::mutex mutex;
    bool done = false;
    SignatureVerdict verdict;
    QString key;
};

SenderSignatureCache::SenderSignatureCache() = default;
// A check still running finishes on its worker and is dropped there.
SenderSignatureCache::~SenderSignatureCache() = default;

std::optional<SenderVerdict> SenderSignatureCache::verdict(const QString& path) {
    const QString file = fileIdentity(path);
    if (file.isEmpty()) {
        SenderVerdict missing;
        missing.path = path;
        return missing;
    }
    // What the verdict rests on besides the program: the controller's own file, whose team is
    // the one compared, and the root certificate its signature must hold under.
    const QString key = path + QLatin1Char('\n') + file + QLatin1Char('\n')
                        + fileIdentity(QCoreApplication::applicationFilePath()) + QLatin1Char('\n')
                        + fileIdentity(codesignRootCertificate());
    if (key == checkedKey_)
        return checked_;
    if (running_) {
        std::shared_ptr<Check> finished = running_;
        std::lock_guard lock(finished->mutex);
        if (!finished->done)
            return std::nullopt;
        running_.reset();
        if (finished->verdict.definite) {
            checkedKey_ = finished->key;
            checked_ = finished->verdict.sender;
        }
        // An answer about this very file counts once even when it is not kept.
        if (finished->key == key)
            return finished->verdict.sender;
    }
    auto check = std::make_shared<Check>();
    check->key = key;
    running_ = check;
    QThreadPool::globalInstance()->start([check, path] {
        const SignatureVerdict verdict = senderSignature(path);
        std::lock_guard lock(check->mutex);
        check->verdict = verdict;
        check->done = true;
    });
    return std::nullopt;
}

}  // namespace vcam
}  // namespace tavrin
