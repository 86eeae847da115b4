/*
 * Drives the network video settings page through its widgets and checks what it saves, which
 * controls it enables and what its status text says. Tests of the controls need only the page and
 * a fresh settings file. Tests of the status save settings, start a runtime and wait for the page
 * to show the runtime's state, with switches in the test add-on forcing failures where needed. The
 * runtime shuts down asynchronously, so it must report completion before it is destroyed and the
 * next test begins.
 */
#include "../settings/settings_test_support.h"
#include "common/tavrin_test.h"
#include "frame/ui_text.h"
#include "network_video/network_video_runtime.h"
#include "network_video/network_video_settings.h"
#include "network_video_fixture.h"
#include "settings/network_video_settings_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#include <gst/gst.h>

#include <memory>

using tavrin::NetworkVideoSettings;

namespace {

// The label has no object name, so it is found by its role. If several match, the last one wins;
// with no match the result is null.
QLabel* statusLabel(QWidget& page) {
    QLabel* found = nullptr;
    for (QLabel* label : page.findChildren<QLabel*>()) {
        if (label->property("settingsRole").toString() == "status" && label->objectName().isEmpty())
            found = label;
    }
    return found;
}

// Found by its text in the current language, so it must be looked up while page and language
// manager agree.
QLabel* noteLabel(QWidget& page) {
    for (QLabel* label : page.findChildren<QLabel*>()) {
        if (label->text() == tavrin::uiText("network_video.alpha_help"))
            return label;
    }
    return nullptr;
}

QCheckBox* box(QWidget& page, const char* name) {
    return page.findChild<QCheckBox*>(name);
}

// Leaves the output selection at its defaults, where only Composite is on, so the status has a
// single output line.
NetworkVideoSettings compositeOutput() {
    NetworkVideoSettings settings;
    settings.outputEnabled = true;
    settings.inputEnabled = true;
    settings.outputName = QStringLiteral("Studio");
    return settings;
}

}  // namespace

class TestNetworkVideoSettingsPage : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::NetworkVideoRuntime> runtime;
    std::unique_ptr<tavrin::UiLanguageManager> language;
    // Path of the current test's settings file, kept so that a test can look at the raw bytes on
    // disk.
    QString settingsFile;

    // Saves first, so the settings are in place when the runtime is constructed.
    void start(const NetworkVideoSettings& settings) {
        tavrin::saveNetworkVideoSettings(settings);
        runtime = std::make_unique<tavrin::NetworkVideoRuntime>();
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        QString failure;
        QVERIFY2(nvtest::installAddon(&failure), qPrintable(failure));
        // Later tests use the returned pointer without checking it, so a missing control interface
        // has to stop the run here.
        QVERIFY(nvtest::controls());
        language = settingstest::englishTexts();
    }
    void init() {
        nvtest::resetSwitches();
        settingsFile = settingstest::freshSettingsFile("network-video-page");
    }
    void cleanup() {
        // Only tests that called start have a runtime. The wait keeps processing events while
        // shutdown finishes; only then is the object destroyed.
        if (runtime) {
            runtime->requestShutdown();
            QTRY_VERIFY_WITH_TIMEOUT(runtime->shutdownComplete(), 10000);
            runtime.reset();
        }
        nvtest::resetSwitches();
        tavrin::applyNetworkVideoSettings({});
        // The language test leaves Japanese active, while the other tests compare English text.
        language->setLanguage(tavrin::UiLanguage::English);
    }

    // Follows one page from its defaults through a chain of changes, each step building on the one
    // before. The fill format can be chosen only while both the output and Fill are on. Composite
    // starts checked but disabled, because the output is off.
    void defaultsAndControlRules() {
        tavrin::NetworkVideoSettingsPage page;
        QVERIFY(!box(page, "networkVideoOutputEnabled")->isChecked());
        QVERIFY(!box(page, "networkVideoInputEnabled")->isChecked());
        auto* name = page.findChild<QLineEdit*>("networkVideoOutputName");
        QVERIFY(name->text().isEmpty());
        QCOMPARE(name->placeholderText(), QString("Tavrin-NDI-OUTPPUT"));
        QCOMPARE(name->maxLength(), 200);
        QVERIFY(box(page, "networkVideoCompositeEnabled")->isChecked());
        QVERIFY(!box(page, "networkVideoCompositeEnabled")->isEnabled());
        auto* fillFormat = page.findChild<QComboBox*>("networkVideoFillFormat");
        QCOMPARE(fillFormat->currentIndex(), 0);
        QVERIFY(!fillFormat->isEnabled());
        QCOMPARE(statusLabel(page)->text(), QString("NDI output is disabled."));
        QVERIFY(noteLabel(page)->isHidden());
        QVERIFY(!QFile::exists(settingsFile) || !QFile(settingsFile).size());

        box(page, "networkVideoOutputEnabled")->setChecked(true);
        QVERIFY(savedNetworkVideo().outputEnabled);
        QVERIFY(!fillFormat->isEnabled());
        box(page, "networkVideoKeyEnabled")->setChecked(true);
        // The page is never shown, so isVisible would be false for every child; isHidden reports
        // the page's own choice.
        QVERIFY(!noteLabel(page)->isHidden());
        box(page, "networkVideoFillEnabled")->setChecked(true);
        QVERIFY(fillFormat->isEnabled());
        fillFormat->setCurrentIndex(1);
        QVERIFY(savedNetworkVideo().premultipliedFill);
        box(page, "networkVideoOutputEnabled")->setChecked(false);
        QVERIFY(!fillFormat->isEnabled());
        // Switching the output off disables the fill format but keeps the chosen entry.
        QCOMPARE(fillFormat->currentIndex(), 1);
        box(page, "networkVideoOutputEnabled")->setChecked(true);
        for (const char* output : {"networkVideoCompositeEnabled", "networkVideoFillEnabled",
                                   "networkVideoKeyEnabled", "networkVideoAlphaEnabled"})
            box(page, output)->setChecked(false);
        QVERIFY(noteLabel(page)->isHidden());
        QCOMPARE(statusLabel(page)->text(), QString("No output video is selected."));

        // The name is stored as typed.
        name->setText(" Studio ");
        // setText does not emit this signal, so it is sent by hand to make the page save the name.
        Q_EMIT name->editingFinished();
        QCOMPARE(savedNetworkVideo().outputName, QString(" Studio "));

        // Reloading from the file writes nothing back.
        const QByteArray before = [&] {
            QFile file(settingsFile);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        page.reload();
        QFile file(settingsFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }

    void statusFollowsTheRuntime() {
        start(compositeOutput());
        tavrin::NetworkVideoSettingsPage page;
        const QString announced = " — " + QSysInfo::machineHostName() + " (Studio)";
        QTRY_COMPARE_WITH_TIMEOUT(
            statusLabel(page)->text(),
            "Composite: Starting NDI output..." + announced + "\nNDI sources found: 0", 10000);
        // Four bytes for each of the 16 by 16 pixels, 1024 in all.
        const QByteArray picture(16 * 16 * 4, char(0x40));
        // The lambda runs again on each poll, so a picture is published every time with the output
        // generation current at that moment. One picture sent once could come before the sender is
        // ready.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                tavrin::publishNetworkVideo(picture, QByteArray(), 16, 16,
                                            tavrin::networkVideoOutputGeneration(), 0);
                return statusLabel(page)->text()
                       == "Composite: NDI output is running." + announced
                              + "\nNDI sources found: 0";
            }(),
            10000);
    }

    // The key names the switch that makes that part fail. In the discovery row the output is off,
    // so the first line reports it as disabled and only the last one shows the error.
    void statusShowsFailures_data() {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("status");
        QTest::newRow("sender") << QByteArray("sender")
                                << "Composite: Error: NDI output could not be started.\n"
                                   "NDI sources found: 0";
        QTest::newRow("discovery") << QByteArray("discovery")
                                   << "NDI output is disabled.\nNDI sources found: 0\n"
                                      "NDI source discovery could not be started.";
    }
    void statusShowsFailures() {
        QFETCH(QByteArray, key);
        QFETCH(QString, status);
        // Set before start, so the runtime meets the failure on its first attempt.
        nvtest::controls()->control(key.constData(), 1);
        NetworkVideoSettings settings = compositeOutput();
        settings.outputEnabled = key == "sender";
        start(settings);
        tavrin::NetworkVideoSettingsPage page;
        QTRY_COMPARE_WITH_TIMEOUT(statusLabel(page)->text(), status, 10000);
    }

    void languageSwitchRetranslates() {
        tavrin::NetworkVideoSettingsPage page;
        QVERIFY(language->setLanguage(tavrin::UiLanguage::Japanese));
        const QString japanese = tavrin::uiText("network_video.output_disabled");
        // Guards against a missing translation: if both texts were equal, the comparison below
        // would pass without any switch.
        QVERIFY(japanese != "NDI output is disabled.");
        // Waits because the page may update through the event loop. The check box is compared
        // directly afterwards and relies on this wait.
        QTRY_COMPARE(statusLabel(page)->text(), japanese);
        QCOMPARE(box(page, "networkVideoOutputEnabled")->text(),
                 tavrin::uiText("network_video.enable_output"));
    }

private:
    // Reads the stored settings, not the widgets, so the tests see what the page saved. It stays
    // outside the slots section so that QtTest does not take it for a test.
    static NetworkVideoSettings savedNetworkVideo() { return tavrin::savedNetworkVideoSettings(); }
};

TAVRIN_TEST(TestNetworkVideoSettingsPage)
#include "tst_network_video_settings_page.moc"
