#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// An anonymous in-memory file whose contents can no longer change once made. A binary that
// was checked from such a copy is loaded or started from the same copy, so the file on disk
// cannot be swapped between the check and the use.

namespace tavrin::platform {

class SealedCopy {
public:
    // An invalid copy when the system refuses to make one.
    static std::unique_ptr<SealedCopy> create(const QByteArray& contents);
    // A copy of the regular file at `path`, read through one descriptor that never blocks on a
    // FIFO or device; its bytes in `contents`. Null when the path is no regular file, holds
    // more than `maxBytes` bytes or cannot be read.
    static std::unique_ptr<SealedCopy> fromFile(const QString& path, qint64 maxBytes,
                                                QByteArray* contents);
    ~SealedCopy();
    SealedCopy(const SealedCopy&) = delete;
    SealedCopy& operator=(const SealedCopy&) = delete;

    // Path under which this process opens, loads or executes the copy. A program started from
    // this process under this path runs the copy (the child inherits the descriptor until its
    // exec).
    QString path() const;
    // Path under which a child process reaches the copy after `shareWithChild` ran in it.
    QString childPath() const;
    // Makes the copy inheritable; to be called in the child between fork and exec only.
    void shareWithChild() const;

    // Loads the copy into this process as a shared library, every symbol resolved now and none
    // shared with later libraries. Null with the loader's text in `error` when it refuses. The
    // library is never unloaded, and the copy stays open for the rest of the process: the
    // loader knows a library by its path, which must never come to name another file.
    void* loadLibrary(QString* error) const;
    // An exported symbol of a library that loadLibrary returned; null when it has none.
    static void* resolve(void* library, const char* name);

private:
    explicit SealedCopy(int descriptor);
    int descriptor_ = -1;
    mutable bool keepOpen_ = false;
};

}  // namespace tavrin::platform
