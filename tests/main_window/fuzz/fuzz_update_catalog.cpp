#include "main_window/update_notification.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Precedence must be a consistent order on whatever the host writes as versions: a against b
// is the negation of b against a, and a valid version equals itself.
void checkPrecedence(const QString& a, const QString& b) {
    const std::optional<int> ab = tavrin::compareSemVer(a, b);
    const std::optional<int> ba = tavrin::compareSemVer(b, a);
    if (ab.has_value() != ba.has_value() || (ab && *ab != -*ba))
        std::abort();
    if (ab && tavrin::compareSemVer(a, a) != std::optional<int>(0))
        std::abort();
}

}  // namespace

// Input: the catalog document as the host serves it, read for two platforms (the second one
// falls back to the root object) and then used the way the checker uses it. The same bytes,
// split at the first line feed, are also compared as two version strings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype split = bytes.indexOf('\n');
    if (split >= 0)
        checkPrecedence(QString::fromUtf8(bytes.left(split)),
                        QString::fromUtf8(bytes.mid(split + 1)));
    for (const char* platform : {"linux-x64", "windows-x64"}) {
        tavrin::UpdateCatalog catalog;
        if (!tavrin::parseUpdateCatalog(bytes, &catalog, QString::fromLatin1(platform)))
            continue;
        for (const char* running : {"0.0.1", "1.0.0-beta.1", "99.0.0"})
            (void)tavrin::newerUpdate(catalog, QString::fromLatin1(running));
        for (const tavrin::UpdateRelease& release : catalog.releases)
            checkPrecedence(release.version, catalog.stableVersion);
    }
    return 0;
}
