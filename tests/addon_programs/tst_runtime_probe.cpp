/*
 * Starts the installed probe program as a child process for each case and compares its exit code,
 * raw bytes and decoded JSON with what the case expects. The signing authority and the
 * installation made at the start are shared by later tests, and signed libraries are kept by name
 * and team in one scratch directory. Tests that re-sign the probe or replace the signing tool
 * build an installation of their own, so the shared one stays as installed. The last two tests
 * drive another program, addons_probe, which loads several add-ons in one process or runs an
 * add-on program.
 */
#include "addon_fixture.h"
#include "common/tavrin_test.h"
#include "program_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

// The runtime probe program run as the controller runs it, on signed test add-ons of every kind
// inside a made-up installation; its output is checked with jq.
class TestRuntimeProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void malformedCommandLine_data();
    void malformedCommandLine();
    void probeMatrix_data();
    void probeMatrix();
    void crashInStatusCall();
    void signingTeam_data();
    void signingTeam();
    void swapWhileVerifying_data();
    void swapWhileVerifying();
    void loaderKeepsAddonsApart();
    void verifiedProgramRuns();

private:
    // The default values stand for a run that did not start or did not finish in time: exit code
    // -1, no crash, no output. Tests that expect exit code 0 or 1 fail on it without a check of
    // their own.
    struct Run {
        int exitCode = -1;
        bool crashed = false;
        QByteArray output;
    };
    Run probe(const QString& bin, const QStringList& arguments) const;
    QString jq(const QByteArray& json, const QString& filter) const;
    // The library signed (by the maker's CA, team `team`) into the scratch directory.
    QString signedAddon(const QString& name, const QString& team = QString());

    std::unique_ptr<addontest::SigningAuthority> maker_;
    std::unique_ptr<addontest::Installation> installation_;
    std::unique_ptr<addontest::Installation> teamInstallation_;
    QString files_;
};

namespace {

const QString kInterface = "Incompatible add-on interface.";
// Holds characters that a JSON string must escape (quotes, a line end, a tab, a control character)
// and a non-ASCII dash, so text printed unescaped would fail the comparison. The line end also
// makes it span two lines in loaderKeepsAddonsApart().
const QString kEscapes =
    QString::fromUtf8("Runtime \"7.1\" failed:\nlibvendor.so \xe2\x80\x94 not found\t(\x01)");

}  // namespace

// Qt Test calls this first and runs none of the tests if it fails, so they use maker_,
// installation_ and files_ without checking them.
void TestRuntimeProbe::initTestCase() {
    if (QStandardPaths::findExecutable("jq").isEmpty())
        QFAIL("jq is missing; scripts/deps.sh test installs it");
    maker_ = programtest::makeMaker();
    QVERIFY(maker_);
    installation_ = std::make_unique<addontest::Installation>("probe", *maker_);
    QVERIFY(installation_->ready());
    QVERIFY(programtest::installPrograms(*installation_));
    files_ = tavrin::test::scratchDirectory() + "/addons";
    QVERIFY(QDir().mkpath(files_));
}

TestRuntimeProbe::Run TestRuntimeProbe::probe(const QString& bin,
                                              const QStringList& arguments) const {
    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(bin + "/tavrin-addon-runtime-probe", arguments);
    Run run;
    // False also when the program could not be started; both cases return the default Run. The
    // kill and the second wait end and reap a hanging probe before `process` is destroyed.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(10000);
        return run;
    }
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.output = process.readAllStandardOutput();
    return run;
}

QString TestRuntimeProbe::jq(const QByteArray& json, const QString& filter) const {
    QProcess process;
    // -j prints strings without quotes or a line end, so an empty detail comes back as an empty
    // string. -e turns a null result into a non-zero exit code, so an absent member ends as "<jq
    // failed>" and not as the text null.
    process.start("jq", {"-j", "-e", filter});
    process.write(json);
    // jq reads to the end of its input; with the channel left open it would not finish.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return "<jq failed>";
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Signs on first use and reuses the file afterwards: "atem-ready" with team "OTHERTEAM" becomes
// atem-ready-OTHERTEAM.so. Several tests share these files, so a test that alters an add-on must
// work on a copy, as `tamper` in probeMatrix() does.
QString TestRuntimeProbe::signedAddon(const QString& name, const QString& team) {
    const QString path = files_ + "/" + name + (team.isEmpty() ? "" : "-" + team) + ".so";
    if (!QFile::exists(path)) {
        const QByteArray bytes = programtest::signedTestAddon(*maker_, name, team);
        if (!bytes.isEmpty())
            addontest::writeFile(path, bytes);
    }
    return path;
}

// Each row departs from the accepted form, --kind KIND --addon-file PATH. The path is that of a
// real library, so a refusal cannot be put down to a missing file.
void TestRuntimeProbe::malformedCommandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    const QString file = programtest::testAddon("atem-ready");
    QTest::newRow("none") << QStringList();
    QTest::newRow("swapped options") << QStringList{"--addon-file", file, "--kind", "atem"};
    QTest::newRow("kind in upper case") << QStringList{"--kind", "ATEM", "--addon-file", file};
    QTest::newRow("unknown kind") << QStringList{"--kind", "midi", "--addon-file", file};
    QTest::newRow("sixth argument")
        << QStringList{"--kind", "atem", "--addon-file", file, "--verbose"};
    QTest::newRow("joined with equals") << QStringList{"--kind=atem", "--addon-file=" + file};
    QTest::newRow("option case") << QStringList{"--Kind", "atem", "--addon-file", file};
}

// Exit code 1 without output means a command line the probe does not accept. A refused add-on ends
// with exit code 0 and a status, as probeMatrix() shows, so a caller can tell the two apart.
void TestRuntimeProbe::malformedCommandLine() {
    QFETCH(QStringList, arguments);
    const Run run = probe(installation_->bin(), arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.output, QByteArray());
}

// probeMatrix() reads `file` in two forms: a bare name is a signed test add-on, and a colon marks
// a special case, followed by an add-on's name where one is needed. "tampered:decklink-ready" is
// the signed decklink-ready with one bit changed; "text:" needs no name.
void TestRuntimeProbe::probeMatrix_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file");  // a test add-on, signed unless said otherwise
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");  // "~text": the detail contains the text

    // The add-on does give a text with this status, which loaderKeepsAddonsApart() sees as "0
    // runtime found"; the probe leaves the detail empty.
    QTest::newRow("atem ready, its text not shown") << "atem"
                                                    << "atem-ready"
                                                    << "ready"
                                                    << "";
    QTest::newRow("atem runtime missing, text escaped") << "atem"
                                                        << "atem-missing"
                                                        << "missing" << kEscapes;
    QTest::newRow("report filling the whole buffer") << "atem"
                                                     << "atem-fill"
                                                     << "missing" << QString(2047, 'x');
    QTest::newRow("no status entry point") << "atem"
                                           << "atem-no-status"
                                           << "check_unavailable"
                                           << "Update this add-on to enable runtime diagnostics.";
    QTest::newRow("switcher table of 88 bytes") << "atem"
                                                << "atem-size-88"
                                                << "addon_error" << kInterface;
    QTest::newRow("switcher table version 2") << "atem"
                                              << "atem-version-2"
                                              << "addon_error" << kInterface;
    QTest::newRow("switcher table without id") << "atem"
                                               << "atem-null-id"
                                               << "addon_error" << kInterface;
    QTest::newRow("unresolved symbol") << "atem"
                                       << "atem-unresolved"
                                       << "addon_error"
                                       << "~tavrin_test_function_nobody_defines";
    // The expected text has two U+FFFD replacement characters (EF BF BD in UTF-8): malformed bytes
    // are replaced, which keeps the output valid JSON.
    QTest::newRow("network video incompatible, malformed text")
        << "network-video"
        << "network-video-incompatible"
        << "incompatible" << QString::fromUtf8("bad \xef\xbf\xbd\xef\xbf\xbd bytes");
    QTest::newRow("network video status 7") << "network-video"
                                            << "network-video-error-7"
                                            << "error" << kEscapes;
    QTest::newRow("network video other id") << "network-video"
                                            << "network-video-other-id"
                                            << "addon_error" << kInterface;
    QTest::newRow("network video table of 103 bytes") << "network-video"
                                                      << "network-video-size-103"
                                                      << "addon_error" << kInterface;
    QTest::newRow("decklink ready") << "decklink"
                                    << "decklink-ready"
                                    << "ready"
                                    << "";
    QTest::newRow("decklink without media entry point") << "decklink"
                                                        << "decklink-no-media-api"
                                                        << "addon_error" << kInterface;
    QTest::newRow("decklink flags set") << "decklink"
                                        << "decklink-flags"
                                        << "addon_error" << kInterface;
    QTest::newRow("decklink media flags set") << "decklink"
                                              << "decklink-media-flags"
                                              << "addon_error" << kInterface;
    QTest::newRow("decklink media null function") << "decklink"
                                                  << "decklink-media-null-pointer"
                                                  << "addon_error" << kInterface;
    QTest::newRow("decklink table of 48 bytes") << "decklink"
                                                << "decklink-size-48"
                                                << "addon_error" << kInterface;
    QTest::newRow("decklink add-on probed as atem") << "atem"
                                                    << "decklink-ready"
                                                    << "addon_error" << kInterface;
    QTest::newRow("atem add-on probed as network video") << "network-video"
                                                         << "atem-ready"
                                                         << "addon_error" << kInterface;
    QTest::newRow("unsigned") << "atem"
                              << "unsigned:atem-ready"
                              << "incompatible"
                              << "The add-on code signature is missing or invalid.";
    QTest::newRow("changed after signing") << "decklink"
                                           << "tampered:decklink-ready"
                                           << "incompatible"
                                           << "The add-on code signature is missing or invalid.";
    // The text file has no signature either, yet the answer names the CPU: the check of the
    // binary's format is reported ahead of the signature.
    QTest::newRow("not a binary") << "atem"
                                  << "text:"
                                  << "incompatible"
                                  << "The add-on binary does not support this computer's CPU.";
    QTest::newRow("missing file") << "atem"
                                  << "missing:"
                                  << "addon_missing"
                                  << "";
    QTest::newRow("directory") << "decklink"
                               << "directory:"
                               << "addon_missing"
                               << "";
    // The file is a signed program, not a library. The next row shows that its signature is
    // checked even though this kind gets no runtime check.
    QTest::newRow("vst3 executable, never loaded")
        << "vst3"
        << "vst3:"
        << "check_unavailable"
        << "VST3 processing and plug-in checks require the Linux VST3 integration.";
    QTest::newRow("vst3 executable changed after signing")
        << "vst3"
        << "tampered-vst3:"
        << "incompatible"
        << "The add-on code signature is missing or invalid.";
}

void TestRuntimeProbe::probeMatrix() {
    QFETCH(QString, kind);
    QFETCH(QString, file);
    QFETCH(QString, status);
    QFETCH(QString, detail);

    // Without a colon `how` is the whole name and `name` is empty, so the bare form has to be
    // sorted out first, by contains(':').
    const QString how = file.section(':', 0, 0);
    const QString name = file.section(':', 1);
    QString path = files_ + "/" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    // Flips the lowest bit of byte 100 in a copy at `path`, leaving the shared signed file as it
    // is. A 64-bit ELF header takes bytes 0 to 63, so the file still shows as a binary for this
    // CPU and the signature is what fails. QVERIFY leaves only the lambda, not the test; the check
    // further down that the file exists stops a row whose copy was not written.
    const auto tamper = [&path](const QString& from) {
        QByteArray bytes = programtest::readFile(from);
        bytes[100] = char(bytes[100] ^ 0x01);
        QVERIFY(addontest::writeFile(path, bytes));
    };
    if (!file.contains(':')) {
        path = signedAddon(file);
    } else if (how == "unsigned") {
        path = programtest::testAddon(name);
    } else if (how == "tampered") {
        tamper(signedAddon(name));
    } else if (how == "text") {
        QVERIFY(addontest::writeFile(path, "not an add-on\n"));
    } else if (how == "directory") {
        QVERIFY(QDir().mkpath(path));
    } else if (how == "vst3" || how == "tampered-vst3") {
        const QByteArray signedProgram = maker_->sign(addontest::nativeElf(), QString());
        QVERIFY(!signedProgram.isEmpty());
        QVERIFY(addontest::writeFile(path + ".signed", signedProgram));
        if (how == "vst3")
            path += ".signed";
        else
            tamper(path + ".signed");
    }
    // The "missing" row matches no branch above, so nothing was made at its path, and it alone may
    // pass here without a file.
    QVERIFY(how == "missing" || QFileInfo::exists(path));

    const Run run = probe(installation_->bin(), {"--kind", kind, "--addon-file", path});
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 0);
    // One compact object of exactly two strings, "detail" first, without a line end.
    QVERIFY2(!run.output.contains('\n'), run.output.constData());
    QVERIFY2(run.output.startsWith("{\"detail\":\""), run.output.constData());
    QVERIFY2(run.output.endsWith("\",\"status\":\"" + status.toUtf8() + "\"}"),
             run.output.constData());
    // keys gives the member names sorted, so the comparison also finds an extra member between the
    // two, which the tests of start and end would let through.
    QCOMPARE(jq(run.output,
                "[keys == [\"detail\",\"status\"], (.detail|type), (.status|type)]"
                " | tostring"),
             QString("[true,\"string\",\"string\"]"));
    QCOMPARE(jq(run.output, ".status"), status);
    const QString printed = jq(run.output, ".detail");
    if (detail.startsWith('~'))
        QVERIFY2(printed.contains(detail.mid(1)), qPrintable(printed));
    else
        QCOMPARE(printed, detail);
}

void TestRuntimeProbe::crashInStatusCall() {
    // The probe does not catch it: the process dies without printing, and its caller judges.
    const Run run =
        probe(installation_->bin(), {"--kind", "atem", "--addon-file", signedAddon("atem-crash")});
    // A sanitizer build can end a crash with a report and an ordinary non-zero exit, so either
    // sign of failure will do.
    QVERIFY(run.crashed || run.exitCode != 0);
    QCOMPARE(run.output, QByteArray());
}

void TestRuntimeProbe::signingTeam_data() {
    QTest::addColumn<QString>("addonTeam");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");
    QTest::newRow("same team") << "TAVRINTEAM"
                               << "ready"
                               << "";
    QTest::newRow("other team") << "OTHERTEAM"
                                << "incompatible"
                                << "The add-on must be signed by the Tavrin publisher.";
    // Without a team signedAddon() returns the same atem-ready.so that probeMatrix() finds ready,
    // so the refusal comes from the probe's own signature.
    QTest::newRow("no team") << ""
                             << "incompatible"
                             << "The add-on must be signed by the Tavrin publisher.";
}

void TestRuntimeProbe::signingTeam() {
    QFETCH(QString, addonTeam);
    QFETCH(QString, status);
    QFETCH(QString, detail);
    // A probe that carries the maker's team accepts only add-ons of that team.
    std::unique_ptr<addontest::Installation>& teamInstallation = teamInstallation_;
    if (!teamInstallation) {
        teamInstallation = std::make_unique<addontest::Installation>("probe-team", *maker_);
        QVERIFY(teamInstallation->ready());
        QVERIFY(programtest::installPrograms(*teamInstallation));
        const QString probePath = teamInstallation->bin() + "/tavrin-addon-runtime-probe";
        // The installed probe is replaced by a copy of itself signed with a team. In the shared
        // installation this would make the probe refuse the other tests' add-ons, which are signed
        // without one.
        const QByteArray signedProbe = maker_->sign(programtest::readFile(probePath), "TAVRINTEAM");
        QVERIFY(!signedProbe.isEmpty());
        QVERIFY(addontest::writeFile(probePath, signedProbe));
    }
    const Run run = probe(teamInstallation->bin(),
                          {"--kind", "atem", "--addon-file", signedAddon("atem-ready", addonTeam)});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(jq(run.output, ".status"), status);
    QCOMPARE(jq(run.output, ".detail"), detail);
}

// The swaps differ in what they leave to a probe that already has the file open: a rename puts
// another file under the name and leaves the opened one unchanged, while cat writes into the
// opened file itself. Holding a descriptor would be enough for the first row but not for the
// second. Both use up $evil, which the test takes as proof that the swap ran.
void TestRuntimeProbe::swapWhileVerifying_data() {
    QTest::addColumn<QByteArray>("swap");  // shell command that puts $evil in $addon's place
    QTest::newRow("renamed over the add-on") << QByteArray("mv -f \"$evil\" \"$addon\"");
    QTest::newRow("rewritten in place") << QByteArray("cat \"$evil\" > \"$addon\" && rm \"$evil\"");
}

void TestRuntimeProbe::swapWhileVerifying() {
    QFETCH(QByteArray, swap);
    // The signing tool stand-in swaps an unsigned add-on in while it runs, then lets the real
    // tool check what it was given: the probe must load what was checked, never the file that
    // is on disk by the time it loads.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    addontest::Installation installation("probe-swap-" + tag, *maker_);
    QVERIFY(installation.ready());
    QVERIFY(programtest::installPrograms(installation));
    const QString tool = installation.root() + "/libexec/tavrin/tavrin-codesign";
    QVERIFY(QFile::rename(tool, tool + ".real"));
    const QString addon = files_ + "/swap-" + tag + ".so";
    const QString evil = files_ + "/swap-" + tag + ".evil";
    // The script swaps the files when its first argument is --verify, then becomes the real tool
    // with the same arguments, so the verdict is genuine. A swap that fails exits with 99 and does
    // not reach the real tool. The paths stand in single quotes, so they must not contain one.
    QVERIFY(addontest::writeFile(tool, "#!/bin/sh\naddon='" + addon.toUtf8() + "' evil='"
                                           + evil.toUtf8() + "'\nif [ \"$1\" = --verify ]; then "
                                           + swap + " || exit 99; fi\nexec '" + tool.toUtf8()
                                           + ".real' \"$@\"\n"));
    QVERIFY(QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    // The two libraries report different states, "ready" and "missing", so the status tells which
    // code ran. Had the tool been given the swapped file, the status would be "incompatible".
    const QByteArray verified = programtest::readFile(signedAddon("atem-ready"));
    const QByteArray unsignedCode = programtest::readFile(programtest::testAddon("atem-missing"));
    QVERIFY(!verified.isEmpty() && !unsignedCode.isEmpty());
    QStringList outcomes;
    for (int round = 0; round < 20; ++round) {
        // The round before left unsigned code here and used up `evil`, so both files are made
        // afresh.
        QFile::remove(addon);
        QVERIFY(addontest::writeFile(addon, verified));
        QVERIFY(addontest::writeFile(evil, unsignedCode));
        const Run run = probe(installation.bin(), {"--kind", "atem", "--addon-file", addon});
        QCOMPARE(run.exitCode, 0);
        // The swap did happen while the tool ran.
        QVERIFY(!QFileInfo::exists(evil));
        QCOMPARE(programtest::readFile(addon), unsignedCode);
        outcomes.append(QString::fromUtf8(run.output));
    }
    QCOMPARE(outcomes, QStringList(20, R"({"detail":"","status":"ready"})"));
}

void TestRuntimeProbe::loaderKeepsAddonsApart() {
    // Add-ons loaded one after another in one process each answer with their own code, even
    // though each copy is made after the previous add-on's loader object is gone; a refused or
    // unloadable add-on is named by its own path.
    const QString unresolved = signedAddon("atem-unresolved");
    QByteArray output;
    // The third and fourth add-ons are meant to fail, one for its signature and one for its
    // symbol, hence exit code 1; the fifth still has to load after them.
    const int code = addontest::run(
        installation_->bin() + "/addons_probe",
        {"load", signedAddon("atem-ready"), signedAddon("network-video-error-7"),
         programtest::testAddon("atem-ready"), unresolved, signedAddon("decklink-ready")},
        &output);
    QCOMPARE(code, 1);
    const QStringList lines = QString::fromUtf8(output).split('\n');
    // Five add-ons give seven parts: one answer each, one more for the line end inside kEscapes,
    // and an empty part after the last line end.
    QCOMPARE(lines.size(), 7);
    QCOMPARE(lines[0], QString("0 runtime found"));
    QCOMPARE(lines[1] + "\n" + lines[2], "7 " + kEscapes);
    QCOMPARE(lines[3], QString("The add-on code signature is missing or invalid."));
    QVERIFY2(lines[4].startsWith(unresolved + ": "), qPrintable(lines[4]));
    QVERIFY2(lines[4].contains("tavrin_test_function_nobody_defines"), qPrintable(lines[4]));
    QCOMPARE(lines[5], QString("0 runtime found"));
    QCOMPARE(lines[6], QString());
}

void TestRuntimeProbe::verifiedProgramRuns() {
    // An add-on program starts from its checked copy; a changed one does not start at all.
    const QString program = files_ + "/echo-program";
    QString failure;
    const QByteArray signedProgram =
        maker_->sign(programtest::readFile("/bin/echo"), QString(), &failure);
    QVERIFY2(!signedProgram.isEmpty(), qPrintable(failure));
    QVERIFY(addontest::writeFile(program, signedProgram));
    QByteArray output;
    // echo prints its two arguments, then addons_probe adds the program's exit code on a line of
    // its own, hence "checked copy" followed by 0.
    QCOMPARE(addontest::run(installation_->bin() + "/addons_probe",
                            {"run", program, "checked", "copy"}, &output),
             0);
    QCOMPARE(output, QByteArray("checked copy\n0\n"));

    QByteArray changed = signedProgram;
    changed[300] = char(changed[300] ^ 0x01);
    QVERIFY(addontest::writeFile(program, changed));
    QCOMPARE(addontest::run(installation_->bin() + "/addons_probe", {"run", program, "x"}, &output),
             1);
    // The refusal is all that is printed: an "x" would mean that the changed program had run.
    QCOMPARE(output, QByteArray("The add-on code signature is missing or invalid.\n"));
}

TAVRIN_TEST(TestRuntimeProbe)
#include "tst_runtime_probe.moc"
