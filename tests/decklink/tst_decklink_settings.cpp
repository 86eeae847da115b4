/*
 * Checks how DeckLink source paths are parsed and rebuilt, how damaged stored settings are read,
 * and which changes count as output changes. No runtime is built here: the tests call the settings
 * functions directly and look at the settings file and the shared record. That record outlives a
 * single test, so default settings are applied after each one.
 */
#include "common/tavrin_test.h"

#include "decks/deck_live_source_sessions.h"
#include "frame/controller_settings_location.h"
#include "outputs/decklink_settings.h"
#include "outputs/decklink_shared.h"

#include <QSettings>
#include <QtTest>

using tavrin::DeckLinkSettings;

class TestDeckLinkSettings : public QObject {
    Q_OBJECT

    static DeckLinkSettings stored() {
        DeckLinkSettings settings;
        settings.outputEnabled = true;
        settings.outputChannel = "decklink://7/0/1/0";
        settings.outputMode = 1;
        return settings;
    }

private Q_SLOTS:
    void cleanup() { tavrin::applyDeckLinkSettings(DeckLinkSettings{}); }

    // Rows that must not parse carry zeros for device and connection, which paths() never compares
    // because it returns early for them.
    void paths_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<qint64>("device");
        QTest::addColumn<uint>("connection");
        QTest::newRow("HDMI") << "decklink://1/0/2/0" << true << qint64(1) << 2u;
        QTest::newRow("negative device") << "decklink://-5/1/1/12" << true << qint64(-5) << 1u;
        // One source must have one spelling, as paths are compared as text and rebuilt from their
        // numbers. Both 01 and -0 would come back as a different string.
        QTest::newRow("leading zero") << "decklink://01/0/2/0" << false << qint64(0) << 0u;
        // The connection must be a single bit: 3 is 1 and 2 together. The next row, 256, is a
        // single bit but is refused for its size.
        QTest::newRow("two bits") << "decklink://1/0/3/0" << false << qint64(0) << 0u;
        QTest::newRow("256") << "decklink://1/0/256/0" << false << qint64(0) << 0u;
        QTest::newRow("no bit") << "decklink://1/0/0/0" << false << qint64(0) << 0u;
        // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit mode can hold.
        QTest::newRow("mode too big") << "decklink://1/0/2/4294967296" << false << qint64(0) << 0u;
        QTest::newRow("three numbers") << "decklink://1/0/2" << false << qint64(0) << 0u;
        QTest::newRow("minus zero") << "decklink://-0/0/2/0" << false << qint64(0) << 0u;
    }
    void paths() {
        QFETCH(QString, path);
        QFETCH(bool, parses);
        QFETCH(qint64, device);
        QFETCH(uint, connection);
        TavrinDeckLinkStreamOptions options{};
        QCOMPARE(tavrin::deckLinkSourceOptions(path, &options), parses);
        // Holds for the refused rows too: the prefix alone decides whether something is a DeckLink
        // source, so a malformed path is still recognised as one, although it yields no options.
        QVERIFY(tavrin::isDeckLinkSource(path));
        if (!parses)
            return;
        QCOMPARE(options.struct_size, 32u);
        QCOMPARE(options.device, device);
        QCOMPARE(options.connection, connection);
        QCOMPARE(options.start_time, 0);
        // Rebuilding the path from the parsed numbers must give the same text, including a mode
        // such as 12.
        QCOMPARE(tavrin::deckLinkSourcePath(options), path);
    }

    void prefixOnly() {
        QVERIFY(tavrin::isDeckLinkSource("decklink://anything"));
        QVERIFY(!tavrin::isDeckLinkSource("DeckLink://1/0/1/0"));
    }

    void storedValuesAreNormalised() {
        tavrin::saveDeckLinkSettings(stored());
        {
            // The inner block matters: QSettings writes its changes out when it is destroyed, so
            // they are in the file before the settings are read back.
            QSettings file(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
            file.setValue("deckLink/outputMode", "12a");
            file.setValue("deckLink/keyMode", "-1");
            file.setValue("deckLink/fillFormat", "Premultiplied");
        }
        DeckLinkSettings settings = tavrin::savedDeckLinkSettings();
        // Text that is not wholly an unsigned number reads as 0, so "12a" does not become 12. The
        // fill format is matched with its case, so "Premultiplied" counts as not premultiplied.
        // Intact values beside them survive.
        QCOMPARE(settings.outputMode, 0u);
        QCOMPARE(settings.keyMode, 0u);
        QVERIFY(!settings.premultipliedFill);
        QCOMPARE(settings.outputChannel, QStringLiteral("decklink://7/0/1/0"));
        settings.premultipliedFill = true;
        // The largest 32-bit value has to survive a save and a load, which a signed conversion
        // would break.
        settings.fillMode = 4294967295u;
        tavrin::saveDeckLinkSettings(settings);
        QCOMPARE(tavrin::savedDeckLinkSettings(), settings);
        QSettings file(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        QCOMPARE(file.value("deckLink/fillFormat").toString(), QStringLiteral("premultiplied"));
    }

    void onlyOutputChangesRaiseTheGeneration() {
        auto& record = tavrin::decklink::shared();
        tavrin::applyDeckLinkSettings(stored());
        const quint64 generation = record.settingsGeneration;
        // Stands in for a runtime whose outputs have taken up these settings, so the test can see
        // whether a later apply clears the number.
        record.outputGeneration = generation;

        DeckLinkSettings settings = stored();
        settings.inputMode = 9;
        settings.inputEnabled = false;
        tavrin::applyDeckLinkSettings(settings);
        QCOMPARE(quint64(record.settingsGeneration), generation);
        QCOMPARE(quint64(record.outputGeneration), generation);
        QVERIFY(!record.inputAllowed);

        // Applying equal settings again must not count as a change.
        tavrin::applyDeckLinkSettings(settings);
        QCOMPARE(quint64(record.settingsGeneration), generation);

        // Key is not enabled in these settings, yet its mode belongs to the output settings, so
        // the change raises the generation and clears the one in use.
        settings.keyMode = 2;
        tavrin::applyDeckLinkSettings(settings);
        QCOMPARE(quint64(record.settingsGeneration), generation + 1);
        QCOMPARE(quint64(record.outputGeneration), 0u);
    }
};

TAVRIN_TEST(TestDeckLinkSettings)
#include "tst_decklink_settings.moc"
