// Stands in for the controller `tavrin` at an add-on restart, doing exactly what its start-up
// and its add-on page do around the hand-over:
// - every start appends its arguments to "controller-runs.txt" beside bin/ (one run a line,
//   arguments separated by a unit separator);
// - when "queue-package.txt" lies there, the file is consumed, the package it names is queued
//   for install (as the add-on page does once the operator agreed) and the restart is handed to
//   the add-on manager;
// - otherwise, with pending jobs, it hands the restart over as the start-up does;
// - after a hand-over it notes whether the add-on was already installed (it must not be while
//   it still runs) in "controller-handover.txt" and ends.
#include "../manager_processes.h"
#include "addons/addon_jobs.h"
#include "addons/addon_package.h"
#include "addons/consent_receipt.h"
#include "addons/restart_handover.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace {

void append(const QString& path, const QString& line) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line.toUtf8() + '\n');
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QString bin = QCoreApplication::applicationDirPath();
    const QString root = QDir::cleanPath(bin + "/..");
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    append(root + "/controller-runs.txt", arguments.join(QChar(0x1f)));

    QString error;
    int managers = 1;  // the restart coordinator, and the apply run of a job queued here
    bool handOver = !tavrin::addons::pendingJobs(bin).isEmpty();
    QFile request(root + "/queue-package.txt");
    if (request.open(QIODevice::ReadOnly)) {
        const QString package = QString::fromUtf8(request.readAll()).trimmed();
        request.remove();
        tavrin::addons::Package contents;
        if (!tavrin::addons::readPackage(package, &contents, &error)
            || !tavrin::addons::queueInstall(bin, package, QString(), QString(), QString(),
                                             tavrin::addons::consentReceipt(contents), &error)) {
            append(root + "/controller-handover.txt", "queue failed: " + error);
            return 1;
        }
        handOver = true;
        managers = 2;
    }
    if (!handOver)
        return 0;
    if (!tavrin::addons::requestRestart(bin, arguments, QDir::currentPath(), &error)) {
        append(root + "/controller-handover.txt", "restart failed: " + error);
        return 1;
    }
    // Until every manager sleeps in its wait for this process: a manager that did not wait
    // would have applied the job by then.
    const QDeadlineTimer deadline(60000);
    bool applied = false;
    while (!(applied = tavrin::addons::pendingJobs(bin).isEmpty())
           && !programtest::managersWaiting(bin, managers) && !deadline.hasExpired())
        QThread::msleep(5);
    append(root + "/controller-handover.txt", applied ? "job applied before the controller ended"
                                              : deadline.hasExpired() ? "the managers never waited"
                                                                      : "handed over");
    return 0;
}
