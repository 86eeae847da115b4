#include "main_window/previous_session_record.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace tavrin {
namespace {

// A slot that has grown elsewhere is read no further than this.
constexpr qint64 kReadLimitBytes = 2 * kUnsavedSessionRecordBytes;
constexpr qsizetype kReasonLimitChars = 1000;

bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

// `content` padded with blanks to the whole slot.
QByteArray slotBytes(const QByteArray& content) {
    return content + QByteArray(kUnsavedSessionRecordBytes - 1 - content.size(), ' ') + '\n';
}

QByteArray recordBytes(const UnsavedSessionRecord& record) {
    QString reason = record.reason.left(kReasonLimitChars);
    for (;;) {
        const QJsonObject object{
            {QStringLiteral("failedAt"), record.failedAt.toUTC().toString(Qt::ISODateWithMs)},
            {QStringLiteral("reason"), reason}};
        const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
        if (json.size() < kUnsavedSessionRecordBytes)
            return slotBytes(json);
        // Escapes can make a reason of few characters long in bytes.
        reason.chop(qMax<qsizetype>(1, reason.size() / 4));
    }
}

// Reads the slot; empty when it is missing or no regular file.
QByteArray readSlot(const QString& path) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return QByteArray();
    QByteArray bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        bytes.resize(kReadLimitBytes + 1);
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        bytes.truncate(done);
    }
    ::close(fd);
    return bytes;
}

// Writes the whole slot over what the file holds. Over blocks the file has, this needs no room
// on the disk.
bool writeSlot(const QString& path, const QByteArray& bytes, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail(error, qt_error_string(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(error, QStringLiteral("%1 is not a regular file").arg(path));
    }
    QString reason;
    for (qint64 offset = 0; offset < bytes.size() && reason.isEmpty();) {
        const ssize_t n =
            ::pwrite(fd, bytes.constData() + offset, size_t(bytes.size() - offset), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            reason = qt_error_string(n < 0 ? errno : ENOSPC);
        else
            offset += n;
    }
    // A longer file is cut to the slot, which frees blocks and needs none.
    if (reason.isEmpty() && ::ftruncate(fd, off_t(bytes.size())) != 0)
        reason = qt_error_string(errno);
    if (reason.isEmpty() && ::fdatasync(fd) != 0)
        reason = qt_error_string(errno);
    ::close(fd);
    return reason.isEmpty() || fail(error, reason);
}

}  // namespace

QString unsavedSessionRecordPath(const QString& sessionPath) {
    return QDir(QFileInfo(sessionPath).absolutePath())
        .filePath(QStringLiteral("previous-session.unsaved"));
}

bool writeUnsavedSessionRecord(const QString& path, const UnsavedSessionRecord& record,
                               QString* error) {
    return writeSlot(path, recordBytes(record), error);
}

std::optional<UnsavedSessionRecord> takeUnsavedSessionRecord(const QString& path, QString* error) {
    const QByteArray bytes = readSlot(path);
    std::optional<UnsavedSessionRecord> record = parseUnsavedSessionRecord(bytes);
    const QByteArray blank = slotBytes(QByteArray());
    // A blank, whole slot is left as it is: most starts write nothing here.
    if (bytes != blank)
        writeSlot(path, blank, error);
    return record;
}

std::optional<UnsavedSessionRecord> parseUnsavedSessionRecord(const QByteArray& bytes) {
    if (bytes.size() > kReadLimitBytes)
        return std::nullopt;
    const QByteArray text = bytes.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    QJsonParseError problem{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &problem);
    if (problem.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue failedAt = object.value(QStringLiteral("failedAt"));
    const QJsonValue reason = object.value(QStringLiteral("reason"));
    if (!failedAt.isString() || !reason.isString() || reason.toString().trimmed().isEmpty())
        return std::nullopt;
    // The ISO reader takes trailing text as well; only the exact form counts.
    static const QRegularExpression iso(QStringLiteral(
        "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{3})?(Z|[+-]\\d{2}:\\d{2})$"));
    if (!iso.match(failedAt.toString()).hasMatch())
        return std::nullopt;
    const QDateTime when = QDateTime::fromString(failedAt.toString(), Qt::ISODateWithMs);
    if (!when.isValid())
        return std::nullopt;
    return UnsavedSessionRecord{when, reason.toString().left(kReasonLimitChars)};
}

}  // namespace tavrin
