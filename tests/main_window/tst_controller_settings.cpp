#include "audio_routing/audio_output_choice.h"
#include "audio_routing/audio_output_coordinator.h"
#include "audio_routing/edit_pfl_output.h"
#include "common/tavrin_test.h"
#include "controller_fixture.h"
#include "edit/edit_session_controller.h"
#include "frame/controller_settings_location.h"
#include "frame/controller_skin.h"
#include "frame/network_time_clock.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller.h"
#include "main_window/main_controller_impl.h"
#include "midi/midi_control_input.h"
#include "onair/program_panel.h"
#include "operations/controller_operations.h"
#include "playlist_panel/playlist_panel.h"
#include "settings/controller_settings_dialog.h"
#include "switchers/roland_switcher_profiles.h"
#include "switchers/switcher_control.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QWidget>

#include <gst/gst.h>

#include <functional>
#include <memory>

// Registered by the frame library; the skin failure test takes the skins away for a moment.
int qInitResources_tavrin_controller_skins();
int qCleanupResources_tavrin_controller_skins();

using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;
using SettingsDialog = tavrin::ControllerSettingsDialog;

namespace {

// Answers the modal windows a test opens, one step per window in the order they come: a step
// runs once the active modal widget is a new one of its class. An answer that opens another
// modal window must queue that, so the next step can answer it.
class ModalAnswers : public QObject {
public:
    ModalAnswers() {
        poll.setInterval(10);
        connect(&poll, &QTimer::timeout, this, [this] { answerNext(); });
        poll.start();
    }

    void add(const char* className, std::function<void(QWidget*)> answer) {
        steps.append({className, std::move(answer)});
    }
    bool done() const { return steps.isEmpty(); }

private:
    struct Step {
        const char* className;
        std::function<void(QWidget*)> answer;
    };

    void answerNext() {
        QWidget* modal = QApplication::activeModalWidget();
        if (steps.isEmpty() || !modal || modal == answered.data()
            || !modal->inherits(steps.constFirst().className))
            return;
        answered = modal;
        const Step step = steps.takeFirst();
        step.answer(modal);
    }

    QTimer poll;
    QList<Step> steps;
    QPointer<QWidget> answered;
};

QString settingsFileStatus(QWidget* dialog) {
    auto* label = dialog->findChild<QLabel*>(QStringLiteral("settingsFileStatusLabel"));
    return label ? label->text() : QStringLiteral("<no status label>");
}

// Answers a file dialog with a name typed into it.
void chooseFile(QWidget* widget, const QString& path) {
    auto* fileDialog = qobject_cast<QFileDialog*>(widget);
    QVERIFY(fileDialog);
    // The whole path goes into the name field, as an operator may type it: selectFile() fills
    // that field only while it does not have the keyboard focus, which it takes when the dialog
    // is activated, so on a busy machine it may already have it by now.
    auto* nameField = fileDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(nameField);
    nameField->setText(path);
    // Runs the file dialog's own accept, which checks the name and adds the default suffix.
    static_cast<QDialog*>(fileDialog)->accept();
}

}  // namespace

// The settings dialog as the controller window hosts it, composed in this process (offscreen):
// the modal opening and its guard, the settings file commands, the re-application of saved
// settings and the add-on restart.
class TestControllerSettings : public QObject, private InProcessController {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void secondOpeningIsRefusedAndOpeningIsTimed();
    void openingPage_data();
    void openingPage();
    void exportThenImportThroughTheFileDialogs();
    void cancelledFileDialogChangesNothing_data();
    void cancelledFileDialogChangesNothing();
    void unreadableImportFails();
    void storedPasswordIsReplacedOnlyWhenTyped_data();
    void storedPasswordIsReplacedOnlyWhenTyped();
    void importWithSkinFailureReportsOneError();
    void timerSettingsOpenOnlyAfterTheDialogClosed();
    void timeSettingsReachThePanels();
    void clockStateReachesTheDialog();
    void finalAndReplacedSettingsReachTheComponents();
    void audioOutputChoicesReachTheDeck();
    void midiFaderExecutesNothingWhileOpen();
    void addonRestart_data();
    void addonRestart();

private:
    // Opens the settings as File ▸ Settings does; `inside` runs once the dialog is the active
    // modal window, then the dialog is closed unless `inside` arranged otherwise.
    Status openSettings(const std::function<void(SettingsDialog*)>& inside);
    QStringList notices() const { return logLines(QStringLiteral("NOTICE SETTINGS")); }
    QByteArray settingsFileBytes() const;

    std::unique_ptr<ModalAnswers> answers;
    QString files;  // where the tests' settings files go
};

void TestControllerSettings::initTestCase() {
    gst_init(nullptr, nullptr);
    auto* language = new tavrin::UiLanguageManager(QCoreApplication::instance());
    language->setLanguage(tavrin::UiLanguage::English);
    installLogCapture();
    files = tavrin::test::scratchDirectory() + QStringLiteral("/settings-files");
    QVERIFY(QDir().mkpath(files));

    composeController(language);
    QVERIFY(impl);
}

// The close arms the process's watchdog, so the controller goes only at the very end.
void TestControllerSettings::cleanupTestCase() {
    endController();
    removeLogCapture();
}

void TestControllerSettings::init() {
    answers = std::make_unique<ModalAnswers>();
    clearCapturedLog();
}

void TestControllerSettings::cleanup() {
    answers.reset();
    // A failed test may leave a modal window behind; none may reach the next one.
    while (QWidget* modal = QApplication::activeModalWidget()) {
        modal->close();
        QCoreApplication::processEvents();
    }
    impl->closeStarted = false;
}

Status TestControllerSettings::openSettings(const std::function<void(SettingsDialog*)>& inside) {
    answers->add("tavrin::ControllerSettingsDialog", [inside](QWidget* modal) {
        auto* dialog = qobject_cast<SettingsDialog*>(modal);
        QPointer<SettingsDialog> guarded(dialog);
        inside(dialog);
        if (guarded && !QTest::currentTestFailed())
            return;
        if (guarded)
            guarded->reject();
    });
    return impl->operations->executeFrom("Menu", Action::OpenSettings).status();
}

QByteArray TestControllerSettings::settingsFileBytes() const {
    QFile file(tavrin::controllerSettingsFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestControllerSettings::secondOpeningIsRefusedAndOpeningIsTimed() {
    for (int opening = 1; opening <= 2; ++opening) {
        QPointer<SettingsDialog> shown;
        Status again = Status::Invoked;
        int dialogsWhileOpen = 0;
        const Status status = openSettings([&](SettingsDialog* dialog) {
            shown = dialog;
            again = impl->operations->executeFrom("Menu", Action::OpenSettings).status();
            // The audio-settings link and a direct call are refused the same way.
            Q_EMIT impl->userInfo->audioSettingsRequested();
            impl->showSettings(false);
            dialogsWhileOpen = int(controllerWindow->findChildren<SettingsDialog*>().size());
            QCOMPARE(impl->settingsDialog.data(), dialog);
            QCOMPARE(dialog->parentWidget(), controllerWindow);
            QVERIFY(dialog->isModal());
            dialog->reject();
        });
        QVERIFY(answers->done());
        QCOMPARE(status, Status::Invoked);
        QCOMPARE(again, Status::Rejected);
        QCOMPARE(dialogsWhileOpen, 1);
        // The dialog is gone once the opening returned.
        QVERIFY(!shown);
        QVERIFY(!impl->settingsDialog);
        QVERIFY(controllerWindow->findChildren<SettingsDialog*>().isEmpty());

        const QStringList timing = logLines(QStringLiteral("SETTINGS_OPEN_TIMING"));
        QCOMPARE(timing.size(), opening);
        const QRegularExpression format(
            QStringLiteral("^SETTINGS_OPEN_TIMING midiMs=(\\d+) dialogMs=(\\d+) totalMs=(\\d+) $"));
        const QRegularExpressionMatch match = format.match(timing.constLast());
        QVERIFY2(match.hasMatch(), qPrintable(timing.constLast()));
        QVERIFY(match.captured(1).toLongLong() + match.captured(2).toLongLong()
                <= match.captured(3).toLongLong());
    }

    // Once the close has begun the action is refused without a dialog.
    impl->closeStarted = true;
    QCOMPARE(impl->operations->executeFrom("Menu", Action::OpenSettings).status(),
             Status::Rejected);
    QVERIFY(!impl->settingsDialog);
}

void TestControllerSettings::openingPage_data() {
    QTest::addColumn<bool>("audioLink");
    QTest::newRow("File menu") << false;
    QTest::newRow("audio-settings link") << true;
}

void TestControllerSettings::openingPage() {
    QFETCH(bool, audioLink);
    int shownRow = -2;
    int audioRow = -1;
    answers->add("tavrin::ControllerSettingsDialog", [&](QWidget* modal) {
        auto* dialog = qobject_cast<SettingsDialog*>(modal);
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("settingsNavigationList"));
        shownRow = list ? list->currentRow() : -3;
        audioRow = dialog->navigationRow(QStringLiteral("audio_output"));
        dialog->reject();
    });
    if (audioLink)
        Q_EMIT impl->userInfo->audioSettingsRequested();
    else
        QCOMPARE(impl->operations->executeFrom("Menu", Action::OpenSettings).status(),
                 Status::Invoked);
    QVERIFY(answers->done());
    QVERIFY(audioRow >= 0);
    QCOMPARE(shownRow == audioRow, audioLink);
}

void TestControllerSettings::exportThenImportThroughTheFileDialogs() {
    QVERIFY(tavrin::storeControllerSetting(QStringLiteral("player/backgroundColor"),
                                           QStringLiteral("#123456")));
    const QString typed = files + QStringLiteral("/round-trip");
    QString proposed;
    // File ▸ Export Settings, answered with a name without a suffix.
    answers->add("QFileDialog", [&](QWidget* modal) {
        auto* fileDialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(fileDialog);
        QCOMPARE(fileDialog->parentWidget(), controllerWindow);
        QCOMPARE(fileDialog->acceptMode(), QFileDialog::AcceptSave);
        QCOMPARE(fileDialog->windowTitle(), QStringLiteral("Export Settings"));
        QCOMPARE(fileDialog->nameFilters(),
                 QStringList{QStringLiteral("Tavrin Settings (*.json)")});
        proposed = QFileInfo(fileDialog->selectedFiles().value(0)).fileName();
        chooseFile(modal, typed);
    });
    impl->exportSettings();
    QVERIFY(answers->done());
    QVERIFY2(QRegularExpression(QStringLiteral("^tavrin-settings-\\d{8}-\\d{6}\\.json$"))
                 .match(proposed)
                 .hasMatch(),
             qPrintable(proposed));
    const QString exported = typed + QStringLiteral(".json");
    QVERIFY(QFileInfo::exists(exported));
    QCOMPARE(notices(), QStringList{QStringLiteral("NOTICE SETTINGS Settings exported. ")});

    // Changed after the export; the import from inside the dialog brings the old value back.
    QVERIFY(tavrin::storeControllerSetting(QStringLiteral("player/backgroundColor"),
                                           QStringLiteral("#654321")));
    QString status;
    QString fileDialogParent;  // its object name
    const Status opened = openSettings([&](SettingsDialog* dialog) {
        answers->add("QFileDialog", [&, dialog](QWidget* modal) {
            fileDialogParent =
                modal->parentWidget() ? modal->parentWidget()->objectName() : QString();
            QCOMPARE(modal->windowTitle(), QStringLiteral("Import Settings"));
            chooseFile(modal, exported);
            // Looked at once the file dialog is gone and the import has run.
            QTimer::singleShot(0, dialog, [&, dialog] {
                status = settingsFileStatus(dialog);
                dialog->reject();
            });
        });
        QTimer::singleShot(0, dialog, [dialog] { Q_EMIT dialog->importSettingsRequested(); });
    });
    QCOMPARE(opened, Status::Invoked);
    QVERIFY(answers->done());
    QCOMPARE(fileDialogParent, QStringLiteral("controllerSettingsDialog"));
    QCOMPARE(status, QStringLiteral("Settings restored and saved."));
    QCOMPARE(tavrin::controllerSetting(QStringLiteral("player/backgroundColor")).toString(),
             QStringLiteral("#123456"));
    QCOMPARE(impl->programPanel->playerBackground(), QColor(QStringLiteral("#123456")));
    QCOMPARE(notices(),
             QStringList({QStringLiteral("NOTICE SETTINGS Settings exported. "),
                          QStringLiteral("NOTICE SETTINGS Settings restored and saved. ")}));
}

void TestControllerSettings::cancelledFileDialogChangesNothing_data() {
    QTest::addColumn<bool>("exporting");
    QTest::newRow("export") << true;
    QTest::newRow("import") << false;
}

void TestControllerSettings::cancelledFileDialogChangesNothing() {
    QFETCH(bool, exporting);
    const QByteArray before = settingsFileBytes();
    const QStringList filesBefore = QDir(files).entryList(QDir::Files);
    QString status;
    openSettings([&](SettingsDialog* dialog) {
        dialog->setSettingsFileStatus(QStringLiteral("untouched"));
        answers->add("QFileDialog", [&, dialog](QWidget* modal) {
            QCOMPARE(modal->parentWidget(), dialog);
            qobject_cast<QDialog*>(modal)->reject();
            QTimer::singleShot(0, dialog, [&, dialog] {
                status = settingsFileStatus(dialog);
                dialog->reject();
            });
        });
        QTimer::singleShot(0, dialog, [dialog, exporting] {
            if (exporting)
                Q_EMIT dialog->exportSettingsRequested();
            else
                Q_EMIT dialog->importSettingsRequested();
        });
    });
    QVERIFY(answers->done());
    QCOMPARE(status, QStringLiteral("untouched"));
    QVERIFY(notices().isEmpty());
    QCOMPARE(settingsFileBytes(), before);
    QCOMPARE(QDir(files).entryList(QDir::Files), filesBefore);
}

// The file layer refuses the file before anything is replaced; the operator learns it once.
void TestControllerSettings::unreadableImportFails() {
    const QString broken = files + QStringLiteral("/broken.json");
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{\"format\": \"tavrin-settings\", \"version\": 1, \"settings\": ");
    file.close();
    const QByteArray before = settingsFileBytes();
    QVERIFY(!impl->importSettingsFrom(broken));
    QCOMPARE(settingsFileBytes(), before);
    QCOMPARE(notices(), QStringList{QStringLiteral(
                            "NOTICE SETTINGS Could not save or restore settings. Check the file "
                            "format and write permissions. ")});
}

void TestControllerSettings::storedPasswordIsReplacedOnlyWhenTyped_data() {
    QTest::addColumn<QString>("origin");  // how the long password came to be stored
    QTest::addColumn<QString>("typed");   // typed into the page's password edit; empty: nothing
    QTest::addColumn<QString>("kept");    // the stored password once Roland control is switched on

    QTest::newRow("stored, untouched") << "stored" << QString() << "S3CR-roland";
    QTest::newRow("stored, edited") << "stored"
                                    << "AB12"
                                    << "AB12";
    QTest::newRow("imported too long, untouched") << "imported" << QString() << "S3CR-roland";
}

// The page's password edit takes only the model's four characters, so it shows a longer stored
// password cut short; switching Roland control on saves the page, which must not store the cut
// text. An import carrying such a password keeps it and says so with the page's label.
void TestControllerSettings::storedPasswordIsReplacedOnlyWhenTyped() {
    QFETCH(QString, origin);
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    using tavrin::RolandSwitcherModel;
    const QString password = QStringLiteral("S3CR-roland");
    const tavrin::RolandSwitcherProfile& profile =
        tavrin::rolandSwitcherProfile(RolandSwitcherModel::Vr120Hd);
    QCOMPARE(profile.passwordLength, 4);

    tavrin::SwitcherControlSettings record;
    record.rolandEnabled = false;
    record.atemEnabled = false;
    record.rolandModel = RolandSwitcherModel::Vr120Hd;
    tavrin::RolandModelSettings model = tavrin::activeRolandSettings(record);
    if (origin == QLatin1String("stored"))
        model.password = password;
    tavrin::setActiveRolandSettings(record, model);
    QVERIFY(tavrin::saveSwitcherControlSettings(record));
    clearCapturedLog();

    if (origin == QLatin1String("imported")) {
        // Exports never carry passwords; an older version's file or a hand-made one may.
        const QString exported = files + QStringLiteral("/with-password.json");
        QVERIFY(impl->exportSettingsTo(exported));
        QFile file(exported);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        QJsonObject values = root.value(QStringLiteral("settings")).toObject();
        QJsonObject profiles = values.value(QStringLiteral("switcher/roland/profiles")).toObject();
        QJsonObject vr120 = profiles.value(QLatin1String(profile.key)).toObject();
        vr120.insert(QStringLiteral("password"), password);
        profiles.insert(QLatin1String(profile.key), vr120);
        values.insert(QStringLiteral("switcher/roland/profiles"), profiles);
        root.insert(QStringLiteral("settings"), values);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(root).toJson());
        file.close();
        clearCapturedLog();
        QVERIFY(impl->importSettingsFrom(exported));
        QCOMPARE(notices(),
                 QStringList({QStringLiteral("NOTICE SETTINGS Settings restored and saved. "),
                              QStringLiteral("NOTICE SETTINGS VR-120HD — Network password (4 "
                                             "characters): the imported password is longer "
                                             "than the switcher accepts. ")}));
        QCOMPARE(tavrin::activeRolandSettings(tavrin::loadSwitcherControlSettings()).password,
                 password);
    }

    QString shown;
    const Status opened = openSettings([&](SettingsDialog* dialog) {
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("settingsNavigationList"));
        QVERIFY(list);
        list->setCurrentRow(dialog->navigationRow(QStringLiteral("switcher")));
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("rolandPasswordEdit"));
        auto* enabled = dialog->findChild<QCheckBox*>(QStringLiteral("rolandV8HdEnabledCheckBox"));
        QVERIFY(edit && enabled);
        shown = edit->text();
        if (!typed.isEmpty()) {
            edit->selectAll();
            QTest::keyClicks(edit, typed);
            QTest::keyClick(edit, Qt::Key_Return);
        }
        enabled->setChecked(true);
        dialog->reject();
    });
    QCOMPARE(opened, Status::Invoked);
    QVERIFY(answers->done());
    QCOMPARE(shown, password.left(profile.passwordLength));
    const tavrin::SwitcherControlSettings stored = tavrin::loadSwitcherControlSettings();
    QVERIFY(stored.rolandEnabled);
    QCOMPARE(tavrin::activeRolandSettings(stored).password, kept);

    // Without a host the switcher link never connects; it is switched off for the next tests.
    record.rolandEnabled = false;
    QVERIFY(tavrin::saveSwitcherControlSettings(record));
    impl->switcher->applySettings(record);
}

void TestControllerSettings::importWithSkinFailureReportsOneError() {
    QVERIFY(tavrin::storeControllerSetting(QStringLiteral("player/backgroundColor"),
                                           QStringLiteral("#224466")));
    const QString exported = files + QStringLiteral("/skin.json");
    QVERIFY(impl->exportSettingsTo(exported));
    QVERIFY(tavrin::storeControllerSetting(QStringLiteral("player/backgroundColor"),
                                           QStringLiteral("#000000")));
    clearCapturedLog();

    // The saved skin cannot be applied while its style sheets are not there.
    qCleanupResources_tavrin_controller_skins();
    const bool imported = impl->importSettingsFrom(exported);
    qInitResources_tavrin_controller_skins();

    QVERIFY(!imported);
    QCOMPARE(notices(), QStringList{QStringLiteral(
                            "NOTICE SETTINGS Could not save or restore settings. Check the file "
                            "format and write permissions. ")});
    // The file was replaced and the rest of the settings applied regardless.
    QCOMPARE(tavrin::controllerSetting(QStringLiteral("player/backgroundColor")).toString(),
             QStringLiteral("#224466"));
    QCOMPARE(impl->programPanel->playerBackground(), QColor(QStringLiteral("#224466")));
    QString error;
    QVERIFY2(tavrin::applyControllerSkin(*qApp, tavrin::configuredControllerSkinKey(), &error),
             qPrintable(error));
}

void TestControllerSettings::timerSettingsOpenOnlyAfterTheDialogClosed() {
    // The timer dialog has no meta-object of its own: it is found by its name.
    const auto timerDialog = [this] {
        return controllerWindow->findChild<QDialog*>(QStringLiteral("operatorTimerSettingsDialog"));
    };
    const auto timerDialogShown = [&timerDialog] {
        return timerDialog() && timerDialog()->isVisible();
    };
    QVERIFY(!timerDialogShown());
    // Closed without asking: nothing opens.
    openSettings([](SettingsDialog* dialog) { dialog->reject(); });
    QVERIFY(answers->done());
    QVERIFY(!timerDialogShown());

    bool shownWhileOpen = true;
    openSettings([&](SettingsDialog* dialog) {
        Q_EMIT dialog->operatorTimerSettingsRequested();
        shownWhileOpen = timerDialogShown();
        dialog->reject();
    });
    QVERIFY(answers->done());
    QVERIFY(!shownWhileOpen);
    QVERIFY(timerDialogShown());
    timerDialog()->close();
}

void TestControllerSettings::timeSettingsReachThePanels() {
    auto* total = impl->programPanel->findChild<QPushButton*>(
        QStringLiteral("programRemainingTotalModeButton"));
    auto* clock = impl->playlistPanel->findChild<QLabel*>(QStringLiteral("playlistCurrentTime"));
    QVERIFY(total && clock);
    const qreal clockSize = clock->font().pointSizeF();
    const bool totalBefore = total->isChecked();
    QVERIFY(tavrin::storeControllerSetting(QStringLiteral("time/remainingTotal"), !totalBefore));
    QVERIFY(tavrin::storeControllerSetting(QStringLiteral("time/fontSize"), 31));

    qreal sizeAfterOtherChange = 0;
    bool totalAfterOtherChange = totalBefore;
    openSettings([&](SettingsDialog* dialog) {
        // A change that leaves the "remaining total" choice alone refreshes the playlist panel
        // only.
        Q_EMIT dialog->timeSettingsChanged(false);
        sizeAfterOtherChange = clock->font().pointSizeF();
        totalAfterOtherChange = total->isChecked();
        Q_EMIT dialog->timeSettingsChanged(true);
        dialog->reject();
    });
    QVERIFY(answers->done());
    QVERIFY(sizeAfterOtherChange != clockSize);
    QCOMPARE(totalAfterOtherChange, totalBefore);
    QCOMPARE(total->isChecked(), !totalBefore);

    QVERIFY(tavrin::storeControllerSetting(QStringLiteral("time/remainingTotal"), totalBefore));
    QSettings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat)
        .remove(QStringLiteral("time/fontSize"));
    impl->playlistPanel->applyTimeSettings();
    impl->programPanel->applyTimeSettings();
}

// The playlist panel's network clock tells the open dialog how a synchronisation goes.
void TestControllerSettings::clockStateReachesTheDialog() {
    tavrin::NetworkTimeClock* clock = impl->playlistPanel->networkTimeClock();
    QVERIFY(clock);
    QStringList texts;
    QList<bool> syncEnabled;
    openSettings([&](SettingsDialog* dialog) {
        auto* status = dialog->findChild<QLabel*>(QStringLiteral("timeStatusLabel"));
        auto* sync = dialog->findChild<QPushButton*>(QStringLiteral("timeSyncButton"));
        QVERIFY(status && sync);
        const auto record = [&] {
            texts << status->text();
            syncEnabled << sync->isEnabled();
        };
        Q_EMIT clock->synchronizationStarted();
        record();
        Q_EMIT clock->synchronizationFinished(true);
        record();
        Q_EMIT clock->synchronizationFinished(false);
        record();
        dialog->reject();
    });
    QVERIFY(answers->done());
    // A failure keeps the last network time only when there was one.
    const QString failed =
        clock->isNetworkSynchronized()
            ? QStringLiteral("Clock sync failed. Keeping the last synchronized time.")
            : QStringLiteral("Clock sync failed. Using the local computer time.");
    QCOMPARE(texts, QStringList({tavrin::uiText("settings.time.syncing"),
                                 QStringLiteral("App clock synchronized."), failed}));
    QCOMPARE(syncEnabled, QList<bool>({false, true, true}));
}

// The ON AIR switches the dialog shows reach the program panel when it closes; a reset in the
// dialog re-applies every saved setting at once.
void TestControllerSettings::finalAndReplacedSettingsReachTheComponents() {
    QWidget* rate =
        impl->programPanel->findChild<QWidget*>(QStringLiteral("programPlaybackRateModule"));
    QWidget* ftb = impl->programPanel->findChild<QWidget*>(QStringLiteral("programFtbActionPanel"));
    QVERIFY(rate && ftb);
    const bool rateShown = !rate->isHidden();
    const bool ftbShown = !ftb->isHidden();
    openSettings([&](SettingsDialog* dialog) {
        for (const char* name : {"showPlaybackRateControlsCheckBox", "disableFtbButtonCheckBox"}) {
            auto* box = dialog->findChild<QCheckBox*>(QLatin1String(name));
            QVERIFY2(box, name);
            box->click();
        }
        dialog->reject();
    });
    QVERIFY(answers->done());
    QCOMPARE(!rate->isHidden(), !rateShown);
    QCOMPARE(!ftb->isHidden(), !ftbShown);

    QVERIFY(tavrin::storeControllerSetting(QStringLiteral("player/backgroundColor"),
                                           QStringLiteral("#abcdef")));
    bool rateShownAfterReset = false;
    bool ftbShownAfterReset = false;
    QColor backgroundAfterReset;
    openSettings([&](SettingsDialog* dialog) {
        auto* reset = dialog->findChild<QPushButton*>(QStringLiteral("resetSettingsButton"));
        QVERIFY(reset);
        reset->click();
        rateShownAfterReset = !rate->isHidden();
        ftbShownAfterReset = !ftb->isHidden();
        backgroundAfterReset = impl->programPanel->playerBackground();
        dialog->reject();
    });
    QVERIFY(answers->done());
    // The defaults: rate controls shown, FTB button not disabled.
    QVERIFY(rateShownAfterReset);
    QVERIFY(ftbShownAfterReset);
    QVERIFY(backgroundAfterReset != QColor(QStringLiteral("#abcdef")));
    QCOMPARE(backgroundAfterReset, SettingsDialog::savedPlayerBackgroundColor());
    QVERIFY(notices().isEmpty());
}

// The PFL device chosen on the audio page reaches the EDIT deck at once and is announced; an
// output the coordination saves by itself is shown by the open dialog; a replaced settings
// file gives the deck the device it names.
void TestControllerSettings::audioOutputChoicesReachTheDeck() {
    EditPflOutput* pfl = impl->editSession->pflOutputController();
    QVERIFY(pfl);
    const QString systemDefault = QStringLiteral("@system-default");
    const QString elsewhere = QStringLiteral("pfl-sink-elsewhere");
    QStringList shownInDialog;
    openSettings([&](SettingsDialog* dialog) {
        auto* selector =
            dialog->findChild<QComboBox*>(QStringLiteral("editPflOutputDeviceComboBox"));
        QVERIFY(selector);
        selector->setCurrentIndex(selector->findData(systemDefault));
        QCOMPARE(pfl->deviceId(), systemDefault);
        // Saved behind the dialog's back, as the ON AIR fallback does.
        QVERIFY(tavrin::saveEditPflOutputDeviceId(elsewhere));
        Q_EMIT impl->audioOutputs->savedAudioOutputsChanged();
        shownInDialog << selector->currentData().toString() << selector->currentText();
        dialog->reject();
    });
    QVERIFY(answers->done());
    QCOMPARE(logLines(QStringLiteral("NOTICE EDIT PFL audio output setting changed to")),
             QStringList{QStringLiteral("NOTICE EDIT PFL audio output setting changed to System "
                                        "Default. ")});
    QCOMPARE(shownInDialog, (QStringList{elsewhere, QStringLiteral("Unavailable — ") + elsewhere}));

    QVERIFY(impl->applySavedSettings());
    QCOMPARE(pfl->deviceId(), elsewhere);
    QVERIFY(tavrin::saveEditPflOutputDeviceId(QString()));
    QVERIFY(impl->applySavedSettings());
    QCOMPARE(pfl->deviceId(), QString());
}

// While the dialog is open the MIDI input is in configuration mode: a bound fader reports its
// message to the dialog and executes nothing; after the close it drives the volume again.
void TestControllerSettings::midiFaderExecutesNothingWhileOpen() {
    const QJsonObject bindings = QJsonDocument::fromJson(R"({
        "SetMasterVolume": {"type": "cc", "channel": 1, "number": 7}})")
                                     .object();
    const QJsonObject record{{"enabled", true}, {"device", QString()}, {"bindings", bindings}};
    QVERIFY(tavrin::storeControllerSetting(QStringLiteral("midi/control"), record.toVariantMap()));
    impl->midiInput->reload();
    // A control change on channel 1, controller 7 (status, data 1, data 2 in the low bytes).
    const auto fader = [this](int value) {
        impl->midiInput->enqueueMessage(0xB0u | 7u << 8 | std::uint32_t(value) << 16);
        impl->midiInput->pollMessages();
    };
    const auto volumeRequests = [] {
        return logLines(QStringLiteral("OP request"))
            .filter(QStringLiteral("action=SetMasterVolume"))
            .size();
    };

    qsizetype requestsWhileOpen = -1;
    QStringList tracesWhileOpen;
    openSettings([&](SettingsDialog* dialog) {
        fader(100);
        requestsWhileOpen = volumeRequests();
        tracesWhileOpen = logLines(QStringLiteral("MIDI input cc"));
        dialog->reject();
    });
    QVERIFY(answers->done());
    QCOMPARE(requestsWhileOpen, 0);
    QCOMPARE(tracesWhileOpen.size(), 1);
    QVERIFY2(tracesWhileOpen.constFirst().endsWith(QStringLiteral("result= settings")),
             qPrintable(tracesWhileOpen.constFirst()));

    fader(90);
    const QStringList requests =
        logLines(QStringLiteral("OP request")).filter(QStringLiteral("action=SetMasterVolume"));
    QCOMPARE(requests.size(), 1);
    QVERIFY(requests.constFirst().contains(QStringLiteral("source=MIDI")));

    QVERIFY(tavrin::storeControllerSetting(
        QStringLiteral("midi/control"),
        QJsonObject{{"enabled", false}, {"device", QString()}, {"bindings", QJsonObject()}}
            .toVariantMap()));
    impl->midiInput->reload();
}

void TestControllerSettings::addonRestart_data() {
    QTest::addColumn<bool>("closeStarted");
    QTest::newRow("close begun: ignored") << true;
    // This test's program folder has no add-on manager, so the hand-over fails at once.
    QTest::newRow("hand-over fails") << false;
}

void TestControllerSettings::addonRestart() {
    QFETCH(bool, closeStarted);
    bool stillOpen = false;
    QString title;
    QString text;
    QString objectName;
    QString boxParent;  // its object name
    bool fixedSize = false;
    bool classicPalette = false;
    openSettings([&](SettingsDialog* dialog) {
        impl->closeStarted = closeStarted;
        if (closeStarted) {
            // Ignored at once: no box, and the dialog stays open.
            Q_EMIT dialog->addonRestartRequested();
            stillOpen = dialog->isVisible()
                        && QApplication::activeModalWidget() == static_cast<QWidget*>(dialog);
            dialog->reject();
            return;
        }
        answers->add("QMessageBox", [&, dialog](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            title = box->windowTitle();
            text = box->text();
            objectName = box->objectName();
            boxParent = box->parentWidget() ? box->parentWidget()->objectName() : QString();
            fixedSize = box->windowFlags().testFlag(Qt::MSWindowsFixedSizeDialogHint);
            classicPalette =
                box->palette().color(QPalette::Window)
                == tavrin::controllerSkinPalette(*qApp, tavrin::ControllerSkinPalette::Classic)
                       .color(QPalette::Window);
            box->button(QMessageBox::Ok)->click();
            QTimer::singleShot(0, dialog, [&, dialog] {
                stillOpen = dialog->isVisible();
                dialog->reject();
            });
        });
        QTimer::singleShot(0, dialog, [dialog] { Q_EMIT dialog->addonRestartRequested(); });
    });
    QVERIFY(answers->done());
    QVERIFY(stillOpen);
    if (closeStarted) {
        QVERIFY(objectName.isEmpty());
    } else {
        QCOMPARE(objectName, QStringLiteral("addonRestartErrorDialog"));
        QCOMPARE(title, QStringLiteral("Restart Tavrin"));
        QCOMPARE(text, QStringLiteral("Could not complete the add-on restart: The add-on manager "
                                      "executable is missing."));
        QCOMPARE(boxParent, QStringLiteral("controllerSettingsDialog"));
        QVERIFY(fixedSize);
        QVERIFY(classicPalette);
    }
    // The controller keeps running: its window stays and no close began.
    QCoreApplication::processEvents();
    QVERIFY(controllerWindow->isVisible());
    QCOMPARE(impl->closeStarted, closeStarted);
}

TAVRIN_TEST(TestControllerSettings)
#include "tst_controller_settings.moc"
