#pragma once

#include <QString>
#include <QStringList>

// The three forms of the add-on manager's command line.

namespace tavrin::addons {

struct ManagerCommandLine {
    enum class Form { Apply, Resume, Restart };
    Form form = Form::Apply;
    qint64 parentProcessId = 0;
    QString jobFile;                  // apply
    QString pendingIds;               // restart: the text after "--pending-ids="
    QString readyArgument;            // restart: the whole ready argument; empty when absent
    QStringList controllerArguments;  // restart: everything after "--"
};

// False when the arguments (program path first) match no form or the parent process id is not
// a decimal number of 0 or more.
bool parseManagerCommandLine(const QStringList& arguments, ManagerCommandLine* commandLine);

}  // namespace tavrin::addons
