#include "platform/files/file_lock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tavrin::platform {

bool markFileWriter(QFile& file)
{
    const int fd = file.handle();
    if (fd < 0)
        return false;
    // Shared, so that the mark does not stop other readers; a remover asks for an exclusive
    // lock, which any writer mark refuses.
    return ::flock(fd, LOCK_SH | LOCK_NB) == 0;
}

bool fileHasWriter(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool held = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        held = (errno == EWOULDBLOCK);
    else
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return held;
}

}  // namespace tavrin::platform
