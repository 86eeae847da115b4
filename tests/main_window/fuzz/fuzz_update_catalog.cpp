#include "main_window/update_notification.h"

#include <cstddef>
#include <cstdint>

// Input: the catalog document as the host serves it, read for two platforms (the second one
// falls back to the root object) and then used the way the checker uses it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const char* platform : {"linux-x64", "windows-x64"}) {
        tavrin::UpdateCatalog catalog;
        if (!tavrin::parseUpdateCatalog(bytes, &catalog, QString::fromLatin1(platform)))
            continue;
        for (const char* running : {"0.0.1", "1.0.0-beta.1", "99.0.0"})
            (void)tavrin::newerUpdate(catalog, QString::fromLatin1(running));
        for (const tavrin::UpdateRelease& release : catalog.releases)
            (void)tavrin::compareSemVer(release.version, catalog.stableVersion);
    }
    return 0;
}
