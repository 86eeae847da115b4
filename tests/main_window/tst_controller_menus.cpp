/*
 * Tests the controller window's menus against one controller composed in this process and shared
 * by the test functions. A test finds an entry by object name, triggers it or emits the signal
 * that would change it, then reads the effect from the playlist model, the captured log, the
 * messages in shown, or the entry's own state. Update checks go to CatalogServer, which can hold
 * an answer back so that a running check can be observed. Since the controller, its settings and
 * the language outlive a single test, the tests put back what would disturb the next one.
 */
#include "common/tavrin_test.h"
#include "controller_fixture.h"
#include "frame/controller_settings_location.h"
#include "frame/network_time_clock.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller.h"
#include "main_window/main_controller_impl.h"
#include "main_window/update_notification.h"
#include "main_window/view_menu_controller.h"
#include "operations/controller_operations.h"
#include "operations/shortcut_settings.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"
#include "settings/test_patterns.h"

#include <QAction>
#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>
#include <QWidget>

#include <gst/gst.h>

#include <memory>

using Action = ControllerOperations::Action;

namespace {

// The shipped text table: id -> {English, Japanese}.
QHash<QString, QStringList> shippedTexts() {
    // An unreadable table gives an empty hash, which textsFollowTheLanguage() rejects before it
    // compares any text.
    QHash<QString, QStringList> texts;
    QFile file(tavrin::test::sourceRoot() + QStringLiteral("/assets/i18n/ui_texts.tsv"));
    if (!file.open(QIODevice::ReadOnly))
        return texts;
    QTextStream stream(&file);
    stream.setEncoding(QStringConverter::Utf8);
    while (!stream.atEnd()) {
        // The line "x<TAB>A<TAB>B" becomes x -> {"A", "B"}, so index 0 is English and index 1
        // Japanese. Lines with fewer than three fields are skipped, further fields are ignored,
        // and a repeated id keeps its last line.
        const QStringList fields = stream.readLine().split(QLatin1Char('\t'));
        if (fields.size() >= 3)
            texts.insert(fields.at(0), {fields.at(1), fields.at(2)});
    }
    return texts;
}

// Object names of a menu's entries, "-" for a separator and the submenu's name for a submenu.
QStringList entryNames(const QMenu* menu) {
    QStringList names;
    for (const QAction* entry : menu->actions()) {
        // A submenu's entry is the menu's own action, so the name has to be asked of the menu; the
        // action's objectName() would not identify it.
        if (entry->isSeparator())
            names << QStringLiteral("-");
        else if (entry->menu())
            names << entry->menu()->objectName();
        else
            names << entry->objectName();
    }
    return names;
}

// Writes arguments the way the "OP request" log line does after "args=", so the two can be
// compared as text. The empty list is spelled out as "QList()" instead of being left to QDebug.
QString debugText(const QVariantList& arguments) {
    if (arguments.isEmpty())
        return QStringLiteral("QList()");
    QString text;
    QDebug(&text).nospace() << arguments;
    return text;
}

// A catalog server on loopback: answers every request with the current body, or keeps the
// request waiting while `hold` is set.
class CatalogServer : public QObject {
public:
    // Connections, reading and answering all run in the event loop of the test's own thread, so a
    // request makes progress only while a test waits, for example in QTRY_VERIFY_WITH_TIMEOUT.
    CatalogServer() {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting connections; the loop takes
            // them until nextPendingConnection() returns null.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    // A request head can arrive in pieces, so the bytes are gathered per socket
                    // until the blank line that ends it. With "GET /tav" in a first read and the
                    // remainder in a second, the first call returns early and the second one
                    // answers.
                    QByteArray& buffer = buffers_[socket];
                    buffer += socket->readAll();
                    if (!buffer.contains("\r\n\r\n"))
                        return;
                    buffers_.remove(socket);
                    // Counted before hold is looked at, so a test can wait for the request to
                    // arrive while its answer is still withheld.
                    ++requests;
                    if (hold)
                        held_.append(socket);
                    else
                        answer(socket);
                });
            }
        });
        // Without a port argument the system picks a free one, so parallel runs do not collide;
        // url() reads back the port that was chosen.
        server_.listen(QHostAddress::LocalHost);
    }

    QUrl url() const {
        return QUrl(
            QStringLiteral("http://127.0.0.1:%1/tavrin/updates.json").arg(server_.serverPort()));
    }

    // Answers the waiting requests and switches holding off for later ones. The list is copied and
    // cleared first, so no socket is answered twice, and a socket deleted in the meantime has
    // become null and is skipped.
    void release() {
        hold = false;
        const auto waiting = held_;
        held_.clear();
        for (const QPointer<QTcpSocket>& socket : waiting)
            if (socket)
                answer(socket);
    }

    // Read at the moment of answering, so a held request gets the body that is set when release()
    // runs, not the one set when the request came in.
    QByteArray body;
    bool hold = false;
    // Counts up over the whole run and is not reset; a test compares it with the value it noted
    // beforehand.
    int requests = 0;

private:
    void answer(QTcpSocket* socket) {
        // Content-Length has to count bytes, and body is already UTF-8, so size() is right for
        // Japanese too: the two characters of the "ja" note count as 6. A smaller number would
        // make the client cut the JSON short.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        // disconnectFromHost() lets the written data go out before it closes, whereas abort()
        // would drop it. The disconnected signal then deletes the socket.
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    // Holds a socket's bytes while its request head is incomplete; the entry is removed once the
    // blank line has arrived.
    QHash<QTcpSocket*, QByteArray> buffers_;
    // Guarded pointers, because a socket deletes itself when its client disconnects, which can
    // happen while its request is held.
    QList<QPointer<QTcpSocket>> held_;
};

// Builds a catalog with a single release that is also the stable one. arg() replaces both "%1"
// places, so "9.9.9" appears as "stable" and as the release's "version". The platform key is the
// same "linux-x64" that installLoopbackChecker() puts into its target.
QByteArray catalogOffering(const QString& version) {
    return QStringLiteral(R"({"schemaVersion":1,"platforms":{"linux-x64":{"stable":"%1",)"
                          R"("releases":[{"version":"%1","publishedAt":"2024-05-01",)"
                          R"("notes":{"ja":["修正"],"en":["Fixes"]}}]}}})")
        .arg(version)
        .toUtf8();
}

}  // namespace

// The controller window's menu bar composed in this process (offscreen): the menus and their
// entries, what the entries execute, the Edit check marks, the test patterns, Clock Sync, the
// texts in both languages, and the update check as the window hosts it.
class TestControllerMenus : public QObject, private InProcessController {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs the slots in the order declared here. initTestCase() and cleanupTestCase() run
    // once around them all, init() runs before each function and again before each data row, and a
    // function named with _data supplies the rows for its namesake.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void menusAndEntries_data();
    void menusAndEntries();
    void entriesExecuteTheirActionFromTheMenu_data();
    void entriesExecuteTheirActionFromTheMenu();
    void playlistDocumentEntriesRunTheDocumentCommands();
    void menuEntriesCarryTheConfiguredKeys();
    void editChecksFollowTheEditItem_data();
    void editChecksFollowTheEditItem();
    void testPatternEntryAddsExactlyItsFile();
    void emptyTestPatternListShowsOneDisabledEntry();
    void returnTimerEntryFollowsTheTimer();
    void clockSyncReportsOnlyWhatTheOperatorStarted();
    void manualUpdateCheckFromTheHelpMenu();
    void automaticUpdateWaitsForTheProgramOutput();
    void textsFollowTheLanguage_data();
    void textsFollowTheLanguage();

private:
    QAction* entry(const QString& objectName) const;
    quint64 addItem(const QString& name);
    void installLoopbackChecker();

    // Created with the application object as parent, which therefore deletes it; this pointer only
    // refers to it.
    tavrin::UiLanguageManager* language = nullptr;
    // Has to outlive the controller, whose update checker sends its requests here;
    // cleanupTestCase() keeps that order.
    std::unique_ptr<CatalogServer> catalog;
    // Path of the short sound file that addItem() uses as the source for each item's copy.
    QString tone;
    QString pattern;  // "a&b.mp4"
};

// Searches the window's whole object tree and not one menu, so the result does not show which menu
// holds the entry. It is null when nothing bears the name.
QAction* TestControllerMenus::entry(const QString& objectName) const {
    return controllerWindow->findChild<QAction*>(objectName);
}

// The returned id is what the model's calls take. Tests that add items remove them again, because
// playlistDocumentEntriesRunTheDocumentCommands() expects a count of exactly 0 after removing its
// own item.
quint64 TestControllerMenus::addItem(const QString& name) {
    return addAudioCopy(tone, name);
}

// The controller's checker asks a catalog on loopback instead of the maker's host; its results
// go to the controller's own result handler.
void TestControllerMenus::installLoopbackChecker() {
    delete impl->updateChecker;
    // The callback captures the controller's own pointer and not the test object, so results reach
    // the same updateCheckFinished() that textsFollowTheLanguage() calls directly.
    MainController::Impl* target = impl;
    // "1.0.0" is the running version that the catalog is measured against: an offer of 1.0.0 ends
    // as UpToDate and 9.9.9 as UpdateAvailable. Only the catalog address differs from the default
    // target's; the download page stays the default one.
    impl->updateChecker = new tavrin::UpdateChecker(
        QStringLiteral("1.0.0"),
        [target](bool manual, tavrin::UpdateCheckStatus status,
                 std::optional<tavrin::UpdateRelease> release) {
            target->updateCheckFinished(manual, status, std::move(release));
        },
        tavrin::UpdateTarget{QStringLiteral("linux-x64"), catalog->url(),
                             tavrin::defaultUpdateTarget().downloadPageUrl},
        impl);
}

void TestControllerMenus::initTestCase() {
    // GStreamer has to be initialized before anything else uses it, so this comes ahead of the
    // media files and the controller.
    gst_init(nullptr, nullptr);
    tone = tavrin::test::scratchDirectory() + QStringLiteral("/tone.wav");
    QVERIFY(writeShortTone(tone));
    // The ampersand is deliberate: in menu text a single "&" marks a mnemonic, so this name shows
    // whether the menu escapes file names.
    pattern = tavrin::test::scratchDirectory() + QStringLiteral("/patterns/a&b.mp4");
    QVERIFY(QDir().mkpath(QFileInfo(pattern).absolutePath()));
    // Makes a one-second red clip of 160x90 at 25 frames per second. The options are split at
    // spaces, while the path is appended afterwards as one argument, so spaces in the scratch
    // directory do not break it.
    QVERIFY(runMediaTool(
        QStringLiteral("ffmpeg"),
        QStringLiteral("-nostdin -loglevel error -y -f lavfi -i color=c=red:s=160x90:r=25:d=1 "
                       "-c:v libx264 -preset ultrafast -pix_fmt yuv420p")
                .split(QLatin1Char(' '))
            << pattern));

    // Nothing of this test may leave the machine: the automatic check at start stays off, and
    // the checks the test runs ask a catalog on loopback.
    {
        QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("updates/checkAutomatically"), false);
        // sync() writes the file now, before composeController() runs, and makes status() report a
        // failed write. Without it the controller could start with the previous value.
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    language = new tavrin::UiLanguageManager(QCoreApplication::instance());
    // Several tests compare English literals such as "Clock Sync", so the language is fixed before
    // the controller builds its texts.
    QVERIFY(language->setLanguage(tavrin::UiLanguage::English));
    installLogCapture();
    composeController(language);
    QVERIFY(impl);
    catalog = std::make_unique<CatalogServer>();
    // Comes last because it replaces the checker of the composed controller and reads the
    // catalog's port at once.
    installLoopbackChecker();
}

void TestControllerMenus::cleanupTestCase() {
    // The controller goes before the catalog, so its checker is gone when the server closes. The
    // log capture is removed last and still covers the shutdown.
    endController();
    catalog.reset();
    removeLogCapture();
}

void TestControllerMenus::init() {
    // Both records are emptied before every data row, which lets a test demand exactly one log
    // line or one message without seeing those of earlier rows.
    shown.clear();
    clearCapturedLog();
}

void TestControllerMenus::menusAndEntries_data() {
    // The index in the menu bar, counted from 0 at the left; together with the object name it
    // fixes the order of the menus.
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("menu");
    QTest::addColumn<QString>("title");
    // Null: the menu's entries belong to the component that builds it.
    QTest::addColumn<QStringList>("entries");

    const QString s = QStringLiteral("-");
    QTest::newRow("File") << 0 << "fileMenu"
                          << "&File"
                          << QStringList{"addFilesAction",
                                         s,
                                         "exportPlaylistAction",
                                         "importPlaylistAction",
                                         "restorePreviousSessionAction",
                                         s,
                                         "exportSettingsAction",
                                         "importSettingsAction",
                                         s,
                                         "settingsAction",
                                         s,
                                         "exitAction"};
    QTest::newRow("Edit") << 1 << "editMenu"
                          << "Edit"
                          << QStringList{"editMenuEditToggleStartMode", s,
                                         "editMenuEditEndStop",         "editMenuEditEndPause",
                                         "editMenuEditEndRepeat",       "editMenuEditEndNext",
                                         "editMenuEditToggleFadeOut",   s,
                                         "editMenuEditReset",           s,
                                         "editMenuEditSetIn",           "editMenuEditSetOut"};
    QTest::newRow("Playlist") << 2 << "playlistMenu"
                              << "Playlist" << QStringList();
    QTest::newRow("On Air") << 3 << "onAirMenu"
                            << "On Air"
                            << QStringList{"onAirMenuTakeOnAir",
                                           "onAirMenuOffAir",
                                           "onAirMenuToggleFtb",
                                           "onAirMenuToggleOnAirPlayback",
                                           s,
                                           "onAirMenuMasterFadeIn",
                                           "onAirMenuMasterFadeOut",
                                           "onAirMenuItemFadeIn",
                                           "onAirMenuItemFadeOut",
                                           "onAirMenuBgmFadeIn",
                                           "onAirMenuBgmFadeOut",
                                           s,
                                           "onAirMenuToggleDsk"};
    QTest::newRow("View") << 4 << "viewMenu"
                          << "&View" << QStringList();
    QTest::newRow("Tools") << 5 << "toolsMenu"
                           << "Tools"
                           << QStringList{"operatorTimerSettingsAction", s, "testPatternMenu", s,
                                          "clockSyncAction"};
    QTest::newRow("Help") << 6 << "helpMenu"
                          << "&Help"
                          << QStringList{"showLogAction", "debugModeAction", "checkUpdatesAction",
                                         "aboutAction"};
}

void TestControllerMenus::menusAndEntries() {
    QFETCH(int, position);
    QFETCH(QString, menu);
    QFETCH(QString, title);
    QFETCH(QStringList, entries);

    auto* bar = controllerWindow->findChild<QMenuBar*>(QStringLiteral("applicationMenuBar"));
    QVERIFY(bar);
    // One menu for each data row. Checking the size first also keeps at(position) in range for the
    // last row, position 6; a new menu needs a new row and a new count.
    QCOMPARE(bar->actions().size(), 7);
    QMenu* shownMenu = bar->actions().at(position)->menu();
    QVERIFY(shownMenu);
    QCOMPARE(shownMenu->objectName(), menu);
    QCOMPARE(shownMenu->title(), title);
    if (entries.isEmpty())
        return;
    QStringList names = entryNames(shownMenu);
    // The macro editor adds its own entry at the end of Tools.
    if (menu == QLatin1String("toolsMenu") && names.endsWith(QStringLiteral("macroEditorAction"))) {
        // With the macro editor Tools has seven names, ending in "clockSyncAction", "-",
        // "macroEditorAction". The name at index 5 must be the separator, and cutting the list to
        // five leaves exactly the expected entries.
        QCOMPARE(names.at(names.size() - 2), QStringLiteral("-"));
        names.resize(names.size() - 2);
    }
    QCOMPARE(names, entries);
}

void TestControllerMenus::entriesExecuteTheirActionFromTheMenu_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QVariantList>("arguments");

    // Wraps the value as PlaylistEndMode and not as an int, because the comparison with the log
    // depends on how QDebug prints the stored type.
    const auto mode = [](PlaylistEndMode value) {
        return QVariantList{QVariant::fromValue(value)};
    };
    QTest::newRow("start mode") << "editMenuEditToggleStartMode"
                                << "EditToggleStartMode" << QVariantList();
    // The four end mode entries share one action and differ only in its argument, so the arguments
    // column is what tells them apart.
    QTest::newRow("end stop") << "editMenuEditEndStop"
                              << "EditEndMode" << mode(PlaylistEndMode::Stop);
    QTest::newRow("end pause") << "editMenuEditEndPause"
                               << "EditEndMode" << mode(PlaylistEndMode::Pause);
    QTest::newRow("end repeat") << "editMenuEditEndRepeat"
                                << "EditEndMode" << mode(PlaylistEndMode::Repeat);
    QTest::newRow("end next") << "editMenuEditEndNext"
                              << "EditEndMode" << mode(PlaylistEndMode::Next);
    QTest::newRow("fade out") << "editMenuEditToggleFadeOut"
                              << "EditToggleFadeOut" << QVariantList();
    QTest::newRow("reset") << "editMenuEditReset"
                           << "EditReset" << QVariantList();
    QTest::newRow("set in") << "editMenuEditSetIn"
                            << "EditSetIn" << QVariantList();
    QTest::newRow("set out") << "editMenuEditSetOut"
                             << "EditSetOut" << QVariantList();
    // Pairs each entry's name suffix with its action, since the two can differ:
    // "ToggleOnAirPlayback" stands for ProgramTogglePlayback. The suffix also serves as the row's
    // tag, and "onAirMenu" in front of it gives the object name.
    const std::pair<const char*, Action> onAir[] = {
        {"TakeOnAir", Action::TakeSelectedOnAir},
        {"OffAir", Action::OffAir},
        {"ToggleFtb", Action::ToggleFtb},
        {"ToggleOnAirPlayback", Action::ProgramTogglePlayback},
        {"MasterFadeIn", Action::MasterFadeIn},
        {"MasterFadeOut", Action::MasterFadeOut},
        {"ItemFadeIn", Action::ItemFadeIn},
        {"ItemFadeOut", Action::ItemFadeOut},
        {"BgmFadeIn", Action::BgmFadeInConfigured},
        {"BgmFadeOut", Action::BgmFadeOutConfigured},
        {"ToggleDsk", Action::ToggleDsk},
    };
    for (const auto& [key, action] : onAir)
        QTest::newRow(key) << QStringLiteral("onAirMenu") + QLatin1String(key)
                           << ControllerOperations::actionName(action) << QVariantList();
    QTest::newRow("settings") << "settingsAction"
                              << "OpenSettings" << QVariantList();
    QTest::newRow("return timer") << "operatorTimerSettingsAction"
                                  << "OperatorTimerSettings" << QVariantList();
}

// Each entry runs its action through the registry tagged "Menu", and the state log names the
// entry after it.
void TestControllerMenus::entriesExecuteTheirActionFromTheMenu() {
    QFETCH(QString, name);
    QFETCH(QString, action);
    QFETCH(QVariantList, arguments);

    QAction* item = entry(name);
    QVERIFY(item);
    // The return timer's entry is shown only while the timer is switched on; this entry only
    // shows it, the timer stays off and refuses its settings.
    const bool timerEntry = name == QLatin1String("operatorTimerSettingsAction");
    // Kept so that the same signal can put the entry back to the timer's real state after the
    // trigger; returnTimerEntryFollowsTheTimer() later expects it hidden.
    const QJsonObject timer = impl->viewMenuController->operatorTimerPresentation();
    if (timerEntry)
        Q_EMIT impl->viewMenuController->operatorTimerChanged(
            QJsonObject{{QStringLiteral("enabled"), true}});
    QVERIFY(item->isEnabled());
    // Settings opens its modal dialog; it is closed as soon as it shows.
    QTimer answer;
    // trigger() does not return while a modal dialog runs its own event loop, so closing the
    // dialog has to happen from inside that loop. The timer fires there every 10 ms and repeats,
    // which also catches a dialog that takes a while to appear. For entries without a dialog it
    // has nothing to close.
    answer.setInterval(10);
    connect(&answer, &QTimer::timeout, this, [] {
        if (QWidget* dialog = QApplication::activeModalWidget())
            dialog->close();
    });
    answer.start();
    item->trigger();
    answer.stop();
    if (timerEntry)
        Q_EMIT impl->viewMenuController->operatorTimerChanged(timer);
    const QStringList requests = logLines(QStringLiteral("OP request"));
    // Exactly one line: none would mean the entry is not connected, two that one click runs the
    // action twice.
    QCOMPARE(requests.size(), 1);
    const QString request = requests.first();
    // The spaces around the searched text make the match exact: " action=EditSetIn " does not fit
    // a longer action name that merely starts the same way.
    QVERIFY2(request.contains(QStringLiteral(" action=%1 ").arg(action)), qPrintable(request));
    QVERIFY2(request.contains(QLatin1String(" source=Menu ")), qPrintable(request));
    QVERIFY2(request.contains(QStringLiteral(" args=%1 ").arg(debugText(arguments))),
             qPrintable(request));
    // The arguments are of the types the action takes, whatever its owner answers.
    const QStringList results = logLines(QStringLiteral("OP result"));
    QCOMPARE(results.size(), 1);
    // Only a wrong argument list counts as a failure here. An action may well be refused for its
    // situation, as the return timer's settings are while the timer is off.
    QVERIFY2(!results.first().contains(QLatin1String("status=InvalidArguments")),
             qPrintable(results.first()));
    const QStringList menuLines = logLines(QStringLiteral("MENU "));
    QCOMPARE(menuLines.size(), 1);
    // arg() with both strings at once fills the two places in one pass, so a "%" in the entry's
    // text is not taken for a place marker. The match ends at "checked=" and leaves the mark's
    // value open.
    QVERIFY2(menuLines.first().startsWith(
                 QStringLiteral("MENU \"%1\" \"%2\" checked=").arg(name, item->text())),
             qPrintable(menuLines.first()));
}

// Export and Import ask for their file first; Restore Previous Session brings back what the
// previous-session file holds.
void TestControllerMenus::playlistDocumentEntriesRunTheDocumentCommands() {
    const QList<std::pair<QString, QString>> asking = {
        {"exportPlaylistAction", "file_dialog.export_playlist.title"},
        {"importPlaylistAction", "file_dialog.import_playlist.title"}};
    for (const auto& [name, titleId] : asking) {
        QString dialogTitle;
        QTimer watch;
        watch.setInterval(10);
        // The title is read before the dialog is closed, and closing it unanswered means that no
        // file is chosen. If no dialog opens, dialogTitle stays empty and the comparison below
        // fails.
        connect(&watch, &QTimer::timeout, this, [&dialogTitle] {
            if (QWidget* dialog = QApplication::activeModalWidget()) {
                dialogTitle = dialog->windowTitle();
                dialog->close();
            }
        });
        watch.start();
        entry(name)->trigger();
        watch.stop();
        QCOMPARE(dialogTitle, tavrin::uiText(titleId.toLatin1().constData()));
    }

    PlaylistModel* model = impl->playlistModel;
    const quint64 kept = addItem(QStringLiteral("kept.wav"));
    // The path is copied now because the item is removed before the comparison needs it.
    const QString keptPath = model->itemState(kept)->filePath;
    const QString previous = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                             + QStringLiteral("/previous-session.json");
    QVERIFY(QDir().mkpath(QFileInfo(previous).absolutePath()));
    impl->exportPlaylistTo(previous);
    // The export may still be writing when exportPlaylistTo() returns. QFileInfo is built anew on
    // each poll, so it does not keep reporting an old size.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(previous).size() > 0, 30000);
    // Emptying the playlist ensures that the item found later can only have come from the restored
    // file.
    QVERIFY(model->removeItem(kept));
    QCOMPARE(model->itemCount(), 0);

    entry(QStringLiteral("restorePreviousSessionAction"))->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(model->itemCount(), 1, 30000);
    // The restored item is looked up by position, since the id in kept belonged to the item that
    // was removed.
    QCOMPARE(model->itemState(model->itemIdAt(0))->filePath, keptPath);
    QVERIFY(model->removeItem(model->itemIdAt(0)));
    QVERIFY(QFile::remove(previous));
}

// The shortcut component found every entry by its object name and gave it its keys.
void TestControllerMenus::menuEntriesCarryTheConfiguredKeys() {
    namespace ss = tavrin::shortcutSettings;
    QCOMPARE(entry(QStringLiteral("settingsAction"))->shortcut(),
             QKeySequence(Qt::ControlModifier | Qt::AltModifier | Qt::Key_S));
    // Without this, holding the keys down would ask for the settings again and again.
    QVERIFY(!entry(QStringLiteral("settingsAction"))->autoRepeat());

    const QList<ss::Definition>& definitions = ss::definitions();
    int withKeys = 0;
    for (QMenu* menu : {impl->editMenu, impl->onAirMenu}) {
        QVERIFY(menu);
        const QString prefix = menu->objectName();
        for (QAction* item : menu->actions()) {
            if (item->isSeparator())
                continue;
            // Cutting the menu's name off the front leaves the shortcut's key: "editMenuEditReset"
            // loses the 8 characters of "editMenu" and gives "EditReset", and "onAirMenuOffAir"
            // gives "OffAir". Renaming an entry or its menu therefore breaks the link to its
            // shortcut.
            const QString key = item->objectName().mid(prefix.size());
            const auto definition =
                std::find_if(definitions.cbegin(), definitions.cend(),
                             [&key](const ss::Definition& d) { return d.key == key; });
            QVERIFY2(definition != definitions.cend(), qPrintable(item->objectName()));
            QCOMPARE(item->shortcuts(), definition->defaultSequences);
            // Adds 1 for an entry that has keys. Comparing empty lists succeeds as well, so the
            // check after the loops makes sure that at least one real shortcut was compared.
            withKeys += !item->shortcuts().isEmpty();
        }
    }
    QVERIFY(withKeys > 0);
    // The list is indexed by the enum value, so the order of the definitions has to follow the
    // enum.
    QCOMPARE(entry(QStringLiteral("operatorTimerSettingsAction"))->shortcuts(),
             definitions.at(ss::OperatorTimerSettings).defaultSequences);
}

void TestControllerMenus::editChecksFollowTheEditItem_data() {
    QTest::addColumn<bool>("editItem");
    QTest::addColumn<int>("endMode");
    QTest::addColumn<bool>("fadeOut");
    QTest::addColumn<QStringList>("checked");

    QTest::newRow("stop") << true << int(PlaylistEndMode::Stop) << false
                          << QStringList{"editMenuEditEndStop"};
    QTest::newRow("next with fade-out")
        << true << int(PlaylistEndMode::Next) << true
        << QStringList{"editMenuEditEndNext", "editMenuEditToggleFadeOut"};
    // Goto has no entry in the Edit menu, so no end mode may be marked for it, and the mark from
    // the earlier item has to disappear.
    QTest::newRow("goto") << true << int(PlaylistEndMode::Goto) << false << QStringList();
    QTest::newRow("goto with fade-out")
        << true << int(PlaylistEndMode::Goto) << true << QStringList{"editMenuEditToggleFadeOut"};
    // The item itself has Repeat and fade-out set, but it is not the EDIT item; an empty result
    // shows that neither its values nor the earlier marks are used.
    QTest::newRow("no EDIT item") << false << int(PlaylistEndMode::Repeat) << true << QStringList();
}

// The marks are read from the EDIT item each time the menu opens; they start from an item that
// had other marks, so stale marks show.
void TestControllerMenus::editChecksFollowTheEditItem() {
    QFETCH(bool, editItem);
    QFETCH(int, endMode);
    QFETCH(bool, fadeOut);
    QFETCH(QStringList, checked);

    PlaylistModel* model = impl->playlistModel;
    // Emits aboutToShow instead of popping the menu up, since that signal is what refreshes the
    // marks, and then collects the names of the checked entries in menu order.
    const auto openMenu = [this] {
        Q_EMIT impl->editMenu->aboutToShow();
        QStringList marks;
        for (QAction* item : impl->editMenu->actions())
            if (item->isChecked())
                marks << item->objectName();
        return marks;
    };
    const quint64 earlier = addItem(QStringLiteral("earlier.wav"));
    PlaylistItemSettings settings = model->itemState(earlier)->settings;
    settings.endMode = PlaylistEndMode::Pause;
    // Pause appears in no data row and fade-out is the opposite of the row's value, so both marks
    // have to change. In the "stop" row the earlier item has Pause with fade-out on, and only
    // "editMenuEditEndStop" may remain.
    settings.fadeOutEnabled = !fadeOut;
    QVERIFY(model->updateItemSettings(earlier, settings));
    model->setEditItemId(earlier);
    QVERIFY(openMenu().contains(QStringLiteral("editMenuEditEndPause")));

    const quint64 item = addItem(QStringLiteral("item.wav"));
    // The copied settings are used again, so the second item differs from the earlier one only in
    // the two values under test.
    settings.endMode = PlaylistEndMode(endMode);
    settings.fadeOutEnabled = fadeOut;
    QVERIFY(model->updateItemSettings(item, settings));
    if (editItem)
        model->setEditItemId(item);
    else
        model->clearEditItem();
    QCOMPARE(openMenu(), checked);

    model->clearEditItem();
    QVERIFY(model->removeItem(earlier));
    QVERIFY(model->removeItem(item));
}

void TestControllerMenus::testPatternEntryAddsExactlyItsFile() {
    const QString other = QFileInfo(pattern).absolutePath() + QStringLiteral("/other.mp4");
    // With two stored patterns, the count check after the trigger can tell adding one file from
    // adding the whole list. Only the first entry is triggered, so the second path needs no file
    // behind it.
    QVERIFY(tavrin::testPatterns::save({pattern, other}));
    impl->rebuildTestPatternMenu();
    const QList<QAction*> entries = impl->testPatternMenu->actions();
    QCOMPARE(entries.size(), 2);
    QAction* item = entries.first();
    // The ampersand is doubled for the menu, which shows it as one.
    QCOMPARE(item->text(), QStringLiteral("a&&b.mp4"));
    // Qt derives iconText() from the text by removing mnemonic marks, so "a&&b.mp4" comes back as
    // "a&b.mp4". Had the name been passed on undoubled, the result would be "ab.mp4".
    QCOMPARE(item->iconText(), QStringLiteral("a&b.mp4"));
    QCOMPARE(item->toolTip(), QDir::toNativeSeparators(pattern));
    QVERIFY(item->isEnabled());

    // Noted before the trigger and compared afterwards, to show that adding the pattern leaves the
    // remembered media directory alone.
    const QString rememberedBefore =
        tavrin::controllerSetting(QStringLiteral("fileDialog/lastMediaDirectory")).toString();
    const int before = impl->playlistModel->itemCount();
    // The signal's first argument is the new item's id, which trigger() cannot return.
    QSignalSpy added(impl->playlistModel, &PlaylistModel::itemAdded);
    item->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(impl->playlistModel->itemCount(), before + 1, 30000);
    QCOMPARE(added.size(), 1);
    const quint64 id = added.first().first().toULongLong();
    QCOMPARE(impl->playlistModel->itemState(id)->filePath, pattern);
    QCOMPARE(impl->playlistModel->itemState(id)->playlistNumber,
             impl->playlistModel->activePlaylistNumber());
    // A test pattern is not where the operator keeps media.
    QCOMPARE(tavrin::controllerSetting(QStringLiteral("fileDialog/lastMediaDirectory")).toString(),
             rememberedBefore);
    // The item can be in the list while its import is still going on, so the import is awaited
    // before the item is removed.
    QTRY_VERIFY_WITH_TIMEOUT(!impl->importsPending(), 30000);
    QVERIFY(impl->playlistModel->removeItem(id));
}

void TestControllerMenus::emptyTestPatternListShowsOneDisabledEntry() {
    QVERIFY(tavrin::testPatterns::save(QStringList()));
    // The menu shows the list as it was when last built; saving alone is not relied on to refresh
    // it.
    impl->rebuildTestPatternMenu();
    const QList<QAction*> entries = impl->testPatternMenu->actions();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first()->text(), QStringLiteral("No test patterns registered"));
    QVERIFY(!entries.first()->isEnabled());
}

void TestControllerMenus::returnTimerEntryFollowsTheTimer() {
    QAction* item = entry(QStringLiteral("operatorTimerSettingsAction"));
    QVERIFY(item);
    const QList<QAction*> tools = impl->toolsMenu->actions();
    const qsizetype index = tools.indexOf(item);
    // Guards the at() below. In the shipped order the entry is at index 0 and its separator at
    // index 1.
    QVERIFY(index >= 0 && index + 1 < tools.size());
    QAction* separator = tools.at(index + 1);
    QVERIFY(separator->isSeparator());
    // Kept to bring the entry back to the timer's real state at the end, because the signals below
    // only pretend a change and do not switch the timer.
    const QJsonObject current = impl->viewMenuController->operatorTimerPresentation();
    // Switched off as shipped.
    QVERIFY(!current.value(QStringLiteral("enabled")).toBool());
    QVERIFY(!item->isVisible());
    QVERIFY(!separator->isVisible());

    Q_EMIT impl->viewMenuController->operatorTimerChanged(
        QJsonObject{{QStringLiteral("enabled"), true}});
    QVERIFY(item->isVisible());
    QVERIFY(separator->isVisible());
    // A presentation without the flag counts as switched off.
    Q_EMIT impl->viewMenuController->operatorTimerChanged(QJsonObject());
    QVERIFY(!item->isVisible());
    QVERIFY(!separator->isVisible());
    Q_EMIT impl->viewMenuController->operatorTimerChanged(current);
}

void TestControllerMenus::clockSyncReportsOnlyWhatTheOperatorStarted() {
    tavrin::NetworkTimeClock* clock = impl->playlistPanel->networkTimeClock();
    QVERIFY(clock);
    QAction* item = entry(QStringLiteral("clockSyncAction"));
    QVERIFY(item);
    // The clock's own attempt at start ends however the network answers.
    QTRY_VERIFY_WITH_TIMEOUT(!clock->isSynchronizationInProgress(), 60000);
    QVERIFY(item->isEnabled());
    QCOMPARE(item->text(), QStringLiteral("Clock Sync"));

    // The clock starts one by itself: the entry waits, and the end gives no message.
    QSignalSpy finished(clock, &tavrin::NetworkTimeClock::synchronizationFinished);
    // The attempt counts as in progress as soon as this call returns, which is why the entry is
    // checked without waiting.
    clock->synchronize();
    QVERIFY(clock->isSynchronizationInProgress());
    QVERIFY(!item->isEnabled());
    QCOMPARE(item->text(), QStringLiteral("Clock Sync (Synchronizing...)"));
    // Choosing it anyway starts nothing and asks for no message.
    QSignalSpy started(clock, &tavrin::NetworkTimeClock::synchronizationStarted);
    // trigger() does nothing on a disabled action, so the signal is emitted directly to reach the
    // handler. The started spy was created after the clock's own start and therefore counts only
    // what this causes.
    Q_EMIT item->triggered(false);
    QCOMPARE(started.size(), 0);
    // The end may already have been recorded; wait() alone would then wait for a second one until
    // it times out.
    QVERIFY(finished.size() == 1 || finished.wait(60000));
    QVERIFY(item->isEnabled());
    QCOMPARE(item->text(), QStringLiteral("Clock Sync"));
    // A message is a list of severity, source and text, so index 1 is the source. Messages from
    // other sources are allowed.
    for (const QStringList& message : std::as_const(shown))
        QVERIFY2(message.at(1) != QLatin1String("SYSTEM"), qPrintable(message.join('|')));

    // The operator's own: one message that names the outcome.
    finished.clear();
    item->trigger();
    QCOMPARE(started.size(), 1);
    QVERIFY(finished.size() == 1 || finished.wait(60000));
    // The signal carries the outcome, and the expected message is chosen from it, so the test
    // holds with and without a reachable time server.
    const bool succeeded = finished.first().first().toBool();
    QStringList expected{QString::number(int(UserInfoSeverity::Success)), "SYSTEM",
                         "App clock synchronized."};
    if (!succeeded) {
        // A failed attempt does not undo an earlier successful one, so the text depends on whether
        // the clock still has a network time to keep.
        expected = {QString::number(int(UserInfoSeverity::Warning)), "SYSTEM",
                    clock->isNetworkSynchronized()
                        ? "Clock sync failed. Keeping the last synchronized time."
                        : "Clock sync failed. Using the local computer time."};
    }
    QList<QStringList> system;
    for (const QStringList& message : std::as_const(shown))
        if (message.at(1) == QLatin1String("SYSTEM"))
            system << message;
    QCOMPARE(system, QList<QStringList>{expected});

    // The request was used up: the clock's next attempt of its own is silent again.
    shown.clear();
    finished.clear();
    // The message is tied to one request by the operator. If that request were still remembered,
    // this attempt by the clock would be reported too.
    clock->synchronize();
    QVERIFY(finished.size() == 1 || finished.wait(60000));
    for (const QStringList& message : std::as_const(shown))
        QVERIFY2(message.at(1) != QLatin1String("SYSTEM"), qPrintable(message.join('|')));
}

// The entry waits while the check runs and comes back with the result, which the operator sees
// at once because nothing is on air.
void TestControllerMenus::manualUpdateCheckFromTheHelpMenu() {
    QAction* item = entry(QStringLiteral("checkUpdatesAction"));
    QVERIFY(item);
    QCOMPARE(item->text(), QStringLiteral("Check for Updates"));
    catalog->body = catalogOffering(QStringLiteral("1.0.0"));
    // Holding the answer keeps the check running for as long as the test needs to look at the
    // entry; otherwise the result could arrive first.
    catalog->hold = true;
    const int before = catalog->requests;
    item->trigger();
    QVERIFY(!item->isEnabled());
    QCOMPARE(item->text(), QStringLiteral("Checking for Updates…"));
    // Waits until the request has really reached the server, so the next check shows the entry
    // waiting for the answer and not just for the connection.
    QTRY_COMPARE_WITH_TIMEOUT(catalog->requests, before + 1, 30000);
    // Still waiting for the answer.
    QVERIFY(!item->isEnabled());
    catalog->release();
    QTRY_VERIFY_WITH_TIMEOUT(item->isEnabled(), 30000);
    QCOMPARE(item->text(), QStringLiteral("Check for Updates"));
    tavrin::UpdateWindow* window = impl->pendingUpdate->window();
    QVERIFY(window);
    QCOMPARE(window->parentWidget(), controllerWindow);
    QVERIFY(window->isVisible());
    QCOMPARE(window->status(), tavrin::UpdateCheckStatus::UpToDate);
    // A result the operator asked for may take the focus; only the automatic one is shown without
    // activating, as automaticUpdateWaitsForTheProgramOutput() checks.
    QVERIFY(!window->testAttribute(Qt::WA_ShowWithoutActivating));
    // Hidden again so that a later test does not take this window for one it caused to open.
    window->hide();
}

// An automatic "available" result opens nothing while ON AIR; it appears, not activated, once
// ON AIR is gone and no DSK item remains.
void TestControllerMenus::automaticUpdateWaitsForTheProgramOutput() {
    PlaylistModel* model = impl->playlistModel;
    const quint64 onAir = addItem(QStringLiteral("onair.wav"));
    const quint64 dsk = addItem(QStringLiteral("dsk.wav"));
    // Both uses of the output are occupied, so that they can be ended one at a time and each shown
    // to hold the result back by itself.
    model->setOnAirItemId(onAir);
    model->setDskItemId(dsk);
    // Null when no earlier result has created the window; the visibility checks below accept that
    // case.
    QPointer<tavrin::UpdateWindow> window = impl->pendingUpdate->window();
    if (window)
        window->hide();

    catalog->body = catalogOffering(QStringLiteral("9.9.9"));
    {
        // Automatic checks were switched off in initTestCase(). The inner block matters:
        // destroying the QSettings object writes the value out before check() is called.
        QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("updates/checkAutomatically"), true);
    }
    // False marks the check as automatic; the result handler receives it as its manual argument.
    impl->updateChecker->check(false);
    {
        // Switched off again at once, so that no further automatic check is wanted for the rest of
        // the run.
        QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("updates/checkAutomatically"), false);
    }
    QTRY_VERIFY_WITH_TIMEOUT(impl->pendingUpdate->hasPending(), 30000);
    QVERIFY(!window || !window->isVisible());

    // OFF AIR with the DSK item still in use: the result keeps waiting.
    model->clearOnAirItem();
    // Called directly to give the result every chance to show. Checking straight after clearing ON
    // AIR could pass merely because nothing had tried yet.
    impl->showPendingUpdate();
    QVERIFY(impl->pendingUpdate->hasPending());
    QVERIFY(!window || !window->isVisible());

    model->clearDskItem();
    // This time nothing calls showPendingUpdate(): clearing the DSK item has to be enough to bring
    // the result up.
    QTRY_VERIFY_WITH_TIMEOUT(!impl->pendingUpdate->hasPending(), 30000);
    // Asked for again because the window may have been created only now, which leaves the earlier
    // pointer null.
    window = impl->pendingUpdate->window();
    QVERIFY(window);
    QVERIFY(window->isVisible());
    QCOMPARE(window->status(), tavrin::UpdateCheckStatus::UpdateAvailable);
    QVERIFY(window->testAttribute(Qt::WA_ShowWithoutActivating));
    window->hide();
    QVERIFY(model->removeItem(onAir));
    QVERIFY(model->removeItem(dsk));
}

void TestControllerMenus::textsFollowTheLanguage_data() {
    QTest::addColumn<int>("column");
    // The number is an index into the text lists of shippedTexts(): 1 for Japanese, 0 for English.
    QTest::newRow("Japanese") << 1;
    QTest::newRow("English") << 0;
}

// Every menu title and entry of the menus built here takes its text from its stored id; a
// running check keeps its "checking" text, and the test patterns are listed again.
void TestControllerMenus::textsFollowTheLanguage() {
    QFETCH(int, column);
    const QHash<QString, QStringList> texts = shippedTexts();
    QVERIFY(!texts.isEmpty());
    // An unknown id gives an empty string and no error, so a misspelt id shows up as a failed
    // comparison with the entry's real text.
    const auto text = [&](const QString& id) { return texts.value(id).value(column); };

    QVERIFY(tavrin::testPatterns::save(QStringList()));
    impl->rebuildTestPatternMenu();
    // The update window exists, hidden, from an earlier result.
    if (!impl->pendingUpdate->window())
        impl->updateCheckFinished(true, tavrin::UpdateCheckStatus::UpToDate, std::nullopt);
    QPointer<tavrin::UpdateWindow> window = impl->pendingUpdate->window();
    QVERIFY(window);
    window->hide();
    // A manual check still running.
    catalog->body = catalogOffering(QStringLiteral("1.0.0"));
    // Keeps the check unfinished across both language switches, so the entry has to show its
    // "checking" text in the new language.
    catalog->hold = true;
    QAction* check = entry(QStringLiteral("checkUpdatesAction"));
    check->trigger();
    QVERIFY(!check->isEnabled());

    // From the other language, so that every text is set again.
    language->setLanguage(column == 1 ? tavrin::UiLanguage::English : tavrin::UiLanguage::Japanese);
    // Delivers the posted language events now, without waiting for the event loop, so the first
    // switch is complete before the second begins. The Japanese row goes from English to Japanese,
    // the English row the other way round.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
    QVERIFY(language->setLanguage(column == 1 ? tavrin::UiLanguage::Japanese
                                              : tavrin::UiLanguage::English));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);

    const QList<std::pair<QMenu*, QString>> titles = {
        {impl->fileMenu, "menu.file"},    {impl->editMenu, "menu.edit"},
        {impl->onAirMenu, "menu.on_air"}, {impl->toolsMenu, "menu.tools"},
        {impl->helpMenu, "menu.help"},    {impl->testPatternMenu, "menu.tools.test_pattern"}};
    for (const auto& [menu, id] : titles)
        QCOMPARE(menu->title(), text(id));
    // The update entry is expected with the "checking" id, not its resting one, because the
    // catalog still holds the answer.
    const QList<std::pair<QString, QString>> entries = {
        {"addFilesAction", "menu.file.add"},
        {"exportPlaylistAction", "menu.file.export_playlist"},
        {"importPlaylistAction", "menu.file.import_playlist"},
        {"restorePreviousSessionAction", "menu.file.restore_previous_session"},
        {"exportSettingsAction", "menu.file.export_settings"},
        {"importSettingsAction", "menu.file.import_settings"},
        {"settingsAction", "menu.file.settings"},
        {"exitAction", "menu.file.exit"},
        {"operatorTimerSettingsAction", "operator_timer.settings"},
        {"clockSyncAction", "clock.sync.action"},
        {"aboutAction", "menu.help.about"},
        {"checkUpdatesAction", "menu.help.checking"}};
    for (const auto& [name, id] : entries)
        QCOMPARE(entry(name)->text(), text(id));
    for (QMenu* menu : {impl->editMenu, impl->onAirMenu}) {
        for (QAction* item : menu->actions()) {
            if (item->isSeparator())
                continue;
            // The two menus keep their texts under different prefixes: "editMenuEditReset" is
            // looked up as "settings.shortcuts.EditReset" and "onAirMenuOffAir" as
            // "menu.on_air.OffAir".
            const QString prefix = menu == impl->editMenu ? QStringLiteral("settings.shortcuts.")
                                                          : QStringLiteral("menu.on_air.");
            QCOMPARE(item->text(),
                     text(prefix + item->objectName().mid(menu->objectName().size())));
        }
    }
    // Still one entry after two switches: listing the patterns again has to replace the old entry,
    // not add another.
    QCOMPARE(impl->testPatternMenu->actions().size(), 1);
    QCOMPARE(impl->testPatternMenu->actions().first()->text(), text("test_patterns.empty"));
    QAction* macroEditor = entry(QStringLiteral("macroEditorAction"));
    QVERIFY(macroEditor);
    QCOMPARE(macroEditor->text(), text("menu.tools.macro_editor"));
    QCOMPARE(macroEditor->toolTip(), text("menu.tools.macro_editor.tooltip"));

    // The hidden update window speaks the language too.
    QCOMPARE(window->windowTitle(),
             column == 1 ? QStringLiteral("Tavrin の更新") : QStringLiteral("Tavrin Updates"));
    // Ends the check started above. The resting text must then come back in the current language,
    // and the entry is usable for the next row.
    catalog->release();
    QTRY_VERIFY_WITH_TIMEOUT(check->isEnabled(), 30000);
    QCOMPARE(check->text(), text("menu.help.check_updates"));
    window->hide();
    // Back to English for whatever runs next, since other tests compare English literals and the
    // Japanese row would otherwise leave its language behind.
    language->setLanguage(tavrin::UiLanguage::English);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
}

TAVRIN_TEST(TestControllerMenus)
#include "tst_controller_menus.moc"
