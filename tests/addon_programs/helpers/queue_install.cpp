// queue_install APPLICATION_DIRECTORY PACKAGE
// Queues the package's install for the installation, as the controller's add-on page does
// once the operator agreed, prints "queued" (or "failed: " and the error) and stays until its
// standard input ends. The add-on manager it starts waits for this process, so the test decides
// when the job may be applied.
#include "addons/addon_jobs.h"
#include "addons/addon_package.h"
#include "addons/consent_receipt.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3)
        return 64;
    QString error;
    tavrin::addons::Package package;
    const bool queued =
        tavrin::addons::readPackage(arguments[2], &package, &error)
        && tavrin::addons::queueInstall(arguments[1], arguments[2], QString(), QString(), QString(),
                                        tavrin::addons::consentReceipt(package), &error);
    std::printf("%s\n", queued ? "queued" : qPrintable("failed: " + error));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return queued ? 0 : 1;
}
