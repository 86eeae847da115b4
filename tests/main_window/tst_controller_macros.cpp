/*
 * Tests, inside one composed controller, how macro requests become operations, how the status bar
 * and the editor follow the runner, and what a macro does to the sound leaving the program output.
 * The controller is made once and shared by the tests, so the document, faders, language and clock
 * zone carry over from one to the next; resetDocument() and restoreOutput() bring back a known
 * start. Requests go in through the operations registry or through the window's own buttons and
 * menus. Results are read from the model, the widgets, the captured "OP request" lines and the
 * messages collected in `shown`; init() empties these last two.
 */
#include "audio_fixture.h"
#include "common/tavrin_test.h"
#include "controller_fixture.h"
#include "frame/network_time_clock.h"
#include "frame/ui_language_manager.h"
#include "frame/user_info_center.h"
#include "macros/macro_editor_window.h"
#include "macros/macro_runner.h"
#include "main_window/main_controller.h"
#include "main_window/main_controller_impl.h"
#include "onair/program_panel.h"
#include "onair/program_playout_controller.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTableView>
#include <QTimeZone>
#include <QTimer>
#include <QWidget>

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;
using State = MacroRunner::State;
// Lets a Status travel in a QVariant, which the Status column of the data tables and QFETCH need.
Q_DECLARE_METATYPE(ControllerOperations::Status)

// The macro hosting of a controller composed in this process (offscreen): the six macro actions
// the runner executes, the status bar under the panels, the ON AIR side's signals reaching the
// runner and the editor opened from the Tools menu.
class TestControllerMacros : public QObject, private InProcessController {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs initTestCase() first, init() before each test function and each data row, and
    // cleanupTestCase() last. The tests themselves run in the order they are declared here.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void runtimeSettingAnswers_data();
    void runtimeSettingAnswers();
    void itemSettingsAnswers_data();
    void itemSettingsAnswers();
    void playbackRateReachesTheOnAirSide();
    void runnerReadsThePlaylistPanelClock();
    void statusBarFollowsTheRunner();
    void reservationFailureShowsTheErrorOnce();
    void languageSwitchRetextsTheStopButton();
    void macroBuiltInTheEditorPlaysThroughTheProgramOutput();
    void editorSaveWritesTheDocument();
    void editorAddsFilesToItsPlaylist();

private:
    void resetDocument();
    quint64 addTone(int playlistNumber = 1);
    Status runtime(const QString& key, double value);
    void restoreOutput();
    void waitForStopped();
    QWidget* statusBar() const;
    QPushButton* statusButton() const;
    MacroEditorWindow* openEditorFromTools();

    // Owned by the application object, so it is still there while the controller composed with it
    // is torn down.
    tavrin::UiLanguageManager* language = nullptr;
    QString tone;  // 12 s of a 1 kHz sine at half scale
};

namespace {

// Answers the next modal file dialog with `paths` (a save dialog takes the first one).
void answerFileDialog(QObject* owner, const QStringList& paths) {
    // The timer is armed before the click that opens the dialog: a modal dialog can hold that
    // click inside its own event loop, where the timer still fires. It belongs to `owner`, which
    // deletes it if no dialog ever comes.
    auto* poll = new QTimer(owner);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, paths] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // The dialog is not up yet; the next tick, 20 ms later, looks again.
        if (!dialog)
            return;
        // Stopped before the dialog is accepted, so one call answers one dialog. The timer is in
        // the middle of emitting its own signal here, hence deleteLater() and not delete.
        poll->stop();
        poll->deleteLater();
        // The name field holds what the dialog accepts, as an operator would type it.
        QStringList quoted;
        // Several paths are each put in quotes and joined by spaces, so that a space inside a path
        // does not split it; a single path goes in bare.
        for (const QString& path : paths)
            quoted << (paths.size() > 1 ? QLatin1Char('"') + path + QLatin1Char('"') : path);
        // This is the name of the line edit in Qt's own widget dialog. Where that child is not
        // found, the first path is selected through the dialog's API instead.
        if (auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            nameField->setText(quoted.join(QLatin1Char(' ')));
        else
            dialog->selectFile(paths.value(0));
        // QFileDialog::accept() is protected while QDialog's is public, so the call goes through
        // the base class. It is virtual, and the file dialog's own version still runs.
        static_cast<QDialog*>(dialog)->accept();
    });
    poll->start(20);
}

// Converts a linear level to dB: 1.0 gives 0, 0.5 about -6.02 and 0.1 gives -20. The floor of
// 1e-12 turns a level of zero into -240 dB instead of minus infinity, so silence can still be
// compared, sorted and printed.
double decibels(double level) {
    return 20.0 * std::log10(std::max(level, 1e-12));
}

}  // namespace

// Brings the shared model back to one empty playlist without macros. The order matters: the runner
// stops first so that it sends no further steps, the ON AIR item is released so that it can be
// removed, and the items go before the playlists that held them.
void TestControllerMacros::resetDocument() {
    PlaylistModel* model = impl->playlistModel;
    if (impl->macroRunner->isActive())
        impl->macroRunner->stop();
    // An ON AIR item cannot be removed.
    if (model->onAirItemId() != 0) {
        // Invoked only says that the action was run. The model drops the ON AIR item later, so the
        // id is awaited in the event loop.
        QCOMPARE(impl->operations->execute(Action::OffAir).status(), Status::Invoked);
        QVERIFY(QTest::qWaitFor([&] { return model->onAirItemId() == 0; }, 20000));
    }
    QVERIFY(model->setMacros({}));
    for (const PlaylistItemState& item : model->snapshot().items)
        QVERIFY(model->removeItem(item.id));
    // This list is a copy, and removal goes by playlist number, so taking playlists out of the
    // model does not disturb the loop. It starts at 1 to keep the first playlist.
    const QList<PlaylistState> playlists = model->playlists();
    for (qsizetype i = 1; i < playlists.size(); ++i)
        QVERIFY(model->removeEmptyPlaylist(playlists.at(i).number));
    QVERIFY(model->snapshot().items.isEmpty());
}

// Registers the scratch tone directly in the model, without a file dialog. Returns the new item's
// id, or 0 if the model added nothing, because value(0) on an empty list gives a default value;
// callers check for that before using the id.
quint64 TestControllerMacros::addTone(int playlistNumber) {
    PlaylistItemRegistration item;
    item.filePath = tone;
    // The name looks like markup on purpose: the editor test checks that the source list shows the
    // tags as plain characters.
    item.displayName = QStringLiteral("<b>A</b>");
    item.mediaType = PlaylistMediaType::Audio;
    item.playlistNumber = playlistNumber;
    return impl->playlistModel->addItems({item}).value(0);
}

// Sends one setting through the registry, under whatever source tag is in force in the caller.
// Only the status comes back; the effects have to be read from the panel or the log.
Status TestControllerMacros::runtime(const QString& key, double value) {
    return impl->operations->execute(Action::MacroRuntimeSetting, key, value).status();
}

// The master and item faders at 0 dB, the mute off.
void TestControllerMacros::restoreOutput() {
    ControllerOperations* ops = impl->operations;
    // The faders count in tenths of a dB, so 0 is unity gain and -200 would be -20 dB.
    QCOMPARE(ops->execute(Action::SetMasterVolume, 0).status(), Status::Invoked);
    QCOMPARE(ops->execute(Action::SetItemVolume, 0).status(), Status::Invoked);
    QCOMPARE(ops->execute(Action::MasterMute, false).status(), Status::Invoked);
}

void TestControllerMacros::waitForStopped() {
    if (impl->macroRunner->isActive())
        impl->macroRunner->stop();
    QVERIFY(!impl->macroRunner->isActive());
}

QWidget* TestControllerMacros::statusBar() const {
    return controllerWindow->findChild<QWidget*>(QStringLiteral("macroStatusBar"));
}

// Searches inside the bar only, and gives nullptr when the bar itself is not found, so callers can
// check both pointers at once.
QPushButton* TestControllerMacros::statusButton() const {
    auto* bar = statusBar();
    return bar ? bar->findChild<QPushButton*>(QStringLiteral("macroStopButton")) : nullptr;
}

// Opens the editor as an operator would, by triggering the entry of the Tools menu. Gives nullptr
// if the menu or the entry is not found. The window pointer is read straight after trigger(), so
// the entry's handler has to create the window before it returns.
MacroEditorWindow* TestControllerMacros::openEditorFromTools() {
    auto* tools = controllerWindow->findChild<QMenu*>(QStringLiteral("toolsMenu"));
    if (!tools)
        return nullptr;
    auto* entry = tools->findChild<QAction*>(QStringLiteral("macroEditorAction"));
    if (!entry)
        return nullptr;
    entry->trigger();
    return impl->macroEditorWindow.data();
}

void TestControllerMacros::initTestCase() {
    // GStreamer has to be initialised before its other functions are used in the process.
    gst_init(nullptr, nullptr);
    tone = tavrin::test::scratchDirectory() + QStringLiteral("/tone.wav");
    // 1200 buffers of 480 samples are 576000 samples, which at 48000 per second last 12 s. That is
    // well beyond the 4 s of delays in the end-to-end macro, so the tone cannot run out before OFF
    // AIR. The location is appended after the split, so a path with spaces stays one argument.
    QVERIFY(runMediaTool(
        QStringLiteral("gst-launch-1.0"),
        QStringLiteral("-q audiotestsrc wave=sine freq=1000 volume=0.5 num-buffers=1200 "
                       "samplesperbuffer=480 ! audio/x-raw,rate=48000,channels=2,"
                       "format=S16LE ! wavenc ! filesink")
                .split(QLatin1Char(' '))
            << QStringLiteral("location=") + tone));
    qRegisterMetaType<ControllerOperations::Status>();
    language = new tavrin::UiLanguageManager(QCoreApplication::instance());
    // Set before the controller is composed, because the tests compare English texts such as "Stop
    // Macro" and pick the entry "ON" by its label.
    language->setLanguage(tavrin::UiLanguage::English);
    installLogCapture();
    composeController(language);
    QVERIFY(impl);
    QVERIFY(impl->macroRunner);
}

// The close arms the process's watchdog, so the controller goes only at the very end.
void TestControllerMacros::cleanupTestCase() {
    // A QPointer turns null when its object is deleted, which is how the check below sees that the
    // window went with the controller. It is copied out first because `impl` must not be used
    // after the reset. If no test opened the editor, it is null from the start and the check still
    // holds.
    QPointer<MacroEditorWindow> editor = impl->macroEditorWindow;
    controller.reset();
    // The editor is a window of its own, deleted with the controller.
    QVERIFY(!editor);
    endController();
    removeLogCapture();
}

// Besides Qt Test's own call before each test, some tests call this by hand once their set-up is
// done, so that the requests and messages of the set-up are not counted with those under test.
void TestControllerMacros::init() {
    shown.clear();
    clearCapturedLog();
}

// An empty `nested` means that the request must stop at the macro action: no second request, no
// change of the gain or the mute.
void TestControllerMacros::runtimeSettingAnswers_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<double>("value");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("nested");  // the action it runs, with its argument as logged

    // Mute takes exactly 0 or 1. A value between them and a value above them are both refused, not
    // rounded or read as true.
    QTest::newRow("mute half") << "mute" << 0.5 << Status::Rejected << "";
    QTest::newRow("mute on") << "mute" << 1.0 << Status::Invoked
                             << "MasterMute QVariant(bool, true)";
    QTest::newRow("mute off") << "mute" << 0.0 << Status::Invoked
                              << "MasterMute QVariant(bool, false)";
    QTest::newRow("mute two") << "mute" << 2.0 << Status::Rejected << "";
    // The volume actions take whole tenths of a dB as an int.
    QTest::newRow("master top") << "masterVolume" << 60.0 << Status::Invoked
                                << "SetMasterVolume QVariant(int, 60)";
    // The range is -960 to 60, that is -96.0 to +6.0 dB, with both ends included; the rows for 61
    // and -961 are one tenth outside it.
    QTest::newRow("master bottom")
        << "masterVolume" << -960.0 << Status::Invoked << "SetMasterVolume QVariant(int, -960)";
    QTest::newRow("master above") << "masterVolume" << 61.0 << Status::Rejected << "";
    QTest::newRow("master below") << "masterVolume" << -961.0 << Status::Rejected << "";
    QTest::newRow("master fraction") << "masterVolume" << 60.5 << Status::Rejected << "";
    // 60.5 is above the top as well as fractional, so it alone would not show why it was refused.
    // 10.5 lies inside the range, and only its fraction can be the reason.
    QTest::newRow("master small fraction") << "masterVolume" << 10.5 << Status::Rejected << "";
    QTest::newRow("item -20 dB") << "itemVolume" << -200.0 << Status::Invoked
                                 << "SetItemVolume QVariant(int, -200)";
    // The registry's own check of the value, before the handler.
    QTest::newRow("master NaN") << "masterVolume" << std::numeric_limits<double>::quiet_NaN()
                                << Status::InvalidArguments << "";
    QTest::newRow("mute infinite")
        << "mute" << std::numeric_limits<double>::infinity() << Status::InvalidArguments << "";
    QTest::newRow("unknown key") << "balance" << 0.0 << Status::Rejected << "";
    // Keys are compared with their case: the value 1 would be accepted for "mute", so the refusal
    // comes from the key.
    QTest::newRow("unknown key, mute's value") << "Mute" << 1.0 << Status::Rejected << "";
    // Nothing ON AIR: the playout side refuses every rate.
    QTest::newRow("rate with nothing on air") << "playbackRate" << 1.5 << Status::Rejected << "";
}

// Sends one row's request and checks its status, the log and the panel. An accepted request must
// log exactly two lines, the macro action and then the nested one. A master volume of 60 must
// leave the gain at 6.0 dB within 0.05, while -960 must leave it at -96 dB or less, which a gain
// of zero meets too.
void TestControllerMacros::runtimeSettingAnswers() {
    QFETCH(QString, key);
    QFETCH(double, value);
    QFETCH(Status, status);
    QFETCH(QString, nested);

    auto* panel = impl->programPanel.data();
    QVERIFY(panel);
    auto* mute = panel->findChild<QPushButton*>(QStringLiteral("programMasterMute"));
    QVERIFY(mute);
    restoreOutput();
    const double masterBefore = panel->masterGain();
    // Clears the three requests that restoreOutput() has just logged; otherwise the first captured
    // line would not be the request under test.
    init();

    {
        // The runner's own tag; the nested action must leave it as it found it.
        ControllerOperations::SourceScope scope("Shortcut");
        QCOMPARE(runtime(key, value), status);
        QCOMPARE(QByteArray(ControllerOperations::inputSource()), QByteArray("Shortcut"));
    }

    const QStringList requests = logLines(QStringLiteral("OP request"));
    // value(0) gives an empty string when nothing was logged, so that case ends in a failed check
    // and not in an index out of range.
    QVERIFY2(requests.value(0).contains(QStringLiteral("action=MacroRuntimeSetting ")),
             qPrintable(requests.join('\n')));
    if (nested.isEmpty()) {
        QCOMPARE(requests.size(), 1);
        QCOMPARE(panel->masterGain(), masterBefore);
        QVERIFY(!mute->isChecked());
    } else {
        QCOMPARE(requests.size(), 2);
        const QString line = requests.at(1);
        // The text is cut at its first space only: "SetMasterVolume QVariant(int, 60)" gives the
        // action "SetMasterVolume" and the argument "QVariant(int, 60)", whose inner space is
        // kept. The argument's type is therefore compared along with its number.
        const QString action = nested.section(QLatin1Char(' '), 0, 0);
        QVERIFY2(line.contains(QStringLiteral("action=%1 ").arg(action))
                     && line.contains(QStringLiteral(" source=Macro "))
                     && line.contains(nested.section(QLatin1Char(' '), 1)),
                 qPrintable(line));
        if (nested == QLatin1String("MasterMute QVariant(bool, true)"))
            QVERIFY(mute->isChecked());
        // The fader's bottom is silence.
        if (key == QLatin1String("masterVolume"))
            QVERIFY2(value <= -960.0
                         ? decibels(panel->masterGain()) <= -96.0
                         : std::abs(decibels(panel->masterGain()) - value / 10.0) < 0.05,
                     qPrintable(QString::number(panel->masterGain())));
    }
    // The next row measures its own baseline from these settings.
    restoreOutput();
}

void TestControllerMacros::itemSettingsAnswers_data() {
    QTest::addColumn<bool>("knownItem");
    QTest::addColumn<QJsonObject>("patch");
    QTest::addColumn<Status>("status");
    QTest::addColumn<int>("nominalVolume");  // the item's level afterwards

    // The level counts in tenths of a dB, so -65 is -6.5 dB. The refused rows expect 0, the level
    // of a freshly added item.
    QTest::newRow("level of a held item")
        << true << QJsonObject{{"nominalVolumeTenthsDb", -65}} << Status::Invoked << -65;
    QTest::newRow("item the model does not hold")
        << false << QJsonObject{{"nominalVolumeTenthsDb", -65}} << Status::Rejected << 0;
    // The level in this patch is valid and only the start mode is not. A patch is taken whole or
    // not at all, so the level must stay at 0 here.
    QTest::newRow("patch the reader refuses")
        << true << QJsonObject{{"nominalVolumeTenthsDb", -65}, {"startMode", "later"}}
        << Status::Rejected << 0;
    QTest::newRow("unknown setting")
        << true << QJsonObject{{"colour", "red"}} << Status::Rejected << 0;
}

// Adds a fresh item for each row, applies the patch through the registry and reads the item back
// from the model, so no row inherits another's settings.
void TestControllerMacros::itemSettingsAnswers() {
    QFETCH(bool, knownItem);
    QFETCH(QJsonObject, patch);
    QFETCH(Status, status);
    QFETCH(int, nominalVolume);

    resetDocument();
    const quint64 id = addTone();
    QVERIFY(id);
    const PlaylistItemSettings before = impl->playlistModel->itemState(id)->settings;
    // The document holds this one item only, so an id 1000 higher belongs to nothing. The real
    // item is still inspected afterwards, to see that the patch did not land on it.
    const quint64 target = knownItem ? id : id + 1000;
    QCOMPARE(impl->operations->execute(Action::MacroItemSettings, target, patch).status(), status);
    QCOMPARE(impl->playlistModel->itemState(id)->settings.nominalVolumeTenthsDb, nominalVolume);
    // After a refusal the settings are compared as a whole, which also catches a change in a field
    // other than the level.
    if (status != Status::Invoked)
        QVERIFY(impl->playlistModel->itemState(id)->settings == before);
}

// Covers the case that the rate row of runtimeSettingAnswers() cannot: a rate is accepted only
// while an item is ON AIR. The panel's 150 button shows whether the playout side really took it.
void TestControllerMacros::playbackRateReachesTheOnAirSide() {
    resetDocument();
    const quint64 id = addTone();
    QVERIFY(id);
    // The take works on the selection, so the item has to be selected first.
    QCOMPARE(impl->operations->execute(Action::SelectItem, id).status(), Status::Invoked);
    QCOMPARE(impl->operations->execute(Action::TakeSelectedOnAir).status(), Status::Invoked);
    QVERIFY(QTest::qWaitFor([&] { return impl->playlistModel->onAirItemId() == id; }, 20000));
    auto* rate150 =
        impl->programPanel->findChild<QPushButton*>(QStringLiteral("programPlaybackRate150Button"));
    QVERIFY(rate150);
    // The playout side decides which rates exist.
    QCOMPARE(runtime(QStringLiteral("playbackRate"), 1.1), Status::Rejected);
    QVERIFY(!rate150->isChecked());
    QCOMPARE(runtime(QStringLiteral("playbackRate"), 1.5), Status::Invoked);
    QVERIFY(rate150->isChecked());
    QCOMPARE(impl->operations->execute(Action::OffAir).status(), Status::Invoked);
    QVERIFY(QTest::qWaitFor([&] { return impl->playlistModel->onAirItemId() == 0; }, 20000));
}

// The runner's "now" is the playlist panel's clock: its display zone, not the computer's.
void TestControllerMacros::runnerReadsThePlaylistPanelClock() {
    tavrin::NetworkTimeClock* clock = impl->playlistPanel->networkTimeClock();
    QVERIFY(clock);
    const QTimeZone previous = clock->timeZone();
    const QTimeZone chatham("Pacific/Chatham");
    QVERIFY(chatham.isValid());
    // If the computer ran at the same offset as the test zone, the test could not tell the two
    // clocks apart; it fails here instead of proving nothing.
    QVERIFY(QDateTime::currentDateTime().offsetFromUtc()
            != chatham.offsetFromUtc(QDateTime::currentDateTimeUtc()));
    clock->setTimeZone(chatham);
    const QDateTime now = impl->macroRunner->currentDateTime();
    // Put back before the comparisons, since a failed QCOMPARE returns at once and would leave the
    // other zone set for the tests that follow.
    clock->setTimeZone(previous);
    QCOMPARE(now.timeZone(), chatham);
    // msecsTo() measures between instants, so the zones' different wall times do not count. The
    // hour of tolerance leaves room for a difference between the panel's clock and the computer's.
    QVERIFY(std::abs(now.msecsTo(QDateTime::currentDateTime())) < 60 * 60 * 1000);
}

// Runs a macro of a single long delay and follows the bar from hidden, through its text while
// waiting, to hidden again after its own button is clicked.
void TestControllerMacros::statusBarFollowsTheRunner() {
    QWidget* bar = statusBar();
    QPushButton* stop = statusButton();
    QVERIFY(bar && stop);
    // Under the panels, hidden while no macro runs.
    QVERIFY(bar->isHidden());
    QCOMPARE(stop->text(), QStringLiteral("Stop Macro"));

    MacroRunner* runner = impl->macroRunner;
    // Sixty seconds keep the runner in Waiting for as long as the checks need; the macro is
    // stopped by the button and never runs out.
    MacroStep wait;
    wait.type = MacroStepType::Delay;
    wait.durationMs = 60000;
    MacroDefinition macro;
    macro.name = QStringLiteral("<i>Night</i>");
    macro.steps = {wait};
    QVERIFY(runner->start(macro));
    QVERIFY(QTest::qWaitFor([&] { return runner->state() == State::Waiting; }, 10000));
    // isVisible() is true only if the parents are shown as well, so this also depends on the
    // controller window being on screen.
    QVERIFY(bar->isVisible());
    QVERIFY(stop->isEnabled());
    auto* label = bar->findChild<QLabel*>();
    QVERIFY(label);
    // The macro's name as it is written, never read as markup.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QVERIFY2(label->text().startsWith(
                 QStringLiteral("<i>Night</i> — %1 (#1)  ").arg(runner->statusText())),
             qPrintable(label->text()));
    QVERIFY2(label->text().endsWith(QStringLiteral(" s")), qPrintable(label->text()));
    // Two spaces separate the status from the remaining time. From a text ending in "(#1)  59.8 s"
    // the part after them is "59.8 s", and dropping two characters leaves "59.8". Text that is not
    // a number converts to 0.0 and fails the check below.
    const double seconds = label->text().section(QStringLiteral("  "), 1).chopped(2).toDouble();
    QVERIFY2(seconds > 0.0 && seconds <= 60.0, qPrintable(label->text()));

    stop->click();
    QVERIFY(!runner->isActive());
    QVERIFY(bar->isHidden());
    QVERIFY(!stop->isEnabled());
}

void TestControllerMacros::reservationFailureShowsTheErrorOnce() {
    QWidget* bar = statusBar();
    QPushButton* stop = statusButton();
    QVERIFY(bar && stop);
    MacroRunner* runner = impl->macroRunner;
    MacroStep wait;
    wait.type = MacroStepType::Delay;
    wait.durationMs = 60000;
    MacroDefinition macro;
    macro.name = QStringLiteral("Fails");
    macro.steps = {wait};
    QVERIFY(runner->start(macro));
    QVERIFY(bar->isVisible());
    // Messages raised up to the start are dropped, so the counts below belong to the failure
    // alone.
    shown.clear();

    // The ON AIR side gives up a reservation the runner relies on.
    Q_EMIT impl->programPlayout->macroReservationFailed(QStringLiteral("Standby deck taken"));
    // Compared straight after the emit, without running the event loop, so the signal has to reach
    // the runner within the emit itself.
    QCOMPARE(runner->state(), State::Error);
    QVERIFY(bar->isVisible());
    QVERIFY(!stop->isEnabled());
    // Each entry of `shown` is a list of texts: the severity as a number, then the source code,
    // then the message. Only entries with the code "MACRO" are counted, so messages from other
    // parts do not disturb the test.
    const QList<QStringList> warnings = [&] {
        QList<QStringList> found;
        for (const QStringList& message : std::as_const(shown))
            if (message.value(1) == QLatin1String("MACRO"))
                found << message;
        return found;
    }();
    QCOMPARE(warnings.size(), 1);
    QCOMPARE(warnings.at(0).value(0), QString::number(int(UserInfoSeverity::Warning)));
    QCOMPARE(warnings.at(0).value(2), runner->statusText());
    QVERIFY2(runner->statusText().contains(QStringLiteral("Standby deck taken")),
             qPrintable(runner->statusText()));

    // A second report while in error changes nothing.
    Q_EMIT impl->programPlayout->macroReservationFailed(QStringLiteral("again"));
    QCOMPARE(std::count_if(shown.cbegin(), shown.cend(),
                           [](const QStringList& m) { return m.value(1) == "MACRO"; }),
             1);
    // The error stays on the bar until the runner is stopped, which is also what hides the bar for
    // the tests that follow.
    runner->stop();
    QVERIFY(bar->isHidden());
}

void TestControllerMacros::languageSwitchRetextsTheStopButton() {
    QPushButton* stop = statusButton();
    QVERIFY(stop);
    QCOMPARE(stop->text(), QStringLiteral("Stop Macro"));
    // The new text may arrive through the event loop, so it is awaited. English has to come back
    // at the end because later tests find entries by their English labels.
    QVERIFY(language->setLanguage(tavrin::UiLanguage::Japanese));
    QVERIFY(QTest::qWaitFor([&] { return stop->text() == QStringLiteral("マクロ停止"); }, 5000));
    QVERIFY(language->setLanguage(tavrin::UiLanguage::English));
    QVERIFY(QTest::qWaitFor([&] { return stop->text() == QStringLiteral("Stop Macro"); }, 5000));
}

// Issue's end to end: [cue A; take A cut; delay 2 s; master -20 dB; delay 1 s; mute; delay 1 s;
// OFF AIR], built with the editor's buttons and fields and started with its Run button, heard
// on the program sink's monitor.
void TestControllerMacros::macroBuiltInTheEditorPlaysThroughTheProgramOutput() {
    // Without the sound server nothing could be recorded, so the test fails here and does not pass
    // as if the output had been heard.
    if (!audiotest::SharedPulse::running())
        QFAIL("PULSE_SERVER is not set; scripts/test starts PulseAudio for this test");
    resetDocument();
    restoreOutput();
    const quint64 a = addTone();
    QVERIFY(a);
    // Taken, it plays at once.
    PlaylistItemSettings settings = impl->playlistModel->itemState(a)->settings;
    settings.startMode = PlaylistStartMode::Play;
    QVERIFY(impl->playlistModel->updateItemSettings(a, settings));

    auto* entry = controllerWindow->findChild<QAction*>(QStringLiteral("macroEditorAction"));
    QVERIFY(entry);
    QCOMPARE(entry->text(), QStringLiteral("Macro Editor"));
    MacroEditorWindow* editor = openEditorFromTools();
    QVERIFY(editor);
    QVERIFY(QTest::qWaitForWindowExposed(editor));
    // One window, made on first use.
    QCOMPARE(openEditorFromTools(), editor);

    // Returns a plain QWidget for the caller to cast. qobject_cast passes a null through and gives
    // null for a wrong type, so one check of the results covers a missing widget and a mistaken
    // one.
    const auto find = [editor](const char* name) {
        return editor->findChild<QWidget*>(QLatin1String(name));
    };
    auto* sources = qobject_cast<QListWidget*>(find("macroSourceItems"));
    auto* types = qobject_cast<QComboBox*>(find("macroAddStepTypeCombo"));
    auto* add = qobject_cast<QPushButton*>(find("macroAddStepButton"));
    auto* details = qobject_cast<QScrollArea*>(find("macroStepDetails"));
    QVERIFY(sources && types && add && details);
    QVERIFY(QTest::qWaitFor([&] { return sources->count() == 1; }, 5000));
    // The selected source item is the one that the cue and take steps added below refer to; their
    // item ids are checked against it later.
    sources->setCurrentRow(0);
    // Item names are shown as written.
    QCOMPARE(sources->item(0)->text().contains(QStringLiteral("<b>A</b>")), true);

    // The first parameter only tells the compiler the type T and is never dereferenced, so callers
    // pass a null pointer cast to the wanted type. The scroll area's widget is asked for on every
    // call, so the search is made in the panel shown at that moment.
    const auto panelChild = [details]<typename T>(T*, auto match) -> T* {
        const QList<T*> found = details->widget()->findChildren<T*>();
        for (T* widget : found)
            if (match(widget))
                return widget;
        return nullptr;
    };
    // Entries of the combo carry the step type as their data, so the choice does not depend on
    // their order or language. Events are processed after the click to let the editor react before
    // its fields are used.
    const auto addStep = [&](MacroStepType type) {
        types->setCurrentIndex(types->findData(int(type)));
        QVERIFY(add->isEnabled());
        add->click();
        QCoreApplication::processEvents();
    };
    const auto addDelay = [&](double seconds) {
        addStep(MacroStepType::Delay);
        QDoubleSpinBox* spin = nullptr;
        QVERIFY(QTest::qWaitFor(
            [&] {
                spin = details->widget()->findChild<QDoubleSpinBox*>(
                    QStringLiteral("macroStepDelaySeconds"));
                return spin != nullptr;
            },
            5000));
        // The field is in seconds and the step in milliseconds: 2.0 entered here is checked below
        // as 2000.
        spin->setValue(seconds);
    };
    const auto chooseOperation = [&](const QString& operation) {
        QComboBox* combo = nullptr;
        QVERIFY(QTest::qWaitFor(
            [&] {
                combo = details->widget()->findChild<QComboBox*>(
                    QStringLiteral("macroStepOperationCombo"));
                return combo != nullptr;
            },
            5000));
        combo->setCurrentIndex(combo->findData(operation));
    };

    // The fields shown belong to the step just added, so each step is filled in before the next
    // one is added.
    addStep(MacroStepType::Cue);
    addStep(MacroStepType::Take);
    addDelay(2.0);
    addStep(MacroStepType::RuntimeSetting);
    chooseOperation(QStringLiteral("masterVolume"));
    QDoubleSpinBox* volume = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The field is recognised by its " dB" suffix, and it is polled for because choosing
            // the operation is what brings it up.
            volume = panelChild(static_cast<QDoubleSpinBox*>(nullptr), [](QDoubleSpinBox* s) {
                return s->suffix() == QLatin1String(" dB");
            });
            return volume != nullptr;
        },
        5000));
    // Entered in dB and stored in tenths, so the step must hold -200.
    volume->setValue(-20.0);
    addDelay(1.0);
    addStep(MacroStepType::RuntimeSetting);
    chooseOperation(QStringLiteral("mute"));
    QComboBox* muteValue = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The operation combo has an object name and is passed over by that; the value combo
            // has none and is recognised by its "ON" entry.
            muteValue = panelChild(static_cast<QComboBox*>(nullptr), [](QComboBox* c) {
                return c->objectName().isEmpty() && c->findText(QStringLiteral("ON")) >= 0;
            });
            return muteValue != nullptr;
        },
        5000));
    muteValue->setCurrentIndex(muteValue->findText(QStringLiteral("ON")));
    addDelay(1.0);
    addStep(MacroStepType::Transport);
    chooseOperation(QStringLiteral("offAir"));

    // What the editor persisted is the macro of the issue.
    const QList<MacroDefinition> macros = impl->playlistModel->macros();
    // The document started without macros and only steps were added, so the editor must have made
    // the macro for them itself.
    QCOMPARE(macros.size(), 1);
    const QList<MacroStep> steps = macros.at(0).steps;
    QCOMPARE(steps.size(), 8);
    const QList<MacroStepType> expected = {MacroStepType::Cue,   MacroStepType::Take,
                                           MacroStepType::Delay, MacroStepType::RuntimeSetting,
                                           MacroStepType::Delay, MacroStepType::RuntimeSetting,
                                           MacroStepType::Delay, MacroStepType::Transport};
    for (int i = 0; i < steps.size(); ++i)
        QCOMPARE(steps.at(i).type, expected.at(i));
    QCOMPARE(steps.at(0).itemId, a);
    QCOMPARE(steps.at(1).itemId, a);
    QVERIFY(!steps.at(1).crossfade);
    QCOMPARE(steps.at(2).durationMs, 2000);
    QCOMPARE(steps.at(3).operation, QStringLiteral("masterVolume"));
    QCOMPARE(steps.at(3).value, -200.0);
    QCOMPARE(steps.at(4).durationMs, 1000);
    QCOMPARE(steps.at(5).operation, QStringLiteral("mute"));
    QCOMPARE(steps.at(5).value, 1.0);
    QCOMPARE(steps.at(6).durationMs, 1000);
    QCOMPARE(steps.at(7).operation, QStringLiteral("offAir"));

    // The recording is running and delivering data before Run is clicked, so the start of the tone
    // cannot be missed.
    audiotest::MonitorRecorder recorder;
    QVERIFY(recorder.start(audiotest::SharedPulse::server(), audiotest::SharedPulse::sinkA()));
    QVERIFY(recorder.waitForData());
    // Drops the requests and messages of the set-up, leaving the log to the macro run.
    init();
    MacroRunner* runner = impl->macroRunner;
    auto* run = qobject_cast<QPushButton*>(find("macroRunButton"));
    QVERIFY(run);
    // The editor enables Run at its next status refresh.
    QVERIFY(QTest::qWaitFor([&] { return run->isEnabled(); }, 5000));
    run->click();
    QVERIFY(runner->isActive());

    // A playlist import meanwhile is refused and says why.
    QVERIFY(QTest::qWaitFor([&] { return runner->currentStepIndex() >= 2; }, 30000));
    // The refusal has to come before any file dialog opens, since nothing here would answer one.
    impl->importPlaylist();
    QVERIFY2(std::any_of(shown.cbegin(), shown.cend(),
                         [](const QStringList& m) {
                             return m.value(2)
                                    == "Stop the macro before importing or restoring a playlist.";
                         }),
             qPrintable(QString::number(shown.size())));

    // The delays add up to 4 s; the much longer limit only allows for a slow machine.
    QVERIFY(QTest::qWaitFor([&] { return !runner->isActive(); }, 60000));
    QVERIFY2(runner->state() == State::Completed, qPrintable(runner->statusText()));
    // Half a second of the silence after the macro.
    QTest::qWait(500);
    const std::vector<float> samples = recorder.finish();
    // Taken before restoreOutput(), whose own volume and mute requests would otherwise be in the
    // list.
    const QStringList requests = logLines(QStringLiteral("OP request"));
    restoreOutput();

    // The runner's log: started, each step completed, completed.
    const QStringList log = runner->logLines();
    QVERIFY2(log.filter(QStringLiteral("開始 / Started")).size() == 1, qPrintable(log.join('\n')));
    QVERIFY2(log.filter(QStringLiteral("ステップ完了 / Step completed")).size() == 8,
             qPrintable(log.join('\n')));
    QVERIFY2(log.filter(QStringLiteral("マクロ完了 / Macro completed")).size() == 1,
             qPrintable(log.join('\n')));

    // Every macro action came from the runner, and the end cancels what is left.
    for (const char* action : {"MacroCue", "MacroTake", "MacroRuntimeSetting", "MacroTransport",
                               "CancelMacroRequests"}) {
        // The space after the name keeps an action from matching a longer one that begins the same
        // way.
        const QStringList found =
            requests.filter(QStringLiteral("action=%1 ").arg(QLatin1String(action)));
        QVERIFY2(!found.isEmpty(), action);
        for (const QString& line : found)
            QVERIFY2(line.contains(QStringLiteral(" source=Macro ")), qPrintable(line));
    }
    // The nested actions too, with the int and the bool their handlers take.
    for (const char* nested :
         {"action=SetMasterVolume .* source=Macro args=QList\\(QVariant\\(int, -200\\)\\)",
          "action=MasterMute .* source=Macro args=QList\\(QVariant\\(bool, true\\)\\)"})
        QVERIFY2(!requests.filter(QRegularExpression(QLatin1String(nested))).isEmpty(), nested);
    const QStringList macroRequests = requests.filter(QStringLiteral(" source=Macro "));
    QVERIFY2(macroRequests.last().contains(QStringLiteral("action=CancelMacroRequests ")),
             qPrintable(macroRequests.join('\n')));

    // The recording in 10 ms blocks (ten periods of the tone each): full level, then 20 dB
    // below it, then silence to the end.
    constexpr int kBlock = 480;
    QList<double> levels;
    // A remainder shorter than one block is left out. Each block holds a whole number of the
    // tone's periods, so its level does not depend on where in the wave it begins.
    for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock)
        levels << decibels(
            audiotest::toneLevel(std::vector<float>(samples.begin() + std::ptrdiff_t(at),
                                                    samples.begin() + std::ptrdiff_t(at + kBlock)),
                                 1000.0));
    // 300 blocks are 3 s, less than the macro's 4 s of delays, so any complete recording is
    // longer.
    QVERIFY(levels.size() > 300);
    QList<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    // The full level is taken at the 95th percentile and not at the maximum, so a few stray loud
    // blocks cannot set it. Of 500 blocks it is entry 475, with 24 above it, while the first delay
    // alone gives about 200 blocks at full level.
    const double full = sorted.at(sorted.size() * 95 / 100);
    // Half scale, whatever the player's own gain staging: it must be clearly heard.
    QVERIFY2(full > -30.0, qPrintable(QString::number(full)));
    // Finds the last block within 1 dB of the full level; the search for the quieter stretch
    // begins after it.
    int lastFull = -1;
    for (int i = 0; i < levels.size(); ++i)
        if (std::abs(levels.at(i) - full) < 1.0)
            lastFull = i;
    QVERIFY(lastFull > 0);
    int firstQuiet = -1;
    int lastQuiet = -1;
    QList<double> quiet;
    for (int i = lastFull + 1; i < levels.size(); ++i) {
        // With a full level of -6 dB this accepts blocks between -27 and -25 dB. Blocks caught on
        // the way from one level to the other fit neither test and are passed over.
        if (std::abs(levels.at(i) - (full - 20.0)) < 1.0) {
            if (firstQuiet < 0)
                firstQuiet = i;
            // Ends up at the last block before the mute takes hold. The check for silence starts
            // ten blocks, or 100 ms, after it.
            lastQuiet = i;
            quiet << levels.at(i);
        }
    }
    // The level step lasts the 1 s delay; a loaded machine only makes it longer.
    QVERIFY2(quiet.size() >= 50, qPrintable(QString::number(quiet.size())));
    std::sort(quiet.begin(), quiet.end());
    const double quietLevel = quiet.at(quiet.size() / 2);
    QVERIFY2(std::abs(quietLevel - full + 20.0) <= 1.0,
             qPrintable(QStringLiteral("%1 against %2").arg(quietLevel).arg(full)));
    // Once muted, and through the OFF AIR, nothing of the tone is heard; the mute's own ramp
    // may take a few blocks.
    for (int i = lastQuiet + 10; i < levels.size(); ++i)
        QVERIFY2(levels.at(i) < full - 60.0, qPrintable(QStringLiteral("block %1 of %2 at %3 dB")
                                                            .arg(i)
                                                            .arg(levels.size())
                                                            .arg(levels.at(i))));
    // More than 100 blocks are over one second. The delay after the mute and the extra half second
    // give about 150, so this makes sure that the silence check above had something to examine.
    QVERIFY2(levels.size() - lastQuiet > 100,
             qPrintable(
                 QStringLiteral("%1 blocks after the level step").arg(levels.size() - lastQuiet)));
    QCOMPARE(impl->playlistModel->onAirItemId(), quint64(0));
}

// Puts a macro straight into the model, saves it with the editor's button and reads the file back
// as JSON.
void TestControllerMacros::editorSaveWritesTheDocument() {
    resetDocument();
    const quint64 a = addTone();
    QVERIFY(a);
    MacroStep cue;
    cue.type = MacroStepType::Cue;
    cue.itemId = a;
    cue.documentId = impl->playlistModel->documentId();
    MacroDefinition macro;
    macro.name = QStringLiteral("Saved show");
    macro.steps = {cue};
    QVERIFY(impl->playlistModel->setMacros({macro}));

    MacroEditorWindow* editor = openEditorFromTools();
    QVERIFY(editor);
    auto* save = editor->findChild<QPushButton*>(QStringLiteral("macroSaveButton"));
    QVERIFY(save && save->isEnabled());
    const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/saved-show.json");
    // A file left by an earlier run would satisfy the wait below at once, and could also make the
    // dialog ask about overwriting.
    QFile::remove(path);
    answerFileDialog(this, {path});
    save->click();
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(path); }, 20000));
    QJsonDocument document;
    // The file can exist before its content is complete. Text cut short does not parse, which
    // gives a document that is not an object, so the read is repeated until it is whole.
    QVERIFY(QTest::qWaitFor(
        [&] {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            document = QJsonDocument::fromJson(file.readAll());
            return document.isObject();
        },
        20000));
    // A missing key gives an empty array, which the size check below turns into a failure.
    const QJsonArray written = document.object().value(QStringLiteral("macros")).toArray();
    QCOMPARE(written.size(), 1);
    QCOMPARE(written.at(0).toObject().value(QStringLiteral("name")).toString(),
             QStringLiteral("Saved show"));
    QCOMPARE(written.at(0).toObject().value(QStringLiteral("steps")).toArray().size(), 1);
}

void TestControllerMacros::editorAddsFilesToItsPlaylist() {
    resetDocument();
    // The second playlist lets the test tell where the file went: the active playlist is set to
    // another one, and the editor's combo is set to this one.
    const int second = impl->playlistModel->createPlaylist();
    QVERIFY(second > 1);
    // The file goes to the editor's playlist, not to the active one.
    if (impl->playlistModel->activePlaylistNumber() == second)
        QVERIFY(impl->playlistModel->setActivePlaylistNumber(1));
    MacroEditorWindow* editor = openEditorFromTools();
    QVERIFY(editor);
    auto* playlists = editor->findChild<QComboBox*>(QStringLiteral("macroSourcePlaylistCombo"));
    QVERIFY(playlists);
    // The entries carry the playlist number as their data. The editor may still be catching up
    // with the new playlist, so its entry is awaited before it is chosen.
    QVERIFY(QTest::qWaitFor([&] { return playlists->findData(second) >= 0; }, 5000));
    playlists->setCurrentIndex(playlists->findData(second));
    auto* addFiles = editor->findChild<QPushButton*>(QStringLiteral("macroAddFilesButton"));
    QVERIFY(addFiles && addFiles->isEnabled());
    answerFileDialog(this, {tone});
    addFiles->click();
    // Files are added in the background, so the item is awaited. A count of exactly one also shows
    // that the active playlist did not receive a copy.
    QVERIFY(
        QTest::qWaitFor([&] { return impl->playlistModel->snapshot().items.size() == 1; }, 30000));
    const PlaylistItemState item = impl->playlistModel->snapshot().items.value(0);
    QCOMPARE(item.playlistNumber, second);
    QCOMPARE(item.filePath, tone);
}

// The class with Q_OBJECT is declared in a .cpp file, so moc's output has to be included here for
// its signals and slots to be compiled in.
TAVRIN_TEST(TestControllerMacros)
#include "tst_controller_macros.moc"
