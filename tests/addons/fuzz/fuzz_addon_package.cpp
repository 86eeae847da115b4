#include "addons/addon_internal.h"
#include "addons/addon_package.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstring>
#include <vector>

// CTest gives every fuzzer the same short run; the package reader takes files from anywhere, so
// its run under CTest is a minute.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> arguments;
    static char longer[] = "-max_total_time=60";
    static char unlimited[] = "-runs=-1";
    arguments.assign(*argv, *argv + *argc);
    for (char*& argument : arguments) {
        if (std::strcmp(argument, "-max_total_time=20") == 0)
            argument = longer;
        else if (std::strcmp(argument, "-runs=20000") == 0)
            argument = unlimited;
    }
    arguments.push_back(nullptr);
    *argv = arguments.data();
    return 0;
}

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
