/*
 * Tests the checks an add-on binary must pass: the ELF header test, the rules for files in a
 * payload, and the full verification with signature and team. The first two are called directly on
 * byte arrays. The full verification runs in a child process, the probe, because the running
 * program's own signature is part of the input; it prints OK or an error text and exits with 0 or
 * 1. Two certificate authorities made once in initTestCase() sign the binaries, and only the
 * maker's root certificate is ever placed in an installation.
 */
#include "addon_fixture.h"
#include "addons/addon_internal.h"
#include "addons/binary_verification.h"
#include "common/tavrin_test.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

// Each case builds an installation of its own (bin/, libexec/tavrin/, share/tavrin/) around a
// copy of the probe program, which plays the controller: its own signature decides the team
// that add-ons must carry.
class TestBinaryVerification : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void nativeTest_data();
    void nativeTest();
    void payloadTest_data();
    void payloadTest();
    void installedBinary_data();
    void installedBinary();
    void teamLineOfTheTool();

private:
    // Both authorities are shared by all rows, so a setting changed on one for a single row has to
    // be put back.
    std::unique_ptr<addontest::SigningAuthority> maker_;
    std::unique_ptr<addontest::SigningAuthority> stranger_;
};

namespace {

// These texts are compared word for word with the error string and with the probe's output, so a
// change of wording has to be made here too.
const QString kCpu = "The add-on binary does not support this computer's CPU.";
const QString kSignature = "The add-on code signature is missing or invalid.";
const QString kPublisher = "The add-on must be signed by the Tavrin publisher.";

using addontest::readFile;
using addontest::writeExecutable;

}  // namespace

void TestBinaryVerification::initTestCase() {
    maker_ = std::make_unique<addontest::SigningAuthority>(tavrin::test::scratchDirectory()
                                                           + "/maker-ca");
    stranger_ = std::make_unique<addontest::SigningAuthority>(tavrin::test::scratchDirectory()
                                                              + "/stranger-ca");
    // A failure in initTestCase() makes QtTest skip the test functions, so none of them has to
    // check for missing authorities.
    QVERIFY(maker_->ready());
    QVERIFY(stranger_->ready());
}

void TestBinaryVerification::nativeTest_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("native");
    QTest::newRow("x86-64 program") << addontest::nativeElf() << true;
    // The four numbers are ELF class, byte order, file type and machine. Here they mean 64-bit,
    // little-endian, executable and x86-64. Each refused elfWith() row differs from 2, 1, 3, 62 in
    // a single number, so it shows which field caused the refusal.
    QTest::newRow("x86-64 executable type") << addontest::elfWith(2, 1, 2, 62) << true;
    QTest::newRow("object file") << addontest::elfWith(2, 1, 1, 62) << false;
    QTest::newRow("core file") << addontest::elfWith(2, 1, 4, 62) << false;
    QTest::newRow("32-bit") << addontest::elfWith(1, 1, 3, 62) << false;
    QTest::newRow("big-endian") << addontest::elfWith(2, 2, 3, 62) << false;
    QTest::newRow("ARM64") << addontest::elfWith(2, 1, 3, 183) << false;
    QTest::newRow("i386 machine") << addontest::elfWith(2, 1, 3, 3) << false;
    // A 64-bit ELF header takes 64 bytes, so 63 is the longest input that is still too short.
    QTest::newRow("header cut short") << addontest::nativeElf().left(63) << false;
    // The explicit length 8 is needed because the literal contains zero bytes and would otherwise
    // end after five. Padding to 64 bytes ensures that the refusal is not due to the length.
    QTest::newRow("Mach-O")
        << QByteArray("\xcf\xfa\xed\xfe\x0c\x00\x00\x01", 8).leftJustified(64, 0) << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestBinaryVerification::nativeTest() {
    QFETCH(QByteArray, contents);
    QFETCH(bool, native);
    QCOMPARE(tavrin::addons::nativeBinary(contents), native);
}

void TestBinaryVerification::payloadTest_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("error");
    const QByteArray text = "plain text";
    const QByteArray elf = addontest::nativeElf();
    const QByteArray arm = addontest::elfWith(2, 1, 3, 183);
    const QString windows = "Windows add-on binaries cannot be installed on Linux.";
    QTest::newRow("text file") << "switcher-addons/readme.txt" << text << "";
    // A name ending in .so promises a library, so its contents must be a native binary. The match
    // is case-sensitive, as the .SO row shows.
    QTest::newRow("text named .so") << "switcher-addons/readme.so" << text << kCpu;
    QTest::newRow("text named .SO passes") << "switcher-addons/readme.SO" << text << "";
    // This path has no suffix to give it away; it counts as a binary because it is the entry path
    // of an add-on.
    QTest::newRow("text at an entry path")
        << "audio-addons/tavrin-vst3-addon/tavrin-vst3-addon" << text << kCpu;
    QTest::newRow("text at another add-on's entry path")
        << "decklink-addons/tavrin-decklink-addon.so" << text << kCpu;
    // ELF contents are tested whatever the file is called, so renaming a library does not get a
    // foreign one accepted.
    QTest::newRow("foreign ELF under any name") << "switcher-addons/tool" << arm << kCpu;
    QTest::newRow("native ELF under any name") << "switcher-addons/tool" << elf << "";
    QTest::newRow("native library") << "switcher-addons/libhelper.so" << elf << "";
    // The contents are a valid native ELF, so the refusal rests on the suffix alone, which is
    // matched without regard to case.
    QTest::newRow("dll in capitals") << "switcher-addons/x.DlL" << elf << windows;
    QTest::newRow("exe") << "switcher-addons/setup.exe" << text << windows;
}

void TestBinaryVerification::payloadTest() {
    QFETCH(QString, path);
    QFETCH(QByteArray, contents);
    QFETCH(QString, error);
    // A marker value: on success the error string must be left as it was, so callers cannot use it
    // to tell success from failure.
    QString text = "untouched";
    QCOMPARE(tavrin::addons::validatePlatformPayload(path, contents, &text), error.isEmpty());
    QCOMPARE(text, error.isEmpty() ? QString("untouched") : error);
}

void TestBinaryVerification::installedBinary_data() {
    QTest::addColumn<QString>("controllerTeam");  // empty: the controller runs unsigned
    QTest::addColumn<QString>("addon");           // how the add-on is made
    QTest::addColumn<QString>("tool");            // "helper", "hangs", "missing"
    QTest::addColumn<QString>("result");

    // A controller without a signature has no team to compare, so any team passes, but the
    // signature itself must still be valid.
    QTest::newRow("unsigned controller, signed add-on") << ""
                                                        << "maker:TEAM1"
                                                        << "helper"
                                                        << "OK";
    QTest::newRow("unsigned controller, unsigned add-on") << ""
                                                          << "unsigned"
                                                          << "helper" << kSignature;
    QTest::newRow("same team") << "TEAM1"
                               << "maker:TEAM1"
                               << "helper"
                               << "OK";
    QTest::newRow("other team") << "TEAM1"
                                << "maker:TEAM2"
                                << "helper" << kPublisher;
    // Once the controller has a team, an add-on with a valid signature but no team is refused like
    // one with another team.
    QTest::newRow("add-on without team") << "TEAM1"
                                         << "maker:"
                                         << "helper" << kPublisher;
    QTest::newRow("flipped byte") << "TEAM1"
                                  << "flipped:TEAM1"
                                  << "helper" << kSignature;
    QTest::newRow("signature cut") << ""
                                   << "cut:TEAM1"
                                   << "helper" << kSignature;
    QTest::newRow("foreign CA") << ""
                                << "stranger:TEAM1"
                                << "helper" << kSignature;
    // The team text matches, yet a team name counts for nothing unless the certificate leads to
    // the installed root.
    QTest::newRow("foreign CA with the maker's team") << "TEAM1"
                                                      << "stranger:TEAM1"
                                                      << "helper" << kSignature;
    // The maker's CA issued these signers, but not for code signing.
    QTest::newRow("signer without extended key usage") << ""
                                                       << "usage=:TEAM1"
                                                       << "helper" << kSignature;
    QTest::newRow("signer for servers only") << ""
                                             << "usage=serverAuth:TEAM1"
                                             << "helper" << kSignature;
    // The general usage is not enough; codeSigning has to be named. Further usages beside it do no
    // harm, as the next row shows.
    QTest::newRow("signer for any usage, not code signing named")
        << ""
        << "usage=anyExtendedKeyUsage:TEAM1"
        << "helper" << kSignature;
    QTest::newRow("signer for servers and code signing") << "TEAM1"
                                                         << "usage=serverAuth,codeSigning:TEAM1"
                                                         << "helper"
                                                         << "OK";
    // This file is unsigned as well, yet the CPU message is expected, so the ELF test has to come
    // before the signature check. A missing file and a FIFO give the same message.
    QTest::newRow("not native") << ""
                                << "foreign"
                                << "helper" << kCpu;
    QTest::newRow("missing add-on") << ""
                                    << "missing"
                                    << "helper" << kCpu;
    QTest::newRow("FIFO in the add-on's place") << ""
                                                << "fifo"
                                                << "helper" << kCpu;
    QTest::newRow("tool hangs") << ""
                                << "maker:TEAM1"
                                << "hangs" << kSignature;
    QTest::newRow("tool missing") << ""
                                  << "maker:TEAM1"
                                  << "missing" << kSignature;
    // The real tool is installed in this row; only the root certificate is left out.
    QTest::newRow("root certificate missing") << ""
                                              << "maker:TEAM1"
                                              << "no-root" << kSignature;
}

void TestBinaryVerification::installedBinary() {
    QFETCH(QString, controllerTeam);
    QFETCH(QString, addon);
    QFETCH(QString, tool);
    QFETCH(QString, result);
    // The row name becomes part of the directory, so rows do not share files: "same team" gives
    // installation-same-team.
    const QString root = tavrin::test::scratchDirectory() + "/installation-"
                         + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    QVERIFY(QDir().mkpath(root + "/bin"));

    // An empty read would otherwise show up much later as a probe that cannot be started, so a
    // missing build product is caught here.
    QByteArray probe = readFile(tavrin::test::buildRoot() + "/tests/addons_probe");
    QVERIFY(!probe.isEmpty());
    QString failure;
    if (!controllerTeam.isEmpty()) {
        probe = maker_->sign(probe, controllerTeam, &failure);
        QVERIFY2(!probe.isEmpty(), qPrintable(failure));
    }
    QVERIFY(writeExecutable(root + "/bin/addons_probe", probe));
    if (tool == "helper" || tool == "no-root") {
        QVERIFY(writeExecutable(
            root + "/libexec/tavrin/tavrin-codesign",
            readFile(tavrin::test::buildRoot() + "/libexec/tavrin/tavrin-codesign")));
    } else if (tool == "hangs") {
        // sleep exits with 0, so a verifier that waited it out would take it for success. exec
        // replaces the shell, so killing the tool's process ends the sleep as well.
        QVERIFY(writeExecutable(root + "/libexec/tavrin/tavrin-codesign",
                                "#!/bin/sh\nexec sleep 60\n"));
    }
    QVERIFY(QDir().mkpath(root + "/share/tavrin"));
    // Rows signed by the stranger get the maker's certificate too, so their chain ends in a root
    // that the installation does not have.
    if (tool != "no-root")
        QVERIFY(QFile::copy(maker_->rootCertificate(), root + "/share/tavrin/codesign-root.pem"));

    const QString addonPath = root + "/addons/switcher-addons/tavrin-atem-addon.so";
    // Splits the row's text at the first colon: "usage=serverAuth:TEAM1" gives "usage=serverAuth"
    // and "TEAM1". "maker:" and "unsigned" both give an empty team.
    const QString how = addon.section(':', 0, 0);
    const QString team = addon.section(':', 1);
    const QByteArray elf = addontest::nativeElf();
    QByteArray bytes;
    if (how == "maker" || how == "flipped" || how == "cut") {
        bytes = maker_->sign(elf, team, &failure);
        QVERIFY2(!bytes.isEmpty(), qPrintable(failure));
        // Flips the lowest bit of one byte and keeps the length, so only a check over the contents
        // can notice it.
        if (how == "flipped")
            bytes[200] = char(bytes[200] ^ 0x01);
        // Drops one byte past the length of the unsigned ELF. Everything before that offset stays
        // as signed, so the header test still passes and the signature check has to refuse.
        if (how == "cut")
            bytes.remove(elf.size() + 10, 1);
    } else if (how.startsWith("usage=")) {
        // mid(6) drops the text "usage=". What is left may be empty, which asks for a signer
        // without extended key usage.
        maker_->setExtendedKeyUsage(how.mid(6));
        bytes = maker_->sign(elf, team, &failure);
        // Put back before the check below, which may return early; otherwise later rows would be
        // signed with the wrong usage.
        maker_->setExtendedKeyUsage("codeSigning");
        QVERIFY2(!bytes.isEmpty(), qPrintable(failure));
    } else if (how == "stranger") {
        bytes = stranger_->sign(elf, team, &failure);
        QVERIFY2(!bytes.isEmpty(), qPrintable(failure));
    } else if (how == "unsigned") {
        bytes = elf;
    } else if (how == "foreign") {
        bytes = addontest::elfWith(2, 1, 3, 183);
    }
    if (how == "fifo") {
        // Nobody ever writes to it: a reader that waits for a writer would wait for good.
        QVERIFY(QDir().mkpath(QFileInfo(addonPath).absolutePath()));
        QCOMPARE(::mkfifo(QFile::encodeName(addonPath).constData(), 0600), 0);
    } else if (how != "missing") {
        QVERIFY(addontest::writeFile(addonPath, bytes));
    }

    QByteArray output;
    // The probe is told only the add-on's path, not where the tool or the certificate lies.
    const int code = addontest::run(root + "/bin/addons_probe", {"verify", addonPath}, &output);
    // The text is compared before the exit code, so that a failing row shows the probe's message.
    QCOMPARE(QString::fromUtf8(output).trimmed(), result);
    QCOMPARE(code, result == "OK" ? 0 : 1);
}

void TestBinaryVerification::teamLineOfTheTool() {
    // A tool that reports an unset team first: the later line names the team.
    const QString root = tavrin::test::scratchDirectory() + "/installation-scripted";
    // The probe stays unsigned in this test; its team comes solely from what the script prints.
    QVERIFY(writeExecutable(root + "/bin/addons_probe",
                            readFile(tavrin::test::buildRoot() + "/tests/addons_probe")));
    // The script accepts every --verify call. For other calls it looks at the third argument, the
    // file asked about, and reports OWN for the probe and OTHER for anything else. If the first
    // team line counted, both would read "not set" and the mismatch expected below could not
    // arise.
    QVERIFY(writeExecutable(root + "/libexec/tavrin/tavrin-codesign",
                            "#!/bin/sh\n"
                            "[ \"$1\" = --verify ] && exit 0\n"
                            "case \"$3\" in\n"
                            "  */bin/addons_probe) printf 'Identifier=x\\nTeamIdentifier=not "
                            "set\\nTeamIdentifier= OWN \\n' ;;\n"
                            "  *) printf 'TeamIdentifier=not set\\nTeamIdentifier=OTHER\\n' ;;\n"
                            "esac\n"));
    // The add-on needs no signature, since the script accepts any file, but it must be a native
    // ELF to get past the CPU check.
    const QString addonPath = root + "/addons/x.so";
    QVERIFY(addontest::writeFile(addonPath, addontest::nativeElf()));
    QByteArray output;
    QCOMPARE(addontest::run(root + "/bin/addons_probe", {"verify", addonPath}, &output), 1);
    QCOMPARE(QString::fromUtf8(output).trimmed(), kPublisher);

    // Now both files report OWN after the unset line, so the teams agree. No root certificate is
    // installed here and OK is still expected, so judging the certificate is left to the tool.
    QVERIFY(writeExecutable(root + "/libexec/tavrin/tavrin-codesign",
                            "#!/bin/sh\n[ \"$1\" = --verify ] && exit 0\n"
                            "printf 'TeamIdentifier=not set\\nTeamIdentifier=OWN\\n'\n"));
    QCOMPARE(addontest::run(root + "/bin/addons_probe", {"verify", addonPath}, &output), 0);
    QCOMPARE(QString::fromUtf8(output).trimmed(), QString("OK"));
}

TAVRIN_TEST(TestBinaryVerification)
#include "tst_binary_verification.moc"
