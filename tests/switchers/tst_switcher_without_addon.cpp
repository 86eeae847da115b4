#include "common/tavrin_test.h"
#include "switcher_fixture.h"
#include "switchers/atem_addon_switcher.h"
#include "switchers/switcher_worker.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include "addons/addon_registry.h"

using tavrin::AtemAddonSwitcher;
using tavrin::SwitcherController;
using tavrin::SwitcherControlSettings;

// A process in which the ATEM add-on is not installed.
class TestSwitcherWithoutAddon : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        switchertest::leaveAtemAddonOut();
        switchertest::useSettingsFile("without-addon.ini");
        QVERIFY(!AtemAddonSwitcher::addonInstalled());
    }

    void blankDirectoryMeansTheInstalledAddon() {
        qputenv("TAVRIN_SWITCHER_ADDON_DIR", "   ");
        QCOMPARE(AtemAddonSwitcher::addonFilePath(),
                 tavrin::addons::addonFilePath(QCoreApplication::applicationDirPath(),
                                               "tavrin-atem-addon"));
        QVERIFY(
            AtemAddonSwitcher::addonFilePath().endsWith("/switcher-addons/tavrin-atem-addon.so"));
        qputenv("TAVRIN_SWITCHER_ADDON_DIR", "/somewhere/else");
        QCOMPARE(AtemAddonSwitcher::addonFilePath(),
                 QStringLiteral("/somewhere/else/tavrin-atem-addon.so"));
        switchertest::leaveAtemAddonOut();
    }

    void missingAddonFailsOnlyAsAConnectionState() {
        AtemAddonSwitcher device(true);
        QString error;
        QVERIFY(!device.open(&error));
        QCOMPARE(error, QStringLiteral("ATEM add-on is not installed."));

        SwitcherControlSettings settings;
        settings.atemEnabled = true;
        auto worker = std::make_shared<tavrin::SwitcherWorker>();
        tavrin::AsyncSwitcher facade(worker, new tavrin::WorkerSwitcher(settings, true));
        QSignalSpy opened(&facade, &tavrin::SwitcherDevice::connectionOpened);
        QVERIFY(facade.open(nullptr));
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 30000);
        QCOMPARE(opened.at(0).at(0).toBool(), false);
        QCOMPARE(opened.at(0).at(1).toString(), QStringLiteral("ATEM add-on is not installed."));
    }

    void controllerTreatsAtemAsOff() {
        SwitcherController controller(nullptr);
        QVERIFY(!controller.atemAddonInstalled());
        SwitcherControlSettings settings;
        settings.atemEnabled = true;
        settings.atemSourceNumber = 99;
        controller.applySettings(settings);
        QCOMPARE(controller.switcherConnectionDetail(), QStringLiteral("Disabled"));
        QVERIFY(!controller.settings().atemEnabled);
        QCOMPARE(controller.settings().atemSourceNumber, 40);
        QVERIFY(!controller.startCheck());
        // Roland stays as given.
        settings.rolandEnabled = true;
        settings.rolandModel = tavrin::RolandSwitcherModel::V1HdPlus;
        controller.applySettings(settings);
        QVERIFY(controller.settings().rolandEnabled);
        QCOMPARE(controller.switcherConnectionDetail(),
                 QStringLiteral("Selected switcher is unavailable on this platform."));
        QVERIFY(!controller.startCheck());
        controller.requestShutdown();
        // No device was ever built, so no worker either.
        QVERIFY(controller.isShutdownComplete());
    }
};

TAVRIN_TEST(TestSwitcherWithoutAddon)
#include "tst_switcher_without_addon.moc"
