/*
 * Feeds arbitrary bytes to the package reader and traps when an accepted package has no files or
 * no agreements, or when a refusal comes without an error text.
 */
#include "addons/addon_internal.h"
#include "addons/addon_package.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    tavrin::addons::Package package;
    QString error;
    if (tavrin::addons::readPackageData(bytes, &package, &error)) {
        // Whatever passes must hold what the reader promises.
        if (package.files.isEmpty() || package.agreements.isEmpty())
            __builtin_trap();
    } else if (error.isEmpty()) {
        __builtin_trap();
    }
    return 0;
}
