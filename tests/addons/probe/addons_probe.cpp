// Runs one add-on library call from inside a made-up installation and prints its outcome:
//   addons_probe verify PATH      verifyInstalledBinary
#include "addons/binary_verification.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() == 3 && arguments[1] == QLatin1String("verify")) {
        QString error;
        const bool verified = tavrin::addons::verifyInstalledBinary(arguments[2], &error);
        std::printf("%s\n", verified ? "OK" : qPrintable(error));
        return verified ? 0 : 1;
    }
    std::fprintf(stderr, "unknown call\n");
    return 2;
}
