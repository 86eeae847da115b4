/*
 * Runs CMake on a small project to make installations with and without a root certificate, then
 * asks the probe program in each whether a signed add-on is accepted. Both tests go through
 * configure(), which hands back CMake's exit code and output; installedRootDecides goes on to
 * install, complete and probe the result, while unusableRootStopsTheBuild expects configuring
 * itself to fail. The two signing authorities are shared, so initTestCase must have made them
 * first, and the key row also reads the maker's files back from the scratch directory.
 */
#include "addon_fixture.h"
#include "common/tavrin_test.h"

#include <QDir>
#include <QFile>
#include <QProcess>

// Installations made by the build's own rule for the maker's root certificate
// (cmake/TavrinCodesignRoot.cmake), configured with a test maker's root: the signing tool of
// such an installation accepts what is signed under that root and nothing else, and one built
// without a root accepts no add-on at all.
class TestCodesignRoot : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void installedRootDecides_data();
    void installedRootDecides();
    void unusableRootStopsTheBuild_data();
    void unusableRootStopsTheBuild();

private:
    // Configures the rule's project in `build` with the root (empty: none); its output.
    int configure(const QString& build, const QString& root, QByteArray* output);

    // Both authorities later sign with the same "TEAM1" argument, so an add-on from one differs
    // from the other's in the root behind it.
    std::unique_ptr<addontest::SigningAuthority> maker_;
    std::unique_ptr<addontest::SigningAuthority> stranger_;
};

namespace {

// Expected for a foreign root and for no root alike: the probe words both refusals the same way.
const QString kSignature = "The add-on code signature is missing or invalid.";

using addontest::readFile;
using addontest::writeExecutable;

}  // namespace

void TestCodesignRoot::initTestCase() {
    // The folder name matters beyond this line: unusableRootStopsTheBuild reads root.pem and
    // root.key from "/maker-ca".
    maker_ = std::make_unique<addontest::SigningAuthority>(tavrin::test::scratchDirectory()
                                                           + "/maker-ca");
    stranger_ = std::make_unique<addontest::SigningAuthority>(tavrin::test::scratchDirectory()
                                                              + "/stranger-ca");
    QVERIFY(maker_->ready());
    QVERIFY(stranger_->ready());
}

int TestCodesignRoot::configure(const QString& build, const QString& root, QByteArray* output) {
    QStringList arguments{"-S", tavrin::test::sourceRoot() + "/tests/addons/codesign_root", "-B",
                          build};
    // Without a root the variable is left out instead of being passed empty, so CMake sees a build
    // for which none was ever named.
    if (!root.isEmpty())
        arguments << "-DTAVRIN_CODESIGN_ROOT=" + root;
    return addontest::run(TAVRIN_CMAKE_COMMAND, arguments, output);
}

void TestCodesignRoot::installedRootDecides_data() {
    QTest::addColumn<bool>("withRoot");
    QTest::addColumn<QString>("signer");  // maker, stranger
    QTest::addColumn<QString>("result");
    QTest::newRow("signed under the installed root") << true << "maker"
                                                     << "OK";
    QTest::newRow("signed under another root") << true << "stranger" << kSignature;
    // The maker signs here too, which leaves the missing root as the one reason for the refusal.
    QTest::newRow("built without a root") << false << "maker" << kSignature;
}

void TestCodesignRoot::installedRootDecides() {
    QFETCH(bool, withRoot);
    QFETCH(QString, signer);
    QFETCH(QString, result);
    // Gives the row its own folders, such as "build-signed-under-another-root". With a shared
    // build folder, CMake's cache would carry TAVRIN_CODESIGN_ROOT into the row that must have
    // none.
    const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    const QString build = tavrin::test::scratchDirectory() + "/build-" + name;
    const QString prefix = tavrin::test::scratchDirectory() + "/installation-" + name;
    QByteArray output;
    QCOMPARE(configure(build, withRoot ? maker_->rootCertificate() : QString(), &output), 0);
    QCOMPARE(
        addontest::run(TAVRIN_CMAKE_COMMAND, {"--install", build, "--prefix", prefix}, &output), 0);
    const QString installedRoot = prefix + "/share/tavrin/codesign-root.pem";
    if (withRoot)
        QCOMPARE(readFile(installedRoot), readFile(maker_->rootCertificate()));
    else
        QVERIFY2(!QFile::exists(installedRoot), output.constData());

    // The rest of the installation: the signing tool, and the probe as its controller, signed
    // by the maker like the add-on it checks.
    QString failure;
    const QByteArray probe = maker_->sign(
        readFile(tavrin::test::buildRoot() + "/tests/addons_probe"), "TEAM1", &failure);
    QVERIFY2(!probe.isEmpty(), qPrintable(failure));
    QVERIFY(writeExecutable(prefix + "/bin/addons_probe", probe));
    QVERIFY(
        writeExecutable(prefix + "/libexec/tavrin/tavrin-codesign",
                        readFile(tavrin::test::buildRoot() + "/libexec/tavrin/tavrin-codesign")));
    // Just the add-on changes hands in the stranger row; the probe keeps the maker's signature, so
    // the refusal concerns the add-on.
    addontest::SigningAuthority& authority = signer == "maker" ? *maker_ : *stranger_;
    const QByteArray addon = authority.sign(addontest::nativeElf(), "TEAM1", &failure);
    QVERIFY2(!addon.isEmpty(), qPrintable(failure));
    const QString addonPath = prefix + "/addons/switcher-addons/tavrin-atem-addon.so";
    QVERIFY(addontest::writeFile(addonPath, addon));

    QCOMPARE(addontest::run(prefix + "/bin/addons_probe", {"verify", addonPath}, &output),
             result == "OK" ? 0 : 1);
    QCOMPARE(QString::fromUtf8(output).trimmed(), result);
}

void TestCodesignRoot::unusableRootStopsTheBuild_data() {
    QTest::addColumn<QString>("contents");  // empty: no such file
    QTest::addColumn<QString>("message");
    QTest::newRow("no such file") << ""
                                  << "TAVRIN_CODESIGN_ROOT names no file";
    QTest::newRow("not a certificate") << "just text\n"
                                       << "TAVRIN_CODESIGN_ROOT holds no PEM certificate";
    QTest::newRow("certificate with its key") << "key"
                                              << "TAVRIN_CODESIGN_ROOT holds a private key";
}

void TestCodesignRoot::unusableRootStopsTheBuild() {
    QFETCH(QString, contents);
    QFETCH(QString, message);
    const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    // In the "no such file" row the path is passed on but nothing is written to it.
    const QString root = tavrin::test::scratchDirectory() + "/root-" + name + ".pem";
    // "key" is a marker, not file contents: the file gets the maker's certificate followed by its
    // private key, so a usable certificate in front must not hide the key.
    if (contents == "key") {
        const QString ca = tavrin::test::scratchDirectory() + "/maker-ca";
        QVERIFY(
            addontest::writeFile(root, readFile(ca + "/root.pem") + readFile(ca + "/root.key")));
    } else if (!contents.isEmpty()) {
        QVERIFY(addontest::writeFile(root, contents.toUtf8()));
    }
    QByteArray output;
    QVERIFY(configure(tavrin::test::scratchDirectory() + "/build-" + name, root, &output) != 0);
    // CMake wraps and indents long messages; simplified() turns each run of white space into one
    // blank, so the phrase is found across line breaks.
    QVERIFY2(QString::fromUtf8(output).simplified().contains(message), output.constData());
}

TAVRIN_TEST(TestCodesignRoot)
#include "tst_codesign_root.moc"
