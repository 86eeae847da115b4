/*
 * Decides whether an add-on file is a 64-bit x86 ELF binary and whether its signature is accepted.
 * validatePlatformPayload() judges package contents by name and header alone; sealVerifiedBinary()
 * goes on to run the signing tool as a child process, first to verify a sealed copy, then to read
 * team names. The tool runs block the caller, within time limits that the threads of the process
 * share.
 */
#include "addons/binary_verification.h"

#include "addons/addon_internal.h"
#include "addons/addon_registry.h"
#include "platform/codesign/sealed_copy.h"
#include "shared/installation_layout.h"

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <atomic>

namespace tavrin::addons {
namespace {

constexpr qint64 kMaxBinaryBytes = 419430400;
constexpr int kStartTimeoutMs = 1000;
constexpr int kFinishTimeoutMs = 3000;
constexpr int kKillTimeoutMs = 1000;
constexpr qint64 kMaxToolOutput = 16384;
std::atomic<int> startTimeoutMs{kStartTimeoutMs};
std::atomic<int> finishTimeoutMs{kFinishTimeoutMs};

const char kForeignCpu[] = "The add-on binary does not support this computer's CPU.";

bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

bool hasElfMagic(const QByteArray& contents) {
    // Split because a hex escape takes in as many hex digits as follow: joined, the E would become
    // part of the escape.
    return contents.startsWith(
        "\x7f"
        "ELF");
}

QString codesignTool() {
    return tavrin::installationFolder(InstallationFolder::Helpers)
           + QStringLiteral("/tavrin-codesign");
}

// Runs the signing tool; `copy`, when given, is made reachable in the child under its
// childPath, which the arguments name.
bool codesign(const QStringList& arguments, QByteArray* output,
              const platform::SealedCopy* copy = nullptr) {
    QProcess process;
    // Merged, so teamOf() finds its line whichever stream the tool writes it to.
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (copy)
        process.setChildProcessModifier([copy] { copy->shareWithChild(); });
    process.start(codesignTool(), arguments, QIODevice::ReadOnly);
    // With the default limits a run blocks for about 5 s at worst: 1 s to start, 3 s to finish and
    // 1 s after the kill.
    bool finished = process.waitForStarted(startTimeoutMs.load());
    if (finished)
        finished = process.waitForFinished(finishTimeoutMs.load());
    if (!finished) {
        process.kill();
        process.waitForFinished(kKillTimeoutMs);
        return false;
    }
    if (output)
        *output = process.readAll().left(kMaxToolOutput);
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString teamOf(const QString& path, const platform::SealedCopy* copy = nullptr) {
    QByteArray output;
    if (!codesign({QStringLiteral("-dv"), QStringLiteral("--verbose=4"), path}, &output, copy))
        return QString();
    const QByteArray prefix = "TeamIdentifier=";
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith(prefix) && line != "TeamIdentifier=not set")
            return QString::fromLatin1(line.mid(prefix.size())).trimmed();
    }
    return QString();
}

}  // namespace

bool nativeBinary(const QByteArray& contents) {
    // An ELF64 header has 64 bytes, so the reads below stay inside the contents.
    if (contents.size() < 64 || !hasElfMagic(contents))
        return false;
    // Unsigned, because a plain char of 0x80 or more may be negative and would spoil the shifts.
    const auto* bytes = reinterpret_cast<const unsigned char*>(contents.constData());
    const bool class64 = bytes[4] == 2;
    const bool littleEndian = bytes[5] == 1;
    const int type = bytes[16] | (bytes[17] << 8);
    // The low byte comes first: the bytes 3e 00 make 62.
    const int machine = bytes[18] | (bytes[19] << 8);
    constexpr int kExecutable = 2, kSharedObject = 3, kX86_64 = 62;
    return class64 && littleEndian && (type == kExecutable || type == kSharedObject)
           && machine == kX86_64;
}

bool validatePlatformPayload(const QString& path, const QByteArray& contents, QString* error) {
    if (path.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)
        || path.endsWith(QLatin1String(".dll"), Qt::CaseInsensitive))
        return fail(error, QStringLiteral("Windows add-on binaries cannot be installed on Linux."));
    // Three signs call for a native binary: the ELF magic, the .so suffix or a registered entry
    // path. Text renamed to .so is therefore refused, while a plain data file passes.
    bool mustBeNative = hasElfMagic(contents) || path.endsWith(QLatin1String(".so"));
    for (const QString& id : ids())
        mustBeNative = mustBeNative || path == entryPath(id);
    if (mustBeNative && !nativeBinary(contents))
        return fail(error, QString::fromLatin1(kForeignCpu));
    return true;
}

// Answers for the bytes read during the call. The sealed copy is dropped on return, so a caller
// that goes on to use the binary gets the checked bytes from sealVerifiedBinary() instead.
bool verifyInstalledBinary(const QString& path, QString* error) {
    return sealVerifiedBinary(path, error) != nullptr;
}

std::unique_ptr<platform::SealedCopy> sealVerifiedBinary(const QString& path, QString* error) {
    // The native test, the tool and the caller all see the very bytes read here, not whatever
    // the path holds by then.
    QByteArray contents;
    std::unique_ptr<platform::SealedCopy> copy =
        platform::SealedCopy::fromFile(path, kMaxBinaryBytes, &contents);
    if (!copy || !nativeBinary(contents)) {
        fail(error, QString::fromLatin1(kForeignCpu));
        return nullptr;
    }

    if (!codesign({QStringLiteral("--verify"), QStringLiteral("--strict"), copy->childPath()},
                  nullptr, copy.get())) {
        fail(error, QStringLiteral("The add-on code signature is missing or invalid."));
        return nullptr;
    }

    const QString ownTeam = teamOf(QCoreApplication::applicationFilePath());
    // A copy whose team cannot be read yields an empty string, which differs from ownTeam and is
    // refused.
    if (!ownTeam.isEmpty() && teamOf(copy->childPath(), copy.get()) != ownTeam) {
        fail(error, QStringLiteral("The add-on must be signed by the Tavrin publisher."));
        return nullptr;
    }
    return copy;
}

void setSigningToolLimits(int startMs, int finishMs) {
    // Raises the limits but keeps the defaults as a floor: 500 and 10000 leave 1000 ms to start
    // and 10000 ms to finish.
    startTimeoutMs = std::max(startMs, kStartTimeoutMs);
    finishTimeoutMs = std::max(finishMs, kFinishTimeoutMs);
}

}  // namespace tavrin::addons
