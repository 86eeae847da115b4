#include "addon_fixture.h"
#include "addon_test_server.h"
#include "addons/addon_catalog.h"
#include "addons/addon_registry.h"
#include "camera-service/loopback_device.h"
#include "common/camera_service_process.h"
#include "common/tavrin_test.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimeZone>

// The Virtual Camera and Add-ons pages as each kind of copy of the program shows them: a build
// tree (its layout without the distribution marker), an installation as `cmake --install` makes
// it (no maker's root certificate, nothing signed), one that carries the root but is not signed,
// and a signed one. The pages read where their program lies, so each copy runs them in a
// program of its own placed in it; what they say and allow is judged here, and their pictures
// go to build/screenshots for a person to look at. The desktop's xdg-open is a stand-in that
// fails as one does without a desktop.
class TestPagesInInstallations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pagesSayWhatTheCopyCanDo_data();
    void pagesSayWhatTheCopyCanDo();

private:
    bool copySigned(const QString& from, const QString& to, const QString& name);
    bool makeCopy(const QString& root, bool installed, bool withRoot, bool signedCopy);

    std::unique_ptr<addontest::SigningAuthority> maker_;
    addontest::TestServer server_;
    QString scratch_;
};

namespace {

const QString kTeam = QStringLiteral("TEAM1");
const QString kNdi = QStringLiteral("tavrin-network-video-addon");
const QString kCatalogPath = QStringLiteral("/tavrin/addon/download/catalog-linux.json");

QString notFedWithoutRoot() {
    return "The camera is not fed: this installation has no maker's root certificate, so the "
           "camera frame program's signature cannot be checked. Ask whoever built or distributes "
           "this copy of Tavrin for an installation that includes it.";
}

QString addonsWithoutRoot(const QString& root) {
    return "This installation accepts no add-ons: it has no maker's root certificate (" + root
           + "/share/tavrin/codesign-root.pem), so no add-on signature can be verified. Ask "
             "whoever built or distributes this copy of Tavrin for an installation that includes "
             "it.";
}

}  // namespace

void TestPagesInInstallations::initTestCase() {
    scratch_ = tavrin::test::scratchDirectory();
    maker_ = std::make_unique<addontest::SigningAuthority>(scratch_ + "/maker-ca");
    QVERIFY(maker_->ready());
    QVERIFY(server_.start(scratch_ + "/catalog-server", tavrin::addons::catalogDownloadHost(),
                          tavrin::test::sourceRoot() + "/tests/settings/addon_test_server.py"));
    // The maker's catalog offers the network-video add-on.
    const QString version = QStringLiteral("1.10.0");
    const QJsonObject entry{
        {"id", kNdi},
        {"version", version},
        {"platform", tavrin::addons::platformId()},
        {"sha256", QString(64, 'a')},
        {"url", QStringLiteral("https://%1/tavrin/addon/download/%2-%3-%4.tavrinaddon")
                    .arg(tavrin::addons::catalogDownloadHost(), kNdi, version,
                         tavrin::addons::platformId())}};
    QVERIFY(server_.serve(kCatalogPath, QJsonDocument(QJsonObject{{"formatVersion", 2},
                                                                  {"packages", QJsonArray{entry}}})
                                            .toJson(QJsonDocument::Compact)));
}

// A copy of `from` at `to`, signed by the maker's team under the signing identifier `name`
// (empty: unsigned).
bool TestPagesInInstallations::copySigned(const QString& from, const QString& to,
                                          const QString& name) {
    QByteArray bytes = addontest::readFile(from);
    if (!name.isEmpty()) {
        maker_->setSignerName(name);
        bytes = maker_->sign(bytes, kTeam);
    }
    return !bytes.isEmpty() && addontest::writeExecutable(to, bytes);
}

// The programs the pages need, laid out as the build tree and an installation lay them out: the
// pages' program in bin/, the signing tool, the camera frame program and the camera service in
// libexec/tavrin/; an installation's marker (and the maker's root certificate) in share/tavrin/.
bool TestPagesInInstallations::makeCopy(const QString& root, bool installed, bool withRoot,
                                        bool signedCopy) {
    const QString build = tavrin::test::buildRoot();
    const QString helpers = root + "/libexec/tavrin/";
    return copySigned(build + "/tests/pages_pictures", root + "/bin/pages_pictures",
                      signedCopy ? "com.corvanta.tavrin3" : "")
           && copySigned(build + "/libexec/tavrin/tavrin-codesign", helpers + "tavrin-codesign",
                         signedCopy ? "com.corvanta.tavrin3" : "")
           // The camera frame program's own signing identifier.
           && copySigned(build + "/libexec/tavrin/tavrin-camera-output",
                         helpers + "tavrin-camera-output",
                         signedCopy ? "com.corvanta.tavrin3.camera-output" : "")
           && copySigned(build + "/libexec/tavrin/tavrin-camera-service",
                         helpers + "tavrin-camera-service",
                         signedCopy ? "com.corvanta.tavrin3" : "")
           && QDir().mkpath(root + "/share/tavrin")
           && (!installed
               || addontest::writeFile(root + "/share/tavrin/tavrin-distribution.txt", "Tavrin3\n"))
           && (!withRoot
               || QFile::copy(maker_->rootCertificate(), root + "/share/tavrin/codesign-root.pem"));
}

void TestPagesInInstallations::pagesSayWhatTheCopyCanDo_data() {
    QTest::addColumn<QString>("place");  // "build": the build tree, else an installation's name
    QTest::addColumn<bool>("withRoot");
    QTest::addColumn<bool>("signedCopy");
    QTest::addColumn<QString>("cameraReason");  // empty: the camera can be fed
    QTest::newRow("build tree")
        << "build" << false << false
        << "Only an installed Tavrin can start the camera service; this copy runs from a build "
           "tree.";
    QTest::newRow("installation without a root")
        << "plain" << false << false << notFedWithoutRoot();
    QTest::newRow("unsigned installation")
        << "unsigned" << true << false
        << "The camera is not fed: this copy of Tavrin is not signed, so it cannot tell its own "
           "camera frame program from any other. Use an installation its distributor has signed.";
    QTest::newRow("signed installation") << "signed" << true << true << QString();
}

// Each page shows one state and offers only what works in this copy, saying why beside what it
// does not offer.
void TestPagesInInstallations::pagesSayWhatTheCopyCanDo() {
    QFETCH(QString, place);
    QFETCH(bool, withRoot);
    QFETCH(bool, signedCopy);
    QFETCH(QString, cameraReason);
    const bool buildTree = place == "build";
    const QString root = scratch_ + "/" + place;
    QVERIFY(makeCopy(root, !buildTree, withRoot, signedCopy));
    const QString program = root + "/bin/pages_pictures";
    // A home of its own: settings, logs and the camera service's socket folder.
    const QString home = scratch_ + "/home-" + place;
    QVERIFY(QDir().mkpath(home + "/run"));
    QFile::setPermissions(home + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // xdg-open as it answers where no desktop program can show a folder.
    QVERIFY(addontest::writeExecutable(
        home + "/bin/xdg-open",
        "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", home + "/data");
    environment.insert("XDG_CONFIG_HOME", home + "/config");
    environment.insert("XDG_CACHE_HOME", home + "/cache");
    environment.insert("XDG_RUNTIME_DIR", home + "/run");
    environment.insert("PATH", home + "/bin:" + environment.value("PATH"));
    // No user service manager: a started camera service runs as a program of its own, which
    // this test ends.
    environment.remove("DBUS_SESSION_BUS_ADDRESS");
    const auto stopService = qScopeGuard([&] { tavrin::test::stopCameraService(home + "/run"); });
    QProcess pages;
    pages.setProcessEnvironment(environment);
    pages.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString screenshots = QDir::cleanPath(tavrin::test::buildRoot() + "/../screenshots");
    QVERIFY(QDir().mkpath(screenshots));
    const QString pictures = screenshots + "/pages-" + place;
    for (const QString& suffix : {"-virtual-camera-folder.png", "-virtual-camera-started.png"})
        QFile::remove(pictures + suffix);
    pages.start(program, {pictures, QString::number(server_.port()), server_.caPath()});
    QVERIFY(pages.waitForFinished(120000));
    QCOMPARE(pages.exitCode(), 0);
    QMap<QString, QString> said;
    for (const QString& line : QString::fromUtf8(pages.readAllStandardOutput()).split('\n')) {
        const QStringList words = line.split(' ');
        if (words.size() >= 2)
            said.insert(words[0] + " " + words[1], line.section(' ', 2));
    }

    // Virtual Camera, off as first found: where this copy cannot feed the camera, both buttons
    // are off and the reason beside them is the one line about its state; otherwise the state
    // and where other programs would see the camera.
    const bool usable = cameraReason.isEmpty();
    const QString folder = root + "/share/tavrin";
    const QString noDevice =
        "no v4l2loopback device is labelled \"Tavrin Virtual Camera\". Load the v4l2loopback "
        "module with card_label=\"Tavrin Virtual Camera\"; the camera service uses the device as "
        "soon as it appears.";
    const bool loopbackHere = !tavrin::camera::findLoopbackDevice().empty();
    QCOMPARE(said.value("camera activate"), usable ? "1" : "0");
    QCOMPARE(said.value("camera folder"), usable ? "1" : "0");
    QCOMPARE(said.value("camera reason"), cameraReason);
    QCOMPARE(said.value("camera status"), usable ? "Virtual camera output is OFF." : QString());
    if (!loopbackHere)
        QCOMPARE(said.value("camera export"),
                 usable ? "Other programs cannot see the camera: " + noDevice : QString());
    QCOMPARE(said.value("camera note"), QString());
    QCOMPARE(said.value("camera lines"), usable ? (loopbackHere ? "1" : "2") : "1");
    QVERIFY(QFile::exists(pictures + "-virtual-camera.png"));
    QCOMPARE(said.contains("camera-folder activate"), usable);
    QCOMPARE(said.contains("camera-started activate"), usable);
    if (usable) {
        // xdg-open failed: said as a failure, in its words, with the folder to open by hand.
        QCOMPARE(said.value("camera-folder note"),
                 "Could not show " + folder + ": xdg-open: no method available for opening '"
                     + folder + "'. Open the folder in a file manager yourself.");
        QCOMPARE(said.value("camera-folder status"), QString("Virtual camera output is OFF."));
        // The service started: one line says so and why other programs cannot see the camera;
        // the folder's outcome belongs to the press before and is gone.
        if (!loopbackHere) {
            QCOMPARE(
                said.value("camera-started status"),
                "Camera service running, but other programs cannot see the camera: " + noDevice);
            QCOMPARE(said.value("camera-started lines"), QString("1"));
        }
        QCOMPARE(said.value("camera-started export"), QString());
        QCOMPARE(said.value("camera-started note"), QString());
        QCOMPARE(said.value("camera-started reason"), QString());
        QVERIFY(tavrin::test::cameraServicePid(home + "/run") > 0);
        QVERIFY(QFile::exists(pictures + "-virtual-camera-folder.png"));
        QVERIFY(QFile::exists(pictures + "-virtual-camera-started.png"));
    }

    // Add-ons: what the catalog offers, and installs only with the maker's root; without it,
    // why not at the top in place of the description, in the words of the kind of copy.
    const QString noRoot =
        buildTree ? "This copy runs from a build tree and accepts no add-ons: it has no maker's "
                    "root certificate ("
                        + root
                        + "/share/tavrin/codesign-root.pem), so no add-on signature can be "
                          "verified. Use an installation that includes it."
                  : addonsWithoutRoot(root);
    QCOMPARE(said.value("addons local"), withRoot ? "1" : "0");
    QCOMPARE(said.value("addons refresh"), QString("1"));
    QCOMPARE(said.value("addons reason"), withRoot ? QString() : noRoot);
    QCOMPARE(said.value("addons description").isEmpty(), !withRoot);
    // The time of the check in the zone of the controller's clock (its default here), named.
    const QRegularExpressionMatch checked =
        QRegularExpression(
            "^Catalog checked at (\\d\\d:\\d\\d:\\d\\d) \\(Asia/Tokyo\\)\\. "
            "Add-ons available: 1\\. Updates: 0\\.$")
            .match(said.value("addons catalog"));
    QVERIFY2(checked.hasMatch(), qPrintable(said.value("addons catalog")));
    const int apart = qAbs(
        QTime::fromString(checked.captured(1), "HH:mm:ss")
            .secsTo(QDateTime::currentDateTimeUtc().toTimeZone(QTimeZone("Asia/Tokyo")).time()));
    QVERIFY2(apart <= 120 || apart >= 86400 - 120, qPrintable(checked.captured(1)));
    QVERIFY(QFile::exists(pictures + "-addons.png"));
}

TAVRIN_TEST(TestPagesInInstallations)
#include "tst_pages_in_installations.moc"
