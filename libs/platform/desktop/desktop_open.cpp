/*
 * Starts xdg-open as an asynchronous child process and turns whichever comes first, a failed
 * start, its end or a timeout, into one result for the caller. The three handlers share one stored
 * callback, and the first to report takes it away. The process object outlives the report after a
 * timeout and is freed once the program ends.
 */
#include "platform/desktop/desktop_open.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <memory>

namespace tavrin::platform {
namespace {

constexpr char kOpener[] = "xdg-open";
// xdg-open says why in a line or two; anything longer is not read.
constexpr qint64 kMaxErrorBytes = 4096;

QString lastLine(const QByteArray& output) {
    // Splitting empty output still gives one empty element, so silence comes back as an empty
    // string and the caller falls back to its own text.
    const QList<QByteArray> lines = output.trimmed().split('\n');
    return lines.isEmpty() ? QString() : QString::fromLocal8Bit(lines.last()).trimmed();
}

}  // namespace

void openInDesktop(const QString& path, QObject* context,
                   std::function<void(const DesktopOpenResult&)> done) {
    // The process belongs to the application, not to the asker: a viewer still open when the
    // asker goes is not closed with it.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProgram(QString::fromLatin1(kOpener));
    process->setArguments({path});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    auto state = std::make_shared<std::function<void(const DesktopOpenResult&)>>(std::move(done));
    const QPointer<QObject> asker(context);
    const auto report = [state, asker](const DesktopOpenResult& result) {
        // Emptied before the call, so a later signal finds nothing to run, even one that arrives
        // while the callback is still running.
        const auto callback = std::exchange(*state, nullptr);
        if (callback && asker)
            callback(result);
    };
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, report](QProcess::ProcessError error) {
                         // A crash also raises this signal, but finished follows it and reports
                         // there. After a failed start finished never comes, so this branch must
                         // report and free the process itself.
                         if (error != QProcess::FailedToStart)
                             return;
                         report({false, QString::fromLatin1(kOpener) + QStringLiteral(": ")
                                            + process->errorString()});
                         process->deleteLater();
                     });
    QObject::connect(
        process, &QProcess::finished, process,
        [process, report](int exitCode, QProcess::ExitStatus status) {
            if (status == QProcess::NormalExit && exitCode == 0) {
                report({true, QString()});
            } else {
                QString reason = lastLine(process->readAllStandardError().left(kMaxErrorBytes));
                if (reason.isEmpty())
                    reason = status == QProcess::NormalExit
                                 ? QStringLiteral("%1 ended with status %2")
                                       .arg(QString::fromLatin1(kOpener))
                                       .arg(exitCode)
                                 : QStringLiteral("%1 crashed").arg(QString::fromLatin1(kOpener));
                report({false, reason});
            }
            process->deleteLater();
        });
    // The process is the timer's context, so the timer dies with it. If xdg-open fails after this
    // has fired, the asker has already been told it opened.
    QTimer::singleShot(kDesktopOpenWaitMs, process, [report] { report({true, QString()}); });
    process->start(QIODevice::ReadOnly);
}

}  // namespace tavrin::platform
