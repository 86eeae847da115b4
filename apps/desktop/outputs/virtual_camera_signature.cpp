#include "outputs/virtual_camera_signature.h"

#include "camera-service/camera_protocol.h"
#include "shared/installation_layout.h"

#include <QCoreApplication>
#include <QFile>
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

bool runCodesign(const QStringList& arguments, QByteArray* output = nullptr) {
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
        return false;
    }
    if (output)
        *output = process.readAll().left(kMaxToolOutput);
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The signer of a file as the tool displays it, without trust; false when it shows none.
bool signerOf(const QString& path, QString* identifier, QString* team) {
    QByteArray output;
    if (!runCodesign({QStringLiteral("-dv"), QStringLiteral("--verbose=4"), path}, &output))
        return false;
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith("Identifier="))
            *identifier = QString::fromUtf8(line.mid(11)).trimmed();
        else if (line.startsWith("TeamIdentifier="))
            *team = QString::fromUtf8(line.mid(15)).trimmed();
    }
    if (*team == QLatin1String("not set"))
        team->clear();
    return true;
}

// The controller's own signing team, looked up again only when its executable file changes.
QString ownTeam() {
    static std::mutex mutex;
    static QString identity;
    static QString team;
    const QString self = QCoreApplication::applicationFilePath();
    const QString now = fileIdentity(self);
    std::lock_guard lock(mutex);
    if (now.isEmpty() || now != identity) {
        QString identifier, found;
        signerOf(self, &identifier, &found);
        identity = now;
        team = found;
    }
    return team;
}

}  // namespace

bool cameraSenderSignatureValid(const QString& path) {
    // Without a team of its own the controller cannot tell its frame program from any other.
    const QString team = ownTeam();
    if (team.isEmpty() || path.isEmpty())
        return false;
    if (!runCodesign({QStringLiteral("--verify"), QStringLiteral("--strict"), path}))
        return false;
    QString identifier, signerTeam;
    return signerOf(path, &identifier, &signerTeam)
           && identifier == QLatin1String(camera::kProducerIdentifier) && signerTeam == team;
}

namespace vcam {

struct SenderSignatureCache::Check {
    std::mutex mutex;
    bool done = false;
    bool valid = false;
    QString key;
};

SenderSignatureCache::SenderSignatureCache() = default;
// A check still running finishes on its worker and is dropped there.
SenderSignatureCache::~SenderSignatureCache() = default;

std::optional<bool> SenderSignatureCache::verdict(const QString& path) {
    const QString file = fileIdentity(path);
    if (file.isEmpty())
        return false;
    // The controller's own file is part of what was checked: its team is the one compared.
    const QString key = path + QLatin1Char('\n') + file + QLatin1Char('\n')
                        + fileIdentity(QCoreApplication::applicationFilePath());
    if (key == checkedKey_)
        return checkedValid_;
    if (running_) {
        std::lock_guard lock(running_->mutex);
        if (!running_->done)
            return std::nullopt;
        checkedKey_ = running_->key;
        checkedValid_ = running_->valid;
    }
    running_.reset();
    if (key == checkedKey_)
        return checkedValid_;
    auto check = std::make_shared<Check>();
    check->key = key;
    running_ = check;
    QThreadPool::globalInstance()->start([check, path] {
        const bool valid = cameraSenderSignatureValid(path);
        std::lock_guard lock(check->mutex);
        check->valid = valid;
        check->done = true;
    });
    return std::nullopt;
}

}  // namespace vcam
}  // namespace tavrin
