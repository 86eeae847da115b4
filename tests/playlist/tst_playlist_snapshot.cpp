// Snapshot, its restore checks, restore and the macros stored with the document.

#include <QJsonObject>

#include <functional>
#include <limits>

#include "playlist/playlist_media_paths.h"
#include "playlist_test_support.h"

using namespace playlist_test;

using SnapshotChange = std::function<void(PlaylistModelSnapshot&)>;
// QTest keeps table values in QVariants, so the std::function type must be a declared meta type
// before addColumn or QFETCH can use it. The macro has to stand at global scope, outside the
// anonymous namespace below.
Q_DECLARE_METATYPE(SnapshotChange)

namespace {

// Largest value an item ID can hold. An ID this high leaves no room for a following one, which is
// how the tests provoke the "range is exhausted" errors.
constexpr quint64 kMaxId = std::numeric_limits<quint64>::max();

// Path and display name are derived from the ID, so ID 10 gives /media/clip10.mp4 and clip10.
// Source type, settings, colour and PowerPoint mode keep their defaults, which pass the restore
// rules together with video media.
PlaylistItemState fileItem(quint64 id, int playlistNumber, int itemNumber) {
    PlaylistItemState item;
    item.id = id;
    item.playlistNumber = playlistNumber;
    item.itemNumber = itemNumber;
    item.filePath = QStringLiteral("/media/clip%1.mp4").arg(id);
    item.displayName = QStringLiteral("clip%1").arg(id);
    item.mediaType = PlaylistMediaType::Video;
    return item;
}

// Playlists 1 and 2; items 10, 11 in playlist 1 and 20 in playlist 2.
PlaylistModelSnapshot validSnapshot() {
    // The default constructor supplies a fresh document ID, and its active playlist number 1
    // matches the first playlist below. This baseline has to satisfy all restore rules; otherwise
    // a row that breaks one of them could be answered with some other rule's message.
    PlaylistModelSnapshot s;
    PlaylistState one;
    one.number = 1;
    PlaylistState two;
    two.number = 2;
    two.mode = PlaylistMode::Bgm;
    s.playlists = {one, two};
    // The rows of restoreRules_data address these by index: items[0] is ID 10, items[1] is ID 11
    // and items[2] is ID 20, the only item of playlist 2. Reordering them would shift the IDs in
    // the expected messages.
    s.items = {fileItem(10, 1, 1), fileItem(11, 1, 2), fileItem(20, 2, 1)};
    return s;
}

// The document ID decides whether the item ID counts for a model: a step that names another
// document neither reserves IDs here nor has to resolve here.
MacroStep stepFor(const QString& documentId, quint64 itemId) {
    MacroStep step;
    step.type = MacroStepType::Cue;
    step.documentId = documentId;
    step.itemId = itemId;
    return step;
}

}  // namespace

// QTest runs the private slots one by one and feeds a slot from the one with the same name plus
// _data. Each test builds its own models and snapshots, so no state passes between them.
class TestPlaylistSnapshot : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void defaultSnapshot();
    void snapshotFollowsTabAndRowOrder();
    void restoreRules_data();
    void restoreRules();
    void nextItemIdRaisedPastItemsAndMacros();
    void restoreReplacesEverything();
    void restoreAdjustsItems();
    void restoreRefusedWhileReferenced_data();
    void restoreRefusedWhileReferenced();
    void setMacros();
    void macroReferenceErrors();
};

void TestPlaylistSnapshot::defaultSnapshot() {
    const PlaylistModelSnapshot a;
    const PlaylistModelSnapshot b;
    // QUuid::fromString returns the nil UUID for malformed text, so this one check rules out both
    // a bad format and a nil ID.
    QVERIFY(!QUuid::fromString(a.documentId).isNull());
    QVERIFY(!a.documentId.startsWith(QLatin1Char('{')));
    QVERIFY(a.documentId != b.documentId);
    QCOMPARE(a.activePlaylistNumber, 1);
    QCOMPARE(a.manualCrossfadeDurationMs, 1000);
    QCOMPARE(a.nextItemId, quint64(1));
    QVERIFY(a.playlists.isEmpty() && a.items.isEmpty() && a.macros.isEmpty());
}

// Moves playlists and rows away from creation order first, so a snapshot that merely sorted by ID
// or by playlist number would fail the comparisons.
void TestPlaylistSnapshot::snapshotFollowsTabAndRowOrder() {
    PlaylistModel model;
    const int second = model.createPlaylist();
    // The second playlist is filled first and therefore gets the lower IDs; the last file added to
    // playlist 1 gets the highest.
    const QList<quint64> inSecond = addFiles(model, 2, second, "b");
    const QList<quint64> inFirst = addFiles(model, 2, 1, "a");
    QVERIFY(model.movePlaylist(second, 0));
    // Playlist 1 now holds its second file before its first, while its IDs still ascend in the
    // order of creation.
    QVERIFY(model.moveItemTo(inFirst.at(1), 0));
    model.setManualCrossfadeDurationMs(2500);
    QVERIFY(model.setActivePlaylistNumber(second));

    const PlaylistModelSnapshot s = model.snapshot();
    QCOMPARE(s.documentId, model.documentId());
    QCOMPARE(s.playlists.size(), 2);
    QCOMPARE(s.playlists.at(0).number, second);
    QList<quint64> ids;
    QList<int> numbers;
    for (const PlaylistItemState& item : s.items) {
        ids.append(item.id);
        numbers.append(item.itemNumber);
    }
    // Tab order comes first and row order second: both items of the moved playlist, then the
    // swapped pair of playlist 1.
    QCOMPARE(ids, (QList<quint64>{inSecond.at(0), inSecond.at(1), inFirst.at(1), inFirst.at(0)}));
    // Item numbers start again at 1 in each playlist and follow the current rows, not the order in
    // which the files were added.
    QCOMPARE(numbers, (QList<int>{1, 2, 1, 2}));
    QCOMPARE(s.activePlaylistNumber, second);
    QCOMPARE(s.manualCrossfadeDurationMs, 2500);
    // The file added last holds the highest ID handed out, and moving it did not change that ID,
    // so the next one is exactly one above it.
    QCOMPARE(s.nextItemId, inFirst.at(1) + 1);
    QString error;
    // What the model writes must pass its own restore checks, or a saved document could not be
    // loaded again.
    QVERIFY2(PlaylistModel::canRestoreSnapshot(s, &error), qPrintable(error));
}

// Every row is applied to a fresh validSnapshot(). A rule added to canRestoreSnapshot needs a row
// that breaks it and, where it has a limit, a row that just meets it.
void TestPlaylistSnapshot::restoreRules_data() {
    QTest::addColumn<SnapshotChange>("change");
    QTest::addColumn<QString>("message");  // empty: accepted
    // Taking SnapshotChange as the parameter type converts each lambda before it reaches the
    // table. Streamed directly, a lambda would have its own closure type, which does not match the
    // column.
    auto row = [](const char* name, SnapshotChange change, const QString& message) {
        QTest::newRow(name) << change << message;
    };
    row("valid", [](PlaylistModelSnapshot&) {}, {});
    // The check parses the text as a UUID, so the braced form passes although new documents are
    // created without braces.
    row("braced id",
        [](PlaylistModelSnapshot& s) { s.documentId = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"; },
        {});
    row(
        "nil id",
        [](PlaylistModelSnapshot& s) { s.documentId = "00000000-0000-0000-0000-000000000000"; },
        "Invalid playlist document ID.");
    row(
        "text id", [](PlaylistModelSnapshot& s) { s.documentId = "list"; },
        "Invalid playlist document ID.");
    row(
        "invalid macro",
        [](PlaylistModelSnapshot& s) {
            // The macro is otherwise default-constructed, so only its ID text can be at fault. The
            // message quotes that ID.
            s.macros.append(MacroDefinition());
            s.macros[0].id = "x";
        },
        "Macro ID is invalid or duplicated: x.");
    row(
        "next id 0", [](PlaylistModelSnapshot& s) { s.nextItemId = 0; },
        "The next playlist item ID must be positive.");
    // The ID is unique and positive, yet the snapshot is refused because no ID above it could be
    // given to the next item.
    row(
        "item id exhausted", [](PlaylistModelSnapshot& s) { s.items[2].id = kMaxId; },
        "The playlist item ID range is exhausted.");
    row(
        "crossfade 99", [](PlaylistModelSnapshot& s) { s.manualCrossfadeDurationMs = 99; },
        "Invalid manual crossfade duration.");
    row(
        "crossfade 60001", [](PlaylistModelSnapshot& s) { s.manualCrossfadeDurationMs = 60001; },
        "Invalid manual crossfade duration.");
    row(
        "no playlists",
        [](PlaylistModelSnapshot& s) {
            // The items go as well; left in place they would refer to missing playlists, and the
            // empty playlist list would not be the only fault.
            s.playlists.clear();
            s.items.clear();
        },
        "The playlist document contains no playlists.");
    // Item 20 still refers to playlist 2, which no longer exists after this change. The expected
    // message shows that playlist numbers are judged before item references.
    row(
        "playlist 0", [](PlaylistModelSnapshot& s) { s.playlists[1].number = 0; },
        "Playlist numbers must be positive.");
    // This too leaves item 20 without its playlist, and again the playlist rule has to report
    // first.
    row(
        "duplicate playlist", [](PlaylistModelSnapshot& s) { s.playlists[1].number = 1; },
        "Playlist number 1 is duplicated.");
    row(
        "playlist mode", [](PlaylistModelSnapshot& s) { s.playlists[1].mode = PlaylistMode(2); },
        "Playlist 2 has an invalid mode.");
    // Only playlists 1 and 2 exist. The number is looked up among them, so being positive is not
    // enough.
    row(
        "active missing", [](PlaylistModelSnapshot& s) { s.activePlaylistNumber = 3; },
        "The active playlist number does not exist.");
    row(
        "item id 0", [](PlaylistModelSnapshot& s) { s.items[1].id = 0; },
        "Playlist item ID 0 is invalid.");
    row(
        "duplicate item", [](PlaylistModelSnapshot& s) { s.items[2].id = 10; },
        "Playlist item ID 10 is duplicated.");
    row(
        "missing playlist", [](PlaylistModelSnapshot& s) { s.items[2].playlistNumber = 5; },
        "Item ID 20 refers to missing playlist 5.");
    // Order is counted separately for each playlist, so items of different playlists may
    // alternate. Here playlist 2 counts 1, 2 over IDs 20 and 21 while ID 10 is number 1 of
    // playlist 1.
    row("interleaved order",
        [](PlaylistModelSnapshot& s) {
            s.items = {fileItem(20, 2, 1), fileItem(10, 1, 1), fileItem(21, 2, 2)};
        },
        {});
    // After ID 20 as number 1, playlist 2 expects number 2 but meets 3 at ID 21. The message names
    // the item at which the count breaks.
    row(
        "gap in order",
        [](PlaylistModelSnapshot& s) {
            s.items = {fileItem(20, 2, 1), fileItem(10, 1, 1), fileItem(21, 2, 3)};
        },
        "Playlist 2 has an invalid item order at ID 21.");
    // ID 20 is the only item in playlist 2, so its number has to be 1.
    row(
        "order from 2", [](PlaylistModelSnapshot& s) { s.items[2].itemNumber = 2; },
        "Playlist 2 has an invalid item order at ID 20.");
    row(
        "settings", [](PlaylistModelSnapshot& s) { s.items[0].settings.fadeOutDurationMs = 99; },
        "Item ID 10 contains invalid settings.");
    // OUT has to lie strictly after IN; at 500 and 500 the item would have no length.
    row(
        "out not after in",
        [](PlaylistModelSnapshot& s) {
            s.items[0].settings.inPointMs = 500;
            s.items[0].settings.outPointMs = 500;
        },
        "Item ID 10 contains invalid settings.");
    row(
        "colour", [](PlaylistModelSnapshot& s) { s.items[0].color = PlaylistItemColor(5); },
        "Item ID 10 has an invalid display color.");
    // The source type is a known one, so the pairing rule refuses it: without a PowerPoint mode, a
    // PDF source needs PDF media, and this item is still a video.
    row(
        "pdf source, video media",
        [](PlaylistModelSnapshot& s) { s.items[0].sourceType = PlaylistSourceType::Pdf; },
        "Item ID 10 has an invalid PowerPoint mode.");
    // Pdf is media type 5, the highest known value, so 6 is the first one beyond the enum.
    row(
        "media above pdf",
        [](PlaylistModelSnapshot& s) { s.items[0].mediaType = PlaylistMediaType(6); },
        "Item ID 10 has an invalid media type.");
    row(
        "source unknown",
        [](PlaylistModelSnapshot& s) { s.items[0].sourceType = PlaylistSourceType(7); },
        "Item ID 10 has an invalid source type.");
    // Native belongs to a PowerPoint source with presentation media; this item is a video file.
    row(
        "native on file",
        [](PlaylistModelSnapshot& s) {
            s.items[0].powerPointMode = PlaylistPowerPointMode::Native;
        },
        "Item ID 10 has an invalid PowerPoint mode.");
    row(
        "mode unknown",
        [](PlaylistModelSnapshot& s) { s.items[0].powerPointMode = PlaylistPowerPointMode(9); },
        "Item ID 10 has an invalid PowerPoint mode.");
    // A PNG sequence consists of still images from a file source. The baseline item is already a
    // file but a video, so the media type has to change along with the mode.
    row("png sequence",
        [](PlaylistModelSnapshot& s) {
            s.items[0].powerPointMode = PlaylistPowerPointMode::PngSequence;
            s.items[0].mediaType = PlaylistMediaType::StillImage;
        },
        {});
    // A path made only of whitespace counts as missing, so the check cannot be a plain test for an
    // empty string.
    row(
        "blank path", [](PlaylistModelSnapshot& s) { s.items[1].filePath = " \t"; },
        "File item ID 11 has no media file path.");
    // The display name clip11 is kept from the baseline, which gives the camera both things it
    // needs: a device path and a name.
    row("camera",
        [](PlaylistModelSnapshot& s) {
            s.items[1].sourceType = PlaylistSourceType::Uvc;
            s.items[1].filePath = "/dev/video7";
        },
        {});
    // The path stays filled, so the missing name alone causes the refusal. One message serves for
    // both fields.
    row(
        "camera without name",
        [](PlaylistModelSnapshot& s) {
            s.items[1].sourceType = PlaylistSourceType::Uvc;
            s.items[1].displayName.clear();
        },
        "UVC item ID 11 has no device path or display name.");
    // Returns a change that first turns item 11 into a valid live audio input and then lets extra
    // spoil one detail. The returned lambda outlives this call, so extra is captured by value.
    auto liveAudio = [](std::function<void(PlaylistItemState&)> extra) {
        return [extra](PlaylistModelSnapshot& s) {
            PlaylistItemState& item = s.items[1];
            item.sourceType = PlaylistSourceType::Uvc;
            item.mediaType = PlaylistMediaType::Audio;
            item.filePath = tavrin::liveAudioSourcePath("hw:1,0");
            extra(item);
        };
    };
    const QString liveMessage = "Live audio item ID 11 has invalid input details.";
    row("live audio", liveAudio([](PlaylistItemState&) {}), {});
    // A live input may have neither an IN nor an OUT point. OUT at 1000 would be fine for a file,
    // so the refusal comes from the live audio rule and not from the general settings check.
    row("live audio with out",
        liveAudio([](PlaylistItemState& i) { i.settings.outPointMs = 1000; }), liveMessage);
    row("live audio with in", liveAudio([](PlaylistItemState& i) { i.settings.inPointMs = 1; }),
        liveMessage);
    // The live audio path is kept while the media type changes, and the live audio message is
    // still expected: the path is enough to bring the item under these rules.
    row("live audio as video",
        liveAudio([](PlaylistItemState& i) { i.mediaType = PlaylistMediaType::Video; }),
        liveMessage);
    row("live audio bad id",
        liveAudio([](PlaylistItemState& i) { i.filePath = "live-audio://!!"; }), liveMessage);
    // IDs 10, 11 and 20 exist, so 99 points nowhere. The target is looked up even when the end
    // mode would not use it; an untouched target counts as no reference.
    row(
        "goto missing",
        [](PlaylistModelSnapshot& s) {
            s.items[0].settings.gotoTargetItemId = 99;  // end mode is not GOTO
        },
        "Item ID 10 refers to missing GOTO target 99.");
    // Targets are searched in the whole document: item 10 of playlist 1 may jump to item 20 of
    // playlist 2.
    row("goto across playlists",
        [](PlaylistModelSnapshot& s) {
            s.items[0].settings.gotoTargetItemId = 20;
            s.items[0].settings.endMode = PlaylistEndMode::Goto;
        },
        {});
}

void TestPlaylistSnapshot::restoreRules() {
    QFETCH(SnapshotChange, change);
    QFETCH(QString, message);
    PlaylistModelSnapshot s = validSnapshot();
    change(s);
    // The old text proves that the check clears the error on success: for an accepted row the last
    // comparison expects an empty string.
    QString error = "stale";
    // An empty message marks a row that must be accepted, so the table needs no separate column
    // for the result.
    QCOMPARE(PlaylistModel::canRestoreSnapshot(s, &error), message.isEmpty());
    QCOMPARE(error, message);
}

// The next ID has to lie above the stored value's reach, every item ID and the IDs that this
// document's macros mention. Otherwise a new item could take an ID that a macro step already
// points to.
void TestPlaylistSnapshot::nextItemIdRaisedPastItemsAndMacros() {
    PlaylistModelSnapshot s = validSnapshot();
    s.nextItemId = 3;
    // The stored 3 is too low because item 20 exists, so the result is 20 + 1 = 21.
    QCOMPARE(PlaylistModel::nextItemIdForSnapshot(s), std::optional<quint64>(21));

    MacroDefinition macro;
    macro.steps.append(stepFor(s.documentId, 40));
    MacroStep gotoStep = stepFor(s.documentId, 5);
    // The step's own item ID 5 is below the existing ones; what counts here is the jump target 70
    // inside its settings patch.
    gotoStep.settingsPatch.insert("gotoTargetItemId", "70");
    macro.steps.append(gotoStep);
    // This step belongs to another document. If its IDs were counted, the result would be 951.
    MacroStep other = stepFor(QUuid::createUuid().toString(QUuid::WithoutBraces), 900);
    other.settingsPatch.insert("gotoTargetItemId", "950");
    macro.steps.append(other);
    MacroStep disabled = stepFor(s.documentId, 55);
    // A disabled step can be switched on again, so its target stays reserved; the last comparison
    // of this test depends on it.
    disabled.enabled = false;
    macro.steps.append(disabled);
    s.macros = {macro};
    QString error = "stale";
    // The candidates are 20 from the items and 40, 70 and 55 from this document's steps. The
    // highest is 70, so the next ID is 71.
    QCOMPARE(PlaylistModel::nextItemIdForSnapshot(s, &error), std::optional<quint64>(71));
    QVERIFY(error.isEmpty());

    // The largest ID has no successor, so the function returns no value and explains why in the
    // error text.
    s.macros[0].steps[1].settingsPatch.insert("gotoTargetItemId", QString::number(kMaxId));
    QVERIFY(!PlaylistModel::nextItemIdForSnapshot(s, &error));
    QCOMPARE(error, QStringLiteral("The playlist item ID range is exhausted."));
    // A number in the patch is not an id text and reserves nothing.
    s.macros[0].steps[1].settingsPatch.insert("gotoTargetItemId", 500);
    // With the jump target out of the count, the disabled step's 55 is the highest ID left, which
    // gives 56.
    QCOMPARE(PlaylistModel::nextItemIdForSnapshot(s), std::optional<quint64>(56));
}

void TestPlaylistSnapshot::restoreReplacesEverything() {
    PlaylistModel source;
    const int second = source.createPlaylist();
    QVERIFY(source.setPlaylistName(second, "News"));
    const QList<quint64> ids = addFiles(source, 3, second);
    MacroDefinition macro;
    macro.name = "Opening";
    // The step carries the source's document ID, so it resolves after the restore only if that ID
    // is taken over along with the items.
    macro.steps.append(stepFor(source.documentId(), ids.at(0)));
    QVERIFY(source.setMacros({macro}));
    PlaylistModelSnapshot saved = source.snapshot();

    PlaylistModel model;
    const QList<quint64> old = addFiles(model, 2);
    // Duration and play count are set on an ID that also occurs in the saved document. This makes
    // visible whether run-time state of the old item leaks into the restored one.
    model.setKnownMediaDuration(old.at(0), 5000);
    model.setItemCurrentPlayCount(old.at(0), 2);
    // Taken before the bulk change, because rememberBulkOperation compares it with the current
    // state to decide whether there is anything to undo.
    const PlaylistModelSnapshot before = model.snapshot();
    model.rememberBulkOperation(before, 1);  // nothing changed: no record
    QVERIFY(model.applyBulkPlaybackOperation(1, PlaylistBulkPlaybackOperation::RepeatAll));
    model.rememberBulkOperation(before, 1);
    QVERIFY(model.hasBulkUndo());

    // The log is attached only after the preparation, so it holds nothing but the signals of the
    // restore.
    SignalLog log(&model);
    QString error = "stale";
    QVERIFY2(model.restoreSnapshot(saved, &error), qPrintable(error));
    QVERIFY(error.isEmpty());
    // The order is part of the contract: undo is withdrawn first, then the items are reset, and
    // the macros are announced last.
    QCOMPARE(log.take(),
             (QStringList{"bulkUndoAvailableChanged(0)", "modelReset", "macrosChanged"}));
    QVERIFY(!model.hasBulkUndo());
    QCOMPARE(model.documentId(), source.documentId());
    QVERIFY(model.macros() == source.macros());
    QCOMPARE(model.playlistName(second), QStringLiteral("News"));
    QCOMPARE(model.itemCount(second), 3);
    QCOMPARE(model.itemCount(1), 0);  // the old items are gone
    // Both models gave out the same first ID, so the old ID still resolves, but now to the
    // restored item in the second playlist.
    QCOMPARE(model.itemState(old.at(0))->playlistNumber, second);
    QCOMPARE(model.itemCurrentPlayCount(ids.at(0)), 0);
    QVERIFY(model.macroReferenceErrors().isEmpty());
    // The next id continues the restored document.
    QCOMPARE(model.addItemsAtomically({fileRegistration("n.mp4")}).value(0), ids.at(2) + 1);

    // The restored model saves the same document again.
    PlaylistModelSnapshot again = model.snapshot();
    QCOMPARE(again.documentId, saved.documentId);
}

// Restoring is not a plain copy: missing names are filled in, a camera's start mode is changed,
// offline flags are worked out and the next ID is raised.
void TestPlaylistSnapshot::restoreAdjustsItems() {
    PlaylistModelSnapshot s = validSnapshot();
    s.items[0].filePath = mediaFile("present.mp4");
    s.items[0].displayName.clear();
    // The Windows path must come back unchanged, yet its backslashes have to count as separators
    // when the missing name is derived: the result is a.mp4, not the whole path.
    s.items[1].filePath = "C:\\media\\a.mp4";
    s.items[1].displayName.clear();
    s.items[2].sourceType = PlaylistSourceType::Uvc;
    s.items[2].filePath = "/dev/video9";
    // A camera cannot wait on a first frame as a file can; the restore turns Pause into Play for
    // this item.
    s.items[2].settings.startMode = PlaylistStartMode::Pause;
    s.nextItemId = 2;

    PlaylistModel model;
    QVERIFY(model.restoreSnapshot(s));
    QCOMPARE(model.itemState(10)->displayName, QStringLiteral("present.mp4"));
    QVERIFY(!model.itemMediaOffline(10));
    QCOMPARE(model.itemState(11)->filePath, QStringLiteral("C:\\media\\a.mp4"));
    QCOMPARE(model.itemState(11)->displayName, QStringLiteral("a.mp4"));
    QVERIFY(model.itemMediaOffline(11));
    QCOMPARE(model.itemState(20)->settings.startMode, PlaylistStartMode::Play);
    QVERIFY(!model.itemMediaOffline(20));
    // The stored 2 lies below the existing IDs, so the restore raises it to 20 + 1.
    QCOMPARE(model.snapshot().nextItemId, quint64(21));

    // With the reader's set, exactly the listed items are offline.
    const QSet<quint64> unavailable{10};
    // The set overrides the outcome of the first restore in both directions: item 10, found
    // before, is now offline, and item 11, offline before, is not.
    QVERIFY(model.restoreSnapshot(s, nullptr, &unavailable));
    QVERIFY(model.itemMediaOffline(10));
    QVERIFY(!model.itemMediaOffline(11));
}

void TestPlaylistSnapshot::restoreRefusedWhileReferenced_data() {
    // The number selects the case in the switch of the test below. A row without a matching case
    // would leave the model unreferenced, and the expected refusal would not come.
    QTest::addColumn<int>("reference");
    QTest::newRow("on air") << 0;
    QTest::newRow("cue") << 1;
    QTest::newRow("dsk") << 2;
    QTest::newRow("edit") << 3;
    QTest::newRow("bgm") << 4;
    QTest::newRow("lock") << 5;
    QTest::newRow("conversion") << 6;
}

void TestPlaylistSnapshot::restoreRefusedWhileReferenced() {
    QFETCH(int, reference);
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 1);
    const quint64 id = ids.at(0);
    switch (reference) {
        case 0:
            model.setOnAirItemId(id);
            break;
        case 1:
            model.setCueItemState(id, PlaylistCueState::Ready, {});
            break;
        case 2:
            model.setDskItemId(id);
            break;
        case 3:
            model.setEditItemId(id);
            break;
        case 4:
            model.setBgmItemId(id);
            break;
        case 5:
            // A settings lock blocks the restore just like playback does, since replacing the
            // items would pull the locked one away from its holder.
            model.setItemSettingsLocked(id, true);
            break;
        case 6: {
            PlaylistItemRegistration r = fileRegistration("c.mp4");
            // A default-constructed state is enough: having any conversion state at all is what
            // marks the item as being converted.
            r.conversionState = PlaylistItemConversionState();
            QVERIFY(!model.addItems({r}).isEmpty());
            break;
        }
    }
    // Snapshot and log start after the reference is set, so any signal or difference seen later
    // comes from the refused restore.
    const PlaylistModelSnapshot before = model.snapshot();
    SignalLog log(&model);
    QString error;
    QVERIFY(!model.restoreSnapshot(validSnapshot(), &error));
    QCOMPARE(error,
             QStringLiteral("Playback references must be released before importing a playlist."));
    // A refusal must leave no trace: no signal, the same number of items and the same document ID.
    QVERIFY(log.entries.isEmpty());
    QCOMPARE(model.snapshot().items.size(), before.items.size());
    QCOMPARE(model.documentId(), before.documentId);
    // An invalid snapshot is refused with its rule's message, also with nothing referenced.
    PlaylistModel clean;
    PlaylistModelSnapshot bad = validSnapshot();
    bad.activePlaylistNumber = 9;
    QVERIFY(!clean.restoreSnapshot(bad, &error));
    QCOMPARE(error, QStringLiteral("The active playlist number does not exist."));
}

void TestPlaylistSnapshot::setMacros() {
    PlaylistModel model;
    SignalLog log(&model);
    MacroDefinition macro;
    // Item 500 does not exist. Macros with unresolved targets are accepted, but the ID is reserved
    // so that no new item becomes the target by accident.
    macro.steps.append(stepFor(model.documentId(), 500));
    QString error = "stale";
    QVERIFY(model.setMacros({macro}, &error));
    QVERIFY(error.isEmpty());
    QCOMPARE(log.take(), QStringList{"macrosChanged"});
    QCOMPARE(model.snapshot().nextItemId, quint64(501));

    // An equal list changes nothing, not even the next id.
    const QList<quint64> ids = addFiles(model, 1);
    QCOMPARE(ids.value(0), quint64(501));
    // Drops the signals from adding the file. From here the log has to stay empty through the
    // equal list and both refused lists.
    log.take();
    const QList<MacroDefinition> equal = model.macros();
    QVERIFY(model.setMacros(equal));
    QVERIFY(log.entries.isEmpty());
    QCOMPARE(model.snapshot().nextItemId, quint64(502));

    MacroDefinition broken = macro;
    broken.id = "not-a-uuid";
    QVERIFY(!model.setMacros({broken}, &error));
    QCOMPARE(error, QStringLiteral("Macro ID is invalid or duplicated: not-a-uuid."));
    MacroDefinition exhausted;
    // The target is the highest possible ID, so accepting the macro would leave no ID for the next
    // item.
    exhausted.steps.append(stepFor(model.documentId(), kMaxId));
    QVERIFY(!model.setMacros({exhausted}, &error));
    QCOMPARE(error, QStringLiteral("The playlist item ID range is exhausted."));
    QVERIFY(log.entries.isEmpty());
    // Both refused lists left the earlier macro in place; the list is replaced as a whole or not
    // at all.
    QCOMPARE(model.macros().size(), 1);
}

void TestPlaylistSnapshot::macroReferenceErrors() {
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 1);
    MacroDefinition macro;
    macro.name = "Opening";
    macro.steps.append(stepFor(model.documentId(), ids.at(0)));
    // Item 77 does not exist, yet setMacros takes the list. Unresolved targets are reported on
    // request instead of blocking the change.
    macro.steps.append(stepFor(model.documentId(), 77));
    QVERIFY(model.setMacros({macro}));
    // The first step resolves and adds no entry. Steps are counted from 1 in the text, so index 1
    // appears as step 2.
    QCOMPARE(model.macroReferenceErrors(),
             QStringList{"Macro Opening, step 2: Target item 77 is missing."});
}

// The class has Q_OBJECT inside a .cpp file, so moc's output must be included after it; without
// the include the meta-object code would be missing at link time.
TAVRIN_TEST(TestPlaylistSnapshot)
#include "tst_playlist_snapshot.moc"
