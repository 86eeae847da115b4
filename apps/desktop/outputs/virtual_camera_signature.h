#pragma once

#include <QString>

#include <memory>
#include <optional>

// Whether the camera frame program may be started: signed validly under the frame program's
// signing identifier by the controller's own team, as the signing tool answers; and when not,
// why, in words the operator can act on.

namespace tavrin {

// Blocks while the signing tool runs (three short runs; the controller's own team is kept for
// as long as its executable file stays the same).
bool cameraSenderSignatureValid(const QString& path);

namespace vcam {

// The outcome of the check, the first reason that applies in this order.
enum class SenderCheck {
    Accepted,
    Missing,             // no program at the path
    NoRootCertificate,   // the installation carries no maker's root certificate
    ControllerUnsigned,  // the controller has no signing team of its own
    Unsigned,            // the program carries no signature
    Untrusted,           // its signature does not hold under the installation's root certificate
    OtherProgram,        // validly signed, under another signing identifier
    OtherTeam,           // validly signed, by another team
};

struct SenderVerdict {
    SenderCheck check = SenderCheck::Missing;
    QString path;
    QString identifier;  // the program's signing identifier, when it has one
    QString team;        // the program's signing team, when it has one
    QString ownTeam;     // the controller's

    bool accepted() const { return check == SenderCheck::Accepted; }
    bool operator==(const SenderVerdict&) const = default;
};

// Runs the signing tool and waits for it.
SenderVerdict checkSender(const QString& path);

// Why the program is refused, in the operator's words; empty when it is accepted.
QString senderRefusalText(const SenderVerdict& verdict);

// The verdict of `checkSender` without waiting: known at once while the file is the one checked
// last (same device, inode, size and change times, and so are the controller's own file and the
// installation's root certificate) or missing; otherwise a check starts on a worker and
// `verdict` answers nothing until it is done. GUI thread.
class SenderSignatureCache {
public:
    SenderSignatureCache();
    ~SenderSignatureCache();
    SenderSignatureCache(const SenderSignatureCache&) = delete;
    SenderSignatureCache& operator=(const SenderSignatureCache&) = delete;

    std::optional<SenderVerdict> verdict(const QString& path);

    struct Check;

private:
    QString checkedKey_;
    SenderVerdict checked_;
    std::shared_ptr<Check> running_;
};

}  // namespace vcam
}  // namespace tavrin
