/*
 * Supplies the setup and read-back steps around an installation made by the add-on fixture. Setup
 * copies the built programs into its bin directory, signs test libraries and packs them; read-back
 * parses the text files that the manager and the controller leave behind. Failures come back as
 * empty or null values or false, so the calling test has to check them. Signing needs a maker
 * first, and its bytes are then what a package is built from.
 */
#include "program_fixture.h"

#include "addon_fixture.h"
#include "common/tavrin_test.h"

#include "addons/addon_registry.h"

#include <QFile>
#include <QJsonObject>

namespace programtest {
namespace {

// QFile::copy refuses to overwrite, so an older copy is removed first; that result is ignored
// because the target may not exist yet.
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

std::unique_ptr<addontest::SigningAuthority> makeMaker() {
    auto maker =
        std::make_unique<addontest::SigningAuthority>(tavrin::test::scratchDirectory() + "/maker");
    // A maker that is not ready is dropped here, so callers have a single null check instead of
    // asking ready() themselves.
    return maker->ready() ? std::move(maker) : nullptr;
}

QByteArray signedTestAddon(addontest::SigningAuthority& maker, const QString& name,
                           const QString& team) {
    QString failure;
    const QByteArray bytes = maker.sign(readFile(testAddon(name)), team, &failure);
    if (bytes.isEmpty())
        qWarning("could not sign %s: %s", qPrintable(name), qPrintable(failure));
    return bytes;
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
    // Reached for Controller::None alone. Removing a missing file counts as failure, so this form
    // needs a "tavrin" file to be in bin already.
    return QFile::remove(bin + "/tavrin");
}

QString atemPackage(const QString& version, const QByteArray& executable) {
    const QString path =
        tavrin::test::scratchDirectory() + "/packages/atem-" + version + ".tavrinaddon";
    addontest::writeFile(path, addontest::zipArchive(addontest::packageEntries(
                                   "tavrin-atem-addon", version, executable)));
    return path;
}

QString installedAtemVersion(const QString& bin) {
    return tavrin::addons::installed(bin, "tavrin-atem-addon")
        .value("manifest")
        .toObject()
        .value("version")
        .toString();
}

QStringList lines(const QString& path) {
    QString text = QString::fromUtf8(readFile(path));
    // Takes off one line end only: "a\n\n" gives "a" and an empty line. An empty or unreadable
    // file gives no lines instead of one empty string.
    if (text.endsWith('\n'))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split('\n');
}

QList<QStringList> controllerRuns(const addontest::Installation& installation) {
    QList<QStringList> runs;
    // Arguments are split at the character 0x1f, so spaces inside an argument survive. An empty
    // line is a start without arguments; split would turn it into one empty argument.
    for (const QString& line : lines(installation.root() + "/controller-runs.txt"))
        runs.append(line.isEmpty() ? QStringList() : line.split(QChar(0x1f)));
    return runs;
}

qint64 launchedController(const QString& bin) {
    for (const QString& line : lines(tavrin::addons::stateDirectory(bin) + "/restart.log")) {
        // Skips the time and the process id: "T 41 Launched Controller 77" leaves "Launched
        // Controller 77", whose third word gives 77. The first matching line wins.
        const QString message = line.section(' ', 2);
        if (message.startsWith("Launched Controller "))
            return message.section(' ', 2).toLongLong();
    }
    return 0;
}

}  // namespace programtest
