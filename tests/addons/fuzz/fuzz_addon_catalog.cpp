/*
 * Feeds arbitrary bytes to the catalogue reader and traps unless a refusal leaves no entries and
 * gives an error, and a success yields at most 32 entries.
 */
#include "addons/addon_catalog.h"
#include "addons/addon_registry.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // The answer is ignored; the call is made just to run its parser on the same bytes.
    tavrin::addons::hasUniqueJsonKeys(bytes);
    QList<tavrin::addons::CatalogEntry> entries;
    QString error;
    if (!tavrin::addons::readCatalog(bytes, &entries, &error)) {
        if (!entries.isEmpty() || error.isEmpty())
            __builtin_trap();
    } else if (entries.size() > 32) {
        __builtin_trap();
    }
    return 0;
}
