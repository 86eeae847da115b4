#include "platform/instance/instance_lock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tavrin::platform {
namespace {

// What a holder writes and a start that finds the lock held reads of it.
constexpr int kContentLimitBytes = 128;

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
    m_holderNote.clear();
    m_holderNoteTime = QDateTime();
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
            char text[kContentLimitBytes] = {};
            const ssize_t n = ::pread(m_descriptor, text, sizeof text, 0);
            if (n > 0) {
                const QList<QByteArray> lines = QByteArray(text, int(n)).split('\n');
                m_holder = lines.value(0).trimmed().toLongLong();
                m_holderNote = lines.value(1).trimmed();
                m_holderNoteTime = QDateTime::fromSecsSinceEpoch(status.st_mtim.tv_sec);
            }
            release();
            return Result::HeldElsewhere;
        }
        m_error = errorText(number);
        release();
        return Result::Failed;
    }
    m_locked = true;
    // For the message of a start that finds the lock held; the lock itself does not need it.
    setHolderNote(QByteArray());
    return Result::Acquired;
}

bool InstanceLock::setHolderNote(const QByteArray& note) {
    if (!isLocked())
        return false;
    QByteArray content = QByteArray::number(qint64(::getpid())) + '\n';
    if (!note.isEmpty())
        content += note.left(kContentLimitBytes / 2).replace('\n', ' ') + '\n';
    // Written over the old content first and cut after, so that a reader never finds it empty.
    const ssize_t written = ::pwrite(m_descriptor, content.constData(), size_t(content.size()), 0);
    return written == ssize_t(content.size())
           && ::ftruncate(m_descriptor, off_t(content.size())) == 0;
}

}  // namespace tavrin::platform
