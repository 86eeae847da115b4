/*
 * Checks how network video settings become output names, how source names are turned into paths
 * and back, which paths are accepted as input, and how settings are saved and compared. The naming
 * and path tests hand their inputs straight to the functions and compare the results with tables
 * or an outside encoder. The admission tests first put settings, host names and the discovery flag
 * into state shared by the whole process, then ask whether a path is allowed. That state outlives
 * a single test, so it is put back after each one.
 */
#include "common/tavrin_test.h"
#include "frame/controller_settings_location.h"
#include "network_video/network_video_settings.h"
#include "network_video/network_video_shared.h"
#include "network_video_fixture.h"

#include <QProcess>
#include <QSettings>
#include <QtTest>

using tavrin::NetworkVideoKind;
using tavrin::NetworkVideoSettings;

namespace {

NetworkVideoSettings named(const QString& name) {
    NetworkVideoSettings settings;
    settings.outputName = name;
    return settings;
}

// Both lists change under one lock, so a reader holding the mutex cannot see new host names beside
// old source names.
void setSharedNames(const QStringList& hosts, const QStringList& own) {
    auto& state = tavrin::networkvideo::shared();
    std::lock_guard lock(state.mutex);
    state.hostNames = hosts;
    state.ownSourceNames = own;
}

// Sets the flag that otherwise stands for successful discovery, so admission can be tested without
// a network. Call it after applying settings, because applying settings with input off clears it.
void setInputAvailable(bool available) {
    auto& state = tavrin::networkvideo::shared();
    std::lock_guard lock(state.mutex);
    state.inputAvailable = available;
}

}  // namespace

class TestNetworkVideoSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QString failure;
        QVERIFY2(nvtest::installAddon(&failure), qPrintable(failure));
    }
    // QtTest runs this after each test function and each data row. Applying default settings turns
    // input off, which also drops the discovery flag; the name lists need their own reset.
    void cleanup() {
        tavrin::applyNetworkVideoSettings({});
        setSharedNames({}, {});
    }

    void outputNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("hosts");
        QTest::addColumn<QStringList>("expected");  // Composite, Fill, Key, Alpha
        const QString base = "Tavrin-NDI-OUTPPUT";
        const QStringList defaults{base, base + " Fill", base + " Key", base + " Alpha"};
        QTest::newRow("empty") << QString() << QStringList() << defaults;
        QTest::newRow("blanks") << "  \t " << QStringList() << defaults;
        // A run of blanks and forbidden characters becomes one blank, but the ends are not
        // trimmed: " /" at the front gives one blank and "/ " at the end another. The kept
        // trailing blank is why two blanks stand before "Fill".
        QTest::newRow("slash and colon")
            << " /Studio:A/ " << QStringList()
            << QStringList{" Studio A ", " Studio A  Fill", " Studio A  Key", " Studio A  Alpha"};
        // The NUL is appended as a QChar because inside the literal it would end the C string and
        // "k" would be lost.
        QTest::newRow("every forbidden character")
            << QString("a\\b/c:d*e?f\"g<h>i|j") + QChar(0) + "k" << QStringList()
            << QStringList{"a b c d e f g h i j k", "a b c d e f g h i j k Fill",
                           "a b c d e f g h i j k Key", "a b c d e f g h i j k Alpha"};
        const QString longName(300, QChar('n'));
        // The name is cut before the suffix is added, so all four outputs share the same 189
        // characters. Together with the 40 of the longer host that makes 229.
        QTest::newRow("40-character host")
            << longName << QStringList{QString(40, 'h'), "short"}
            << QStringList{QString(189, 'n'), QString(189, 'n') + " Fill",
                           QString(189, 'n') + " Key", QString(189, 'n') + " Alpha"};
        // Taking 220 from the same 229 would leave 9 characters, yet 16 are expected: a very long
        // host does not push the name below that length here.
        QTest::newRow("220-character host")
            << longName << QStringList{QString(220, 'h')}
            << QStringList{QString(16, 'n'), QString(16, 'n') + " Fill", QString(16, 'n') + " Key",
                           QString(16, 'n') + " Alpha"};
        // With no host known the cut comes at 200, the same length the settings page allows in its
        // name field.
        QTest::newRow("no host") << longName << QStringList()
                                 << QStringList{QString(200, 'n'), QString(200, 'n') + " Fill",
                                                QString(200, 'n') + " Key",
                                                QString(200, 'n') + " Alpha"};
    }
    void outputNames() {
        QFETCH(QString, name);
        QFETCH(QStringList, hosts);
        QFETCH(QStringList, expected);
        // The cast relies on the enum values 0 to 3 following the column order of the expected
        // list.
        for (int kind = 0; kind < 4; ++kind)
            QCOMPARE(tavrin::networkVideoOutputName(named(name), NetworkVideoKind(kind), hosts),
                     expected[kind]);
    }

    // Encodes each name with both implementations and then decodes the path again. "ab?>" becomes
    // "YWI_Pg" and so needs the underscore; in the long name the group "zz~" becomes "enp-" and
    // needs the hyphen. The bytes of the last name are not valid UTF-8, so QString already holds
    // replacement characters and the round trip starts from those.
    void pathsMatchUrlSafeBase64() {
        const QStringList names{"A",
                                "HOST (Tavrin-NDI-OUTPPUT)",
                                "ab?>",
                                "スタジオ (カメラ 1)",
                                QString(257, 'z') + "~~~",
                                "\xff\xfe"};
        // Python's own encoder as the reference, one name per line.
        QProcess python;
        python.start("python3",
                     {"-c",
                      "import sys, base64\n"
                      "for line in sys.stdin.buffer.read().split(b'\\n'):\n"
                      "    print(base64.urlsafe_b64encode(line).rstrip(b'=').decode())\n"});
        QVERIFY(python.waitForStarted());
        python.write(names.join('\n').toUtf8());
        // The script reads until end of input, so without closing the channel it would never print
        // and the wait below would time out.
        python.closeWriteChannel();
        QVERIFY(python.waitForFinished());
        const QStringList encoded =
            QString::fromLatin1(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        // Checked before the loop because encoded is indexed by the position in names.
        QCOMPARE(encoded.size(), names.size());
        for (int i = 0; i < names.size(); ++i) {
            const QString path = tavrin::networkVideoSourcePath(names[i]);
            QCOMPARE(path, "network-video://" + encoded[i]);
            QCOMPARE(tavrin::networkVideoSourceName(path), names[i]);
        }
    }

    void malformedPathsGiveNoName_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("padded") << "network-video://QQ==";
        QTest::newRow("one pad") << "network-video://QUI=";
        QTest::newRow("plus") << "network-video://+/8";
        QTest::newRow("slash") << "network-video://a/8";
        // "QQ" is 010000 010000, the byte 0x41 with four zero bits left over. "QR" gives the same
        // byte but leaves 0001, so accepting it would give one name two paths.
        QTest::newRow("stray bits") << "network-video://QR";
        QTest::newRow("other prefix case") << "Network-Video://QQ";
        QTest::newRow("no prefix") << "QQ";
        QTest::newRow("empty name") << "network-video://";
        QTest::newRow("blank inside") << "network-video://Q Q";
    }
    // The valid path is decoded in every row as well, so a decoder that refuses everything cannot
    // pass.
    void malformedPathsGiveNoName() {
        QFETCH(QString, path);
        QCOMPARE(tavrin::networkVideoSourceName(path), QString());
        QCOMPARE(tavrin::networkVideoSourceName("network-video://QQ"), QString("A"));
    }

    // Host names match in any case, while the output name after them must match exactly. Recorded
    // source names are compared whole and exactly, host part included.
    void ownSources_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("own");
        QTest::newRow("host in other case, default Key name")
            << "STUDIO-pc (Tavrin-NDI-OUTPPUT Key)" << true;
        QTest::newRow("default Composite name") << "studio-pc (Tavrin-NDI-OUTPPUT)" << true;
        QTest::newRow("second host") << "ndi-name (Tavrin-NDI-OUTPPUT Alpha)" << true;
        QTest::newRow("name in other case") << "studio-pc (tavrin-ndi-outppput)" << false;
        QTest::newRow("other machine") << "other-pc (Tavrin-NDI-OUTPPUT)" << false;
        QTest::newRow("recorded name") << "anything (Old Name)" << true;
        QTest::newRow("recorded name in other case") << "ANYTHING (Old Name)" << false;
        QTest::newRow("camera on this machine") << "studio-pc (Camera)" << false;
    }
    void ownSources() {
        QFETCH(QString, name);
        QFETCH(bool, own);
        setSharedNames({"studio-pc", "ndi-name"}, {"anything (Old Name)"});
        NetworkVideoSettings settings;
        settings.inputEnabled = true;
        // With the Key output off, the first row still expects its name to be refused: a name
        // counts as our own whether or not that output is enabled.
        settings.keyEnabled = false;
        tavrin::applyNetworkVideoSettings(settings);
        setInputAvailable(true);
        const QString path = tavrin::networkVideoSourcePath(name);
        // The old text shows that an allowed path clears the error instead of leaving it
        // untouched.
        QString error = "stale";
        QCOMPARE(tavrin::networkVideoInputAllowed(path, &error), !own);
        QCOMPARE(error, own ? QString(tavrin::networkvideo::kRefusedText) : QString());
    }

    // Walks one remote path through the conditions in turn: input must be enabled, discovery must
    // have succeeded, and the path must decode to a name. The error argument may be left out.
    void admission() {
        const QString path = tavrin::networkVideoSourcePath("remote (Camera)");
        QString error;
        QVERIFY(!tavrin::networkVideoInputAllowed(path, &error));
        QCOMPARE(error, QString("NDI input is disabled, unavailable, or refers to this Tavrin's "
                                "own output."));
        NetworkVideoSettings settings;
        settings.inputEnabled = true;
        tavrin::applyNetworkVideoSettings(settings);
        // Discovery has not succeeded yet.
        QVERIFY(!tavrin::networkVideoInputAllowed(path));
        setInputAvailable(true);
        QVERIFY(tavrin::networkVideoInputAllowed(path, &error));
        QVERIFY(error.isEmpty());
        QVERIFY(!tavrin::networkVideoInputAllowed("network-video://QQ==", &error));
        QVERIFY(!error.isEmpty());
        // Input off again: refused, and the state forgets discovery.
        tavrin::applyNetworkVideoSettings({});
        QVERIFY(!tavrin::networkVideoInputAllowed(path));
        QVERIFY(!tavrin::networkVideoState().inputAvailable);
    }

    void savedSettingsRoundTrip() {
        NetworkVideoSettings settings;
        settings.outputEnabled = true;
        settings.outputName = "Studio";
        settings.compositeEnabled = false;
        settings.fillEnabled = settings.keyEnabled = settings.alphaEnabled = true;
        settings.premultipliedFill = true;
        tavrin::saveNetworkVideoSettings(settings);
        QCOMPARE(tavrin::savedNetworkVideoSettings(), settings);
        QSettings file(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        QCOMPARE(file.value("networkVideo/fillFormat").toString(), QString("premultiplied"));
        // The stored word is matched with its case, so the capital P reads back as not
        // premultiplied.
        file.setValue("networkVideo/fillFormat", "Premultiplied");
        file.sync();
        QVERIFY(!tavrin::savedNetworkVideoSettings().premultipliedFill);
        // With no keys in the file, every setting falls back to its default.
        file.clear();
        file.sync();
        QCOMPARE(tavrin::savedNetworkVideoSettings(), NetworkVideoSettings());
    }

    // Saving settings equal to those already applied must not count as a change. A single trailing
    // blank in the name does count, and moves the generation by exactly one. The settings count is
    // compared with an earlier reading because other tests in the process move it too; the output
    // count is expected to be still at zero.
    void equalSettingsKeepTheGeneration() {
        auto& state = tavrin::networkvideo::shared();
        NetworkVideoSettings settings;
        settings.outputName = "Studio";
        tavrin::applyNetworkVideoSettings(settings);
        const auto generation = state.settingsGeneration.load();
        tavrin::saveNetworkVideoSettings(settings);
        QCOMPARE(state.settingsGeneration.load(), generation);
        settings.outputName = "Studio ";
        tavrin::applyNetworkVideoSettings(settings);
        QCOMPARE(state.settingsGeneration.load(), generation + 1);
        QCOMPARE(state.outputGeneration.load(), 0u);
    }
};

TAVRIN_TEST(TestNetworkVideoSettings)
#include "tst_network_video_settings.moc"
