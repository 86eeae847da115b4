/*
 * Recognises a form by its argument count and by options at fixed positions, so a reordered or
 * surplus argument is rejected. The values are gathered in a local struct and copied out only
 * after the last check, which leaves the caller's struct untouched on failure.
 */
#include "manager_command_line.h"

namespace tavrin::addons {
namespace {

// The digits are checked first because toLongLong() alone would also take a sign or surrounding
// blanks; a number too large for qint64 then fails through ok.
bool parseProcessId(const QString& text, qint64* processId) {
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    *processId = text.toLongLong(&ok);
    return ok;
}

bool isReadyArgument(const QString& argument) {
    return argument.startsWith(QLatin1String("--ready-socket="))
           || argument.startsWith(QLatin1String("--ready-event="));
}

}  // namespace

bool parseManagerCommandLine(const QStringList& arguments, ManagerCommandLine* commandLine) {
    ManagerCommandLine parsed;
    const qsizetype count = arguments.size();
    if (count == 5 && arguments[1] == QLatin1String("--apply")
        && arguments[3] == QLatin1String("--parent-pid")) {
        parsed.form = ManagerCommandLine::Form::Apply;
        parsed.jobFile = arguments[2];
        if (!parseProcessId(arguments[4], &parsed.parentProcessId))
            return false;
    } else if (count == 4 && arguments[1] == QLatin1String("--resume-all")
               && arguments[2] == QLatin1String("--parent-pid")) {
        parsed.form = ManagerCommandLine::Form::Resume;
        if (!parseProcessId(arguments[3], &parsed.parentProcessId))
            return false;
    } else if (count >= 6 && arguments[1] == QLatin1String("--restart")
               && arguments[2] == QLatin1String("--parent-pid")
               && arguments[4].startsWith(QLatin1String("--pending-ids="))) {
        parsed.form = ManagerCommandLine::Form::Restart;
        parsed.pendingIds = arguments[4].mid(qsizetype(qstrlen("--pending-ids=")));
        // Without a ready argument "--" must stand at index 5, with one at index 6, which exists
        // because count is then at least 7.
        qsizetype separator = 5;
        if (count >= 7 && isReadyArgument(arguments[5])) {
            parsed.readyArgument = arguments[5];
            separator = 6;
        }
        if (arguments[separator] != QLatin1String("--"))
            return false;
        // Gives an empty list when "--" is the last argument.
        parsed.controllerArguments = arguments.mid(separator + 1);
        if (!parseProcessId(arguments[3], &parsed.parentProcessId))
            return false;
    } else {
        return false;
    }
    *commandLine = parsed;
    return true;
}

}  // namespace tavrin::addons
