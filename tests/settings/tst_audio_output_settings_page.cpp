#include "audio_routing/audio_output_choice.h"
#include "audio_routing/audio_output_device_monitor.h"
#include "common/tavrin_test.h"
#include "frame/controller_settings_location.h"
#include "frame/ui_text.h"
#include "settings/audio_output_settings_page.h"
#include "settings_test_support.h"

#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>

#include <functional>
#include <memory>

using tavrin::AudioOutputSettingsPage;
using tavrin::uiText;

namespace {

QString pactl(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QStringList entryIds(const QComboBox* combo) {
    QStringList ids;
    for (int index = 0; index < combo->count(); ++index)
        ids.append(combo->itemData(index).toString());
    return ids;
}

// Waits for list changes of the page's own monitor until `done` holds.
bool waitForList(AudioOutputSettingsPage& page, const std::function<bool()>& done) {
    QSignalSpy changed(page.deviceMonitor(), &AudioOutputDeviceMonitor::devicesChanged);
    while (!done()) {
        if (!changed.wait(20000))
            return false;
    }
    return true;
}

template <typename T>
T* child(QObject* root, const char* name) {
    T* found = root->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

}  // namespace

class TestAudioOutputSettingsPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void choosingAndLosingASink();
    void sameDeviceWarning_data();
    void sameDeviceWarning();
    void sameDescriptionsToldApart();

private:
    std::unique_ptr<AudioOutputSettingsPage> makePage() {
        return std::make_unique<AudioOutputSettingsPage>(nullptr,
                                                         tavrin::test::buildRoot() + "/bin");
    }
    QString file_;
    QStringList modules_;
    std::unique_ptr<tavrin::UiLanguageManager> language_;
};

void TestAudioOutputSettingsPage::initTestCase() {
    if (pactl({"info"}).isEmpty())
        QSKIP("no PulseAudio server");
    language_ = settingstest::englishTexts();
}

void TestAudioOutputSettingsPage::init() {
    file_ = settingstest::freshSettingsFile(QTest::currentTestFunction());
    for (const char* name : {"tav_a", "tav_b"}) {
        const QString module =
            pactl({"load-module", "module-null-sink", QString("sink_name=") + name,
                   QString("sink_properties=device.description=Sink_") + name});
        QVERIFY2(!module.isEmpty(), name);
        modules_.append(module);
    }
}

void TestAudioOutputSettingsPage::cleanup() {
    for (const QString& module : std::as_const(modules_))
        pactl({"unload-module", module});
    modules_.clear();
}

void TestAudioOutputSettingsPage::choosingAndLosingASink() {
    auto page = makePage();
    auto* program = child<QComboBox>(page.get(), "programOutputDeviceComboBox");
    auto* pfl = child<QComboBox>(page.get(), "editPflOutputDeviceComboBox");
    QVERIFY(waitForList(*page, [&] {
        const QStringList ids = entryIds(program);
        return ids.contains("tav_a") && ids.contains("tav_b");
    }));
    QCOMPARE(program->itemData(0).toString(), QString());
    QCOMPARE(program->currentIndex(), 0);
    QCOMPARE(pfl->itemData(1).toString(), QString("@system-default"));
    QCOMPARE(pfl->currentIndex(), 0);
    QCOMPARE(program->itemText(program->findData("tav_b")), QString("Sink_tav_b"));

    QSignalSpy programChanged(page.get(), &AudioOutputSettingsPage::programOutputDeviceChanged);
    QSignalSpy pflChanged(page.get(), &AudioOutputSettingsPage::editPflOutputDeviceChanged);
    program->setCurrentIndex(program->findData("tav_b"));
    QCOMPARE(programChanged.count(), 1);
    QCOMPARE(programChanged.at(0).at(0).toString(), QString("tav_b"));
    QCOMPARE(pflChanged.count(), 0);
    {
        const QSettings settings(file_, QSettings::IniFormat);
        QCOMPARE(settings.value("audio/programOutputDeviceId").toString(), QString("tav_b"));
    }
    auto* state = child<QLabel>(page.get(), "programOutputDeviceState");
    QVERIFY(state->text().endsWith("\n" + uiText("settings.output.pending")));
    QCOMPARE(uiText("settings.output.pending"),
             QString("Waiting until ON AIR and BGM are stopped."));
    // The next report that differs replaces the pending state.
    page->setProgramOutputState("tav_b", "settings.output.applied");
    QCOMPARE(state->text(), uiText("settings.output.current_program").arg("Sink_tav_b") + "\n"
                                + uiText("settings.output.applied"));

    pactl({"unload-module", modules_.takeLast()});
    QVERIFY(waitForList(*page, [&] { return program->findText("Sink_tav_b") < 0; }));
    QCOMPARE(program->currentText(), QString("Unavailable — tav_b"));
    QCOMPARE(program->currentData().toString(), QString("tav_b"));
    // Choosing the same entry again writes nothing and says nothing.
    page->saveAudioOutputSelection(true);
    QCOMPARE(programChanged.count(), 1);
    QVERIFY(!child<QLabel>(page.get(), "audioOutputSaveError")->isVisible()
            && child<QLabel>(page.get(), "audioOutputSaveError")->text().isEmpty());
}

void TestAudioOutputSettingsPage::sameDeviceWarning_data() {
    QTest::addColumn<QString>("pflId");
    QTest::addColumn<bool>("warned");
    QTest::newRow("PFL on the system default") << "@system-default" << true;
    QTest::newRow("no PFL device") << "" << false;
}

void TestAudioOutputSettingsPage::sameDeviceWarning() {
    QFETCH(QString, pflId);
    QFETCH(bool, warned);
    {
        QSettings settings(file_, QSettings::IniFormat);
        settings.setValue("audio/programOutputDeviceId", QString());
        settings.setValue("audio/editPflOutputDeviceId", pflId);
    }
    auto page = makePage();
    QVERIFY(
        waitForList(*page, [&] { return !page->deviceMonitor()->defaultDeviceId().isEmpty(); }));
    auto* warning = child<QLabel>(page.get(), "audioOutputSameDeviceWarning");
    QCOMPARE(!warning->isHidden(), warned);
    QCOMPARE(warning->text(), warned ? uiText("settings.output.same_device") : QString());
    // With an empty applied id the state line names the default sink as the lists name it.
    const QString defaultId = page->deviceMonitor()->defaultDeviceId();
    const QString defaultName =
        tavrin::audioOutputDisplayName(page->deviceMonitor()->devices(), defaultId);
    QVERIFY(!defaultName.isEmpty());
    QCOMPARE(child<QLabel>(page.get(), "programOutputDeviceState")->text(),
             "Current ON AIR output: System Default — " + defaultName + "\n"
                 + uiText("settings.output.applied"));
}

// Two sinks of the same description are named apart by their own names in both lists and in
// the state line; a description of its own stays as it is.
void TestAudioOutputSettingsPage::sameDescriptionsToldApart() {
    const QString twin = pactl({"load-module", "module-null-sink", "sink_name=tav_c",
                                "sink_properties=device.description=Sink_tav_a"});
    QVERIFY(!twin.isEmpty());
    modules_.append(twin);
    {
        QSettings settings(file_, QSettings::IniFormat);
        settings.setValue("audio/programOutputDeviceId", QString("tav_c"));
        settings.setValue("audio/editPflOutputDeviceId", QString("tav_a"));
    }
    auto page = makePage();
    auto* program = child<QComboBox>(page.get(), "programOutputDeviceComboBox");
    auto* pfl = child<QComboBox>(page.get(), "editPflOutputDeviceComboBox");
    QVERIFY(waitForList(*page, [&] {
        const QStringList ids = entryIds(program);
        return ids.contains("tav_a") && ids.contains("tav_b") && ids.contains("tav_c");
    }));
    for (QComboBox* list : {program, pfl}) {
        QCOMPARE(list->itemText(list->findData("tav_a")), QString("Sink_tav_a (tav_a)"));
        QCOMPARE(list->itemText(list->findData("tav_c")), QString("Sink_tav_a (tav_c)"));
        QCOMPARE(list->itemText(list->findData("tav_b")), QString("Sink_tav_b"));
    }
    QCOMPARE(program->currentText(), QString("Sink_tav_a (tav_c)"));
    QCOMPARE(pfl->currentText(), QString("Sink_tav_a (tav_a)"));
    page->setProgramOutputState("tav_c", "settings.output.applied");
    QCOMPARE(child<QLabel>(page.get(), "programOutputDeviceState")->text(),
             uiText("settings.output.current_program").arg("Sink_tav_a (tav_c)") + "\n"
                 + uiText("settings.output.applied"));
}

TAVRIN_TEST(TestAudioOutputSettingsPage)
#include "tst_audio_output_settings_page.moc"
