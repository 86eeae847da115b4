#include "program_fixture.h"

#include "addon_fixture.h"
#include "common/tavrin_test.h"

#include <QFile>

namespace programtest {
namespace {

bool copyExecutable(const QString& from, const QString& to) {
    QFile::remove(to);
    return QFile::copy(from, to)
           && QFile::setPermissions(
               to, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

}  // namespace

QString testAddon(const QString& name) {
    return tavrin::test::buildRoot() + "/tests/test-addons/" + name + ".so";
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool installPrograms(const addontest::Installation& installation, Controller controller) {
    const QString build = tavrin::test::buildRoot();
    const QString bin = installation.bin();
    if (!copyExecutable(build + "/bin/tavrin-addon-manager", bin + "/tavrin-addon-manager")
        || !copyExecutable(build + "/bin/tavrin-addon-runtime-probe",
                           bin + "/tavrin-addon-runtime-probe"))
        return false;
    switch (controller) {
        case Controller::StandIn:
            return copyExecutable(build + "/tests/standin_controller", bin + "/tavrin");
        case Controller::Real:
            return copyExecutable(build + "/bin/tavrin", bin + "/tavrin");
        case Controller::None:
            break;
    }
    return QFile::remove(bin + "/tavrin");
}

QStringList lines(const QString& path) {
    QString text = QString::fromUtf8(readFile(path));
    if (text.endsWith('\n'))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split('\n');
}

QList<QStringList> controllerRuns(const addontest::Installation& installation) {
    QList<QStringList> runs;
    for (const QString& line : lines(installation.root() + "/controller-runs.txt"))
        runs.append(line.isEmpty() ? QStringList() : line.split(QChar(0x1f)));
    return runs;
}

}  // namespace programtest
