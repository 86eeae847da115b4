/*
 * Tests the DeckLink settings page together with a live runtime and the test add-on. Each test
 * gets a fresh settings file, may save settings into it, starts the runtime and builds the page,
 * which fills its lists and status line from the published state. Choices made on the page travel
 * the other way, into the settings file, and the tests read them back from there. The add-on's
 * switches make devices vanish and return while the page is open, and expected texts are in
 * English except where a test changes the language.
 */
#include "../settings/settings_test_support.h"
#include "common/tavrin_test.h"
#include "decklink_fixture.h"
#include "frame/ui_text.h"
#include "outputs/decklink_runtime.h"
#include "settings/decklink_settings_page.h"

#include <gst/gst.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>

#include <memory>

using tavrin::DeckLinkSettings;
using tavrin::DeckLinkState;

namespace {

const QString kCompositeChannel = QStringLiteral("decklink://7/0/1/0");
const QString kFillChannel = QStringLiteral("decklink://-5/0/1/0");
const QString kKeyChannel = QStringLiteral("decklink://-5/1/1/0");

QComboBox* combo(QWidget& page, const char* name) {
    return page.findChild<QComboBox*>(name);
}

// The status label: the last status-role label with a multi-line-capable text.
QLabel* statusLabel(QWidget& page) {
    QLabel* found = nullptr;
    for (QLabel* label : page.findChildren<QLabel*>()) {
        // The label has no object name, so it is told apart by its role, its selectable text and
        // that missing name. The result is null when nothing matches, and the callers use it
        // without a check.
        if (label->property("settingsRole").toString() == "status"
            && label->textInteractionFlags() & Qt::TextSelectableByMouse
            && label->objectName().isEmpty())
            found = label;
    }
    return found;
}

// Returns the stored values as text, with an empty string for the placeholder that stands for no
// choice.
QStringList itemData(QComboBox* box) {
    QStringList data;
    for (int index = 0; index < box->count(); ++index)
        data.append(box->itemData(index).toString());
    return data;
}

QStringList itemTexts(QComboBox* box) {
    QStringList texts;
    for (int index = 0; index < box->count(); ++index)
        texts.append(box->itemText(index));
    return texts;
}

// A missing or unreadable file gives an empty array, the same as an empty file.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class TestDeckLinkSettingsPage : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::DeckLinkRuntime> runtime;
    std::unique_ptr<tavrin::UiLanguageManager> language;
    QString settingsFile;

    // Without settings nothing is saved, so the fresh file stays as it is and a test can tell
    // whether the page wrote to it.
    void start(const DeckLinkSettings* settings = nullptr) {
        if (settings)
            tavrin::saveDeckLinkSettings(*settings);
        runtime = std::make_unique<tavrin::DeckLinkRuntime>();
    }
    static void waitForDiscovery(quint32 availability) {
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkState().availability, availability, 10000);
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        QString failure;
        QVERIFY2(dltest::useAddon(&failure), qPrintable(failure));
        QVERIFY(dltest::controls());
        language = settingstest::englishTexts();
    }
    void init() {
        dltest::resetSwitches();
        settingsFile = settingstest::freshSettingsFile("decklink-page");
        tavrin::applyDeckLinkSettings(DeckLinkSettings{});
    }
    // The runtime has to finish its shutdown before it is destroyed. The language goes back to
    // English because one test switches it and the others compare English texts.
    void cleanup() {
        if (runtime) {
            runtime->requestShutdown();
            QTRY_VERIFY_WITH_TIMEOUT(runtime->shutdownComplete(), 10000);
            runtime.reset();
        }
        dltest::resetSwitches();
        language->setLanguage(tavrin::UiLanguage::English);
    }

    void defaultsWithoutDevices() {
        dltest::controls()->control("channels", 1);
        start();
        waitForDiscovery(DeckLinkState::NoDevices);
        tavrin::DeckLinkSettingsPage page;
        QVERIFY(page.findChild<QCheckBox*>("deckLinkInputEnabled")->isChecked());
        QVERIFY(!page.findChild<QCheckBox*>("deckLinkOutputEnabled")->isChecked());
        QVERIFY(page.findChild<QCheckBox*>("deckLinkCompositeEnabled")->isChecked());
        QVERIFY(!page.findChild<QCheckBox*>("deckLinkFillEnabled")->isChecked());
        QVERIFY(!page.findChild<QCheckBox*>("deckLinkKeyEnabled")->isChecked());
        QCOMPARE(combo(page, "deckLinkFillFormat")->currentIndex(), 0);
        // With no devices each list holds one entry, its placeholder.
        for (const char* name :
             {"deckLinkOutputChannel", "deckLinkFillChannel", "deckLinkKeyChannel",
              "deckLinkOutputMode", "deckLinkFillMode", "deckLinkKeyMode"})
            QCOMPARE(combo(page, name)->count(), 1);
        QCOMPARE(statusLabel(page)->text(), tavrin::uiText("decklink.no_devices"));
        // Building the page wrote nothing.
        QVERIFY(!QFile::exists(settingsFile) || !fileBytes(settingsFile).contains("deckLink"));
        // The report button opens the operation report below the page, once.
        auto* report = page.findChild<QPushButton*>("deckLinkCheckButton");
        QVERIFY(report && report->isEnabled());
        report->click();
        report->click();
        QCOMPARE(page.findChildren<QWidget*>("deckLinkCheckWindow").size(), 1);
    }

    void listsFollowTheDevices() {
        start();
        waitForDiscovery(DeckLinkState::Ready);
        tavrin::DeckLinkSettingsPage page;
        // The placeholder with empty data comes first, followed by the five channels the add-on
        // offers. Two of them are connections 1 and 2 of the same channel index on device -5: the
        // list offers both, and the clash is refused only when two outputs use them.
        QCOMPARE(itemData(combo(page, "deckLinkOutputChannel")),
                 QStringList({"", kCompositeChannel, "decklink://7/1/1/0", kFillChannel,
                              kKeyChannel, "decklink://-5/1/2/0"}));
        QCOMPARE(combo(page, "deckLinkOutputChannel")->itemText(0),
                 QString("Select output channel"));
        QCOMPARE(itemTexts(combo(page, "deckLinkInputMode")),
                 QStringList({"Auto (device detection)", "1080p25", "720p50"}));
        QCOMPARE(statusLabel(page)->text(), QString("DeckLink devices are available."));

        // Choosing a channel offers its formats and saves the choice.
        page.findChild<QCheckBox*>("deckLinkOutputEnabled")->setChecked(true);
        QComboBox* channel = combo(page, "deckLinkOutputChannel");
        const int index = channel->findData(kCompositeChannel);
        QVERIFY(index > 0);
        channel->setCurrentIndex(index);
        // QComboBox emits activated for a user's choice but not for setCurrentIndex(), so the test
        // sends the signal itself to act as the user.
        Q_EMIT channel->activated(index);
        QComboBox* mode = combo(page, "deckLinkOutputMode");
        QCOMPARE(itemTexts(mode), QStringList({"Select output format", "1080p25", "720p50"}));
        // Index 0 is the placeholder and 1 is 1080p25, so 2 selects 720p50, which must be saved as
        // DLTEST_MODE_720.
        mode->setCurrentIndex(2);
        Q_EMIT mode->activated(2);
        const DeckLinkSettings saved = tavrin::savedDeckLinkSettings();
        QCOMPARE(saved.outputChannel, kCompositeChannel);
        QCOMPARE(saved.outputMode, quint32(DLTEST_MODE_720));
        QVERIFY(saved.outputEnabled);

        // Identical snapshots leave the lists alone.
        int inserted = 0;
        // Clearing and refilling a list would end with the same texts, so comparing contents could
        // not reveal it. Counting inserted rows does, and a rebuild could also disturb a list the
        // user has open.
        connect(channel->model(), &QAbstractItemModel::rowsInserted, this, [&] { ++inserted; });
        connect(mode->model(), &QAbstractItemModel::rowsInserted, this, [&] { ++inserted; });
        page.refresh();
        page.refresh();
        QCOMPARE(inserted, 0);
        QCOMPARE(channel->currentData().toString(), kCompositeChannel);
    }

    void savedChannelStaysWhileAbsent() {
        DeckLinkSettings settings;
        settings.outputEnabled = true;
        settings.outputChannel = kCompositeChannel;
        settings.outputMode = DLTEST_MODE_1080;
        settings.inputMode = 77;
        start(&settings);
        waitForDiscovery(DeckLinkState::Ready);
        // Taken after the settings were saved and before the page exists, so the comparison at the
        // end covers building the page as well as the device's absence and return.
        const QByteArray before = fileBytes(settingsFile);
        tavrin::DeckLinkSettingsPage page;
        QComboBox* channel = combo(page, "deckLinkOutputChannel");
        QComboBox* mode = combo(page, "deckLinkOutputMode");
        const QString channelName = channel->currentText();
        QVERIFY(channelName.contains("Test Card A"));
        QCOMPARE(channel->currentData().toString(), kCompositeChannel);
        QCOMPARE(mode->currentText(), QString("1080p25"));
        // An input format no device offers stays chosen, marked.
        QCOMPARE(combo(page, "deckLinkInputMode")->currentText(),
                 QString("Saved selection (currently unavailable)"));
        QCOMPARE(combo(page, "deckLinkInputMode")->currentData().toUInt(), 77u);

        // The add-on no longer offers the chosen channel. The entry's text changes to the marked
        // one while its data keeps the saved path, so the choice is not lost.
        dltest::controls()->control("channels", 2);
        QTRY_COMPARE_WITH_TIMEOUT(channel->currentText(),
                                  QString("Saved selection (currently unavailable)"), 10000);
        QCOMPARE(channel->currentData().toString(), kCompositeChannel);
        // The mode is read without waiting, so it has to change in the same update as the channel.
        // Its formats came from the absent channel, which is why it is marked too.
        QCOMPARE(mode->currentText(), QString("Saved selection (currently unavailable)"));
        QCOMPARE(mode->currentData().toUInt(), quint32(DLTEST_MODE_1080));

        dltest::controls()->control("channels", 0);
        QTRY_COMPARE_WITH_TIMEOUT(channel->currentText(), channelName, 10000);
        QCOMPARE(channel->currentData().toString(), kCompositeChannel);
        QCOMPARE(mode->currentText(), QString("1080p25"));
        // Neither the absence nor the return may rewrite the user's saved choice.
        QCOMPARE(fileBytes(settingsFile), before);
    }

    // An empty switchKey means that no switch is set. The outputs column chooses the settings
    // built in statusLines().
    void statusLines_data() {
        QTest::addColumn<QString>("switchKey");
        QTest::addColumn<int>("switchValue");
        QTest::addColumn<int>("outputs");  // 0 none, 1 composite, 2 fill and key
        QTest::addColumn<QString>("status");
        QTest::newRow("ready") << "" << 0 << 0 << "DeckLink devices are available.";
        QTest::newRow("no driver") << "open" << 2 << 0 << "Test add-on: no driver.";
        QTest::newRow("composite running")
            << "" << 0 << 1 << "Composite: DeckLink output is running.";
        QTest::newRow("fill and key synchronized")
            << "" << 0 << 2
            << "Fill: DeckLink output is running.\nKey: DeckLink output is running.\n"
               "Fill/Key: synchronized playback.";
        // The same switch gives the general text about missing devices when no output is wanted,
        // as defaultsWithoutDevices() shows. Here an output is wanted, so its own error is shown
        // instead.
        QTest::newRow("no channels, composite wanted")
            << "channels" << 1 << 1
            << "Composite: Select an available DeckLink output channel and video format.";
    }
    void statusLines() {
        QFETCH(QString, switchKey);
        QFETCH(int, switchValue);
        QFETCH(int, outputs);
        QFETCH(QString, status);
        // Set before the runtime starts, so that its first discovery already meets the condition.
        if (!switchKey.isEmpty())
            dltest::controls()->control(switchKey.toLatin1().constData(), switchValue);
        DeckLinkSettings settings;
        if (outputs > 0) {
            settings.outputEnabled = true;
            settings.outputChannel = kCompositeChannel;
            settings.outputMode = DLTEST_MODE_1080;
        }
        // Builds on the settings above: Composite keeps its channel and mode but is switched off,
        // so it adds no status line.
        if (outputs == 2) {
            settings.compositeEnabled = false;
            settings.fillEnabled = settings.keyEnabled = true;
            settings.fillChannel = kFillChannel;
            settings.keyChannel = kKeyChannel;
            settings.fillMode = settings.keyMode = DLTEST_MODE_1080;
        }
        start(&settings);
        // The page is built without waiting for discovery, so the expected status also shows that
        // the page follows later state changes by itself.
        tavrin::DeckLinkSettingsPage page;
        QTRY_COMPARE_WITH_TIMEOUT(statusLabel(page)->text(), status, 10000);
    }

    void languageSwitchRebuildsPlaceholders() {
        DeckLinkSettings settings;
        settings.outputEnabled = true;
        // The add-on offers no device 99, so the channel list has to show the marked entry, whose
        // text depends on the language.
        settings.outputChannel = QStringLiteral("decklink://99/0/1/0");
        start(&settings);
        waitForDiscovery(DeckLinkState::Ready);
        tavrin::DeckLinkSettingsPage page;
        QComboBox* channel = combo(page, "deckLinkOutputChannel");
        QCOMPARE(channel->currentText(), QString("Saved selection (currently unavailable)"));
        QVERIFY(language->setLanguage(tavrin::UiLanguage::Japanese));
        const QString japanese = tavrin::uiText("decklink.saved_unavailable");
        // If both languages had the same text, the next check would pass without the page having
        // rebuilt anything.
        QVERIFY(japanese != "Saved selection (currently unavailable)");
        QTRY_COMPARE(channel->currentText(), japanese);
        QCOMPARE(channel->itemText(0), tavrin::uiText("decklink.select_channel"));
        // Only the shown text may change with the language; the saved path behind the entry must
        // stay.
        QCOMPARE(channel->currentData().toString(), QString("decklink://99/0/1/0"));
        QCOMPARE(combo(page, "deckLinkInputMode")->itemText(0),
                 tavrin::uiText("decklink.auto_mode"));
    }
};

TAVRIN_TEST(TestDeckLinkSettingsPage)
#include "tst_decklink_settings_page.moc"
