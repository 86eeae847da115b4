#include "platform/codesign/sealed_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>

namespace tavrin::platform {

std::unique_ptr<SealedCopy> SealedCopy::create(const QByteArray& contents) {
    const int descriptor = ::memfd_create("tavrin-verified", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor < 0)
        return nullptr;
    std::unique_ptr<SealedCopy> copy(new SealedCopy(descriptor));
    const char* data = contents.constData();
    qint64 left = contents.size();
    while (left > 0) {
        const ssize_t written = ::write(descriptor, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return nullptr;
        data += written;
        left -= written;
    }
    if (::fcntl(descriptor, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL)
        != 0)
        return nullptr;
    return copy;
}

SealedCopy::SealedCopy(int descriptor) : descriptor_(descriptor) {}

SealedCopy::~SealedCopy() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

QString SealedCopy::path() const {
    return QStringLiteral("/proc/self/fd/%1").arg(descriptor_);
}

QString SealedCopy::childPath() const {
    return QStringLiteral("/dev/fd/%1").arg(descriptor_);
}

void SealedCopy::shareWithChild() const {
    ::fcntl(descriptor_, F_SETFD, 0);
}

}  // namespace tavrin::platform
