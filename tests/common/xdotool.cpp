#include "common/xdotool.h"

#include <QDebug>
#include <QProcess>

namespace tavrin::test {

bool xdotool(const QStringList& arguments) {
    QProcess tool;
    tool.start("xdotool", arguments);
    if (!tool.waitForFinished(30000) || tool.exitCode() != 0) {
        qWarning() << "xdotool" << arguments << tool.readAllStandardError();
        return false;
    }
    return true;
}

}  // namespace tavrin::test
