#include "frame/controller_settings_location.h"

#include "frame/ui_text.h"
#include "shared/product_identity.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QVariant>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <optional>

namespace tavrin {
namespace {

constexpr char kSettingsFileProperty[] = "tavrin.settingsFile";
constexpr char kPortableModeProperty[] = "tavrin.portableMode";

// Far above any settings file the controller writes; a larger one is not read whole.
constexpr qint64 kSettingsReadLimitBytes = 16 * 1024 * 1024;
// Room for the change a failed write was making, beyond the size the file has now.
constexpr qint64 kWriteCheckMarginBytes = 4096;
// Enough of a write lock to tell what it held.
constexpr qint64 kWriteLockReadBytes = 256;

QString dataLocation()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// Why the regular file at `path` is no usable INI file; empty when it is one.
QString unreadableReason(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    const QByteArray bytes = file.read(kSettingsReadLimitBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return file.errorString();
    if (bytes.size() > kSettingsReadLimitBytes)
        return QStringLiteral("it is larger than %1 bytes").arg(kSettingsReadLimitBytes);
    if (bytes.contains('\0'))
        return QStringLiteral("it holds NUL bytes");
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder runs once its result is taken.
    [[maybe_unused]] const QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return QStringLiteral("it is no UTF-8 text");
    // The INI reader takes what it can of a malformed file and writes only that back. It reads
    // the file at the first access, and only then knows.
    const QSettings settings(path, QSettings::IniFormat);
    (void)settings.allKeys();
    if (settings.status() == QSettings::FormatError)
        return QStringLiteral("it is not in the INI format");
    if (settings.status() == QSettings::AccessError)
        return QStringLiteral("it cannot be read");
    return QString();
}

// A free name beside `path` that says why the file was put there and when.
QString asideName(const QString& path, const QString& why) {
    const QString base = path + QLatin1Char('.') + why + QLatin1Char('-')
                         + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = base;
    for (int n = 2; QFileInfo(name).exists() || QFileInfo(name).isSymLink(); ++n)
        name = base + QLatin1Char('-') + QString::number(n);
    return name;
}

std::optional<ControllerSettingsFileCheck>& startupCheck() {
    static std::optional<ControllerSettingsFileCheck> check;
    return check;
}

// What the write lock at `path` holds, for the log line of its removal.
QString writeLockContent(const QString& path) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return QStringLiteral("it could not be read");
    char text[kWriteLockReadBytes] = {};
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n <= 0)
        return n == 0 ? QStringLiteral("it was empty") : QStringLiteral("it could not be read");
    bool number = false;
    const qint64 pid = QByteArray(text, int(n)).split('\n').value(0).trimmed().toLongLong(&number);
    return number && pid > 0 ? QStringLiteral("it named process %1").arg(pid)
                             : QStringLiteral("it named no process");
}

// Tries what the settings writer does in `folder` with a file of `bytes`: make a new file
// beside the old one and write it whole. The system's reason when that fails, else empty.
QString writeCheckReason(const QString& folder, qint64 bytes) {
    struct rlimit limit {};
    // Writing past the file size limit would end the process, as the writer's own write did not.
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        && rlim_t(bytes) > limit.rlim_cur)
        return qt_error_string(EFBIG);
    QByteArray name =
        QFile::encodeName(QDir(folder).filePath(QStringLiteral(".user.ini.check-XXXXXX")));
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return qt_error_string(errno);
    QString reason;
    const QByteArray block(int(qMin<qint64>(bytes, 65536)), ' ');
    for (qint64 left = bytes; left > 0 && reason.isEmpty();) {
        const ssize_t written =
            ::write(fd, block.constData(), size_t(qMin<qint64>(left, block.size())));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            reason = qt_error_string(written < 0 ? errno : ENOSPC);
        else
            left -= written;
    }
    // A file system that allocates late says only here that it is full.
    if (reason.isEmpty() && ::fsync(fd) != 0)
        reason = qt_error_string(errno);
    ::close(fd);
    ::unlink(name.constData());
    return reason;
}

}  // namespace

QString resolveControllerSettingsFile(const QString& dataDirectory,
                                      const QString& applicationDirectory, bool portable)
{
    const QString base =
        portable ? QDir(applicationDirectory)
                       .filePath(QStringLiteral("config/") + profileWord(applicationDirectory))
                 : dataDirectory;
    if (base.isEmpty())
        return QString();
    return QDir::cleanPath(QDir(base).absoluteFilePath(QStringLiteral("user.ini")));
}

void initializeControllerSettingsLocation()
{
    const QString path = resolveControllerSettingsFile(
        dataLocation(), QCoreApplication::applicationDirPath(), false);
    qApp->setProperty(kSettingsFileProperty, path);
    qApp->setProperty(kPortableModeProperty, false);
}

QString controllerSettingsFilePath()
{
    if (QCoreApplication* app = QCoreApplication::instance()) {
        const QVariant stored = app->property(kSettingsFileProperty);
        if (stored.isValid())
            return stored.toString();
    }
    const QString applicationDirectory = QCoreApplication::instance()
                                             ? QCoreApplication::applicationDirPath()
                                             : QString();
    if (QSettings::defaultFormat() == QSettings::IniFormat) {
        const QSettings settings(QSettings::IniFormat, QSettings::UserScope,
                                 profileWord(applicationDirectory),
                                 QStringLiteral("Tavrin Controller"));
        return settings.fileName();
    }
    return resolveControllerSettingsFile(dataLocation(), applicationDirectory, false);
}

QVariant controllerSetting(const QString& key, const QVariant& fallback) {
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    return settings.value(key, fallback);
}

bool storeControllerSetting(const QString& key, const QVariant& value) {
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

QString settingsWriteLockPath(const QString& settingsFile) {
    return settingsFile + QStringLiteral(".lock");
}

QString removeLeftSettingsWriteLock(const QString& settingsFile) {
    if (settingsFile.isEmpty())
        return QString();
    const QString path = settingsWriteLockPath(settingsFile);
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT ? QString()
                               : QStringLiteral("Cannot look at the settings write lock %1: %2")
                                     .arg(path, qt_error_string(errno));
    // A folder or a device there is no lock a writer left; it is not ours to remove.
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode))
        return QStringLiteral(
                   "The settings write lock %1 is no file; settings cannot be saved while it is "
                   "there")
            .arg(path);
    const QString content =
        S_ISLNK(info.st_mode) ? QStringLiteral("it was a link") : writeLockContent(path);
    if (::unlink(QFile::encodeName(path).constData()) != 0)
        return QStringLiteral(
                   "Cannot remove the settings write lock %1 that a writer left when it ended "
                   "(%2): %3; settings may not be saved")
            .arg(path, content, qt_error_string(errno));
    return QStringLiteral(
               "Removed the settings write lock %1 that a writer left when it ended (%2)")
        .arg(path, content);
}

QString settingsWriteFailureReason(const QString& settingsFile) {
    if (settingsFile.isEmpty())
        return QString();
    const QFileInfo info(settingsFile);
    const int folder = ::open(QFile::encodeName(info.absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return qt_error_string(errno);
    ::close(folder);
    if (info.exists()) {
        const int fd =
            ::open(QFile::encodeName(settingsFile).constData(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return qt_error_string(errno);
        ::close(fd);
    }
    return writeCheckReason(info.absolutePath(), info.size() + kWriteCheckMarginBytes);
}

QString settingsWriteFailedText(const QString& message, const QString& settingsFile) {
    const QString reason = settingsWriteFailureReason(settingsFile);
    return reason.isEmpty() ? message : uiText("settings.save_failed_reason").arg(message, reason);
}

bool ensurePrivateSettingsFile(const QString& path, QString* error)
{
    constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        if (error)
            *error = QStringLiteral("Cannot create folder %1").arg(info.absolutePath());
        return false;
    }
    // Only a regular file has its mode changed: chmod on a folder or a device in the file's
    // place would change something that is not ours.
    if ((info.exists() || info.isSymLink()) && !info.isFile()) {
        if (error)
            *error = QStringLiteral("%1 is not a file").arg(path);
        return false;
    }
    QFile file(path);
    if (!info.exists()) {
        // Created with its final permissions, so it is never readable by others, not even
        // for a moment. Settings are later saved through a replacing write, which keeps them.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly)
            && !QFileInfo::exists(path)) {
            if (error)
                *error = file.errorString();
            return false;
        }
        file.close();
    }
    if ((QFile::permissions(path) & ~(ownerOnly | QFileDevice::ReadUser | QFileDevice::WriteUser))
        != 0) {
        if (!QFile::setPermissions(path, ownerOnly)) {
            if (error)
                *error = QStringLiteral("Cannot restrict the permissions of %1").arg(path);
            return false;
        }
    }
    return true;
}

ControllerSettingsFileCheck prepareControllerSettingsFile(const QString& path) {
    using Problem = ControllerSettingsFileCheck::Problem;
    ControllerSettingsFileCheck check;
    check.path = path;
    if (path.isEmpty())
        return check;
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink()) {
        if (!info.isFile()) {
            check.problem = Problem::NotAFile;
            check.reason = info.isDir()     ? QStringLiteral("it is a folder")
                           : !info.exists() ? QStringLiteral("it is a link to nothing")
                                            : QStringLiteral("it is no regular file");
        } else {
            check.reason = unreadableReason(path);
            if (!check.reason.isEmpty())
                check.problem = Problem::Unreadable;
        }
    }
    if (check.problem != Problem::None) {
        // Set aside, never removed: it may hold what the operator had, and a new file written
        // over it would destroy that.
        const QString aside =
            asideName(path, check.problem == Problem::NotAFile ? QStringLiteral("not-a-file")
                                                               : QStringLiteral("unreadable"));
        if (!QDir().rename(path, aside)) {
            check.error = QStringLiteral("Cannot rename it to %1").arg(aside);
            return check;
        }
        check.keptAs = aside;
    }
    QString error;
    if (!ensurePrivateSettingsFile(path, &error))
        check.error = error;
    return check;
}

const ControllerSettingsFileCheck& prepareStartupSettingsFile() {
    std::optional<ControllerSettingsFileCheck>& check = startupCheck();
    if (!check) {
        check = prepareControllerSettingsFile(controllerSettingsFilePath());
        if (!check->error.isEmpty() && check->problem == ControllerSettingsFileCheck::Problem::None)
            qWarning("SETTINGS_FILE private=false path=%s error=%s", qUtf8Printable(check->path),
                     qUtf8Printable(check->error));
    }
    return *check;
}

const ControllerSettingsFileCheck& startupSettingsFileCheck() {
    static const ControllerSettingsFileCheck none;
    const std::optional<ControllerSettingsFileCheck>& check = startupCheck();
    return check ? *check : none;
}

LocalizedText settingsFileNotice(const ControllerSettingsFileCheck& check) {
    using Problem = ControllerSettingsFileCheck::Problem;
    if (check.problem == Problem::None)
        return LocalizedText();
    if (check.keptAs.isEmpty())
        return LocalizedText("settings.file.not_kept").arg(check.error);
    return LocalizedText(check.problem == Problem::NotAFile ? "settings.file.not_a_file"
                                                            : "settings.file.unreadable")
        .arg(check.keptAs);
}

QString settingsFileLogLine(const ControllerSettingsFileCheck& check) {
    using Problem = ControllerSettingsFileCheck::Problem;
    if (check.problem == Problem::None)
        return QString();
    const QString what = check.problem == Problem::NotAFile
                             ? QStringLiteral("Settings file %1 is not a file (%2)")
                             : QStringLiteral("Settings file %1 could not be read (%2)");
    const QString outcome =
        check.keptAs.isEmpty()
            ? QStringLiteral(
                  "it could not be set aside (%1); every setting is at its default "
                  "and changes may not be saved")
                  .arg(check.error)
        : check.error.isEmpty()
            ? QStringLiteral("kept as %1; every setting starts from its default").arg(check.keptAs)
            : QStringLiteral(
                  "kept as %1, but no new file could be made (%2); every setting "
                  "is at its default and changes may not be saved")
                  .arg(check.keptAs, check.error);
    return what.arg(check.path, check.reason) + QStringLiteral(": ") + outcome;
}

}  // namespace tavrin
