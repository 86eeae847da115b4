// Runs one add-on library call from inside a made-up installation and prints its outcome:
//   addons_probe verify PATH                  verifyInstalledBinary; "OK" or the error
//   addons_probe apply JOB PID [STEP [N]]     applyJob; the result code and the error. With
//                                             STEP, the process aborts when the transaction
//                                             reaches that step for the N-th time (default 1).
//   addons_probe finish PID IDS               finishPendingOperations with comma-joined ids
#include "addons/addon_internal.h"
#include "addons/binary_verification.h"
#include "addons/job_transaction.h"
#include "addons/restart_handover.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

QByteArray crashStep;
int crashCount = 1;

void abortAtStep(const char* step) {
    if (crashStep == step && --crashCount == 0)
        std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() == 3 && arguments[1] == QLatin1String("verify")) {
        QString error;
        const bool verified = tavrin::addons::verifyInstalledBinary(arguments[2], &error);
        std::printf("%s\n", verified ? "OK" : qPrintable(error));
        return verified ? 0 : 1;
    }
    if (arguments.size() >= 4 && arguments[1] == QLatin1String("apply")) {
        if (arguments.size() >= 5) {
            crashStep = arguments[4].toUtf8();
            crashCount = arguments.size() >= 6 ? arguments[5].toInt() : 1;
            tavrin::addons::setTransactionStepObserver(abortAtStep);
        }
        QString error;
        const int result =
            tavrin::addons::applyJob(arguments[2], arguments[3].toLongLong(), &error);
        std::printf("%d %s\n", result, qPrintable(error));
        return result;
    }
    if (arguments.size() == 4 && arguments[1] == QLatin1String("finish")) {
        QString error;
        const bool finished = tavrin::addons::finishPendingOperations(
            QCoreApplication::applicationDirPath(), arguments[2].toLongLong(),
            arguments[3].split(QLatin1Char(','), Qt::SkipEmptyParts), &error);
        std::printf("%d %s\n", finished ? 1 : 0, qPrintable(error));
        return finished ? 0 : 1;
    }
    std::fprintf(stderr, "unknown call\n");
    return 64;
}
