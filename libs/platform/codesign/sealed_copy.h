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
    ~SealedCopy();
    SealedCopy(const SealedCopy&) = delete;
    SealedCopy& operator=(const SealedCopy&) = delete;

    // Path under which this process opens, loads or executes the copy.
    QString path() const;
    // Path under which a child process reaches the copy after `shareWithChild` ran in it.
    QString childPath() const;
    // Makes the copy inheritable; to be called in the child between fork and exec only.
    void shareWithChild() const;

private:
    explicit SealedCopy(int descriptor);
    int descriptor_ = -1;
};

}  // namespace tavrin::platform
