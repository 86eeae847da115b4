/*
 * Takes add-on packages through install, update, uninstall and interrupted runs, and compares the
 * files left behind with the expected ones. Queueing writes a job file, and for an install a
 * staged copy of the package, into the state directory; Installation::probe then works on that job
 * in a process of its own, so it can die halfway without ending the test. Expected and actual
 * contents meet as Tree maps from treeOf and installedTree. initTestCase signs the two libraries
 * that the tests share, and every installation has its own name, which keeps their states apart.
 */
#include "addon_fixture.h"
#include "addons/addon_internal.h"
#include "addons/addon_jobs.h"
#include "addons/addon_package.h"
#include "addons/addon_registry.h"
#include "addons/consent_receipt.h"
#include "addons/restart_handover.h"
#include "common/tavrin_test.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>

// Queueing in this process, application in the probe program of a made-up installation (as
// the add-on manager would), crashes injected by aborting the probe after a chosen step.
class TestJobTransaction : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void installUpdateUninstall();
    void manualUninstall();
    void queueRefusals_data();
    void queueRefusals();
    void crashAtEveryStep_data();
    void crashAtEveryStep();
    void crashDuringRecovery();
    void failedChangeRollsBack();
    void manualFileLists_data();
    void manualFileLists();
    void ownedPaths();
    void refusedJobFiles_data();
    void refusedJobFiles();
    void lockedStateDirectory();
    void pendingOperationsAfterRestart();

private:
    using Tree = QMap<QString, QString>;  // relative path -> SHA-256
    // Writes an archive with the given payload and returns its path, or an empty string if the
    // file could not be written.
    QString package(const QString& name, const QString& version,
                    const QMap<QString, QByteArray>& payload);
    QMap<QString, QByteArray> version1() const;
    QMap<QString, QByteArray> version2() const;
    static Tree treeOf(const QMap<QString, QByteArray>& payload);
    static Tree installedTree(const QString& application);
    // Reads the package first, because the receipt handed to queueInstall must be made from that
    // same package. False means that reading or queueing failed, with the reason in error.
    bool queue(const addontest::Installation& installation, const QString& packagePath,
               QString* error = nullptr);
    // Version 1.0.0 of the add-on queued, or queued and applied.
    void queueFirstVersion(const addontest::Installation& installation);
    void installFirstVersion(const addontest::Installation& installation);

    std::unique_ptr<addontest::SigningAuthority> maker_;
    // Signed libraries of the two versions. They differ in their bytes, so a digest tells which
    // one is installed.
    QByteArray entry1_;
    QByteArray entry2_;
    // Counts up over the whole run, so two packages called "v1" do not overwrite each other in the
    // shared folder.
    int serial_ = 0;
};

namespace {

const QString kId = "tavrin-atem-addon";
// Relative to the installation directory, as are the payload paths and the paths in a job's file
// list.
const QString kEntry = "switcher-addons/tavrin-atem-addon.so";

QString digest(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A missing or unreadable file gives an empty object, whose fields read as empty strings.
// crashAtEveryStep depends on this when the job is already gone.
QJsonObject readObject(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Without a record each lookup falls through to an empty value, so the result is an empty string,
// not an error.
QString installedVersion(const QString& application) {
    return tavrin::addons::installed(application, kId)
        .value("manifest")
        .toObject()
        .value("version")
        .toString();
}

// The suffixes in use are ".job.json" for the job, ".tavrinaddon" for the staged package,
// ".error.txt" for the last failure and ".backup" for the folder with the saved files.
QString stateFile(const QString& application, const QString& suffix) {
    return tavrin::addons::stateDirectory(application) + "/" + kId + suffix;
}

}  // namespace

void TestJobTransaction::initTestCase() {
    maker_ = std::make_unique<addontest::SigningAuthority>(tavrin::test::scratchDirectory()
                                                           + "/maker-ca");
    QVERIFY(maker_->ready());
    QString failure;
    // The text is appended before signing, so the signature covers it and both variants remain
    // validly signed.
    entry1_ = maker_->sign(addontest::nativeElf() + "version 1", "TEAM1", &failure);
    entry2_ = maker_->sign(addontest::nativeElf() + "version 2", "TEAM1", &failure);
    QVERIFY2(!entry1_.isEmpty() && !entry2_.isEmpty(), qPrintable(failure));
}

QMap<QString, QByteArray> TestJobTransaction::version1() const {
    return {{kEntry, entry1_},
            {"switcher-addons/data/a.txt", "alpha 1"},
            {"switcher-addons/data/sub/b.txt", "beta 1"}};
}

// Against version1() this covers the three cases of an update: the library and a.txt are replaced,
// sub/b.txt is dropped and c.txt is new.
QMap<QString, QByteArray> TestJobTransaction::version2() const {
    return {{kEntry, entry2_},
            {"switcher-addons/data/a.txt", "alpha 2"},
            {"switcher-addons/data/c.txt", "gamma 2"}};
}

QString TestJobTransaction::package(const QString& name, const QString& version,
                                    const QMap<QString, QByteArray>& payload) {
    QList<addontest::ZipEntry> entries = addontest::packageEntries(kId, version);
    // The last of the fixture's default entries makes way for the payload given by the caller.
    entries.removeLast();
    for (auto it = payload.cbegin(); it != payload.cend(); ++it)
        entries.append(addontest::ZipEntry("payload/" + it.key().toUtf8(), it.value()));
    // The first package of a run named "v1" becomes packages/v1-1.tavrinaddon, a later one v1-2 or
    // higher.
    const QString path = tavrin::test::scratchDirectory() + "/packages/" + name + "-"
                         + QString::number(++serial_) + ".tavrinaddon";
    return addontest::writeFile(path, addontest::zipArchive(entries)) ? path : QString();
}

TestJobTransaction::Tree TestJobTransaction::treeOf(const QMap<QString, QByteArray>& payload) {
    Tree tree;
    for (auto it = payload.cbegin(); it != payload.cend(); ++it)
        tree.insert(it.key(), digest(it.value()));
    return tree;
}

TestJobTransaction::Tree TestJobTransaction::installedTree(const QString& application) {
    const QString base = tavrin::addons::installationDirectory(application);
    Tree tree;
    // Hidden and system entries are included so that a leftover temporary file would show up as a
    // difference. Folders are not listed; tests that care about an emptied folder check it
    // separately.
    QDirIterator it(base, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        // Relative keys make the map comparable with treeOf, whose keys are the payload paths.
        tree.insert(QDir(base).relativeFilePath(path), digest(file.readAll()));
    }
    return tree;
}

bool TestJobTransaction::queue(const addontest::Installation& installation,
                               const QString& packagePath, QString* error) {
    tavrin::addons::Package read;
    if (!tavrin::addons::readPackage(packagePath, &read, error))
        return false;
    // The empty strings leave optional arguments unset; the second of them is the expected catalog
    // version, which queueRefusals fills in.
    return tavrin::addons::queueInstall(installation.bin(), packagePath, QString(), QString(),
                                        QString(), tavrin::addons::consentReceipt(read), error);
}

void TestJobTransaction::queueFirstVersion(const addontest::Installation& installation) {
    QVERIFY(installation.ready());
    QString text;
    QVERIFY2(queue(installation, package("v1", "1.0.0", version1()), &text), qPrintable(text));
}

void TestJobTransaction::installFirstVersion(const addontest::Installation& installation) {
    queueFirstVersion(installation);
    // A failed QVERIFY returns just from the function it stands in. Without this question the
    // probe would be started with no job queued; callers of this helper ask the same for the same
    // reason.
    if (QTest::currentTestFailed())
        return;
    QString output;
    const int code = installation.probe(
        {"apply", tavrin::addons::jobPath(installation.bin(), kId), "0"}, &output);
    QVERIFY2(code == 0, qPrintable(output));
}

void TestJobTransaction::installUpdateUninstall() {
    using namespace tavrin::addons;
    addontest::Installation installation("full-cycle", *maker_);
    QVERIFY(installation.ready());
    const QString application = installation.bin();
    const QString job = jobPath(application, kId);
    // Planted so that the check further down can show that a successful request clears an old
    // failure.
    QVERIFY(addontest::writeFile(stateFile(application, ".error.txt"), "earlier failure"));

    // Queue: staged copy, job file, manager started with the apply form.
    const QString first = package("v1", "1.9.9", version1());
    QString error;
    QVERIFY2(queue(installation, first, &error), qPrintable(error));
    const QJsonObject queued = readObject(job);
    QCOMPARE(queued["operation"].toString(), QString("install"));
    QCOMPARE(queued["root"].toString(), application);
    // The job names the staged copy, not the file the user picked, so the original may move or
    // change after queueing. The digest beside it ties the job to these bytes.
    QCOMPARE(queued["package"].toString(), stateFile(application, ".tavrinaddon"));
    QCOMPARE(queued["sha256"].toString(), fileSha256(first));
    QCOMPARE(fileSha256(stateFile(application, ".tavrinaddon")), fileSha256(first));
    QVERIFY(!QFileInfo::exists(stateFile(application, ".error.txt")));
    // The manager runs as a separate process and may not have written its log yet, hence the
    // polling for up to 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(installation.managerLog()).size() > 0, 30000);
    QFile log(installation.managerLog());
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The log holds one argument per line. The process ID is that of this test, since it did the
    // queueing.
    QCOMPARE(QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts),
             QStringList({"--apply", job, "--parent-pid",
                          QString::number(QCoreApplication::applicationPid())}));
    // A waiting job blocks a further request for the same add-on, even one of another kind.
    QVERIFY(!queueUninstall(application, kId, &error));
    QCOMPARE(error, QString("An operation is already waiting for this add-on."));

    QString output;
    QCOMPARE(installation.probe({"apply", job, "0"}, &output), 0);
    QCOMPARE(installedTree(application), treeOf(version1()));
    const QString installationDir = installationDirectory(application);
    // rwxr-xr-x and rw-r--r--, as Qt reports them to the file's owner.
    QCOMPARE(int(QFile::permissions(installationDir + "/" + kEntry)), 0x7755);
    QCOMPARE(int(QFile::permissions(installationDir + "/switcher-addons/data/a.txt")), 0x6644);
    const QJsonObject record = installed(application, kId);
    QCOMPARE(record.keys(), QStringList({"agreements", "consent", "files", "manifest", "notices",
                                         "readme", "root", "sha256"}));
    QCOMPARE(record["sha256"].toString(), fileSha256(first));
    QCOMPARE(record["readme"].toString(), QString("# Add-on\n"));
    // The record holds the text of the agreement itself, so it can still be shown once the staged
    // package is gone.
    QCOMPARE(
        QByteArray::fromBase64(record["agreements"][0]["contentsBase64"].toString().toLatin1()),
        QByteArray("You may use this add-on with Tavrin.\n"));
    // After a success the record is what remains in the state directory for this add-on; a
    // leftover job would block the next request.
    for (const char* leftover : {".job.json", ".tavrinaddon", ".backup", ".error.txt"})
        QVERIFY2(!QFileInfo::exists(stateFile(application, leftover)), leftover);

    // Same or older version again: refused while queueing.
    QVERIFY(!queue(installation, package("again", "1.9.9", version1()), &error));
    QCOMPARE(error, QString("The installed version is already current or newer."));

    // Update: 1.10.0 is newer than 1.9.9; the file it no longer ships goes, with its folder.
    QVERIFY2(queue(installation, package("v2", "1.10.0", version2()), &error), qPrintable(error));
    QCOMPARE(installation.probe({"apply", job, "0"}, &output), 0);
    QCOMPARE(installedTree(application), treeOf(version2()));
    // installedTree lists files, so an empty "sub" folder would go unnoticed without this check.
    QVERIFY(!QFileInfo::exists(installationDir + "/switcher-addons/data/sub"));
    QCOMPARE(installedVersion(application), QString("1.10.0"));

    // Uninstall removes what the record lists and the emptied folders, not the top folder.
    QVERIFY2(queueUninstall(application, kId, &error), qPrintable(error));
    QCOMPARE(readObject(job)["operation"].toString(), QString("uninstall"));
    QCOMPARE(installation.probe({"apply", job, "0"}, &output), 0);
    QVERIFY(installedTree(application).isEmpty());
    QVERIFY(QFileInfo(installationDir + "/switcher-addons").isDir());
    QVERIFY(!QFileInfo::exists(installationDir + "/switcher-addons/data"));
    QVERIFY(!QFileInfo::exists(recordPath(application, kId)));
    // The job file is gone by now, and a second run on it still ends with 0.
    QCOMPARE(installation.probe({"apply", job, "0"}, &output), 0);  // nothing to do
}

void TestJobTransaction::manualUninstall() {
    using namespace tavrin::addons;
    addontest::Installation installation("manual", *maker_);
    QVERIFY(installation.ready());
    const QString application = installation.bin();
    QString error;
    // With neither a record nor a file at the entry path there is nothing to remove, and the
    // request is refused.
    QVERIFY(!queueUninstall(application, kId, &error));
    QCOMPARE(error, QString("No manual add-on files were selected."));
    QVERIFY(!queueUninstall(application, "tavrin-other-addon", &error));
    QCOMPARE(error, QString("Invalid add-on target."));

    const QString placed = addonFilePath(application, kId);
    // A neighbour in the same folder that no list mentions; it has to outlive the removal.
    const QString other = installationDirectory(application) + "/switcher-addons/other.txt";
    QVERIFY(addontest::writeFile(placed, entry1_));
    QVERIFY(addontest::writeFile(other, "kept"));
    QVERIFY2(queueUninstall(application, kId, &error), qPrintable(error));
    const QJsonObject job = readObject(jobPath(application, kId));
    // Without a record the request turns into a manual removal. The job then lists the file found
    // at the entry path with its digest at that moment, which is what the probe compares before it
    // deletes.
    QCOMPARE(job["operation"].toString(), QString("manual-uninstall"));
    QCOMPARE(job["manualFiles"].toArray(),
             QJsonArray({QJsonObject{{"path", kEntry}, {"sha256", digest(entry1_)}}}));

    // Changed since it was inspected: refused, nothing removed, error file written.
    QVERIFY(addontest::writeFile(placed, entry2_));
    QString output;
    QCOMPARE(installation.probe({"apply", jobPath(application, kId), "0"}, &output), 1);
    // "apply" prints its result number ahead of the message, and the process exits with the same
    // number.
    QCOMPARE(output, "1 An installed file changed: " + kEntry);
    QVERIFY(QFileInfo::exists(placed));
    QFile errorFile(stateFile(application, ".error.txt"));
    QVERIFY(errorFile.open(QIODevice::ReadOnly));
    QCOMPARE(errorFile.readAll(), ("An installed file changed: " + kEntry).toUtf8());

    // The refused job no longer blocks the add-on, so a new one can be queued; it takes the digest
    // of the file as it is now, entry2_, and therefore goes through.
    QVERIFY2(queueUninstall(application, kId, &error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(stateFile(application, ".error.txt")));
    QCOMPARE(installation.probe({"apply", jobPath(application, kId), "0"}, &output), 0);
    QVERIFY(!QFileInfo::exists(placed));
    QVERIFY(QFileInfo::exists(other));
}

void TestJobTransaction::queueRefusals_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("error");
    QTest::newRow("older version") << "older"
                                   << "The installed version is already current or newer.";
    QTest::newRow("unmanaged file") << "unmanaged"
                                    << "An unmanaged file already exists: " + kEntry;
    QTest::newRow("installed file edited")
        << "edited"
        << "An installed file was changed: switcher-addons/data/a.txt";
    QTest::newRow("installed file deleted")
        << "deleted"
        << "An installed file was changed: switcher-addons/data/sub/b.txt";
    QTest::newRow("consent of another package")
        << "consent"
        << "Agreement to this package is required before installation.";
    QTest::newRow("catalog version differs") << "catalog"
                                             << "The package does not match the catalog.";
    QTest::newRow("manager missing") << "manager"
                                     << "The add-on manager executable is missing.";
    QTest::newRow("installation folder is a link") << "linked"
                                                   << "The add-on directory uses a link.";
    // The path of the link is known once the installation exists, so the text stops here and
    // queueRefusals appends the path.
    QTest::newRow("folder on the way is a link") << "inner-link"
                                                 << "A destination uses a link: ";
}

// Sets up one obstacle per row while the rest of the request stays valid, so the message has to
// come from that obstacle. The request itself is the same call for every row.
void TestJobTransaction::queueRefusals() {
    QFETCH(QString, situation);
    QFETCH(QString, error);
    using namespace tavrin::addons;
    addontest::Installation installation("refusal-" + situation, *maker_);
    QVERIFY(installation.ready());
    const QString application = installation.bin();
    const QString installationDir = installationDirectory(application);
    // These rows need a recorded version 2.0.0 to compare with; the others start from an empty
    // installation.
    const bool installFirst =
        situation == "older" || situation == "edited" || situation == "deleted";
    if (installFirst) {
        QString text;
        QVERIFY2(queue(installation, package("v1", "2.0.0", version1()), &text), qPrintable(text));
        QCOMPARE(installation.probe({"apply", jobPath(application, kId), "0"}), 0);
    }
    // 1.99.99 is below 2.0.0 in spite of its larger later parts. The other rows use 3.0.0, which
    // gets past the version check to the refusal they are after.
    QString newer = package("v2", situation == "older" ? "1.99.99" : "3.0.0", version2());
    tavrin::addons::Package read;
    QVERIFY(readPackage(newer, &read));
    QJsonObject consent = consentReceipt(read);
    QString expectedVersion;
    if (situation == "unmanaged")
        QVERIFY(addontest::writeFile(installationDir + "/" + kEntry, "placed by hand"));
    if (situation == "edited")
        QVERIFY(addontest::writeFile(installationDir + "/switcher-addons/data/a.txt", "edited"));
    if (situation == "deleted")
        QVERIFY(QFile::remove(installationDir + "/switcher-addons/data/sub/b.txt"));
    if (situation == "consent") {
        // Same id and version as the package to be installed but another payload, so the receipt
        // is well formed and differs in the archive digest.
        tavrin::addons::Package other;
        QVERIFY(readPackage(package("other", "3.0.0", version1()), &other));
        consent = consentReceipt(other);
    }
    // The package says 3.0.0, one patch step below what the catalog is made to expect.
    if (situation == "catalog")
        expectedVersion = "3.0.1";
    if (situation == "manager")
        QVERIFY(QFile::remove(application + "/tavrin-addon-manager"));
    if (situation == "linked") {
        const QString real = tavrin::test::scratchDirectory() + "/elsewhere-" + situation;
        QVERIFY(QDir().mkpath(real));
        // Creates just the parent, because the link needs the name of the installation directory
        // to be free.
        QVERIFY(QDir().mkpath(QFileInfo(installationDir).absolutePath()));
        QVERIFY(QFile::link(real, installationDir));
    }
    if (situation == "inner-link") {
        const QString real = tavrin::test::scratchDirectory() + "/elsewhere-" + situation;
        QVERIFY(QDir().mkpath(real));
        QVERIFY(QDir().mkpath(installationDir));
        QVERIFY(QFile::link(real, installationDir + "/switcher-addons"));
        error += installationDir + "/switcher-addons";
    }
    QVERIFY(addontest::writeFile(stateFile(application, ".error.txt"), "earlier failure"));

    QString text;
    QVERIFY(
        !queueInstall(application, newer, QString(), expectedVersion, QString(), consent, &text));
    QCOMPARE(text, error);
    // A refused request leaves no job, no staged copy, and the earlier error in place.
    QVERIFY(!QFileInfo::exists(jobPath(application, kId)));
    QVERIFY(!QFileInfo::exists(stateFile(application, ".tavrinaddon")));
    QVERIFY(QFileInfo::exists(stateFile(application, ".error.txt")));
}

void TestJobTransaction::crashAtEveryStep_data() {
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<bool>("tamper");  // after the crash, the staged package is altered
    // An occurrence counts how often the step has been reached, from 1. The update removes the
    // three files of version 1 and writes the three of version 2, so "removed" 3 and "written" 3
    // are the last of their kind.
    const struct {
        const char* step;
        int occurrence;
    } steps[] = {{"backed-up", 1}, {"write-ahead", 1}, {"removed", 1},    {"removed", 3},
                 {"written", 1},   {"written", 2},     {"written", 3},    {"permissions", 1},
                 {"record", 1},    {"pruned", 1},      {"job-removed", 1}};
    for (const auto& s : steps) {
        // Runs each crash point twice, with the staged package intact and altered; the 11 points
        // give 22 rows.
        for (const bool tamper : {false, true}) {
            QTest::addRow("%s %d%s", s.step, s.occurrence, tamper ? " then refused" : "")
                << QString(s.step) << s.occurrence << tamper;
        }
    }
}

void TestJobTransaction::crashAtEveryStep() {
    QFETCH(QString, step);
    QFETCH(int, occurrence);
    QFETCH(bool, tamper);
    using namespace tavrin::addons;
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    addontest::Installation installation("crash-" + tag, *maker_);
    QVERIFY(installation.ready());
    const QString application = installation.bin();
    const QString job = jobPath(application, kId);
    QString text;
    // Version 1 has to be in place first, since a crash in a first installation would have no old
    // files to bring back.
    installFirstVersion(installation);
    if (QTest::currentTestFailed())
        return;
    const Tree oldTree = treeOf(version1());
    const Tree newTree = treeOf(version2());
    QCOMPARE(installedTree(application), oldTree);
    QVERIFY2(queue(installation, package("v2", "2.0.0", version2()), &text), qPrintable(text));

    QString output;
    // -1: the process died at the step, before it printed anything.
    const int crashCode =
        installation.probe({"apply", job, "0", step, QString::number(occurrence)}, &output);
    QVERIFY2(crashCode == -1, qPrintable(output));
    // After "job-removed" there is no job file, so the stage reads as empty and the check below
    // applies: the tree must be complete. While the stage is "applying" a mixture of both versions
    // is allowed, as the next run sorts it out.
    const QString stage = readObject(job)["stage"].toString();
    const Tree afterCrash = installedTree(application);
    // Without "applying" in the job the installation is exactly one of the two.
    if (stage != "applying")
        QVERIFY(afterCrash == oldTree || afterCrash == newTree);

    // A late crash may leave no staged copy to alter. The row then goes on like its twin and may
    // end with version 2.
    if (tamper && QFileInfo::exists(stateFile(application, ".tavrinaddon")))
        QVERIFY(addontest::writeFile(stateFile(application, ".tavrinaddon"), "changed"));
    // Run again without a crash step, as the next manager would be: it deals with whatever the
    // dead one left and then carries on with the job.
    const int code = installation.probe({"apply", job, "0"}, &output);
    const Tree recovered = installedTree(application);
    // Two results are allowed, the new version complete or the old one complete. A refusal is
    // acceptable just in the rows that altered the package, and then the old files must be back.
    if (code == 0) {
        QCOMPARE(recovered, newTree);
        QCOMPARE(installedVersion(application), QString("2.0.0"));
    } else {
        QVERIFY2(tamper, qPrintable(output));
        QCOMPARE(output, QString("1 The staged package changed or is invalid."));
        QCOMPARE(recovered, oldTree);
        QCOMPARE(installedVersion(application), QString("1.0.0"));
        // Digests say nothing about modes. The mask 0x7000 keeps the owner's digit, so the
        // restored library must be readable, writable and executable for its owner.
        QCOMPARE(QFile::permissions(installationDirectory(application) + "/" + kEntry) & 0x7000,
                 QFileDevice::Permissions(0x7000));
    }
    // Holds for both results: a refused job is cleared away like a finished one and does not block
    // the next request.
    QVERIFY(!QFileInfo::exists(job));
    QVERIFY(!QFileInfo::exists(stateFile(application, ".tavrinaddon")));
    // A crash between removing the finished job and clearing its backups leaves spare backups,
    // which the add-on's next job clears; the installation itself is complete.
    if (step != "job-removed")
        QVERIFY(!QFileInfo::exists(stateFile(application, ".backup")));
}

void TestJobTransaction::crashDuringRecovery() {
    using namespace tavrin::addons;
    addontest::Installation installation("crash-in-recovery", *maker_);
    QVERIFY(installation.ready());
    const QString application = installation.bin();
    const QString job = jobPath(application, kId);
    QString text;
    installFirstVersion(installation);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(queue(installation, package("v2", "2.0.0", version2()), &text), qPrintable(text));
    // Dies at the second of three files written, with the old files already removed, so the
    // installation is a mixture of neither version.
    QCOMPARE(installation.probe({"apply", job, "0", "written", "2"}), -1);
    // The next manager dies while it puts the old files back; the one after finishes the job.
    QCOMPARE(installation.probe({"apply", job, "0", "restored", "2"}), -1);
    // The stage must survive the second crash. It tells the next manager that the tree is still
    // unfinished and the backups are still needed.
    QCOMPARE(readObject(job)["stage"].toString(), QString("applying"));
    // The staged package was left alone, so after going back to version 1 the same job can go on
    // to version 2.
    QCOMPARE(installation.probe({"apply", job, "0"}), 0);
    QCOMPARE(installedTree(application), treeOf(version2()));
    QVERIFY(!QFileInfo::exists(stateFile(application, ".backup")));
}

void TestJobTransaction::failedChangeRollsBack() {
    using namespace tavrin::addons;
    addontest::Installation installation("rollback", *maker_);
    QVERIFY(installation.ready());
    const QString application = installation.bin();
    const QString job = jobPath(application, kId);
    QString text;
    installFirstVersion(installation);
    if (QTest::currentTestFailed())
        return;
    const QString a = installationDirectory(application) + "/switcher-addons/data/a.txt";
    // Changes the mode but not the contents, so the queueing check for edited files still passes.
    // The mode differs from the usual 644 on purpose: a rollback that wrote default modes would be
    // caught.
    QVERIFY(QFile::setPermissions(
        a, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    const QJsonObject oldRecord = installed(application, kId);

    // The second library is not signed: it is written, checked, and everything is undone.
    QMap<QString, QByteArray> payload = version2();
    // The entry library of version2() is validly signed, so the failure shows that a second
    // library in the payload is checked as well.
    payload.insert("switcher-addons/libhelper.so", addontest::nativeElf());
    QVERIFY2(queue(installation, package("v2", "2.0.0", payload), &text), qPrintable(text));
    QString output;
    QCOMPARE(installation.probe({"apply", job, "0"}, &output), 1);
    QCOMPARE(output, QString("1 The add-on code signature is missing or invalid."));
    QCOMPARE(installedTree(application), treeOf(version1()));
    QCOMPARE(int(QFile::permissions(a)), 0x6604);  // rw----r-- as before, not rw-r--r--
    // Compares the whole record, so the consent, file list and digest of the first version have to
    // be back too, not just its version number.
    QCOMPARE(installed(application, kId), oldRecord);
    QFile errorFile(stateFile(application, ".error.txt"));
    QVERIFY(errorFile.open(QIODevice::ReadOnly));
    QCOMPARE(errorFile.readAll(), QByteArray("The add-on code signature is missing or invalid."));
    QVERIFY(!QFileInfo::exists(job));
    QVERIFY(!QFileInfo::exists(stateFile(application, ".tavrinaddon")));
    QVERIFY(!QFileInfo::exists(stateFile(application, ".backup")));
}

void TestJobTransaction::manualFileLists_data() {
    QTest::addColumn<QJsonArray>("files");
    QTest::addColumn<QString>("error");  // empty: valid
    // Has the form of a digest but belongs to no file. The first row is valid all the same, as the
    // list is judged by its form and the disk is not consulted.
    const QString sha = QString(64, 'a');
    const QJsonObject entry{{"path", kEntry}, {"sha256", sha}};
    const QString invalid = "Invalid manual add-on file list.";
    QTest::newRow("the entry path") << QJsonArray{entry} << "";
    QTest::newRow("empty") << QJsonArray() << "No manual add-on files were selected.";
    QTest::newRow("entry path twice") << QJsonArray{entry, entry} << invalid;
    QJsonObject third = entry;
    // An entry has exactly two keys; one more makes the list invalid even though path and digest
    // are right.
    third["size"] = 5;
    QTest::newRow("third key") << QJsonArray{third} << invalid;
    QJsonObject upper = entry;
    upper["sha256"] = sha.toUpper();
    QTest::newRow("digest in capitals") << QJsonArray{upper} << invalid;
    QJsonObject otherCase = entry;
    // The path has to match letter for letter here, whereas ownedPath ignores the case of the
    // folder.
    otherCase["path"] = kEntry.toUpper();
    QTest::newRow("path in other case") << QJsonArray{otherCase} << invalid;
    QTest::newRow("not an object") << QJsonArray{kEntry} << invalid;
}

void TestJobTransaction::manualFileLists() {
    QFETCH(QJsonArray, files);
    QFETCH(QString, error);
    // The marker shows that a valid list leaves the caller's error text as it was.
    QString text = "untouched";
    QCOMPARE(tavrin::addons::validManualFiles(kId, files, &text), error.isEmpty());
    QCOMPARE(text, error.isEmpty() ? QString("untouched") : error);
}

void TestJobTransaction::ownedPaths() {
    using tavrin::addons::ownedPath;
    // The top folder is matched without regard to case. The lines below refuse another add-on's
    // folder, the bare folder without a file in it, and a path that leaves it again through "..".
    QVERIFY(ownedPath("tavrin-vst3-addon", "AUDIO-ADDONS/tavrin-vst3-addon/x"));
    QVERIFY(ownedPath("tavrin-vst3-addon", "audio-addons/x"));
    QVERIFY(!ownedPath("tavrin-vst3-addon", "switcher-addons/x.so"));
    QVERIFY(!ownedPath("tavrin-vst3-addon", "audio-addons"));
    QVERIFY(!ownedPath("tavrin-vst3-addon", "audio-addons/../switcher-addons/x"));
    // A leading slash turns an otherwise correct path into an absolute one, which must be refused
    // for every known id.
    for (const QString& id : tavrin::addons::ids())
        QVERIFY(!ownedPath(id, "/" + tavrin::addons::entryPath(id)));
    QVERIFY(!ownedPath("tavrin-other-addon", "switcher-addons/x"));
    QString error;
    // The scratch directory is no installation, yet the first message is about the path: its form
    // is checked before the installation is looked for. A well-formed "a/b" gets as far as the
    // second check.
    QVERIFY(!tavrin::addons::safeDestination(tavrin::test::scratchDirectory(), "a/../b", &error));
    QCOMPARE(error, QString("Invalid destination path."));
    QVERIFY(!tavrin::addons::safeDestination(tavrin::test::scratchDirectory(), "a/b", &error));
    QCOMPARE(error, QString("The Tavrin installation was not found."));
}

void TestJobTransaction::refusedJobFiles_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("output");
    QTest::newRow("job copied outside the state directory")
        << "outside"
        << "1 Invalid add-on manager state directory.";
    QTest::newRow("job under another id's name") << "renamed"
                                                 << "1 Invalid add-on manager state directory.";
    QTest::newRow("job naming a package elsewhere")
        << "package"
        << "1 The staged package changed or is invalid.";
    // Ends where the path of the link follows; refusedJobFiles appends it, as it does for the
    // edited recovery file.
    QTest::newRow("destination replaced by a link") << "link"
                                                    << "1 A destination uses a link: ";
    // The result here is 2, not 1, and the job has to stay behind in its "applying" stage, since
    // it still lists the backups of the half-changed files.
    QTest::newRow("recovery file edited") << "backup"
                                          << "2 Recovery file is invalid: ";
}

void TestJobTransaction::refusedJobFiles() {
    QFETCH(QString, situation);
    QFETCH(QString, output);
    using namespace tavrin::addons;
    addontest::Installation installation("refused-job-" + situation, *maker_);
    QVERIFY(installation.ready());
    const QString application = installation.bin();
    QString job = jobPath(application, kId);
    QString text;
    queueFirstVersion(installation);
    if (QTest::currentTestFailed())
        return;
    const QString installationDir = installationDirectory(application);
    const QString elsewhere = tavrin::test::scratchDirectory() + "/elsewhere-" + situation;
    if (situation == "outside") {
        // Writing an empty file first creates the folder. It is removed again because QFile::copy
        // does not replace an existing file.
        QVERIFY(addontest::writeFile(elsewhere + "/" + kId + ".job.json", {}));
        QFile::remove(elsewhere + "/" + kId + ".job.json");
        QVERIFY(QFile::copy(job, elsewhere + "/" + kId + ".job.json"));
        job = elsewhere + "/" + kId + ".job.json";
    } else if (situation == "renamed") {
        // The contents still name the first add-on while the file name claims the second, so the
        // two no longer agree.
        const QString renamed = jobPath(application, "tavrin-vst3-addon");
        QVERIFY(QFile::rename(job, renamed));
        job = renamed;
    } else if (situation == "package") {
        // The named file would be deleted with a refused job if it were trusted.
        QVERIFY(QFile::copy(stateFile(application, ".tavrinaddon"), elsewhere + ".tavrinaddon"));
        // The copy has the same bytes, so the digest in the job still fits; the location alone
        // makes the job unacceptable.
        QJsonObject object = readObject(job);
        object["package"] = elsewhere + ".tavrinaddon";
        QVERIFY(addontest::writeFile(job, QJsonDocument(object).toJson()));
    } else if (situation == "link") {
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().mkpath(installationDir));
        // Placed after queueing, because a link that was already there would have been refused at
        // that point. It shows that the probe checks the destination again for itself.
        QVERIFY(QFile::link(elsewhere, installationDir + "/switcher-addons"));
        output += installationDir + "/switcher-addons";
    } else if (situation == "backup") {
        // An installed version is needed first, as a fresh installation has no old files to save.
        // The crash at the first file written then leaves a job in the "applying" stage with its
        // backups.
        QCOMPARE(installation.probe({"apply", job, "0"}), 0);
        QVERIFY2(queue(installation, package("v2", "2.0.0", version2()), &text), qPrintable(text));
        QCOMPARE(installation.probe({"apply", job, "0", "written", "1"}), -1);
        const QJsonArray backups = readObject(job)["backups"].toArray();
        QVERIFY(addontest::writeFile(stateFile(application, ".backup/0"), "tampered"));
        // The message names the file as the job lists it, and entry 0 of that list belongs to
        // ".backup/0", the file altered above.
        output += backups[0].toString();
    }
    QString result;
    // The exit code is not looked at separately, because the output starts with the same number.
    installation.probe({"apply", job, "0"}, &result);
    QCOMPARE(result, output);
    if (situation == "package")
        QVERIFY(QFileInfo::exists(elsewhere + ".tavrinaddon"));
    if (situation == "backup")
        QCOMPARE(readObject(job)["stage"].toString(), QString("applying"));
    // In these rows the job is refused before anything is written, so the installation stays
    // empty.
    if (situation == "outside" || situation == "renamed" || situation == "link")
        QVERIFY(installedTree(application).isEmpty());
}

void TestJobTransaction::lockedStateDirectory() {
    using namespace tavrin::addons;
    addontest::Installation installation("locked", *maker_);
    QVERIFY(installation.ready());
    const QString application = installation.bin();
    queueFirstVersion(installation);
    if (QTest::currentTestFailed())
        return;
    // Takes the lock that the manager uses, from this process, so the probe finds it held by
    // another. A wait of 0 means that the lock must be free right now.
    QLockFile other(stateDirectory(application) + "/manager.lock");
    QVERIFY(other.tryLock(0));
    QString output;
    // The shipped wait is 30 s; what matters is that the lock still held at its end refuses.
    QCOMPARE(installation.probe({"apply", jobPath(application, kId), "0", "--lock-wait-ms=300"},
                                &output),
             2);
    QCOMPARE(output, QString("2 Another add-on operation is active."));
    // Being locked out is no failure of the job: it stays queued for a later run, and no error
    // file is written that a restart would report.
    QVERIFY(QFileInfo::exists(jobPath(application, kId)));
    QVERIFY(!QFileInfo::exists(stateFile(application, ".error.txt")));
    QVERIFY(installedTree(application).isEmpty());
}

void TestJobTransaction::pendingOperationsAfterRestart() {
    using namespace tavrin::addons;
    addontest::Installation installation("restart", *maker_);
    QVERIFY(installation.ready());
    const QString application = installation.bin();
    QString text;
    queueFirstVersion(installation);
    if (QTest::currentTestFailed())
        return;
    QString output;
    // Unlike "apply", "finish" prints 1 for success and 0 with a reason for failure, while its
    // exit code is still 0 for success.
    QCOMPARE(installation.probe({"finish", "0", kId}, &output), 0);
    QCOMPARE(output, QString("1"));
    QCOMPARE(installedTree(application), treeOf(version1()));

    // An unknown id is refused by name, without a job file for it being needed.
    QCOMPARE(installation.probe({"finish", "0", "tavrin-other-addon"}, &output), 1);
    QCOMPARE(output, QString("0 Invalid pending add-on ID."));

    // A job that fails leaves its error file, whose text the restart reports.
    QVERIFY(addontest::writeFile(installationDirectory(application) + "/switcher-addons/data/a.txt",
                                 "edited"));
    // Queueing an uninstall accepts the edited file; the digest is compared when the job is
    // applied, and that is where it fails.
    QVERIFY2(queueUninstall(application, kId, &text), qPrintable(text));
    QCOMPARE(installation.probe({"finish", "0", kId}, &output), 1);
    QCOMPARE(output, QString("0 An installed file changed: switcher-addons/data/a.txt"));
    // The failed job is gone after it has been reported, so the next restart does not try it
    // again.
    QVERIFY(pendingJobs(application).isEmpty());
}

TAVRIN_TEST(TestJobTransaction)
#include "tst_job_transaction.moc"
