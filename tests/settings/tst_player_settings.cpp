/*
 * Checks that the load and save functions for the player settings agree on keys, stored values and
 * defaults, using INI files in the test scratch directory. Each test function has file names of
 * its own, so what one writes does not reach another. Where a test saves first, it compares raw
 * keys as well as loaded values, so a key renamed in reader and writer alike still fails.
 */
#include "common/tavrin_test.h"
#include "settings/player_settings.h"

#include <QSettings>

using tavrin::PlaylistEditActivationMode;

namespace {

QString iniPath(const char* name) {
    return tavrin::test::scratchDirectory() + "/" + name + ".ini";
}

}  // namespace

class TestPlayerSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void freshFileReadsDefaults();
    void editModeReadsOnlyOneAsSelection_data();
    void editModeReadsOnlyOneAsSelection();
    void retakeAndToggleExclude_data();
    void retakeAndToggleExclude();
    void writersStoreWhatReadersRead();
};

void TestPlayerSettings::freshFileReadsDefaults() {
    // No other test here uses the name "fresh", so the keys are absent and each load function must
    // fall back on its default.
    const QSettings settings(iniPath("fresh"), QSettings::IniFormat);
    QCOMPARE(tavrin::loadPlaylistEditActivationMode(settings),
             PlaylistEditActivationMode::EditButton);
    QVERIFY(!tavrin::loadAutoSelectNextItemAfterOnAir(settings));
    QVERIFY(!tavrin::loadPreferAudioAlbumArt(settings));
    QVERIFY(!tavrin::loadAllowSameItemOnAirRetake(settings));
    QVERIFY(!tavrin::loadOnAirToggleMode(settings));
    // The one switch here that is on by default; a plain toBool() on a missing key would give
    // false.
    QVERIFY(tavrin::loadShowPlaybackRateControls(settings));
    QVERIFY(!tavrin::loadDisableFtbButton(settings));
    QVERIFY(!tavrin::loadShowBgmPlayerControls(settings));
}

void TestPlayerSettings::editModeReadsOnlyOneAsSelection_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("selection");
    QTest::newRow("0") << QVariant(0) << false;
    QTest::newRow("1") << QVariant(1) << true;
    // An INI file holds its values as text, so "1" has to count like the number 1.
    QTest::newRow("text 1") << QVariant("1") << true;
    // 2 and -1 rule out a mere test for nonzero, which would take both as Selection.
    QTest::newRow("2") << QVariant(2) << false;
    QTest::newRow("-1") << QVariant(-1) << false;
    QTest::newRow("text") << QVariant("selection") << false;
}

void TestPlayerSettings::editModeReadsOnlyOneAsSelection() {
    QFETCH(QVariant, stored);
    QFETCH(bool, selection);
    QSettings settings(iniPath("mode"), QSettings::IniFormat);
    // The rows share one file, and each overwrites this key, so no value is left over from the row
    // before.
    settings.setValue("playlist/editActivationMode", stored);
    settings.sync();
    const QSettings reread(iniPath("mode"), QSettings::IniFormat);
    QCOMPARE(
        tavrin::loadPlaylistEditActivationMode(reread) == PlaylistEditActivationMode::Selection,
        selection);
}

void TestPlayerSettings::retakeAndToggleExclude_data() {
    QTest::addColumn<bool>("retake");
    QTest::addColumn<bool>("toggle");
    QTest::addColumn<bool>("storedRetake");
    QTest::addColumn<bool>("readRetake");
    QTest::newRow("neither") << false << false << false << false;
    QTest::newRow("retake only") << true << false << true << true;
    QTest::newRow("toggle only") << false << true << false << false;
    // Toggle mode wins: asked for both, the writer stores retake as false and toggle as true.
    QTest::newRow("both asked") << true << true << false << false;
}

void TestPlayerSettings::retakeAndToggleExclude() {
    QFETCH(bool, retake);
    QFETCH(bool, toggle);
    QFETCH(bool, storedRetake);
    QFETCH(bool, readRetake);
    const QString path = iniPath("onair");
    {
        QSettings settings(path, QSettings::IniFormat);
        // The two fixed values, false for the rate controls and true for the disabled FTB button,
        // are the opposite of the defaults, so a value that was not written shows up below.
        QVERIFY(tavrin::saveOnAirSettings(settings, retake, false, true, toggle));
    }
    const QSettings reread(path, QSettings::IniFormat);
    QCOMPARE(reread.value("onAir/allowSameItemRetake").toBool(), storedRetake);
    QCOMPARE(reread.value("onAir/toggleMode").toBool(), toggle);
    QCOMPARE(tavrin::loadAllowSameItemOnAirRetake(reread), readRetake);
    QCOMPARE(tavrin::loadShowPlaybackRateControls(reread), false);
    QCOMPARE(tavrin::loadDisableFtbButton(reread), true);

    // A file written elsewhere with both on still reads with retake off.
    QSettings both(iniPath("both"), QSettings::IniFormat);
    // Set key by key because saveOnAirSettings would store retake as false; the loader has to
    // apply the rule itself.
    both.setValue("onAir/toggleMode", true);
    both.setValue("onAir/allowSameItemRetake", true);
    QVERIFY(!tavrin::loadAllowSameItemOnAirRetake(both));
}

void TestPlayerSettings::writersStoreWhatReadersRead() {
    const QString path = iniPath("players");
    {
        QSettings settings(path, QSettings::IniFormat);
        // Each value differs from its default, and the audio save that follows must leave these
        // keys in place.
        QVERIFY(tavrin::savePlaylistSettings(settings, PlaylistEditActivationMode::Selection, true,
                                             true));
        QVERIFY(tavrin::saveAudioSettings(settings, true));
    }
    const QSettings reread(path, QSettings::IniFormat);
    // A literal 1, not the enum, so renumbering the modes fails here instead of misreading
    // existing files.
    QCOMPARE(reread.value("playlist/editActivationMode").toInt(), 1);
    QCOMPARE(tavrin::loadPlaylistEditActivationMode(reread), PlaylistEditActivationMode::Selection);
    QVERIFY(tavrin::loadAutoSelectNextItemAfterOnAir(reread));
    QVERIFY(tavrin::loadPreferAudioAlbumArt(reread));
    QVERIFY(tavrin::loadShowBgmPlayerControls(reread));
}

TAVRIN_TEST(TestPlayerSettings)
#include "tst_player_settings.moc"
