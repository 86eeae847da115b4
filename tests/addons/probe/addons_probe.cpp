// Runs one add-on library call from inside a made-up installation and prints its outcome:
//   addons_probe verify PATH                  verifyInstalledBinary; "OK" or the error
//   addons_probe apply JOB PID [STEP [N]]     applyJob; the result code and the error. With
//                                             STEP, the process aborts when the transaction
//                                             reaches that step for the N-th time (default 1).
//   addons_probe finish PID IDS               finishPendingOperations with comma-joined ids
//   addons_probe load PATH...                 loads each add-on through VerifiedAddon, in turn
//                                             and in this one process, and prints per add-on
//                                             "RESULT TEXT" of its runtime-status call, or the
//                                             error
//   addons_probe run PATH ARGS...             starts the add-on program through VerifiedAddon
//                                             and prints its output and exit code
// "verify", "load" and "run" give the signing tool the shipped time limits; "apply" and
// "finish" give it a minute, so that a loaded test machine does not turn a slow tool into a
// refused signature in the middle of a transaction test.
#include "addons/addon_internal.h"
#include "addons/addon_loader.h"
#include "addons/binary_verification.h"
#include "addons/job_transaction.h"
#include "addons/restart_handover.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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
    if (arguments.size() >= 3 && arguments[1] == QLatin1String("load")) {
        using RuntimeStatus = std::int32_t (*)(char*, std::size_t);
        int failures = 0;
        for (const QString& path : arguments.mid(2)) {
            QString error;
            std::unique_ptr<tavrin::addons::VerifiedAddon> addon =
                tavrin::addons::VerifiedAddon::verify(path, &error);
            if (!addon || !addon->load(&error)) {
                std::printf("%s\n", qPrintable(error));
                ++failures;
                continue;
            }
            const auto status =
                reinterpret_cast<RuntimeStatus>(addon->resolve("tavrin_addon_runtime_status_v1"));
            char text[2048] = {};
            const int result = status ? status(text, sizeof text - 1) : -1;
            std::printf("%d %s\n", result, text);
        }
        return failures == 0 ? 0 : 1;
    }
    if (arguments.size() >= 3 && arguments[1] == QLatin1String("run")) {
        QString error;
        const std::unique_ptr<tavrin::addons::VerifiedAddon> addon =
            tavrin::addons::VerifiedAddon::verify(arguments[2], &error);
        if (!addon) {
            std::printf("%s\n", qPrintable(error));
            return 1;
        }
        QProcess program;
        program.setProcessChannelMode(QProcess::MergedChannels);
        addon->start(program, arguments.mid(3));
        if (!program.waitForFinished(60000)) {
            std::printf("did not run: %s\n", qPrintable(program.errorString()));
            return 1;
        }
        std::printf("%s%d\n", program.readAll().constData(), program.exitCode());
        return 0;
    }
    if (arguments.size() >= 4 && arguments[1] == QLatin1String("apply")) {
        tavrin::addons::setSigningToolLimits(60000, 60000);
        if (arguments.size() == 5 && arguments[4].startsWith(QLatin1String("--lock-wait-ms="))) {
            tavrin::addons::setManagerLockWaitMs(arguments[4].section(QLatin1Char('='), 1).toInt());
        } else if (arguments.size() >= 5) {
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
        tavrin::addons::setSigningToolLimits(60000, 60000);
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
