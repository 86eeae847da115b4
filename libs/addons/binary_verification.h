#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// Checks that add-on binaries are native to this computer and signed by the maker.

namespace tavrin::platform {
class SealedCopy;
}  // namespace tavrin::platform

namespace tavrin::addons {

// The platform test of one payload file of a package (`path` is below "payload/").
bool validatePlatformPayload(const QString& path, const QByteArray& contents,
                             QString* error = nullptr);

// Native test, code signature and signing team of an installed add-on binary. Blocks while the
// signing tool runs (normally well under a second, at most about 15 s).
bool verifyInstalledBinary(const QString& path, QString* error = nullptr);

// The same checks, made on a sealed copy of the file that is returned for loading or starting:
// what runs is then exactly what was checked. Add-ons are loaded through VerifiedAddon
// (addon_loader.h), which uses this.
std::unique_ptr<platform::SealedCopy> sealVerifiedBinary(const QString& path,
                                                         QString* error = nullptr);

// Longer limits for each run of the signing tool than the shipped 1 s to start and 3 s to
// finish, for test programs on a loaded machine only; values below the shipped ones are
// ignored.
void setSigningToolLimits(int startMs, int finishMs);

}  // namespace tavrin::addons
