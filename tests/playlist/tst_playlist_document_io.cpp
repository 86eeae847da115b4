// The playlist document's JSON form: every rule and limit of the reader, and the writer.

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <atomic>
#include <functional>

#include "playlist/playlist_document_budget.h"
#include "playlist/playlist_document_io.h"
#include "playlist/playlist_model.h"
#include "playlist_document_support.h"
#include "playlist_test_support.h"

using namespace playlist_test;

using JsonEdit = std::function<void(QJsonObject&)>;
using SnapshotCheck = std::function<bool(const PlaylistModelSnapshot&)>;
// Lets the two std::function aliases travel as columns of the test table, which stores its cells
// by metatype.
Q_DECLARE_METATYPE(JsonEdit)
Q_DECLARE_METATYPE(SnapshotCheck)

namespace {

// Paths as the reader prints them in its messages. kSettings0 is built from kItem0, so this order
// of definition has to stay.
const QString kItem0 = QStringLiteral("root.playlists[0].items[0]");
const QString kSettings0 = kItem0 + QStringLiteral(".settings");

// Two playlists (numbers 1 and 2) with items 10, 11 and 20.
QJsonObject baseDocument() {
    // The generated numbers and IDs are replaced by fixed ones below, so that the table can name
    // them in its messages.
    PlaylistModelSnapshot s = generatedSnapshot(3, 2);
    s.playlists[0].number = 1;
    s.playlists[1].number = 2;
    s.activePlaylistNumber = 1;
    // Items 10 and 11 go to playlist 1 and item 20 to playlist 2; item numbers start again in each
    // playlist, giving 1, 2 and 1.
    const quint64 ids[] = {10, 11, 20};
    for (int i = 0; i < 3; ++i) {
        PlaylistItemState& item = s.items[i];
        item.id = ids[i];
        item.playlistNumber = i < 2 ? 1 : 2;
        item.itemNumber = i < 2 ? i + 1 : 1;
        item.sourceType = PlaylistSourceType::File;
        item.mediaType = PlaylistMediaType::Video;
        item.powerPointMode = PlaylistPowerPointMode::None;
        // The generated GOTO targets would refer to the IDs just replaced, so they are cleared.
        item.settings.gotoTargetItemId = 0;
    }
    s.macros.clear();
    // One above the highest ID, 20. Several checks in the table expect this 21.
    s.nextItemId = 21;
    // The base goes through the real writer, so each edit starts from what toJson produces and not
    // from a second, handwritten form.
    return QJsonDocument::fromJson(PlaylistDocumentIo::toJson(s)).object();
}

// Qt's JSON containers hand out copies, so the changed element is put back into the array and the
// array into its parent. Leaving out either step would lose the edit. The index must exist
// already.
void editArrayElement(QJsonObject& parent, const QString& key, int index,
                      const std::function<void(QJsonObject&)>& edit) {
    QJsonArray array = parent.value(key).toArray();
    QJsonObject element = array.at(index).toObject();
    edit(element);
    array[index] = element;
    parent.insert(key, array);
}

// Builds an edit that sets one member, or removes it when the value is undefined. The other
// helpers apply it to nested objects too, so root is simply the object passed in.
JsonEdit onRoot(const QString& key, const QJsonValue& value) {
    return [key, value](QJsonObject& root) {
        if (value.isUndefined()) {
            root.remove(key);
        } else {
            root.insert(key, value);
        }
    };
}

// The outer lambda captures by value because it runs in readerRules, long after the table function
// has returned. The inner one may capture by reference, as it is called at once.
JsonEdit onPlaylist(int p, const QString& key, const QJsonValue& value) {
    return [=](QJsonObject& root) {
        editArrayElement(root, "playlists", p, [&](QJsonObject& o) { onRoot(key, value)(o); });
    };
}

// Nests editArrayElement twice, so the changed item is stored in its playlist and the playlist in
// the root on the way out.
JsonEdit onItem(int p, int i, const QString& key, const QJsonValue& value) {
    return [=](QJsonObject& root) {
        editArrayElement(root, "playlists", p, [&](QJsonObject& list) {
            editArrayElement(list, "items", i, [&](QJsonObject& o) { onRoot(key, value)(o); });
        });
    };
}

// Always edits the first item of the first playlist, which is where kSettings0 points.
JsonEdit onSettings(const QString& key, const QJsonValue& value) {
    return [=](QJsonObject& root) {
        editArrayElement(root, "playlists", 0, [&](QJsonObject& list) {
            editArrayElement(list, "items", 0, [&](QJsonObject& item) {
                // Settings are an object inside the item, not an array element, so they are
                // copied, changed and put back by hand.
                QJsonObject settings = item.value("settings").toObject();
                onRoot(key, value)(settings);
                item.insert("settings", settings);
            });
        });
    };
}

// Applies a first and then b, so b works on the result of a. The case with 10001 items depends on
// this order.
JsonEdit both(JsonEdit a, JsonEdit b) {
    return [a, b](QJsonObject& root) {
        a(root);
        b(root);
    };
}

// Absent and null are different inputs to the reader: a member may have a default when left out
// and still be refused when null.
const QJsonValue kAbsent(QJsonValue::Undefined);
const QJsonValue kNull(QJsonValue::Null);

// Playlists numbered 1..count, each with `perPlaylist` items of ids counted from 1.
JsonEdit manyPlaylists(int count, int perPlaylist) {
    return [=](QJsonObject& root) {
        // Every generated item is a copy of the first base item and differs from it in its ID
        // alone.
        const QJsonObject item =
            root["playlists"].toArray().at(0)["items"].toArray().at(0).toObject();
        QJsonArray playlists;
        // The counter runs on across playlists, because an ID may appear once in the whole
        // document.
        int id = 1;
        for (int p = 1; p <= count; ++p) {
            QJsonArray items;
            for (int i = 0; i < perPlaylist; ++i) {
                QJsonObject copy = item;
                copy.insert("id", QString::number(id++));
                items.append(copy);
            }
            // Numbering from 1 keeps the active playlist 1 of the base valid. Mode and crossfade
            // flag are left out, so the reader's defaults apply.
            playlists.append(QJsonObject{{"number", p}, {"name", ""}, {"items", items}});
        }
        root.insert("playlists", playlists);
    };
}

}  // namespace

// The slots feed bytes to fromJson and check error text and snapshot, then go the other way
// through toJson and files. Limits are tested at the last accepted and the first refused value
// where that is practical, so moving a limit means moving both rows.
class TestPlaylistDocumentIo : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readerRules_data();
    void readerRules();
    void documentSizeLimit();
    void unparsableInput_data();
    void unparsableInput();
    void cancellation();
    void repeatedMembers_data();
    void repeatedMembers();
    void valuesBeyondTheLimitAreNotBuilt();
    void writerForm();
    void writerTextIsQtsIndentedJson();
    void roundTripOfGeneratedModel();
    void presentationWithoutModeReadsAsNative();
};

// Each row is one edit of the base document with either the exact message of the refusal or a
// check of the snapshot. An edit should break one rule only, since the reader reports a single
// message and the order of its checks would decide which.
void TestPlaylistDocumentIo::readerRules_data() {
    QTest::addColumn<JsonEdit>("edit");
    QTest::addColumn<QString>("message");      // empty: accepted
    QTest::addColumn<SnapshotCheck>("check");  // for accepted documents
    // The empty SnapshotCheck is not called, as a refused document yields no snapshot.
    auto refused = [](const char* name, JsonEdit edit, const QString& message) {
        QTest::newRow(name) << edit << message << SnapshotCheck();
    };
    auto accepted = [](const char* name, JsonEdit edit, SnapshotCheck check) {
        QTest::newRow(name) << edit << QString() << check;
    };
    // Message for a member that is missing or is no number at all.
    const auto integer = [](const QString& path, const char* key) {
        return QStringLiteral("%1.%2 must be an integer.").arg(path, QLatin1String(key));
    };
    // Message for a number that is too small, too large or has a fraction; 1.5 as version gets
    // this text, not the one above.
    const auto range = [](const QString& path, const char* key) {
        return QStringLiteral("%1.%2 is outside the supported integer range.")
            .arg(path, QLatin1String(key));
    };

    // The untouched document must pass, otherwise a refusal further down could come from the base
    // and not from the edit.
    accepted(
        "base", [](QJsonObject&) {},
        [](const PlaylistModelSnapshot& s) {
            return s.items.size() == 3 && s.items.at(2).playlistNumber == 2
                   && s.items.at(2).itemNumber == 1 && s.nextItemId == 21;
        });
    // Root.
    refused("format missing", onRoot("format", kAbsent), "This is not a Tavrin playlist document.");
    // The format word is compared with case: capitals make it a different format.
    refused("format other", onRoot("format", "Tavrin-Playlist"),
            "This is not a Tavrin playlist document.");
    refused("version missing", onRoot("version", kAbsent), integer("root", "version"));
    refused("version text", onRoot("version", "1"), integer("root", "version"));
    refused("version 1.5", onRoot("version", 1.5), range("root", "version"));
    refused("version 0", onRoot("version", 0), range("root", "version"));
    // Version 2 is a proper integer in range, so it gets a message of its own instead of the range
    // text.
    refused("version 2", onRoot("version", 2), "Playlist document version 2 is not supported.");
    // IDs are 64-bit and are written as strings, because a JSON number held as a double is exact
    // just up to 2^53.
    refused("next id number", onRoot("nextItemId", 7), "root.nextItemId must be a string.");
    // Leading zeros and signs are refused, so each ID has one spelling.
    refused("next id 007", onRoot("nextItemId", "007"),
            "root.nextItemId must be a positive integer ID string.");
    refused("next id +7", onRoot("nextItemId", "+7"),
            "root.nextItemId must be a positive integer ID string.");
    refused("next id 0", onRoot("nextItemId", "0"),
            "root.nextItemId must be a positive integer ID string.");
    // A next ID that is too low is raised, not refused: the highest item ID is 20, so 7 becomes 21
    // and new items cannot collide with old ones.
    accepted("next id 7 raised", onRoot("nextItemId", "7"),
             [](const PlaylistModelSnapshot& s) { return s.nextItemId == 21; });
    // The largest 64-bit value is accepted as next ID, while an item with that ID is refused
    // further down because no ID would follow it.
    accepted("next id above items", onRoot("nextItemId", "18446744073709551615"),
             [](const PlaylistModelSnapshot& s) { return s.nextItemId == ~quint64(0); });
    // The reader makes up an ID for a document without one, written without braces.
    accepted("document id absent", onRoot("documentId", kAbsent),
             [](const PlaylistModelSnapshot& s) {
                 return !QUuid::fromString(s.documentId).isNull()
                        && !s.documentId.startsWith(QLatin1Char('{'));
             });
    // A valid ID is kept as it is spelled; braces and upper case are not normalised, so the
    // document keeps the same identity text.
    accepted("document id braced upper case",
             onRoot("documentId", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"),
             [](const PlaylistModelSnapshot& s) {
                 return s.documentId == QStringLiteral("{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
             });
    // The nil UUID has the right form but identifies nothing, so it is refused like a malformed
    // one.
    refused("document id nil", onRoot("documentId", "00000000-0000-0000-0000-000000000000"),
            "root.documentId must be a UUID.");
    refused("document id number", onRoot("documentId", 5), "root.documentId must be a string.");
    refused("macros null", onRoot("macros", kNull), "macros must be an array.");
    refused("macro version 2", onRoot("macros", QJsonArray{QJsonObject{{"version", 2}}}),
            "Invalid or unsupported macro document format.");
    accepted("macros absent", onRoot("macros", kAbsent),
             [](const PlaylistModelSnapshot& s) { return s.macros.isEmpty(); });
    refused("crossfade 99", onRoot("manualCrossfadeDurationMs", 99),
            range("root", "manualCrossfadeDurationMs"));
    // Shows the default of 1000 ms for a member that may be left out but must be in range when
    // given.
    accepted("crossfade absent", onRoot("manualCrossfadeDurationMs", kAbsent),
             [](const PlaylistModelSnapshot& s) { return s.manualCrossfadeDurationMs == 1000; });
    refused("active missing", onRoot("activePlaylistNumber", kAbsent),
            integer("root", "activePlaylistNumber"));
    // The base has playlists 1 and 2, so 3 is a valid number that refers to nothing.
    refused("active unknown", onRoot("activePlaylistNumber", 3),
            "The active playlist number does not exist.");
    refused("playlists object", onRoot("playlists", QJsonObject()),
            "root.playlists must be an array.");
    refused("no playlists", onRoot("playlists", QJsonArray()),
            "The playlist document contains no playlists.");
    // The last accepted count; the next row goes one beyond it.
    accepted("128 playlists", manyPlaylists(128, 1),
             [](const PlaylistModelSnapshot& s) { return s.playlists.size() == 128; });
    refused("129 playlists", manyPlaylists(129, 1), "Playlist document exceeds 128 playlists.");
    // 100 playlists of 100 items reach the item limit exactly while staying below the playlist
    // limit.
    accepted("10000 items", manyPlaylists(100, 100),
             [](const PlaylistModelSnapshot& s) { return s.items.size() == 10000; });
    // Adds one item to the last playlist. Its ID 99999 lies outside the 1 to 10000 already used,
    // so the count is at fault and not a duplicate.
    refused("10001 items",
            both(manyPlaylists(100, 100),
                 [](QJsonObject& root) {
                     QJsonArray lists = root["playlists"].toArray();
                     QJsonObject last = lists.at(99).toObject();
                     QJsonArray items = last["items"].toArray();
                     QJsonObject extra = items.at(0).toObject();
                     extra.insert("id", "99999");
                     items.append(extra);
                     last.insert("items", items);
                     lists[99] = last;
                     root.insert("playlists", lists);
                 }),
            "Playlist document exceeds 10000 items.");
    // Members the reader does not know are ignored, at the root as well as inside an item.
    accepted("unknown members", both(onRoot("comment", "x"), onItem(0, 0, "thumbnail", "abc")),
             [](const PlaylistModelSnapshot& s) { return s.items.size() == 3; });
    // Playlists.
    refused("playlist number", onRoot("playlists", QJsonArray{QJsonObject(), 5}),
            integer("root.playlists[0]", "number"));
    // The first playlist is valid here, so the reader gets as far as the second element. In the
    // row before, the empty object at index 0 is reported before the number at index 1.
    refused("playlist not object",
            both(manyPlaylists(2, 0),
                 [](QJsonObject& root) {
                     QJsonArray lists = root["playlists"].toArray();
                     lists[1] = 5;
                     root.insert("playlists", lists);
                 }),
            "root.playlists[1] must be an object.");
    refused("crossfade flag", onPlaylist(0, "manualCrossfadeEnabled", "yes"),
            "root.playlists[0].manualCrossfadeEnabled must be true or false.");
    refused("playlist number 0", onPlaylist(1, "number", 0), range("root.playlists[1]", "number"));
    refused("playlist duplicate", onPlaylist(1, "number", 1), "Playlist number 1 is duplicated.");
    refused("playlist name missing", onPlaylist(0, "name", kAbsent),
            "root.playlists[0].name must be a string.");
    // Null is not the same as absent: the mode is refused here, but leaving it out gives Standard
    // two rows on.
    refused("mode null", onPlaylist(0, "mode", kNull), "root.playlists[0].mode is not supported.");
    refused("mode case", onPlaylist(0, "mode", "BGM"), "root.playlists[0].mode is not supported.");
    accepted("mode absent", onPlaylist(1, "mode", kAbsent), [](const PlaylistModelSnapshot& s) {
        return s.playlists.at(1).mode == PlaylistMode::Standard;
    });
    refused("items missing", onPlaylist(1, "items", kAbsent),
            "root.playlists[1].items must be an array.");
    // Items.
    refused("item not object", onPlaylist(0, "items", QJsonArray{1}),
            "root.playlists[0].items[0] must be an object.");
    refused("id number", onItem(0, 1, "id", 11), "root.playlists[0].items[1].id must be a string.");
    refused("id 0", onItem(0, 0, "id", "0"), kItem0 + ".id must be a positive integer string.");
    refused("id -3", onItem(0, 0, "id", "-3"), kItem0 + ".id must be a positive integer string.");
    refused("id text", onItem(0, 0, "id", "ten"),
            kItem0 + ".id must be a positive integer string.");
    // 18446744073709551616 is 2^64, one more than a 64-bit ID can hold; it must be refused and not
    // wrap round to 0.
    refused("id too large", onItem(0, 0, "id", "18446744073709551616"),
            kItem0 + ".id must be a positive integer string.");
    // IDs are unique in the whole document: item 20 of the second playlist takes the 10 of the
    // first.
    refused("id in two playlists", onItem(1, 0, "id", "10"), "Playlist item ID 10 is duplicated.");
    // With the largest ID in use there is no value left for the next item.
    refused("id exhausted", onItem(0, 0, "id", "18446744073709551615"),
            "The playlist item ID range is exhausted.");
    refused("file path missing", onItem(0, 0, "filePath", kAbsent),
            kItem0 + ".filePath must be a string.");
    refused("display name null", onItem(0, 0, "displayName", kNull),
            kItem0 + ".displayName must be a string.");
    // A string that is no known word and a value that is no string get different messages; the
    // next row has the second kind.
    refused("source word", onItem(0, 0, "sourceType", "File"),
            kItem0 + ".sourceType is not supported.");
    refused("source number", onItem(0, 0, "sourceType", 0),
            kItem0 + ".sourceType must be a string.");
    refused("media word", onItem(0, 0, "mediaType", "movie"),
            kItem0 + ".mediaType is not supported.");
    // The mode has a default when absent, yet an explicit null is refused.
    refused("presentation mode null", onItem(0, 0, "powerPointMode", kNull),
            kItem0 + ".powerPointMode is not supported.");
    // Both members are valid words on their own; the fault is the combination with the file source
    // of the base item.
    refused("presentation mode mismatch",
            both(onItem(0, 0, "mediaType", "stillImage"), onItem(0, 0, "powerPointMode", "video")),
            kItem0 + ".powerPointMode does not match its source and media types.");
    // Only the source changes, so the video media type stays behind and no longer fits.
    refused("pdf source with video", onItem(0, 0, "sourceType", "pdf"),
            kItem0 + ".powerPointMode does not match its source and media types.");
    // The default depends on the item: a PowerPoint presentation without a mode becomes Native,
    // while the plain video next to it gets None.
    accepted(
        "presentation mode defaults",
        both(onItem(0, 0, "sourceType", "powerpoint"), onItem(0, 0, "mediaType", "presentation")),
        [](const PlaylistModelSnapshot& s) {
            return s.items.at(0).powerPointMode == PlaylistPowerPointMode::Native
                   && s.items.at(1).powerPointMode == PlaylistPowerPointMode::None;
        });
    refused("colour", onItem(0, 0, "color", "purple"), kItem0 + ".color is not supported.");
    accepted("colour absent", onItem(0, 1, "color", kAbsent), [](const PlaylistModelSnapshot& s) {
        return s.items.at(1).color == PlaylistItemColor::Default;
    });
    // The number 1 is not taken for true.
    refused("separator", onItem(0, 0, "separatorBelow", 1),
            kItem0 + ".separatorBelow must be true or false.");
    refused("settings missing", onItem(0, 0, "settings", kAbsent),
            kSettings0 + " must be an object.");
    // Settings.
    refused("in missing", onSettings("inPointMs", kAbsent), integer(kSettings0, "inPointMs"));
    // From 2^53 on a double cannot tell neighbouring integers apart (2^53 + 1 rounds to 2^53), so
    // the value could not be trusted to be the one written.
    refused("in 2^53", onSettings("inPointMs", 9007199254740992.0), range(kSettings0, "inPointMs"));
    // The largest accepted value, 2^53 - 1. OUT is set to null so that IN does not lie behind it.
    accepted("in 2^53-1",
             both(onSettings("inPointMs", 9007199254740991.0), onSettings("outPointMs", kNull)),
             [](const PlaylistModelSnapshot& s) {
                 return s.items.at(0).settings.inPointMs == 9007199254740991LL;
             });
    refused("in negative", onSettings("inPointMs", -1), range(kSettings0, "inPointMs"));
    // OUT has to be present: null says there is no OUT point, and leaving it out is an error.
    refused("out missing", onSettings("outPointMs", kAbsent), integer(kSettings0, "outPointMs"));
    accepted("out null", onSettings("outPointMs", kNull),
             [](const PlaylistModelSnapshot& s) { return !s.items.at(0).settings.outPointMs; });
    refused("start mode", onSettings("startMode", "Play"),
            kSettings0 + ".startMode is not supported.");
    refused("end mode", onSettings("endMode", "loop"), kSettings0 + ".endMode is not supported.");
    refused("fade in missing", onSettings("fadeIn", kAbsent),
            kSettings0 + ".fadeIn must be an object.");
    refused("fade enabled missing", onSettings("fadeOut", QJsonObject{{"durationMs", 200}}),
            kSettings0 + ".fadeOut.enabled must be true or false.");
    // A fraction counts as out of range in nested objects too, and the path names the inner
    // object.
    refused("fade duration fraction",
            onSettings("fadeIn", QJsonObject{{"enabled", true}, {"durationMs", 100.5}}),
            range(kSettings0 + ".fadeIn", "durationMs"));
    refused("end crossfade not object", onSettings("endCrossfade", true),
            kSettings0 + ".endCrossfade must be an object.");
    // A document without this object reads as crossfade off with 1000 ms.
    accepted("end crossfade absent", onSettings("endCrossfade", kAbsent),
             [](const PlaylistModelSnapshot& s) {
                 return !s.items.at(0).settings.endCrossfadeEnabled
                        && s.items.at(0).settings.endCrossfadeDurationMs == 1000;
             });
    const QString gotoMessage =
        kSettings0 + ".gotoTargetItemId must be a positive integer string or null.";
    // In a snapshot 0 means no target, but in the document null says so; the string 0 is refused.
    refused("goto 0", onSettings("gotoTargetItemId", "0"), gotoMessage);
    refused("goto number", onSettings("gotoTargetItemId", 11), gotoMessage);
    accepted("goto text", onSettings("gotoTargetItemId", "11"), [](const PlaylistModelSnapshot& s) {
        return s.items.at(0).settings.gotoTargetItemId == 11;
    });
    // The reader does not look up the target. Whether item 99 exists is left to the model's rules,
    // and the next item ID is not raised by it.
    accepted("goto to a missing item still reads", onSettings("gotoTargetItemId", "99"),
             [](const PlaylistModelSnapshot& s) { return s.nextItemId == 21; });
    const QString together =
        kSettings0 + ".repeatCount and " + kSettings0 + ".repeatEndMode must be provided together.";
    // Count and end mode depend on each other, so one without the other is refused whichever is
    // left out.
    refused("repeat count alone",
            both(onSettings("repeatCount", 3), onSettings("repeatEndMode", kAbsent)), together);
    refused("repeat end alone", onSettings("repeatCount", kAbsent), together);
    refused("repeat count 0", onSettings("repeatCount", 0), range(kSettings0, "repeatCount"));
    // Two nulls mean no repetition, with Pause as the end mode; leaving out both has the same
    // effect on the count in the next accepted row.
    accepted("repeat both null",
             both(onSettings("repeatCount", kNull), onSettings("repeatEndMode", kNull)),
             [](const PlaylistModelSnapshot& s) {
                 return s.items.at(0).settings.repeatCount == 0
                        && s.items.at(0).settings.repeatEndMode == PlaylistRepeatEndMode::Pause;
             });
    accepted(
        "repeat both absent",
        both(onSettings("repeatCount", kAbsent), onSettings("repeatEndMode", kAbsent)),
        [](const PlaylistModelSnapshot& s) { return s.items.at(0).settings.repeatCount == 0; });
    refused("repeat end word", onSettings("repeatEndMode", "repeat"),
            kSettings0 + ".repeatEndMode is not supported.");
    refused("eq 151", onSettings("nominalEqHighTenthsDb", 151),
            range(kSettings0, "nominalEqHighTenthsDb"));
    // This member may be absent and then reads as 0, but null is not accepted in its place.
    refused("eq null", onSettings("nominalEqLowTenthsDb", kNull),
            integer(kSettings0, "nominalEqLowTenthsDb"));
    refused("delay 7", onSettings("nominalAudioDelayFrames", 7),
            range(kSettings0, "nominalAudioDelayFrames"));
    // Absent delay and mid EQ read as 0. The volume in the next row has no such default and must
    // be given.
    accepted("optional integers absent",
             both(onSettings("nominalAudioDelayFrames", kAbsent),
                  onSettings("nominalEqMidTenthsDb", kAbsent)),
             [](const PlaylistModelSnapshot& s) {
                 return s.items.at(0).settings.nominalAudioDelayFrames == 0
                        && s.items.at(0).settings.nominalEqMidTenthsDb == 0;
             });
    refused("volume missing", onSettings("nominalVolumeTenthsDb", kAbsent),
            integer(kSettings0, "nominalVolumeTenthsDb"));
    // 2147483648 is 2^31, one more than a signed 32-bit integer holds. The check has to come
    // before any narrowing, which would turn it negative.
    refused("volume beyond 32 bits", onSettings("nominalVolumeTenthsDb", 2147483648.0),
            range(kSettings0, "nominalVolumeTenthsDb"));
    refused("NUL in a path", onItem(0, 0, "filePath", QStringLiteral("/media/a") + QChar(0) + "b"),
            "root.playlists[0].items[0].filePath contains a NUL character.");
    // Budgets.
    const QString long4096(4096, QLatin1Char('n'));
    // Length is measured in UTF-16 units, as QString counts it; the following rows add one
    // character and test a member name as well.
    accepted("string of 4096", onPlaylist(0, "name", long4096),
             [](const PlaylistModelSnapshot& s) { return s.playlists.at(0).name.size() == 4096; });
    refused("string of 4097", onPlaylist(0, "name", long4096 + "n"),
            "Playlist JSON string exceeds 4096 characters.");
    // Names count like string values, even for a member that would otherwise be ignored.
    refused("member name of 4097", onRoot(long4096 + "k", 1),
            "Playlist JSON string exceeds 4096 characters.");
    // The character takes four UTF-8 bytes but two UTF-16 units, so 2048 of them make 4096 units
    // from 8192 bytes. Counting bytes would refuse this name.
    accepted("4096 units of surrogate pairs",
             onPlaylist(0, "name", QString::fromUtf8("\xf0\x9f\x8e\xac").repeated(2048)),
             [](const PlaylistModelSnapshot& s) { return s.playlists.at(0).name.size() == 4096; });
    // 2100 strings of 4000 characters make 8400000, above the total of 8388608, while each string
    // stays below its own limit and the text below 16 MiB.
    refused("strings in total",
            onRoot("padding",
                   [] {
                       QJsonArray strings;
                       for (int i = 0; i < 2100; ++i) {
                           strings.append(QString(4000, QLatin1Char('s')));
                       }
                       return strings;
                   }()),
            "Playlist JSON strings exceed 8388608 characters in total.");
    // The 500000 zeros would just fit by themselves; the other values of the document take the
    // count over the limit.
    refused("values",
            onRoot("padding",
                   [] {
                       QJsonArray values;
                       for (int i = 0; i < 500000; ++i) {
                           values.append(0);
                       }
                       return values;
                   }()),
            "Playlist JSON exceeds 500000 values.");
    // 1000 arrays of 500 nulls hold 500000 values, so the total is exceeded only if the contents
    // of nested arrays are counted.
    refused("values in nested arrays",
            onRoot("padding",
                   [] {
                       QJsonArray outer;
                       for (int i = 0; i < 1000; ++i) {
                           QJsonArray inner;
                           for (int j = 0; j < 500; ++j) {
                               inner.append(QJsonValue(QJsonValue::Null));
                           }
                           outer.append(inner);
                       }
                       return outer;
                   }()),
            "Playlist JSON exceeds 500000 values.");
    // Leaves 1000 values for the rest of the small base document and shows that an ignored member
    // costs nothing but budget.
    accepted("many values within budget",
             onRoot("padding",
                    [] {
                        QJsonArray values;
                        for (int i = 0; i < 499000; ++i) {
                            values.append(true);
                        }
                        return values;
                    }()),
             [](const PlaylistModelSnapshot& s) { return s.items.size() == 3; });
}

// Applies the edit of the row to a fresh base document and passes the compact text through
// fromJson, so rows cannot affect one another.
void TestPlaylistDocumentIo::readerRules() {
    QFETCH(JsonEdit, edit);
    QFETCH(QString, message);
    QFETCH(SnapshotCheck, check);
    QJsonObject root = baseDocument();
    edit(root);
    // For accepted rows the message is empty, so this preset text also proves that success clears
    // the error.
    QString error = QStringLiteral("stale");
    const auto snapshot =
        PlaylistDocumentIo::fromJson(QJsonDocument(root).toJson(QJsonDocument::Compact), &error);
    QCOMPARE(error, message);
    QCOMPARE(snapshot.has_value(), message.isEmpty());
    // Refused rows carry an empty function, and calling one would throw; hence the second
    // condition.
    if (snapshot && check) {
        QVERIFY(check(*snapshot));
    }
}

// Same limit as for files, here applied to bytes in memory and reported with a different text.
void TestPlaylistDocumentIo::documentSizeLimit() {
    QByteArray json = QJsonDocument(baseDocument()).toJson();
    // Trailing spaces bring the text to exactly 16777216 bytes without changing its meaning; one
    // more space must tip it over.
    json.append(QByteArray(16777216 - json.size(), ' '));
    QString error;
    QVERIFY2(PlaylistDocumentIo::fromJson(json, &error), qPrintable(error));
    json.append(' ');
    QVERIFY(!PlaylistDocumentIo::fromJson(json, &error));
    QCOMPARE(error, QStringLiteral("Playlist JSON exceeds 16777216 bytes."));
}

// Rows for input that yields no root object. The JSON errors give just the start of the message,
// so the reported offset may change without breaking them.
void TestPlaylistDocumentIo::unparsableInput_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty") << QByteArray() << "Invalid JSON at offset ";
    QTest::newRow("truncated") << QByteArray("{\"format\":") << "Invalid JSON at offset ";
    QTest::newRow("array root") << QByteArray("[]")
                                << "The playlist document root must be an object.";
    // A parser that recurses without a depth limit would run out of stack on 100000 open brackets;
    // this must end as an ordinary error.
    QTest::newRow("deep nesting") << QByteArray(100000, '[') << "Invalid JSON at offset ";
    // The bytes ff and fe cannot occur in UTF-8, so the string is refused instead of being read
    // with replacement characters.
    QTest::newRow("bad utf-8 string")
        << QByteArray("{\"format\":\"\xff\xfe\"}") << "Invalid JSON at offset ";
}

void TestPlaylistDocumentIo::unparsableInput() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QString error;
    QVERIFY(!PlaylistDocumentIo::fromJson(bytes, &error));
    QVERIFY2(error.startsWith(message), qPrintable(error));
}

// Passes a set flag first and a cleared one afterwards, through the same pointer.
void TestPlaylistDocumentIo::cancellation() {
    const QByteArray json = QJsonDocument(baseDocument()).toJson();
    std::atomic<bool> cancel{true};
    QString error;
    // The input is not even JSON, yet the cancel message is expected: the flag is looked at before
    // any parse error is reported.
    QVERIFY(!PlaylistDocumentIo::fromJson(QByteArray("not json"), &error, &cancel));
    QCOMPARE(error, QStringLiteral("Playlist import was cancelled."));
    cancel = false;
    QVERIFY(PlaylistDocumentIo::fromJson(json, &error, &cancel));
    QVERIFY(error.isEmpty());
}

// A QJsonObject cannot hold the same name twice, so these documents are made by inserting text
// into the serialised bytes.
void TestPlaylistDocumentIo::repeatedMembers_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");  // empty: accepted
    // The compact form has no spaces or line breaks, which makes the insertion points below
    // predictable.
    const QByteArray base = QJsonDocument(baseDocument()).toJson(QJsonDocument::Compact);
    // Guards the insertion at offset 1: the text must open with a brace and a member directly
    // after it.
    QVERIFY(base.startsWith("{\"activePlaylistNumber\":"));
    // Puts the member and a comma right behind the opening brace, so it comes before the member of
    // the same name in the base.
    const auto atRoot = [&](const QByteArray& member) {
        return QByteArray(base).insert(1, member + ',');
    };
    const auto inFirstSettings = [&](const QByteArray& member) {
        // 12 is the length of the search text including its brace, so the offset lies just inside
        // the first settings object.
        const qsizetype at = base.indexOf("\"settings\":{") + 12;
        return QByteArray(base).insert(at, member + ',');
    };
    // A parser that keeps the last value would see a valid format here, so the repetition has to
    // be found while scanning the text.
    QTest::newRow("format twice, last one valid")
        << atRoot("\"format\":\"other\"") << "root has the member \"format\" more than once.";
    QTest::newRow("format twice, both valid") << atRoot("\"format\":\"tavrin-playlist\"")
                                              << "root has the member \"format\" more than once.";
    QTest::newRow("same name through an escape")
        << atRoot("\"form\\u0061t\":\"tavrin-playlist\"")
        << "root has the member \"format\" more than once.";
    // Checks the full path in the message, through two arrays down to the settings.
    QTest::newRow("in item settings")
        << inFirstSettings("\"inPointMs\":5000")
        << "root.playlists[0].items[0].settings has the member \"inPointMs\" more than once.";
    // Repetition is refused even inside members the reader ignores. The empty object between the
    // two names checks that the names of the outer object are still remembered after an inner one
    // closes.
    QTest::newRow("in an unknown member") << atRoot("\"extra\":[1,{\"a\":1,\"b\":{},\"a\":2}]")
                                          << "root.extra[1] has the member \"a\" more than once.";
    // Names k0 to k39, each with a trailing comma, so the rows below can append one more member
    // and close the object.
    QByteArray many = "\"extra\":{";
    for (int i = 0; i < 40; ++i) {
        many += "\"k" + QByteArray::number(i) + "\":0,";
    }
    QTest::newRow("in an object of many members")
        << atRoot(many + "\"k\\u00317\":1}") << "root.extra has the member \"k17\" more than once.";
    // The same list with a new name is accepted, so the size of the object is not the reason for
    // the refusal above.
    QTest::newRow("many distinct members") << atRoot(many + "\"k40\":1}") << QString();
    QTest::newRow("names that differ in case") << atRoot("\"Format\":1") << QString();
    // Names are tracked per object: two siblings may both have a member a.
    QTest::newRow("same name in sibling objects")
        << atRoot("\"extra\":[{\"a\":1},{\"a\":2}]") << QString();
}

// Error text and result must agree: an empty message goes with a snapshot, any other message
// without one.
void TestPlaylistDocumentIo::repeatedMembers() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QString error = QStringLiteral("stale");
    const auto snapshot = PlaylistDocumentIo::fromJson(bytes, &error);
    QCOMPARE(error, message);
    QCOMPARE(snapshot.has_value(), message.isEmpty());
}

void TestPlaylistDocumentIo::valuesBeyondTheLimitAreNotBuilt() {
    // 16 MiB of eight million values: refused once the 500,001st value is seen, long before the
    // end of the bytes; cancellation is polled on the way.
    QByteArray json = "{\"padding\":[";
    // The prefix has 12 bytes and the end needs 2, which leaves 16777202 bytes, or 8388601 values
    // of two bytes each.
    const qsizetype values = (16777216 - json.size() - 2) / 2;
    json.reserve(16777216);
    for (qsizetype i = 0; i < values; ++i) {
        json.append("0,", 2);
    }
    // Removes the comma after the last value, so the text is valid JSON and the count is its one
    // fault.
    json.chop(1);
    json.append("]}");
    // Keeps the text within the byte limit; otherwise the size message would come first and the
    // value limit would not be reached.
    QVERIFY(json.size() <= 16777216);
    QString error;
    QVERIFY(!PlaylistDocumentIo::fromJson(json, &error));
    QCOMPARE(error, QStringLiteral("Playlist JSON exceeds 500000 values."));
    std::atomic<bool> cancel{false};
    // Calls the scanner directly because its totals and offset show how far it went, which the
    // message of fromJson does not.
    const auto scan = tavrin::playlist::document::scanJson(json, &error, &cancel);
    QCOMPARE(scan.outcome, tavrin::playlist::document::ScanOutcome::Refused);
    // The scan stops at the first value over the limit and does not count on to the end.
    QCOMPARE(scan.totals.values, 500001);
    // 12 bytes of prefix and 500001 values of two bytes come to 1000014, so this bound leaves
    // little room for reading ahead.
    QVERIFY(scan.offset < 1000020);
    cancel = true;
    const auto cancelled = tavrin::playlist::document::scanJson(json, &error, &cancel);
    QCOMPARE(cancelled.outcome, tavrin::playlist::document::ScanOutcome::Refused);
    QCOMPARE(error, QStringLiteral("Playlist import was cancelled."));
    // With the flag set, the scan must give up within about the first 64 KiB, which bounds how
    // long a cancelled import goes on.
    QVERIFY(cancelled.offset < 65536 + 16);
}

// Pins the written form member by member, with the first item holding the values that stand for
// nothing set.
void TestPlaylistDocumentIo::writerForm() {
    PlaylistModelSnapshot s = generatedSnapshot(3, 1);
    s.items[0].settings.outPointMs.reset();
    s.items[0].settings.gotoTargetItemId = 0;
    s.items[0].settings.repeatCount = 0;
    s.items[0].settings.repeatEndMode = PlaylistRepeatEndMode::Goto;
    s.items[0].powerPointMode = PlaylistPowerPointMode::None;
    // The second item has a mode that is written, in contrast to the first one.
    s.items[1].powerPointMode = PlaylistPowerPointMode::Video;
    s.items[1].mediaType = PlaylistMediaType::Video;
    const QByteArray bytes = PlaylistDocumentIo::toJson(s);
    QVERIFY(bytes.startsWith("{\n    \""));  // indented by four spaces
    const QJsonObject root = QJsonDocument::fromJson(bytes).object();
    // keys() returns the names sorted, so this compares which members exist and not their order in
    // the text.
    QCOMPARE(root.keys(),
             (QStringList{"activePlaylistNumber", "documentId", "format", "macros",
                          "manualCrossfadeDurationMs", "nextItemId", "playlists", "version"}));
    QCOMPARE(root["format"].toString(), QStringLiteral("tavrin-playlist"));
    QCOMPARE(root["version"].toInt(), 1);
    QCOMPARE(root["documentId"].toString(), s.documentId);  // braces kept as stored
    // The ID must be a string, since toString() on a JSON number gives an empty string and the
    // comparison would fail.
    QCOMPARE(root["nextItemId"].toString(), QString::number(s.nextItemId));
    const QJsonObject playlist = root["playlists"].toArray().at(0).toObject();
    QCOMPARE(playlist.keys(),
             (QStringList{"items", "manualCrossfadeEnabled", "mode", "name", "number"}));
    const QJsonObject item = playlist["items"].toArray().at(0).toObject();
    // None is expressed by leaving the member out, because the reader refuses null there.
    QVERIFY(!item.contains("powerPointMode"));
    QCOMPARE(playlist["items"].toArray().at(1)["powerPointMode"].toString(),
             QStringLiteral("video"));
    QVERIFY(item["id"].isString());
    const QJsonObject settings = item["settings"].toObject();
    // No OUT point, target 0 and count 0 are written as null and not left out; the reader demands
    // the OUT member.
    QVERIFY(settings["outPointMs"].isNull());
    QVERIFY(settings["gotoTargetItemId"].isNull());
    QVERIFY(settings["repeatCount"].isNull());
    // The end mode is written even though the count is null, because the reader wants the two
    // members together.
    QCOMPARE(settings["repeatEndMode"].toString(), QStringLiteral("goto"));
    QCOMPARE(settings["endCrossfade"].toObject().keys(), (QStringList{"durationMs", "enabled"}));
    // Items whose playlist is not listed are not written.
    s.items[2].playlistNumber = 77;
    const QJsonObject again = QJsonDocument::fromJson(PlaylistDocumentIo::toJson(s)).object();
    // The third item now refers to playlist 77, which does not exist, so two of the three are
    // left.
    QCOMPARE(again["playlists"].toArray().at(0)["items"].toArray().size(), 2);
}

// Parses the writer's text with Qt and serialises it again; equal bytes show that indentation,
// member order, escapes and numbers match Qt's own. The loop covers an empty and a filled macro
// array.
void TestPlaylistDocumentIo::writerTextIsQtsIndentedJson() {
    for (const int macros : {0, 2}) {
        PlaylistModelSnapshot s = generatedSnapshot(40, 3);
        // A playlist without items checks how an empty array is laid out.
        PlaylistState empty;
        empty.number = 99;
        s.playlists.append(empty);
        // Covers a short escape, a quote, a backslash, a control character without a short escape,
        // and characters of two and four UTF-8 bytes.
        s.items[0].displayName =
            QString::fromUtf8("Tab\tquote\" back\\slash \x01 \xc3\xa9 \xf0\x9f\x8e\xac");
        // DEL and the line separator U+2028 need no escape in JSON, so they test that the writer
        // treats them as Qt does.
        s.items[1].filePath = QStringLiteral("/media/\u007f/\u2028");
        // Half a surrogate pair has no valid UTF-8 form, yet the text must still parse, which the
        // check of parseError makes sure of.
        s.items[2].displayName = QString(QChar(0xD800));  // a lone surrogate
        s.macros = s.macros.mid(0, macros);
        if (macros) {
            // 0.1 has no exact binary form, so its digits show whether doubles are printed as Qt
            // prints them.
            s.macros[0].steps[0].value = 0.1;
            s.macros[0].steps[0].label = "Quote \" and \n newline";
        }
        const QByteArray ours = PlaylistDocumentIo::toJson(s);
        QJsonParseError parseError;
        const QJsonDocument parsed = QJsonDocument::fromJson(ours, &parseError);
        QCOMPARE(parseError.error, QJsonParseError::NoError);
        const QByteArray qts = parsed.toJson(QJsonDocument::Indented);
        // Comparing two long texts directly would give an unreadable failure, so the first
        // differing byte is searched and shown with some 40 bytes on each side.
        if (ours != qts) {
            qsizetype at = 0;
            while (at < ours.size() && at < qts.size() && ours.at(at) == qts.at(at)) {
                ++at;
            }
            QFAIL(qPrintable(QStringLiteral("differs at byte %1: ours %2 / Qt %3")
                                 .arg(at)
                                 .arg(QString::fromUtf8(ours.mid(at - 40, 80)),
                                      QString::fromUtf8(qts.mid(at - 40, 80)))));
        }
    }
}

// Takes a model at the item limit through file and back. The snapshot comes from a model that has
// accepted it, so it obeys the model's rules as well as the reader's.
void TestPlaylistDocumentIo::roundTripOfGeneratedModel() {
    PlaylistModel model;
    QString error;
    QVERIFY2(model.restoreSnapshot(generatedSnapshot(10000), &error), qPrintable(error));
    const PlaylistModelSnapshot saved = model.snapshot();
    QCOMPARE(saved.items.size(), 10000);

    const QString path = QDir(tavrin::test::scratchDirectory()).filePath("round trip.json");
    QVERIFY2(PlaylistDocumentIo::writeFile(path, saved, &error), qPrintable(error));
    QVERIFY(error.isEmpty());
    // An independent parser reads the file too, so an error shared by writer and reader would not
    // go unnoticed. The test needs jq on the search path.
    QProcess jq;
    // With -e the exit code follows the result of the filter, so a false comparison makes jq exit
    // with a code other than 0.
    jq.start(
        "jq",
        {"-e",
         ".format == \"tavrin-playlist\" and (.playlists | map(.items | length) | add) == 10000",
         path});
    // This is also false if jq could not be started.
    QVERIFY(jq.waitForFinished(60000));
    QCOMPARE(jq.exitCode(), 0);

    const auto read = PlaylistDocumentIo::readFile(path, &error);
    QVERIFY2(read, qPrintable(error));
    QCOMPARE(snapshotDifference(saved, *read), QString());

    // And once more through a model: the document keeps its id and every item.
    PlaylistModel restored;
    // Restoring checks what comparing the file cannot: that a model accepts the document and gives
    // the same snapshot back.
    QVERIFY2(restored.restoreSnapshot(*read, &error), qPrintable(error));
    QCOMPARE(snapshotDifference(saved, restored.snapshot()), QString());
}

// None is accepted by the model for a presentation but omitted by the writer, and the reader fills
// in Native. So this one field changes on a round trip.
void TestPlaylistDocumentIo::presentationWithoutModeReadsAsNative() {
    PlaylistModelSnapshot s = generatedSnapshot(2, 1);
    s.items[0].sourceType = PlaylistSourceType::PowerPoint;
    s.items[0].mediaType = PlaylistMediaType::Presentation;
    s.items[0].powerPointMode = PlaylistPowerPointMode::None;
    // Makes sure the starting point is a snapshot the model allows, not one that could never be
    // saved.
    QVERIFY(PlaylistModel::canRestoreSnapshot(s));
    const auto read = PlaylistDocumentIo::fromJson(PlaylistDocumentIo::toJson(s));
    QVERIFY(read);
    QCOMPARE(read->items.at(0).powerPointMode, PlaylistPowerPointMode::Native);
    // With the expected mode set in the original, the comparison shows that nothing else has
    // changed.
    s.items[0].powerPointMode = PlaylistPowerPointMode::Native;
    QCOMPARE(snapshotDifference(s, *read), QString());
}

TAVRIN_TEST(TestPlaylistDocumentIo)
#include "tst_playlist_document_io.moc"
