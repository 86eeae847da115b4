/*
 * Turns bytes or a file on disk into a memfd sealed against any further change, then gives out
 * paths to it or loads it as a library. Reading a file ends in the same creation step as raw
 * bytes, and a copy is returned only after its seals are in place. The object owns the descriptor
 * and closes it on destruction, unless a library was loaded from it.
 */
#include "platform/codesign/sealed_copy.h"

#include <QFile>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavrin::platform {
namespace {

class Descriptor {
public:
    explicit Descriptor(int value) : value_(value) {}
    ~Descriptor() {
        if (value_ >= 0)
            ::close(value_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return value_; }

private:
    int value_;
};

}  // namespace

std::unique_ptr<SealedCopy> SealedCopy::create(const QByteArray& contents) {
    // Without MFD_ALLOW_SEALING the kernel would refuse the seals added below. Close-on-exec keeps
    // the copy out of started programs until shareWithChild clears that flag.
    const int descriptor = ::memfd_create("tavrin-verified", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor < 0)
        return nullptr;
    // Takes ownership before the first write, so each early return below also closes the
    // descriptor.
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
    // F_SEAL_SEAL locks the set of seals itself; the other three forbid writing, growing and
    // shrinking.
    if (::fcntl(descriptor, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL)
        != 0)
        return nullptr;
    return copy;
}

std::unique_ptr<SealedCopy> SealedCopy::fromFile(const QString& path, qint64 maxBytes,
                                                 QByteArray* contents) {
    // Non-blocking, so that a FIFO put in the add-on's place cannot hang the caller in open().
    const Descriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)
        || status.st_size > maxBytes)
        return nullptr;
    QByteArray bytes(qsizetype(status.st_size) + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    for (;;) {
        // Reads one byte past the expected end, so that a file that grew is noticed.
        if (filled == bytes.size()) {
            // With maxBytes 100, a file of 10 bytes starts with a buffer of 11. Should it grow
            // while being read, the buffer goes to 22, 44, 88 and then 101; once those 101 bytes
            // are full, the file is over the limit.
            if (bytes.size() > maxBytes)
                return nullptr;
            bytes.resize(std::min<qint64>(bytes.size() * 2, maxBytes + 1));
        }
        const ssize_t got =
            ::read(file.get(), bytes.data() + filled, size_t(bytes.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return nullptr;
        if (got == 0)
            break;
        filled += got;
    }
    if (filled > maxBytes)
        return nullptr;
    bytes.truncate(filled);
    std::unique_ptr<SealedCopy> copy = create(bytes);
    if (copy && contents)
        *contents = std::move(bytes);
    return copy;
}

SealedCopy::SealedCopy(int descriptor) : descriptor_(descriptor) {}

SealedCopy::~SealedCopy() {
    if (descriptor_ >= 0 && !keepOpen_)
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

void* SealedCopy::loadLibrary(QString* error) const {
    // Cleared first: dlerror() may still hold an older, unrelated text.
    ::dlerror();
    void* library = ::dlopen(QFile::encodeName(path()).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* text = ::dlerror();
        if (error)
            *error = text ? QString::fromLocal8Bit(text) : QString();
        return nullptr;
    }
    keepOpen_ = true;
    return library;
}

void* SealedCopy::resolve(void* library, const char* name) {
    // In glibc a null handle is RTLD_DEFAULT, so dlsym would search the whole process instead of
    // failing.
    return library ? ::dlsym(library, name) : nullptr;
}

}  // namespace tavrin::platform
