// The playlist document's files and the preparation of a read document for restore.

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "playlist/playlist_document_failures.h"
#include "playlist/playlist_document_io.h"
#include "playlist/playlist_media_paths.h"
#include "playlist/playlist_model.h"

using tavrin::playlist::document::cancelled;
using tavrin::playlist::document::fail;

namespace {

constexpr qint64 kMaxFileBytes = 16777216;
constexpr qint64 kReadChunkBytes = 65536;

QString tooLarge() {
    return QStringLiteral("Playlist file exceeds %1 bytes.").arg(kMaxFileBytes);
}

// Opens a regular file for reading. A FIFO would block the open and a device never ends, so
// the open does not wait and anything but a regular file is refused.
bool openRegularFile(const QString& path, QFile& file, QString* error) {
    const QString openFailed = QStringLiteral("Could not open the playlist file:\n%1");
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return fail(error, openFailed.arg(qt_error_string(errno)));
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(error, openFailed.arg(QStringLiteral("The path is not a regular file.")));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        const QString reason = file.errorString();
        ::close(fd);
        return fail(error, openFailed.arg(reason));
    }
    return true;
}

// Empty when every byte reached the disk, else the system's reason.
QString writeAndSync(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return qt_error_string(errno);
        }
        if (written == 0) {
            return qt_error_string(ENOSPC);
        }
        data += written;
        left -= written;
    }
    // A file system that allocates late reports a full disk only here.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return qt_error_string(errno);
        }
    }
    return {};
}

bool isUnavailable(const QString& path) {
    if (tavrin::isForeignWindowsMediaPath(path)) {
        return true;
    }
    const QFileInfo info(path);
    return !info.exists() || !info.isFile();
}

}  // namespace

bool PlaylistDocumentIo::writeFile(const QString& path, const PlaylistModelSnapshot& snapshot,
                                   QString* error) {
    // The model's own rules first: they name what is wrong in the model's terms.
    QString problem;
    if (!PlaylistModel::canRestoreSnapshot(snapshot, &problem)) {
        return fail(error, QStringLiteral("The playlist cannot be saved:\n%1").arg(problem));
    }
    const QByteArray bytes = toJson(snapshot);
    // What is saved must come back through restore: read the bytes as restore will.
    const std::optional<PlaylistModelSnapshot> readBack = fromJson(bytes, &problem);
    if (!readBack || !PlaylistModel::canRestoreSnapshot(*readBack, &problem)) {
        return fail(error, QStringLiteral("The playlist cannot be saved:\n%1").arg(problem));
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return fail(error, QStringLiteral("Could not open the playlist file for writing:\n%1")
                               .arg(file.errorString()));
    }
    // Written and synced on the descriptor, so that a full disk or a file size limit is
    // reported with the system's reason; Qt's buffered writer loses errno on a short write.
    const QString reason = writeAndSync(file.handle(), bytes);
    if (!reason.isEmpty()) {
        file.cancelWriting();
        return fail(error,
                    QStringLiteral("Could not write the complete playlist file:\n%1").arg(reason));
    }
    if (!file.commit()) {
        return fail(error, QStringLiteral("Could not finish writing the playlist file:\n%1")
                               .arg(file.errorString()));
    }
    if (error) {
        error->clear();
    }
    return true;
}

std::optional<PlaylistModelSnapshot> PlaylistDocumentIo::readFile(const QString& path,
                                                                  QString* error,
                                                                  const std::atomic<bool>* cancel) {
    if (cancelled(cancel, error)) {
        return std::nullopt;
    }
    QFile file;
    if (!openRegularFile(path, file, error)) {
        return std::nullopt;
    }
    if (file.size() > kMaxFileBytes) {
        fail(error, tooLarge());
        return std::nullopt;
    }
    QByteArray bytes;
    bytes.reserve(qMax<qint64>(0, file.size()));
    QByteArray chunk(kReadChunkBytes, Qt::Uninitialized);
    for (;;) {
        if (cancelled(cancel, error)) {
            return std::nullopt;
        }
        const qint64 count = file.read(chunk.data(), kReadChunkBytes);
        if (count < 0 || (count == 0 && file.error() != QFileDevice::NoError)) {
            fail(error,
                 QStringLiteral("Could not read the playlist file:\n%1").arg(file.errorString()));
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        // The size at open may be wrong (a file that grows); the cap holds anyway.
        if (bytes.size() + count > kMaxFileBytes) {
            fail(error, tooLarge());
            return std::nullopt;
        }
        bytes.append(chunk.constData(), count);
    }
    return fromJson(bytes, error, cancel);
}

std::optional<PlaylistDocumentIo::PreparedRestore> PlaylistDocumentIo::readForRestore(
    const QString& path, QString* error, const std::atomic<bool>* cancel) {
    if (cancelled(cancel, error)) {
        return std::nullopt;
    }
    std::optional<PlaylistModelSnapshot> snapshot = readFile(path, error, cancel);
    if (!snapshot || !PlaylistModel::canRestoreSnapshot(*snapshot, error)
        || cancelled(cancel, error)) {
        return std::nullopt;
    }
    PreparedRestore prepared;
    for (PlaylistItemState& item : snapshot->items) {
        if (cancelled(cancel, error)) {
            return std::nullopt;
        }
        if (item.sourceType == PlaylistSourceType::Uvc) {
            continue;
        }
        item.filePath = tavrin::restoredPlaylistMediaPath(item.filePath, path);
        if (item.displayName.isEmpty()) {
            item.displayName = tavrin::playlistMediaFileName(item.filePath);
        }
        if (isUnavailable(item.filePath)) {
            prepared.unavailableItemIds.insert(item.id);
        }
    }
    prepared.snapshot = std::move(*snapshot);
    if (error) {
        error->clear();
    }
    return prepared;
}
