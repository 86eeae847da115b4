#include "platform/instance/instance_lock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tavrin::platform {
namespace {

QString errorText(int number) {
    return QString::fromStdString(std::system_category().message(number));
}

}  // namespace

InstanceLock::InstanceLock(QString path) : m_path(std::move(path)) {}

InstanceLock::~InstanceLock() {
    release();
}

void InstanceLock::release() {
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
    m_locked = false;
}

InstanceLock::Result InstanceLock::tryLock() {
    release();
    m_holder = 0;
    m_error.clear();
    if (m_path.isEmpty()) {
        m_error = QStringLiteral("No lock file is known");
        return Result::Failed;
    }
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder)) {
        m_error = QStringLiteral("Cannot create folder %1").arg(folder);
        return Result::Failed;
    }
    // No link is followed, and the open never blocks on a FIFO put in the file's place.
    m_descriptor = ::open(QFile::encodeName(m_path).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (m_descriptor < 0) {
        m_error = errorText(errno);
        return Result::Failed;
    }
    struct stat status {};
    if (::fstat(m_descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        m_error = QStringLiteral("%1 is not a regular file").arg(m_path);
        release();
        return Result::Failed;
    }
    if (::flock(m_descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int number = errno;
        if (number == EWOULDBLOCK) {
            char text[32] = {};
            const ssize_t n = ::pread(m_descriptor, text, sizeof text - 1, 0);
            if (n > 0)
                m_holder = QByteArray(text, int(n)).trimmed().toLongLong();
            release();
            return Result::HeldElsewhere;
        }
        m_error = errorText(number);
        release();
        return Result::Failed;
    }
    m_locked = true;
    // For the message of a start that finds the lock held; the lock itself does not need it.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(m_descriptor, 0) == 0) {
        [[maybe_unused]] const ssize_t written =
            ::pwrite(m_descriptor, pid.constData(), size_t(pid.size()), 0);
    }
    return Result::Acquired;
}

}  // namespace tavrin::platform
