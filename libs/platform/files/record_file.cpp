#include "platform/files/record_file.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace tavrin::platform {
namespace {

QString systemReason(int error) {
    return QString::fromStdString(std::system_category().message(error));
}

}  // namespace

bool createPrivateDirectory(const QString& path, QString* error) {
    const QByteArray name = QFile::encodeName(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    // Parents as mkdir -p makes them; only the folder itself is private.
    for (qsizetype i = 1; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/')
            continue;
        const bool last = i == name.size();
        if (::mkdir(name.left(i).constData(), last ? 0700 : 0777) == 0 || errno == EEXIST)
            continue;
        if (error)
            *error = systemReason(errno);
        return false;
    }
    struct stat info {};
    const bool found = ::stat(name.constData(), &info) == 0;
    if (!found || !S_ISDIR(info.st_mode)) {
        const int reason = found ? ENOTDIR : errno;
        if (error)
            *error = systemReason(reason);
        return false;
    }
    // A folder left by an earlier version may be open to others; records can hold private
    // details, so only its owner may read it from now on.
    if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid())
        ::chmod(name.constData(), info.st_mode & 0700);
    return true;
}

RecordFile::~RecordFile() {
    close();
}

bool RecordFile::create(const QString& path, QString* error) {
    close();
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error)
            *error = systemReason(errno);
        return false;
    }
    m_fd = fd;
    m_size = 0;
    return true;
}

void RecordFile::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_size = 0;
}

qint64 RecordFile::append(const QByteArray& records, QString* error) {
    if (m_fd < 0) {
        if (error)
            *error = systemReason(EBADF);
        return 0;
    }
    qint64 written = 0;
    while (written < records.size()) {
        const ssize_t n =
            ::write(m_fd, records.constData() + written, size_t(records.size() - written));
        if (n > 0) {
            written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const int reason = n < 0 ? errno : ENOSPC;
        // Keep the whole records that made it; cut off the half one.
        const qsizetype lastEnd = written > 0 ? records.lastIndexOf('\n', written - 1) + 1 : 0;
        if (lastEnd < written && ::ftruncate(m_fd, m_size + lastEnd) != 0) {
            // The half record could not be removed; a new file starts clean.
            ::close(m_fd);
            m_fd = -1;
        }
        m_size += lastEnd;
        if (error)
            *error = systemReason(reason);
        return lastEnd;
    }
    m_size += written;
    return written;
}

bool RecordFile::markWriter() {
    // Same mark as markFileWriter: shared, so that readers are not stopped.
    return m_fd >= 0 && ::flock(m_fd, LOCK_SH | LOCK_NB) == 0;
}

}  // namespace tavrin::platform
