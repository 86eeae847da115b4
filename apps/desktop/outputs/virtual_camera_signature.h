#pragma once

#include <QString>

#include <memory>
#include <optional>

// Whether the camera frame program may be started: signed validly under the frame program's
// signing identifier by the controller's own team, as the signing tool answers.

namespace tavrin {

// Blocks while the signing tool runs (three short runs; the controller's own team is kept for
// as long as its executable file stays the same).
bool cameraSenderSignatureValid(const QString& path);

namespace vcam {

// The verdict of `cameraSenderSignatureValid` without waiting: known at once while the file is
// the one checked last (same device, inode, size and change times) or missing; otherwise a
// check starts on a worker and `verdict` answers nothing until it is done. GUI thread.
class SenderSignatureCache {
public:
    SenderSignatureCache();
    ~SenderSignatureCache();
    SenderSignatureCache(const SenderSignatureCache&) = delete;
    SenderSignatureCache& operator=(const SenderSignatureCache&) = delete;

    std::optional<bool> verdict(const QString& path);

    struct Check;

private:
    QString checkedKey_;
    bool checkedValid_ = false;
    std::shared_ptr<Check> running_;
};

}  // namespace vcam
}  // namespace tavrin
