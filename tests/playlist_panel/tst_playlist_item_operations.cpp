/*
 * Checks the item and playlist actions that PlaylistItemOperations handles for a
 * ControllerOperations registry. Typically a test builds a model, a registry and an operations
 * object, runs an action through the registry, and compares the returned status, the logged
 * operations, the emitted signals and the model's state. The application log is shared by the
 * whole run, so a test sets a marker first and reads only the lines after it. Arguments of the
 * wrong type or count end in InvalidArguments, while a request that is refused further on ends in
 * Rejected.
 */
#include <QSignalSpy>

#include "operations/controller_operations.h"
#include "playlist_panel/playlist_item_operations.h"
#include "playlist_panel_test_support.h"

using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;
using namespace panel_test;

// Lets the enum travel inside a QVariant, which is how the Action column of actionTable is stored
// and fetched.
Q_DECLARE_METATYPE(ControllerOperations::Action)

namespace {

// The item every action row works on; it is the model's first item.
constexpr quint64 kItem = 1;

// The variant keeps the exact type of the argument: v(kItem) holds a quint64 and v(1) an int. The
// registry tells the two apart, as the "item id as int" row shows.
QVariant v(auto value) {
    return QVariant::fromValue(value);
}

}  // namespace

// Each test builds its own model and operations object, so neither a copied state nor an item id
// carries over from one test or data row to the next.
class TestPlaylistItemOperations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The log has to be running before the first test, because the expected operations are read
    // back from it.
    void initTestCase() {
        tavrin::startApplicationLog(tavrin::test::scratchDirectory() + QStringLiteral("/logs"));
        tavrin::setDiagnosticLogging(false);
    }
    void cleanupTestCase() { tavrin::stopApplicationLog(); }

    // Each row gives an action, its raw arguments and the one log line it must produce. The status
    // is part of that line, so a row also says whether the call may change anything.
    void actionTable_data() {
        QTest::addColumn<int>("kind");  // 0 file, 1 converting file
        QTest::addColumn<Action>("action");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<QString>("logged");

        // Joins the action's name and the status with one blank, the form in which operations are
        // logged, for example "CopyItemState Rejected".
        const auto row = [](const char* name, int kind, Action action, QVariantList arguments,
                            const char* status) {
            QTest::newRow(name) << kind << action << arguments
                                << ControllerOperations::actionName(action) + ' '
                                       + QLatin1String(status);
        };
        const QVariant item = v(kItem);
        // Goto is a genuine end mode, so it passes the argument check and is refused afterwards.
        // The value 5 in the next row does not get that far, hence the different status.
        row("end mode GOTO is refused", 0, Action::SetItemEndMode, {item, v(PlaylistEndMode::Goto)},
            "Rejected");
        row("end mode 5 is no end mode", 0, Action::SetItemEndMode, {item, v(PlaylistEndMode(5))},
            "InvalidArguments");
        row("end mode NEXT", 0, Action::SetItemEndMode, {item, v(PlaylistEndMode::Next)},
            "Invoked");
        row("start mode 2 is no start mode", 0, Action::SetItemStartMode,
            {item, v(PlaylistStartMode(2))}, "InvalidArguments");
        // Setting the value an item already has counts as success, not as a refusal.
        row("start mode the item has", 0, Action::SetItemStartMode,
            {item, v(PlaylistStartMode::Pause)}, "Invoked");
        // 99 has the right type but names no item in a model that holds just one, so the arguments
        // are valid and the request is refused.
        row("start mode of an unknown item", 0, Action::SetItemStartMode,
            {v(quint64(99)), v(PlaylistStartMode::Play)}, "Rejected");
        // Unlike an undefined start or end mode, an undefined colour is not stopped as an invalid
        // argument. The refusal comes later and reads Rejected.
        row("colour 7 reaches the model", 0, Action::SetItemColor, {item, v(PlaylistItemColor(7))},
            "Rejected");
        row("colour blue", 0, Action::SetItemColor, {item, v(PlaylistItemColor::Blue)}, "Invoked");
        // CreatePlaylist takes no arguments, so even a single one makes the call invalid.
        row("create with an argument", 0, Action::CreatePlaylist, {v(1)}, "InvalidArguments");
        row("activate a missing playlist", 0, Action::ActivatePlaylist, {v(7)}, "Rejected");
        // An empty name is allowed for a playlist, while a display name made only of blanks is
        // refused for an item further down.
        row("rename a playlist to nothing", 0, Action::RenamePlaylist, {v(1), v(QString())},
            "Invoked");
        row("rename a missing playlist", 0, Action::RenamePlaylist, {v(2), v(QStringLiteral("B"))},
            "Rejected");
        // One character more than kMaxTextLength, the shortest name that is too long.
        row("rename over the text limit", 0, Action::RenamePlaylist,
            {v(1), v(QString(tavrin::playlist::kMaxTextLength + 1, QLatin1Char('x')))}, "Rejected");
        row("display name of blanks", 0, Action::SetItemDisplayName,
            {item, v(QStringLiteral("   "))}, "Rejected");
        // Blanks around real text are no reason to refuse a name; only a name with nothing else in
        // it is.
        row("display name", 0, Action::SetItemDisplayName, {item, v(QStringLiteral(" Opening "))},
            "Invoked");
        row("separator below", 0, Action::SetItemSeparatorBelow, {item, v(true)}, "Invoked");
        row("separator of an unknown item", 0, Action::SetItemSeparatorBelow,
            {v(quint64(99)), v(true)}, "Rejected");
        // The number 1 would name the item, but it arrives as an int instead of a quint64, and the
        // type alone makes the call invalid.
        row("item id as int", 0, Action::SetItemSeparatorBelow, {v(1), v(true)},
            "InvalidArguments");
        row("fade in while converting", 1, Action::SetItemFadeInEnabled, {item, v(true)},
            "Rejected");
        row("end mode while converting", 1, Action::SetItemEndMode,
            {item, v(PlaylistEndMode::Stop)}, "Rejected");
        row("fade out", 0, Action::SetItemFadeOutEnabled, {item, v(true)}, "Invoked");
        row("end crossfade", 0, Action::SetItemEndCrossfadeEnabled, {item, v(true)}, "Invoked");
        // Every row starts with a new operations object, so nothing has been copied yet at this
        // point.
        row("paste before any copy", 0, Action::PasteItemState, {item}, "Rejected");
        row("copy state", 0, Action::CopyItemState, {item}, "Invoked");
        row("copy state while converting", 1, Action::CopyItemState, {item}, "Rejected");
    }

    // Dispatches one row against a model with a single item and checks the log line, the result,
    // the signals and, for a refused action, that the item and the playlist name are as before.
    void actionTable() {
        QFETCH(int, kind);
        QFETCH(Action, action);
        QFETCH(QVariantList, arguments);
        QFETCH(QString, logged);

        PlaylistModel model;
        ControllerOperations registry;
        // The object must exist before the dispatch, since the registry reaches the model through
        // its handlers.
        PlaylistItemOperations operations(&model, &registry);
        // The rows were written with kItem as the item's id, so the test first makes sure that the
        // added item really got that id.
        QCOMPARE(add(model, kind == 0 ? fileItem(QStringLiteral("a.mp4")) : convertingItem()),
                 kItem);
        const PlaylistItemState before = *model.itemState(kItem);
        QSignalSpy blocked(&operations, &PlaylistItemOperations::actionBlocked);
        QSignalSpy unavailable(&operations, &PlaylistItemOperations::sourceUnavailable);

        // Taken after the item was added, so that exactly one line, the one of this dispatch, may
        // follow the marker.
        const QString marker = markLog();
        const ControllerOperations::Result result = registry.dispatch(action, arguments);
        QCOMPARE(operationsSince(marker), QStringList{logged});
        // The expected result is read from the end of the same log line, so the returned value and
        // the log cannot disagree unnoticed.
        QCOMPARE(result.invoked(), logged.endsWith(QLatin1String(" Invoked")));
        // The settings handlers refuse a converting item silently; only a copy or paste asks
        // allowItemAction, which reports it.
        const bool copyOrPaste =
            action == Action::CopyItemState || action == Action::PasteItemState;
        // Of all rows only "copy state while converting" meets both conditions and expects one
        // signal. The paste row uses an ordinary file and expects none.
        QCOMPARE(blocked.size(), kind == 1 && copyOrPaste ? 1 : 0);
        QCOMPARE(unavailable.size(), 0);
        // A refused action must leave no trace. The playlist name is compared as well because the
        // refused renames include one of playlist 1, which starts without a name.
        if (!result.invoked()) {
            const PlaylistItemState after = *model.itemState(kItem);
            QVERIFY(after.settings == before.settings);
            QCOMPARE(after.displayName, before.displayName);
            QCOMPARE(after.color, before.color);
            QCOMPARE(model.playlistName(1), QString());
        }
    }

    // Runs the five settings actions one after another and compares the whole settings structure,
    // so a handler that resets a neighbouring field is caught too.
    void settingsActionsChangeOneField() {
        PlaylistModel model;
        ControllerOperations registry;
        PlaylistItemOperations operations(&model, &registry);
        PlaylistItemRegistration r = fileItem(QStringLiteral("a.mp4"));
        // These two values belong to no action used here. They have to come out of all five
        // changes as they went in.
        r.settings.fadeOutDurationMs = 2500;
        r.settings.nominalVolumeTenthsDb = -35;
        const quint64 id = add(model, r);
        QSignalSpy changed(&model, &PlaylistModel::itemSettingsChanged);

        QVERIFY(registry.execute(Action::SetItemStartMode, id, PlaylistStartMode::Pause).invoked());
        QCOMPARE(changed.size(), 0);  // already Pause: accepted without a change

        // Starts from the registered settings and changes just the five fields that the actions
        // set, so everything else must match the registration.
        PlaylistItemSettings expected = r.settings;
        expected.startMode = PlaylistStartMode::Play;
        expected.endMode = PlaylistEndMode::Repeat;
        expected.fadeInEnabled = true;
        expected.fadeOutEnabled = true;
        expected.endCrossfadeEnabled = true;
        QVERIFY(registry.execute(Action::SetItemStartMode, id, PlaylistStartMode::Play).invoked());
        QVERIFY(registry.execute(Action::SetItemEndMode, id, PlaylistEndMode::Repeat).invoked());
        QVERIFY(registry.execute(Action::SetItemFadeInEnabled, id, true).invoked());
        QVERIFY(registry.execute(Action::SetItemFadeOutEnabled, id, true).invoked());
        QVERIFY(registry.execute(Action::SetItemEndCrossfadeEnabled, id, true).invoked());
        QVERIFY(model.itemState(id)->settings == expected);
        // One signal for each of the five real changes. The repeated Pause above added none.
        QCOMPARE(changed.size(), 5);
    }

    // A new model has one playlist, so the created one is number 2, and creating it also makes it
    // the active one.
    void createPlaylistActivatesIt() {
        PlaylistModel model;
        ControllerOperations registry;
        PlaylistItemOperations operations(&model, &registry);
        QSignalSpy activated(&model, &PlaylistModel::activePlaylistChanged);
        QVERIFY(registry.execute(Action::CreatePlaylist).invoked());
        QCOMPARE(model.playlists().size(), 2);
        QCOMPARE(model.activePlaylistNumber(), 2);
        // Counted before ActivatePlaylist runs, which would add a signal of its own.
        QCOMPARE(activated.size(), 1);
        QVERIFY(registry.execute(Action::ActivatePlaylist, 1).invoked());
        QCOMPARE(model.activePlaylistNumber(), 1);
    }

    // Fills the model up to kMaxPlaylists and checks that one more request changes neither the
    // number of playlists nor the active one.
    void createPlaylistAtTheLimit() {
        PlaylistModel model;
        ControllerOperations registry;
        PlaylistItemOperations operations(&model, &registry);
        // Each creation activates the new playlist, so after the loop the active number equals the
        // limit.
        while (model.playlists().size() < tavrin::playlist::kMaxPlaylists)
            QVERIFY(registry.execute(Action::CreatePlaylist).invoked());
        QCOMPARE(model.activePlaylistNumber(), tavrin::playlist::kMaxPlaylists);
        // Attached only after the model is full, so that it records nothing but the refused
        // request.
        QSignalSpy added(&model, &PlaylistModel::playlistAdded);
        const QString marker = markLog();
        QCOMPARE(registry.execute(Action::CreatePlaylist).status(), Status::Rejected);
        QCOMPARE(operationsSince(marker), QStringList{"CreatePlaylist Rejected"});
        QCOMPARE(added.size(), 0);
        QCOMPARE(model.playlists().size(), tavrin::playlist::kMaxPlaylists);
        QCOMPARE(model.activePlaylistNumber(), tavrin::playlist::kMaxPlaylists);
    }

    // Pasting carries over the start mode, the end mode and the three switches for fade in, fade
    // out and end crossfade. Times, durations, volume and equaliser values stay those of the
    // target item.
    void copyAndPasteState() {
        PlaylistModel model;
        ControllerOperations registry;
        PlaylistItemOperations operations(&model, &registry);
        // A and B differ in all five fields that a paste carries and also in the fade-out
        // duration, which it must leave alone.
        PlaylistItemRegistration a = fileItem(QStringLiteral("a.mp4"));
        a.settings.startMode = PlaylistStartMode::Play;
        a.settings.endMode = PlaylistEndMode::Next;
        a.settings.fadeOutEnabled = true;
        a.settings.fadeOutDurationMs = 3000;
        PlaylistItemRegistration b = fileItem(QStringLiteral("b.mp4"));
        b.settings.inPointMs = 1200;
        b.settings.outPointMs = 8400;
        b.settings.startMode = PlaylistStartMode::Pause;
        b.settings.endMode = PlaylistEndMode::Stop;
        b.settings.fadeInEnabled = true;
        b.settings.fadeOutDurationMs = 500;
        b.settings.endCrossfadeEnabled = true;
        b.settings.nominalVolumeTenthsDb = -120;
        b.settings.nominalEqLowTenthsDb = 30;
        b.settings.nominalEqMidTenthsDb = -20;
        b.settings.nominalEqHighTenthsDb = 10;
        const quint64 idA = add(model, a);
        const quint64 idB = add(model, b);
        QSignalSpy blocked(&operations, &PlaylistItemOperations::actionBlocked);
        QSignalSpy unavailable(&operations, &PlaylistItemOperations::sourceUnavailable);
        // Created after both items were added, so a refused paste has to leave it at zero.
        QSignalSpy changed(&model, &PlaylistModel::itemChanged);

        // Before any copy: refused, unchanged, silent.
        QString marker = markLog();
        QCOMPARE(registry.execute(Action::PasteItemState, idB).status(), Status::Rejected);
        QVERIFY(!operations.hasCopiedItemState());
        QCOMPARE(changed.size(), 0);
        QCOMPARE(blocked.size() + unavailable.size(), 0);

        QVERIFY(registry.execute(Action::CopyItemState, idA).invoked());
        QVERIFY(registry.execute(Action::PasteItemState, idB).invoked());
        // The marker was set before the refused paste, so that line comes first.
        QCOMPARE(operationsSince(marker),
                 QStringList({"PasteItemState Rejected", "CopyItemState Invoked",
                              "PasteItemState Invoked"}));
        // B's own settings with A's five fields laid over them. The fade-out duration remains 500
        // although A has 3000.
        PlaylistItemSettings expected = b.settings;
        expected.startMode = PlaylistStartMode::Play;
        expected.endMode = PlaylistEndMode::Next;
        expected.fadeInEnabled = false;
        expected.fadeOutEnabled = true;
        expected.endCrossfadeEnabled = false;
        const PlaylistItemSettings pasted = model.itemState(idB)->settings;
        QVERIFY(pasted == expected);
        QCOMPARE(pasted.fadeOutDurationMs, qint64(500));
        QCOMPARE(pasted.outPointMs, std::optional<qint64>(8400));

        // Two copies: the clipboard holds the second, which a paste onto C shows.
        const quint64 idC = add(model, fileItem(QStringLiteral("c.mp4")));
        // Gives B its own settings back after the paste. Otherwise B would hold the same five
        // values as A, and the paste onto C could not show which copy was used.
        QVERIFY(model.updateItemSettings(idB, b.settings));
        marker = markLog();
        QVERIFY(registry.execute(Action::CopyItemState, idA).invoked());
        QVERIFY(registry.execute(Action::CopyItemState, idB).invoked());
        QVERIFY(registry.execute(Action::PasteItemState, idC).invoked());
        QCOMPARE(operationsSince(marker),
                 QStringList(
                     {"CopyItemState Invoked", "CopyItemState Invoked", "PasteItemState Invoked"}));
        // These are B's values. A copy of A still in place would give Play, Next and a fade out
        // instead.
        const PlaylistItemSettings c = model.itemState(idC)->settings;
        QCOMPARE(int(c.startMode), int(PlaylistStartMode::Pause));
        QCOMPARE(int(c.endMode), int(PlaylistEndMode::Stop));
        QVERIFY(c.fadeInEnabled);
        QVERIFY(!c.fadeOutEnabled);
        QVERIFY(c.endCrossfadeEnabled);
        // The duration is not part of the copied state, so C keeps the one it was registered with.
        QCOMPARE(c.fadeOutDurationMs, fileItem(QStringLiteral("c.mp4")).settings.fadeOutDurationMs);
        QCOMPARE(blocked.size() + unavailable.size(), 0);
    }

    // A paste may set the Goto end mode, which SetItemEndMode refuses, but the target item does
    // not come with it: the pasted item has target id 0.
    void pasteCarriesGoto() {
        PlaylistModel model;
        ControllerOperations registry;
        PlaylistItemOperations operations(&model, &registry);
        const quint64 a = add(model, fileItem(QStringLiteral("a.mp4")));
        const quint64 b = add(model, fileItem(QStringLiteral("b.mp4")));
        const quint64 target = add(model, fileItem(QStringLiteral("c.mp4")));
        PlaylistItemSettings gotoSettings = model.itemState(a)->settings;
        gotoSettings.endMode = PlaylistEndMode::Goto;
        gotoSettings.gotoTargetItemId = target;
        // Written straight into the model, because the end mode action does not accept Goto.
        QVERIFY(model.updateItemSettings(a, gotoSettings));
        QVERIFY(operations.copyItemState(a));
        QVERIFY(operations.pasteItemState(b));
        QCOMPARE(int(model.itemState(b)->settings.endMode), int(PlaylistEndMode::Goto));
        QCOMPARE(model.itemState(b)->settings.gotoTargetItemId, quint64(0));
    }

    // A PDF item takes no pasted state, though it can serve as the source of a copy.
    void pasteOntoLockedItemIsRefused() {
        PlaylistModel model;
        ControllerOperations registry;
        PlaylistItemOperations operations(&model, &registry);
        PlaylistItemRegistration a = fileItem(QStringLiteral("a.mp4"));
        a.settings.startMode = PlaylistStartMode::Play;
        const quint64 idA = add(model, a);
        const quint64 pdf = add(model, pdfItem());
        QVERIFY(operations.copyItemState(idA));
        // Kept for comparison, because the refusal must also leave the settings as they were.
        const PlaylistItemSettings before = model.itemState(pdf)->settings;
        QCOMPARE(registry.execute(Action::PasteItemState, pdf).status(), Status::Rejected);
        QVERIFY(model.itemState(pdf)->settings == before);
        // Copying from a locked item is allowed.
        QVERIFY(registry.execute(Action::CopyItemState, pdf).invoked());
    }

    // Builds 30 rows, five kinds of item times the actions 0 to 5, and works out the expected
    // signal for each.
    void allowItemAction_data() {
        QTest::addColumn<int>("kind");  // 0 file, 1 presentation, 2 converting, 3 both, 4 none
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<int>("signal");  // 0 none, 1 sourceUnavailable, 2 actionBlocked
        const char* const kinds[] = {"file", "presentation", "converting",
                                     "converting presentation", "unknown id"};
        for (int kind = 0; kind < 5; ++kind) {
            for (int action = 0; action <= 5; ++action) {
                // The presentation rule comes before the conversion rule. A converting
                // presentation gives sourceUnavailable for action 1 but actionBlocked for action
                // 4. A finished presentation allows action 4, and an unknown id allows every
                // action without a signal.
                int signal = 0;
                if ((kind == 1 || kind == 3) && action <= 2)
                    signal = 1;
                else if (kind == 2 || kind == 3)
                    signal = 2;
                QTest::addRow("%s, action %d", kinds[kind], action)
                    << kind << action << (signal == 0) << signal;
            }
        }
    }

    // Calls allowItemAction directly; no action is dispatched, so the operations object gets no
    // registry.
    void allowItemAction() {
        QFETCH(int, kind);
        QFETCH(int, action);
        QFETCH(bool, allowed);
        QFETCH(int, signal);
        PlaylistModel model;
        PlaylistItemOperations operations(&model, nullptr);
        // The model is still empty, so 42 names no item. It is used as it stands for kind 4.
        quint64 id = 42;
        if (kind != 4) {
            PlaylistItemRegistration r =
                kind == 0 || kind == 2 ? fileItem(QStringLiteral("a.mp4")) : presentationItem();
            // Kind 4 never gets here, so this marks kinds 2 and 3 as converting, even though a
            // conversion state without any details is all they are given.
            if (kind >= 2)
                r.conversionState = PlaylistItemConversionState{};
            id = add(model, r);
            QVERIFY(id != 0);
        }
        QSignalSpy unavailable(&operations, &PlaylistItemOperations::sourceUnavailable);
        QSignalSpy blocked(&operations, &PlaylistItemOperations::actionBlocked);
        QCOMPARE(operations.allowItemAction(id, PlaylistItemAction(action)), allowed);
        QCOMPARE(unavailable.size(), signal == 1 ? 1 : 0);
        QCOMPARE(blocked.size(), signal == 2 ? 1 : 0);
        // The signal carries the action that was asked for as its first argument.
        if (signal == 2)
            QCOMPARE(int(blocked.first().first().value<PlaylistItemAction>()), action);
    }

    // A handler lives as long as the object that registered it, and it is not handed on to another
    // object when that one is deleted.
    void bindingsFollowTheObject() {
        PlaylistModel model;
        ControllerOperations registry;
        const quint64 id = add(model, fileItem(QStringLiteral("a.mp4")));
        // Allocated on the heap so that it can be deleted in the middle of the test, while the
        // registry and the second object live on.
        auto* first = new PlaylistItemOperations(&model, &registry);
        // The first binding wins: a second object does not take the actions over.
        PlaylistItemOperations second(&model, &registry);
        QVERIFY(registry.execute(Action::CopyItemState, id).invoked());
        QVERIFY(first->hasCopiedItemState());
        QVERIFY(!second.hasCopiedItemState());
        delete first;
        const QString marker = markLog();
        // The second object still exists, yet the action is Unavailable: it was refused the
        // binding at construction and does not gain it later.
        QCOMPARE(registry.execute(Action::CopyItemState, id).status(), Status::Unavailable);
        QCOMPARE(registry.execute(Action::CreatePlaylist).status(), Status::Unavailable);
        QCOMPARE(operationsSince(marker),
                 QStringList({"CopyItemState Unavailable", "CreatePlaylist Unavailable"}));
        // The unavailable CreatePlaylist must not have reached the model.
        QCOMPARE(model.playlists().size(), 1);
    }
};

// The include that follows brings in the moc output, which is needed here because the Q_OBJECT
// class is defined in a .cpp file and not in a header.
TAVRIN_TEST(TestPlaylistItemOperations)
#include "tst_playlist_item_operations.moc"
