#include "capture/uvc_source_session_manager.h"
#include "common/tavrin_test.h"
#include "controller_fixture.h"
#include "edit/edit_panel.h"
#include "edit/edit_session_controller.h"
#include "edit_test_support.h"
#include "frame/controller_settings_location.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller.h"
#include "main_window/main_controller_impl.h"
#include "midi/midi_control_input.h"
#include "onair/program_panel.h"
#include "onair/program_playout_controller.h"
#include "operations/controller_operations.h"
#include "operations/controller_shortcuts.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"
#include "switchers/switcher_control.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QWidget>

#include <gst/gst.h>

#include <memory>

using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;
Q_DECLARE_METATYPE(ControllerOperations::Status)

// The controller window composed in this process (offscreen): what its registry answers, which
// source each input tags, and the lines of the state log.
class TestControllerWiring : public QObject, private InProcessController {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void optionalPartsThatExist();
    void frameAndMenuBar();
    void registryAnswers_data();
    void registryAnswers();
    void copyOfAConvertingItemIsRefusedAndExplained();
    void offAirFromBothPanelsReachesOneHandler();
    void inputsTagTheirSource();
    void requestsCarryTheWindowContext();
    void burstOfChangesWritesOneItemLine();
    void addedItemWritesItemThenAdded();
    void debugModeWritesSnapshot();
    void savedBackgroundColourReachesThePanel();
    void unsavableBackgroundColourIsReported();
    void midiVolumeLevels_data();
    void midiVolumeLevels();
    void editButtonLoadsTheSelectedItem();
    void removalWaitsForTheEditRelease();
    void editPointsSoundOnAir();
    void h264ItemOnAirShowsOnTheProgramWindow();

private:
    quint64 addItem(const QString& name);
    void resetDocument();
    quint64 addClip(const QString& name, PlaylistSourceType type = PlaylistSourceType::File);
    void pressEdit(quint64 itemId);

    QString tone;  // a short WAV file the items copy
    QString clip;  // 4 s of picture with a 1 kHz tone
};

quint64 TestControllerWiring::addItem(const QString& name) {
    return addAudioCopy(tone, name);
}

quint64 TestControllerWiring::addClip(const QString& name, PlaylistSourceType type) {
    PlaylistItemRegistration item;
    item.filePath = tavrin::test::scratchDirectory() + QLatin1Char('/') + name;
    if (!QFileInfo::exists(item.filePath))
        QFile::copy(clip, item.filePath);
    item.displayName = name;
    item.sourceType = type;
    item.mediaType =
        type == PlaylistSourceType::Pdf ? PlaylistMediaType::Pdf : PlaylistMediaType::Video;
    item.playlistNumber = 1;
    const QList<quint64> ids = impl->playlistModel->addItems({item});
    return ids.value(0);
}

// Selects the item in the playlist panel and presses its EDIT button.
void TestControllerWiring::pressEdit(quint64 itemId) {
    auto* list = impl->playlistPanel->findChild<QListWidget*>();
    QVERIFY(list);
    list->setCurrentRow(impl->playlistModel->indexOf(itemId));
    QCOMPARE(impl->playlistPanel->selectedItemId(), itemId);
    auto* button =
        impl->playlistPanel->findChild<QPushButton*>(QStringLiteral("playlistEditButton"));
    QVERIFY(button);
    button->click();
}

// One empty playlist.
void TestControllerWiring::resetDocument() {
    PlaylistModel* model = impl->playlistModel;
    for (const PlaylistItemState& item : model->snapshot().items)
        QVERIFY(model->removeItem(item.id));
    const QList<PlaylistState> playlists = model->playlists();
    for (qsizetype i = 1; i < playlists.size(); ++i)
        QVERIFY(model->removeEmptyPlaylist(playlists.at(i).number));
    QCOMPARE(model->itemCount(), 0);
}

void TestControllerWiring::initTestCase() {
    gst_init(nullptr, nullptr);
    tone = tavrin::test::scratchDirectory() + QStringLiteral("/tone.wav");
    QVERIFY(writeShortTone(tone));
    clip = tavrin::test::scratchDirectory() + QStringLiteral("/source.mp4");
    QVERIFY(runMediaTool(
        QStringLiteral("ffmpeg"),
        QStringLiteral("-nostdin -loglevel error -y -f lavfi -i color=c=blue:s=160x90:r=25:d=4 "
                       "-f lavfi -i "
                       "aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*1000*t):s=48000:d=4 "
                       "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest")
                .split(QLatin1Char(' '))
            << clip));
    qRegisterMetaType<ControllerOperations::Status>();
    auto* language = new tavrin::UiLanguageManager(QCoreApplication::instance());
    language->setLanguage(tavrin::UiLanguage::English);
    installLogCapture();
    composeController(language);
    QVERIFY(impl);
}

// The close arms the process's watchdog, so the controller goes only at the very end.
void TestControllerWiring::cleanupTestCase() {
    // The optional parts that exist end with the controller.
    QPointer<QObject> sessions(impl->uvcSessions);
    QPointer<QObject> midi(impl->midiInput.get());
    QPointer<QObject> switcher(impl->switcher);
    QPointer<QObject> editSession(impl->editSession);
    QPointer<QObject> editPanel(impl->editPanel.data());
    QVERIFY(sessions && midi && switcher && editSession && editPanel);
    controller.reset();
    QVERIFY(!editSession);
    QVERIFY(!editPanel);
    QVERIFY(!sessions);
    QVERIFY(!switcher);
    QVERIFY(!midi);
    endController();
    removeLogCapture();
}

void TestControllerWiring::init() {
    shown.clear();
    clearCapturedLog();
}

void TestControllerWiring::optionalPartsThatExist() {
    // The live-input sessions belong to the composition root and reach the ON AIR playout.
    QVERIFY(impl->uvcSessions);
    QCOMPARE(impl->uvcSessions->parent(), impl);
    // The MIDI input has no parent; the controller owns it, after the shortcuts it triggers.
    QVERIFY(impl->midiInput);
    QVERIFY(!impl->midiInput->parent());
    QVERIFY(impl->shortcuts);
    // The switcher follows the ON AIR playout and has nothing to close while none is set up.
    QVERIFY(impl->switcher);
    QCOMPARE(impl->switcher->parent(), impl);
    QVERIFY(impl->switcher->isShutdownComplete());
    // The EDIT deck: its panel heads the first column of the panel row, its controller belongs
    // to the composition root.
    QVERIFY(impl->editSession);
    QCOMPARE(impl->editSession->parent(), impl);
    QVERIFY(impl->editPanel);
    QCOMPARE(impl->editPanel->parentWidget(), controllerWindow);
    QVERIFY(impl->editPanel->geometry().right() < impl->playlistPanel->geometry().left());
}

void TestControllerWiring::frameAndMenuBar() {
    auto* bar = controllerWindow->findChild<QMenuBar*>(QStringLiteral("applicationMenuBar"));
    QVERIFY(bar);
    QVERIFY(controllerWindow->findChild<PlaylistPanel*>());
    QVERIFY(controllerWindow->findChild<ProgramPanel*>());
    auto* trim = controllerWindow->findChild<QWidget*>(QStringLiteral("controllerWoodTrim"));
    QVERIFY(trim);
    QCOMPARE(trim->height(), 24);
    QCOMPARE(trim->width(), controllerWindow->width());
    auto* gear = trim->findChild<QPushButton*>(QStringLiteral("controllerSettingsButton"));
    QVERIFY(gear);
    QCOMPARE(gear->size(), QSize(32, 24));
    // 12 px from the right edge of the strip.
    QCOMPARE(gear->geometry().right(), trim->width() - 12 - 1);
    // The gear mirrors File ▸ Settings, which waits for the settings dialog.
    QCOMPARE(gear->isEnabled(), impl->settingsAction->isEnabled());
    QCOMPARE(gear->toolTip(), impl->settingsAction->text());
    impl->settingsAction->setText(QStringLiteral("Preferences"));
    QCOMPARE(gear->toolTip(), QStringLiteral("Preferences"));
    impl->retranslateUi();
    QCOMPARE(gear->toolTip(), impl->settingsAction->text());
}

void TestControllerWiring::registryAnswers_data() {
    QTest::addColumn<int>("action");
    QTest::addColumn<QVariantList>("arguments");  // "first"/"last" stand for the item ids
    QTest::addColumn<Status>("status");

    const auto first = QVariant(QStringLiteral("first"));
    const auto last = QVariant(QStringLiteral("last"));
    QTest::newRow("first item down one")
        << int(Action::MoveItem) << QVariantList{first, 1} << Status::Invoked;
    QTest::newRow("middle item up one")
        << int(Action::MoveItem) << QVariantList{QVariant(QStringLiteral("middle")), -1}
        << Status::Invoked;
    QTest::newRow("two rows at once")
        << int(Action::MoveItem) << QVariantList{first, 2} << Status::Rejected;
    QTest::newRow("first item up, past the start")
        << int(Action::MoveItem) << QVariantList{first, -1} << Status::Rejected;
    QTest::newRow("last item down, past the end")
        << int(Action::MoveItem) << QVariantList{last, 1} << Status::Rejected;
    QTest::newRow("item id as int")
        << int(Action::MoveItem) << QVariantList{QVariant(int(1)), 1} << Status::InvalidArguments;
    QTest::newRow("move to its own row")
        << int(Action::MoveItemToRow) << QVariantList{first, 0} << Status::Rejected;
    QTest::newRow("move to the last row")
        << int(Action::MoveItemToRow) << QVariantList{first, 2} << Status::Invoked;
    QTest::newRow("drop on its own row")
        << int(Action::TransferItem) << QVariantList{first, 1, 0, false} << Status::Rejected;
    QTest::newRow("drop at the end of its list")
        << int(Action::TransferItem) << QVariantList{first, 1, 3, false} << Status::Invoked;
    QTest::newRow("drop one past the end")
        << int(Action::TransferItem) << QVariantList{first, 1, 4, false} << Status::Rejected;
    QTest::newRow("add no files") << int(Action::AddFiles) << QVariantList{QVariant(QStringList())}
                                  << Status::Invoked;
    // The ON AIR panel's guard: nothing to take off.
    QTest::newRow("OFF AIR with nothing on air")
        << int(Action::OffAir) << QVariantList() << Status::Rejected;
    QTest::newRow("OFF AIR with an argument")
        << int(Action::OffAir) << QVariantList{QVariant(int(1))} << Status::InvalidArguments;
    // Without arguments it opens the modal settings dialog (the settings tests).
    QTest::newRow("settings with an argument")
        << int(Action::OpenSettings) << QVariantList{QVariant(int(1))} << Status::InvalidArguments;
}

void TestControllerWiring::registryAnswers() {
    QFETCH(int, action);
    QFETCH(QVariantList, arguments);
    QFETCH(Status, status);

    // Three items, in a fresh order for every row.
    resetDocument();
    const quint64 a = addItem(QStringLiteral("a.wav"));
    const quint64 b = addItem(QStringLiteral("b.wav"));
    const quint64 c = addItem(QStringLiteral("c.wav"));
    QVERIFY(a && b && c);
    for (QVariant& argument : arguments) {
        if (argument == QVariant(QStringLiteral("first")))
            argument = QVariant::fromValue(a);
        else if (argument == QVariant(QStringLiteral("middle")))
            argument = QVariant::fromValue(b);
        else if (argument == QVariant(QStringLiteral("last")))
            argument = QVariant::fromValue(c);
    }
    const QList<quint64> before = {impl->playlistModel->itemIdAt(1, 0),
                                   impl->playlistModel->itemIdAt(1, 1),
                                   impl->playlistModel->itemIdAt(1, 2)};
    QCOMPARE(impl->operations->dispatch(Action(action), arguments).status(), status);
    if (status != Status::Invoked) {
        const QList<quint64> after = {impl->playlistModel->itemIdAt(1, 0),
                                      impl->playlistModel->itemIdAt(1, 1),
                                      impl->playlistModel->itemIdAt(1, 2)};
        QCOMPARE(after, before);
    }
    QCOMPARE(impl->playlistModel->itemCount(1), 3);
}

void TestControllerWiring::copyOfAConvertingItemIsRefusedAndExplained() {
    resetDocument();
    PlaylistItemRegistration item;
    item.filePath = tavrin::test::scratchDirectory() + QStringLiteral("/deck.mp4");
    QFile::copy(tone, item.filePath);
    item.mediaType = PlaylistMediaType::Video;
    item.playlistNumber = 1;
    item.conversionState = PlaylistItemConversionState{};
    const quint64 id = impl->playlistModel->addItems({item}).value(0);
    QVERIFY(id);
    QVERIFY(impl->playlistModel->itemConversionInProgress(id));
    const int second = impl->playlistModel->createPlaylist();
    QCOMPARE(impl->operations->execute(Action::TransferItem, id, second, 0, true).status(),
             Status::Rejected);
    QCOMPARE(impl->playlistModel->itemCount(), 1);
    QVERIFY2(!shown.isEmpty(), "the operator was not told why");
    QCOMPARE(shown.last().at(1), QStringLiteral("PLAYLIST"));
    impl->playlistModel->removeEmptyPlaylist(second);
}

void TestControllerWiring::offAirFromBothPanelsReachesOneHandler() {
    auto* listButton = controllerWindow->findChild<PlaylistPanel*>()->findChild<QPushButton*>(
        QStringLiteral("playlistOnAirButton"));
    QVERIFY(listButton);
    auto* panel = controllerWindow->findChild<ProgramPanel*>();
    Q_EMIT panel->offAirRequested();
    auto* playlistPanel = controllerWindow->findChild<PlaylistPanel*>();
    Q_EMIT playlistPanel->offAirRequested();
    // Both buttons end in the one OFF AIR action, with the same answer.
    const QStringList requests = logLines(QStringLiteral("OP request"));
    QCOMPARE(requests.filter(QStringLiteral("action=OffAir")).size(), 2);
    const QStringList results = logLines(QStringLiteral("OP result"));
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.at(0).section(QLatin1Char(' '), 3, 3),
             results.at(1).section(QLatin1Char(' '), 3, 3));
    // With nothing ON AIR the action is refused each time, which is no fault: no warning.
    QVERIFY2(results.at(0).contains(QStringLiteral(" status=Rejected ")), qPrintable(results.at(0)));
    QCOMPARE(warningLines(QStringLiteral("OP ")), QStringList());
}

void TestControllerWiring::inputsTagTheirSource() {
    resetDocument();
    addItem(QStringLiteral("a.wav"));
    const quint64 b = addItem(QStringLiteral("b.wav"));
    auto* panel = controllerWindow->findChild<PlaylistPanel*>();
    // The move buttons are plain panel controls.
    Q_EMIT panel->moveUpRequested(b);
    QCOMPARE(impl->playlistModel->itemIdAt(1, 0), b);
    // The panel's menu runs its bulk entries as menu commands.
    auto* menu = panel->findChild<QMenu*>(QStringLiteral("playlistMenu"));
    QVERIFY(menu);
    QAction* bulk = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->data().isValid()
            && action->data().toInt() == int(PlaylistBulkOperation::RepeatAll))
            bulk = action;
    }
    QVERIFY(bulk);
    bulk->setEnabled(true);
    bulk->trigger();
    const QStringList requests = logLines(QStringLiteral("OP request"));
    QVERIFY2(requests.filter(QStringLiteral("action=MoveItem "))
                 .value(0)
                 .contains(QStringLiteral("source=UI")),
             qPrintable(requests.join('\n')));
    QVERIFY2(requests.filter(QStringLiteral("action=PlaylistBulk"))
                 .value(0)
                 .contains(QStringLiteral("source=Menu")),
             qPrintable(requests.join('\n')));
}

void TestControllerWiring::requestsCarryTheWindowContext() {
    resetDocument();
    const quint64 a = addItem(QStringLiteral("a.wav"));
    const quint64 b = addItem(QStringLiteral("b.wav"));
    QCOMPARE(impl->operations->execute(Action::SelectItem, b).status(), Status::Invoked);
    impl->playlistModel->setDskItemId(a);
    init();
    impl->operations->execute(Action::MoveItem, a, 1);
    const QString request = logLines(QStringLiteral("OP request")).value(0);
    QVERIFY2(request.contains(QStringLiteral("context=\"playlist=1 selected=%1 onAir=0 edit=0 "
                                             "dsk=%2 bgm=0\"")
                                  .arg(b)
                                  .arg(a)),
             qPrintable(request));
    impl->playlistModel->clearDskItem();
    QCOMPARE(logLines(QStringLiteral("STATE DSK previous= %1 current= 0 cueState= ").arg(a)).size(),
             1);
}

void TestControllerWiring::burstOfChangesWritesOneItemLine() {
    resetDocument();
    const quint64 id = addItem(QStringLiteral("burst.wav"));
    init();
    const QString itemPrefix = QStringLiteral("ITEM %1 ").arg(id);
    QElapsedTimer burst;
    burst.start();
    QElapsedTimer sinceLastChange;
    int step = 0;
    while (burst.elapsed() < 3000) {
        PlaylistItemSettings settings = impl->playlistModel->itemState(id)->settings;
        settings.nominalVolumeTenthsDb = -(++step % 100);
        // From before the change: its line is due 250 ms after the change itself.
        sinceLastChange.start();
        QVERIFY(impl->playlistModel->updateItemSettings(id, settings));
        QTest::qWait(50);
        // Each change restarts the delay, so nothing is written while they go on.
        QVERIFY(logLines(itemPrefix).isEmpty());
    }
    QTRY_VERIFY(!logLines(itemPrefix).isEmpty());
    QVERIFY2(sinceLastChange.elapsed() >= 250,
             qPrintable(QString::number(sinceLastChange.elapsed())));
    const QString line = logLines(itemPrefix).first();
    QVERIFY2(line.contains(QStringLiteral("volumeTenthsDb= %1").arg(-(step % 100))),
             qPrintable(line));
    // The removal line follows any second line that would have been due.
    QVERIFY(impl->playlistModel->removeItem(id));
    QVERIFY(!logLines(QStringLiteral("ITEM removed %1").arg(id)).isEmpty());
    QCOMPARE(logLines(itemPrefix).size(), 1);

    // A change just before the removal is never written.
    const quint64 other = addItem(QStringLiteral("gone.wav"));
    init();
    PlaylistItemSettings settings = impl->playlistModel->itemState(other)->settings;
    settings.repeatCount = 3;
    QVERIFY(impl->playlistModel->updateItemSettings(other, settings));
    QVERIFY(impl->playlistModel->removeItem(other));
    const quint64 later = addItem(QStringLiteral("later.wav"));
    PlaylistItemSettings laterSettings = impl->playlistModel->itemState(later)->settings;
    laterSettings.repeatCount = 2;
    QVERIFY(impl->playlistModel->updateItemSettings(later, laterSettings));
    // The later item's own line comes 250 ms after its change, after the removed one's would.
    QTRY_COMPARE(logLines(QStringLiteral("ITEM %1 ").arg(later)).size(), 2);
    QVERIFY(logLines(QStringLiteral("ITEM %1 ").arg(other)).isEmpty());
}

void TestControllerWiring::addedItemWritesItemThenAdded() {
    const quint64 id = addItem(QStringLiteral("added.wav"));
    const QStringList itemLines =
        logLines(QStringLiteral("ITEM")).filter(QString::number(id), Qt::CaseSensitive);
    QCOMPARE(itemLines.size(), 2);
    QVERIFY2(itemLines.at(0).startsWith(QStringLiteral("ITEM %1 \"").arg(id)),
             qPrintable(itemLines.at(0)));
    QVERIFY(
        itemLines.at(0).contains(QStringLiteral("\"added.wav\" playlist= 1 inMs= 0 outMs= -1")));
    QVERIFY2(itemLines.at(1).startsWith(QStringLiteral("ITEM added %1 \"").arg(id)),
             qPrintable(itemLines.at(1)));
}

void TestControllerWiring::debugModeWritesSnapshot() {
    resetDocument();
    const quint64 a = addItem(QStringLiteral("a.wav"));
    const quint64 b = addItem(QStringLiteral("b.wav"));
    auto* debug = impl->helpMenu->findChild<QAction*>(QStringLiteral("debugModeAction"));
    QVERIFY(debug);
    if (debug->isChecked())
        debug->trigger();
    init();
    debug->trigger();
    QVERIFY(debug->isChecked());
    const QStringList trace = logLines();
    const qsizetype snapshot = trace.indexOf(
        QRegularExpression(QStringLiteral("^DEBUG snapshot onAir=0 cue=\\d+ edit=0 dsk=0 bgm=0$")));
    QVERIFY2(snapshot >= 0, qPrintable(trace.join('\n')));
    QVERIFY(trace.value(snapshot + 1).startsWith(QStringLiteral("ITEM %1 ").arg(a)));
    QVERIFY(trace.value(snapshot + 2).startsWith(QStringLiteral("ITEM %1 ").arg(b)));
    QVERIFY2(trace.value(snapshot + 3).startsWith(QStringLiteral("OUTPUT device= ")),
             qPrintable(trace.value(snapshot + 3)));
    QVERIFY(trace.value(snapshot + 3).contains(QStringLiteral(" status= ")));
    // Off writes nothing but the menu line.
    init();
    debug->trigger();
    QVERIFY(logLines(QStringLiteral("DEBUG")).isEmpty());
    QVERIFY(!logLines(QStringLiteral("MENU \"debugModeAction\"")).isEmpty());
}

void TestControllerWiring::savedBackgroundColourReachesThePanel() {
    auto* panel = controllerWindow->findChild<ProgramPanel*>();
    Q_EMIT panel->playerBackgroundRequested(QColor(QStringLiteral("#12AB34")));
    QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("player/backgroundColor")).toString(),
             QStringLiteral("#12ab34"));
    // The settings watcher sees the change within its period.
    QTRY_VERIFY_WITH_TIMEOUT(
        !logLines(QStringLiteral("SETTINGS {")).filter(QStringLiteral("#12ab34")).isEmpty(), 1500);
}

// A colour the settings file cannot take is reported as a settings failure and changes nothing.
void TestControllerWiring::unsavableBackgroundColourIsReported() {
    auto* panel = controllerWindow->findChild<ProgramPanel*>();
    const QString before = QSettings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat)
                               .value(QStringLiteral("player/backgroundColor"))
                               .toString();
    QSignalSpy messages(impl->userInfo, &UserInfoCenter::messageChanged);
    // A folder in the settings file's place: nothing can be read or written there, not even by
    // a privileged user.
    const QVariant stored = qApp->property("tavrin.settingsFile");
    qApp->setProperty("tavrin.settingsFile", tavrin::test::scratchDirectory());
    Q_EMIT panel->playerBackgroundRequested(QColor(QStringLiteral("#445566")));
    qApp->setProperty("tavrin.settingsFile", stored);

    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.first().at(0).value<UserInfoSeverity>(), UserInfoSeverity::Error);
    QCOMPARE(messages.first().at(1).toString(), QStringLiteral("SETTINGS"));
    QCOMPARE(messages.first().at(2).toString(), tavrin::uiText("settings.manage.failed"));
    QCOMPARE(QSettings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat)
                 .value(QStringLiteral("player/backgroundColor"))
                 .toString(),
             before);
}

void TestControllerWiring::midiVolumeLevels_data() {
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("actionId");
    QTest::addColumn<int>("level");  // tenths of a dB, set and read back
    QTest::newRow("master at minimum") << int(Action::SetMasterVolume) << "SetMasterVolume" << -960;
    QTest::newRow("master at unity") << int(Action::SetMasterVolume) << "SetMasterVolume" << 0;
    QTest::newRow("item at +6 dB") << int(Action::SetItemVolume) << "SetItemVolume" << 60;
    QTest::newRow("BGM at -6 dB") << int(Action::SetBgmVolume) << "SetBgmVolume" << -60;
    // Any other id reads the master fader.
    QTest::newRow("unknown id") << int(Action::SetMasterVolume) << "SomethingElse" << -120;
}

// The levels MIDI faders pick up from: 200 × log10 of the panel's gain.
void TestControllerWiring::midiVolumeLevels() {
    QFETCH(int, action);
    QFETCH(QString, actionId);
    QFETCH(int, level);
    QCOMPARE(impl->operations->execute(Action(action), level).status(), Status::Invoked);
    QCOMPARE(impl->midiVolumeLevel(actionId), level);
    QCOMPARE(impl->midiVolumeLevel(QStringLiteral("SetEditVolume")),
             impl->editPanel->nominalVolumeValue());
}

void TestControllerWiring::editButtonLoadsTheSelectedItem() {
    resetDocument();
    const quint64 id = addClip(QStringLiteral("clip.mp4"));
    const quint64 pdf = addClip(QStringLiteral("slides.pdf"), PlaylistSourceType::Pdf);
    const quint64 offline = addClip(QStringLiteral("gone.mp4"));
    QVERIFY(id && pdf && offline);
    QVERIFY(QFile::remove(impl->playlistModel->itemState(offline)->filePath));
    QSignalSpy editState(impl->playlistModel, &PlaylistModel::editStateChanged);

    pressEdit(id);
    QTRY_COMPARE_WITH_TIMEOUT(impl->editSession->lastStatus(),
                              QStringLiteral("EDIT loaded | clip.mp4"), 20000);
    QCOMPARE(impl->playlistModel->editItemId(), id);
    QCOMPARE(editState.count(), 1);
    QCOMPARE(
        logLines(QStringLiteral("STATE EDIT previous= 0 current= %1 cueState= ").arg(id)).size(),
        1);
    // The request went through the registry with the playlist panel's tag.
    QVERIFY(!logLines(QStringLiteral("OP request"))
                 .filter(QStringLiteral("action=EditLoadSelected"))
                 .isEmpty());

    // MIDI faders pick up the EDIT item's nominal level as it is.
    QCOMPARE(impl->operations->execute(Action::SetEditVolume, -75).status(), Status::Invoked);
    QTRY_COMPARE(impl->playlistModel->itemState(id)->settings.nominalVolumeTenthsDb, -75);
    QCOMPARE(impl->midiVolumeLevel(QStringLiteral("SetEditVolume")), -75);

    // A PDF changes nothing; an offline file is refused and the loaded item stays.
    pressEdit(pdf);
    QCOMPARE(impl->playlistModel->editItemId(), id);
    // As the media watcher marks a file that has gone.
    impl->playlistModel->setFileMediaOffline(offline);
    shown.clear();
    pressEdit(offline);
    QCOMPARE(impl->playlistModel->editItemId(), id);
    QCOMPARE(impl->editSession->loadedItemId(), id);
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.first().at(1), QStringLiteral("EDIT"));
    QCOMPARE(shown.first().at(2), tavrin::uiText("edit.error.file_missing"));
    QCOMPARE(editState.count(), 1);
}

// The EDIT item leaves the playlist only once the EDIT player has let it go; a clear asked for
// meanwhile is served after the removal.
void TestControllerWiring::removalWaitsForTheEditRelease() {
    resetDocument();
    const quint64 first = addClip(QStringLiteral("clip.mp4"));
    const quint64 second = addClip(QStringLiteral("other.mp4"));
    QVERIFY(first && second);
    // The EDIT player's way down to READY holds until the test releases it.
    GstElement* pipeline = impl->editSession->editPlayer().pipeline();
    QVERIFY(pipeline);
    GstElement* ownFilter = nullptr;
    g_object_get(pipeline, "audio-filter", &ownFilter, nullptr);
    GstElement* gate = tavrin::test::edit::makeGate(true, false);
    g_object_set(pipeline, "audio-filter", gate, nullptr);

    pressEdit(first);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return impl->editSession->lastStatus() == QStringLiteral("EDIT loaded | clip.mp4")
                   && !impl->editSession->editPlayer().isBusy();
        },
        20000));

    QCOMPARE(impl->operations->execute(Action::RemoveItem, first).status(), Status::Invoked);
    QTRY_VERIFY_WITH_TIMEOUT(tavrin::test::edit::reachedHold(gate), 10000);
    QVERIFY(impl->playlistModel->itemState(first));
    QCOMPARE(impl->playlistModel->editItemId(), first);
    QCOMPARE(impl->operations->execute(Action::PlaylistBulk, PlaylistBulkOperation::ClearPlaylist)
                 .status(),
             Status::Invoked);
    QCOMPARE(impl->playlistModel->itemCount(1), 2);

    tavrin::test::edit::releaseGate(gate);
    QTRY_COMPARE_WITH_TIMEOUT(impl->playlistModel->itemCount(1), 0, 15000);
    QCOMPARE(impl->playlistModel->editItemId(), quint64(0));
    const QStringList removed =
        logLines(QStringLiteral("ITEM removed "))
            .filter(QRegularExpression(
                QStringLiteral("^ITEM removed (%1|%2) ").arg(first).arg(second)));
    QCOMPARE(removed.size(), 2);
    QVERIFY(removed.at(0).startsWith(QStringLiteral("ITEM removed %1 ").arg(first)));
    QVERIFY(removed.at(1).startsWith(QStringLiteral("ITEM removed %1 ").arg(second)));
    // The clear is the one undo step.
    QVERIFY(impl->playlistModel->hasBulkUndo());

    g_object_set(pipeline, "audio-filter", ownFilter, nullptr);
    if (ownFilter)
        gst_object_unref(ownFilter);
    gst_object_unref(gate);
}

// IN and OUT set in EDIT at 1.5 s and 2.5 s: taken ON AIR, the item sounds for one second of
// its 1 kHz tone on the program sink.
void TestControllerWiring::editPointsSoundOnAir() {
    const QString sink = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK");
    if (sink.isEmpty())
        QFAIL("TAVRIN_TEST_PULSE_SINK is not set; scripts/test starts PulseAudio for this test");
    resetDocument();
    const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/round.wav");
    QVERIFY(runMediaTool(
        QStringLiteral("gst-launch-1.0"),
        QStringLiteral("-q audiotestsrc wave=sine freq=1000 volume=0.5 num-buffers=400 "
                       "samplesperbuffer=480 ! audio/x-raw,rate=48000,channels=2,"
                       "format=S16LE ! wavenc ! filesink")
                .split(QLatin1Char(' '))
            << QStringLiteral("location=") + path));
    PlaylistItemRegistration registration;
    registration.filePath = path;
    registration.displayName = QStringLiteral("round.wav");
    registration.mediaType = PlaylistMediaType::Audio;
    registration.playlistNumber = 1;
    const quint64 id = impl->playlistModel->addItems({registration}).value(0);
    QVERIFY(id);

    EditSessionController* session = impl->editSession;
    pressEdit(id);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return session->lastStatus() == QStringLiteral("EDIT loaded | round.wav")
                   && !session->editPlayer().isBusy();
        },
        20000));
    // Seek, then the panel's Set button, for each point.
    const auto setAt = [&](qint64 ms, const char* button) {
        QCOMPARE(impl->operations->execute(Action::EditSeek, ms).status(), Status::Invoked);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return !session->editPlayer().isBusy()
                       && std::abs(session->editPlayer().positionMs() - ms) <= 40;
            },
            10000));
        auto* set = impl->editPanel->findChild<QPushButton*>(QLatin1String(button));
        QVERIFY(set);
        set->click();
    };
    setAt(1500, "editSetInButton");
    setAt(2500, "editSetOutButton");
    const PlaylistItemSettings settings = impl->playlistModel->itemState(id)->settings;
    QVERIFY2(std::abs(settings.inPointMs - 1500) <= 40,
             qPrintable(QString::number(settings.inPointMs)));
    QVERIFY2(std::abs(settings.outPointMs.value_or(-1) - 2500) <= 40,
             qPrintable(QString::number(settings.outPointMs.value_or(-1))));

    // The program sink's monitor, in 10 ms blocks.
    QVERIFY(QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), sink})
            == 0);
    QProcess recorder;
    recorder.start(QStringLiteral("parecord"),
                   {QStringLiteral("--raw"), QStringLiteral("--format=float32le"),
                    QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                    QStringLiteral("--latency-msec=10"), QStringLiteral("-d"),
                    sink + QStringLiteral(".monitor")});
    QVERIFY(recorder.waitForStarted(10000));
    QList<int> blocks;  // 1: the 1 kHz tone, 0: silence, -1: anything else
    QByteArray pending;
    const auto collect = [&] {
        pending += recorder.readAllStandardOutput();
        constexpr qsizetype samples = 480;
        constexpr qsizetype bytes = samples * qsizetype(sizeof(float));
        while (pending.size() >= bytes) {
            const auto* x = reinterpret_cast<const float*>(pending.constData());
            double energy = 0;
            for (qsizetype i = 0; i < samples; ++i)
                energy += double(x[i]) * x[i];
            // Goertzel at 1 kHz: 10 ms hold ten whole periods.
            const double k = 2.0 * std::cos(2.0 * M_PI * 1000.0 / 48000.0);
            double s1 = 0, s2 = 0;
            for (qsizetype i = 0; i < samples; ++i) {
                const double s0 = x[i] + k * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            const double tone = (s1 * s1 + s2 * s2 - k * s1 * s2) * 2.0 / (samples * samples);
            const double mean = energy / samples;
            blocks << (mean < 1e-6 ? 0 : tone > 0.5 * mean ? 1 : -1);
            pending.remove(0, bytes);
        }
    };
    // Silence first, so the count starts with the take.
    QVERIFY(QTest::qWaitFor(
        [&] {
            collect();
            return blocks.size() >= 20 && !blocks.mid(blocks.size() - 20).contains(1);
        },
        10000));
    blocks.clear();

    auto* list = impl->playlistPanel->findChild<QListWidget*>();
    list->setCurrentRow(impl->playlistModel->indexOf(id));
    QCOMPARE(impl->operations->execute(Action::TakeSelectedOnAir).status(), Status::Invoked);
    QTRY_COMPARE_WITH_TIMEOUT(impl->playlistModel->onAirItemId(), id, 10000);
    // A new item starts paused.
    QCOMPARE(impl->operations->execute(Action::ProgramPlay).status(), Status::Invoked);
    // The tone comes and goes; half a second of silence after it ends the count.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     collect();
                     const qsizetype first = blocks.indexOf(1);
                     return first >= 0 && blocks.size() - first > 150
                            && !blocks.mid(blocks.size() - 50).contains(1);
                 },
                 20000),
             "no 1 kHz tone came and went on the program sink");
    // The program stops at OUT: at most the second between the points sounds. A machine so
    // loaded that the audio thread falls behind has the sink drop samples to keep its clock,
    // which shortens what is heard but never lengthens it; the player's own position shows
    // that the whole span between IN and OUT was played.
    const qsizetype tone = blocks.count(1);
    QVERIFY2(tone * 10 >= 500 && tone * 10 <= 1100, qPrintable(QString::number(tone * 10)));
    QVERIFY2(std::abs(impl->programPlayout->programPositionMs() - 2500) <= 100,
             qPrintable(QString::number(impl->programPlayout->programPositionMs())));
    QCOMPARE(impl->operations->execute(Action::OffAir).status(), Status::Invoked);
    recorder.kill();
    recorder.waitForFinished(10000);
}

void TestControllerWiring::h264ItemOnAirShowsOnTheProgramWindow() {
    resetDocument();
    const quint64 id = addClip(QStringLiteral("blue.mp4"));
    QVERIFY(id);
    // The program window at the output's size, as on a screen of its own.
    programWindow->resize(1920, 1080);
    programWindow->show();
    auto* list = impl->playlistPanel->findChild<QListWidget*>();
    list->setCurrentRow(impl->playlistModel->indexOf(id));
    QCOMPARE(impl->operations->execute(Action::TakeSelectedOnAir).status(), Status::Invoked);
    QTRY_COMPARE_WITH_TIMEOUT(impl->playlistModel->onAirItemId(), id, 10000);
    QCOMPARE(impl->operations->execute(Action::ProgramPlay).status(), Status::Invoked);
    // The clip's blue, all over the window and on the controller's program monitor.
    const auto blue = [](QRgb pixel) {
        return qBlue(pixel) >= 250 && qRed(pixel) <= 5 && qGreen(pixel) <= 5;
    };
    QTRY_VERIFY_WITH_TIMEOUT(blue(programWindow->grab().toImage().pixel(960, 540)), 20000);
    const QImage shown = programWindow->grab().toImage();
    for (const QPoint& at : {QPoint(0, 0), QPoint(1919, 0), QPoint(0, 1079), QPoint(1919, 1079)})
        QVERIFY2(blue(shown.pixel(at)), qPrintable(QColor(shown.pixel(at)).name()));
    auto* panel = controllerWindow->findChild<ProgramPanel*>();
    QVERIFY(panel && panel->monitorWindow());
    QWidget* monitor = panel->monitorWindow();
    QTRY_VERIFY_WITH_TIMEOUT(
        blue(monitor->grab().toImage().pixel(monitor->width() / 2, monitor->height() / 2)), 10000);
    // The decoder's own planar pictures reached the compositor, unconverted.
    QVERIFY(!logLines(QStringLiteral("CPU_COMPOSITOR_INPUT I420 160 90 plane 2")).isEmpty());
    QCOMPARE(impl->operations->execute(Action::OffAir).status(), Status::Invoked);
    QTRY_COMPARE_WITH_TIMEOUT(impl->playlistModel->onAirItemId(), quint64(0), 10000);
    programWindow->hide();
}

TAVRIN_TEST(TestControllerWiring)
#include "tst_controller_wiring.moc"
