/*
 * Turns a playlist snapshot into indented JSON text and reads such text back into a snapshot.
 * Writing is one pass over the snapshot through a small text writer, with only the macros rendered
 * by Qt's own JSON classes. Reading goes from cheap to costly: byte size, a scan of the raw bytes,
 * Qt's parser, then the root members, the playlists and their items. The readers check one member
 * each, fill the caller's object and put a message with the member's path in the error text. The
 * first failure ends the read without a result, so half-filled objects never leave it.
 */
#include "playlist/playlist_document_io.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QUuid>

#include <cmath>
#include <cstring>
#include <vector>

#include "macros/macro_document_io.h"
#include "playlist/playlist_document_budget.h"
#include "playlist/playlist_document_failures.h"
#include "playlist/playlist_model.h"

using namespace tavrin::playlist;

using tavrin::playlist::document::cancelled;
using tavrin::playlist::document::fail;
using tavrin::playlist::document::kMaxDocumentBytes;

namespace {

constexpr qint64 kMaxMilliseconds = 9007199254740991LL;  // 2^53 - 1, exact in a JSON number
constexpr qint64 kMaxPositiveInt32 = 2147483647;
constexpr qint64 kFormatVersion = 1;

// Written under "format" and compared before any other root member is read. Documents that carry a
// different text are refused, so changing it cuts off the files already saved.
const QString kFormat = QStringLiteral("tavrin-playlist");

// --- Writer ----------------------------------------------------------------------------------

// Writes the indented JSON text that QJsonDocument::toJson makes of the same values (members in
// ascending key order, four spaces per level) without building the values first; a document of
// ten thousand items is written several times faster this way.
class IndentedJsonWriter {
public:
    // The size is only a reservation: too small a guess costs reallocations, not correctness.
    explicit IndentedJsonWriter(qsizetype expectedBytes) { out_.reserve(expectedBytes); }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // Keys are written as given: the callers pass them in ascending order.
    void key(const char* name) {
        // The separator and indent come first, then the flag makes the next value follow on the
        // same line. The name is not escaped, so it must be plain ASCII without quotes or
        // backslashes. Each key needs exactly one value, container or null after it.
        element();
        out_ += '"';
        out_ += name;
        out_ += "\": ";
        pendingValue_ = true;
    }

    // The overloads take qint64, bool and QString. A plain int converts equally well to the first
    // two and would be ambiguous, hence the qint64 casts at the call sites. A string literal would
    // select the bool overload and write true, so text has to arrive as a QString.
    void value(qint64 number) {
        element();
        out_ += QByteArray::number(number);
    }
    void value(bool flag) {
        element();
        out_ += flag ? "true" : "false";
    }
    void null() {
        element();
        out_ += "null";
    }
    void value(const QString& text) {
        element();
        appendString(text);
    }

    // A value that Qt renders, placed at the current depth.
    void rendered(const QByteArray& topLevelJson) {
        // The text was rendered as if at depth zero, so each line after the first gets the current
        // indent in front. At depth 1 the lines "{", four spaces and a member, "}" become "{",
        // eight spaces and the member, four spaces and "}". Line breaks inside JSON strings are
        // escaped, so each raw one found here belongs to the layout.
        element();
        qsizetype end = topLevelJson.size();
        if (topLevelJson.endsWith('\n')) {
            --end;
        }
        // One pass: replacing each line break in place moves the rest of a long text every time.
        const QByteArray pad = indent(depth_);
        const char* text = topLevelJson.constData();
        qsizetype start = 0;
        while (start < end) {
            const auto* found = static_cast<const char*>(
                std::memchr(text + start, '\n', std::size_t(end - start)));
            if (!found) {
                break;
            }
            const qsizetype lineEnd = found - text + 1;
            out_.append(text + start, lineEnd - start);
            out_ += pad;
            start = lineEnd;
        }
        out_.append(text + start, end - start);
    }

    QByteArray finish() {
        // Qt ends its indented output with a line break too. The buffer is moved out, so this is
        // the last call on a writer, made after the outermost container has been closed.
        out_ += '\n';
        return std::move(out_);
    }

private:
    static QByteArray indent(int depth) { return QByteArray(4 * depth, ' '); }

    // Starts a value: after a key it follows on the same line, in an array it takes its own.
    void element() {
        if (pendingValue_) {
            pendingValue_ = false;
            return;
        }
        // The root value has no container around it: it gets neither comma nor indent, and empty_
        // has no entry to look at.
        if (depth_ > 0) {
            // The comma is written when the next element arrives, not after the previous one, so
            // the last element of a container never carries a trailing comma.
            if (!empty_.back()) {
                out_ += ",\n";
            }
            empty_.back() = false;
            out_ += indent(depth_);
        }
    }

    // The element is started before the depth goes up, so the separator and indent are those of
    // the enclosing container. Each call must be matched by a close with the corresponding
    // bracket; the writer does not check the pairing.
    void open(char bracket) {
        element();
        out_ += bracket;
        out_ += '\n';
        ++depth_;
        empty_.push_back(true);
    }

    void close(char bracket) {
        // The opening bracket already ended its line, so a break is due only after a last element.
        // An empty array thus becomes "[", a line break, the indent of the level it was opened at,
        // and "]".
        if (!empty_.back()) {
            out_ += '\n';
        }
        empty_.pop_back();
        --depth_;
        out_ += indent(depth_);
        out_ += bracket;
    }

    // Printable ASCII without quotes and backslashes needs no escaping and is the same in Latin-1
    // and UTF-8, so it is copied directly. One character outside that range sends the whole text
    // through Qt.
    void appendString(const QString& text) {
        bool plain = true;
        for (const QChar c : text) {
            const char16_t u = c.unicode();
            if (u < 0x20 || u > 0x7e || u == '"' || u == '\\') {
                plain = false;
                break;
            }
        }
        if (plain) {
            out_ += '"';
            out_ += text.toLatin1();
            out_ += '"';
            return;
        }
        // Escaping and encoding exactly as Qt's writer does them.
        const QByteArray quoted = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        // Qt renders a one-element array, and only its outer brackets are dropped; the quotes
        // stay. The text a"b gives ["a\"b"], which is 8 bytes, of which the middle 6 are appended.
        out_.append(quoted.constData() + 1, quoted.size() - 2);
    }

    QByteArray out_;
    int depth_ = 0;
    bool pendingValue_ = false;
    // One entry for each open container, true until its first element. Its size equals depth_, so
    // back() may be used only while a container is open.
    std::vector<bool> empty_;
};

void writeFade(IndentedJsonWriter& w, const char* key, bool enabled, qint64 durationMs) {
    w.key(key);
    w.beginObject();
    w.key("durationMs");
    w.value(durationMs);
    w.key("enabled");
    w.value(enabled);
    w.endObject();
}

// The calls follow ascending key order, which the writer relies on and does not check; a new
// member has to be inserted at its sorted place. Zero in gotoTargetItemId and repeatCount means
// unset and is written as null, because readSettings refuses a zero for either.
void writeSettings(IndentedJsonWriter& w, const PlaylistItemSettings& s) {
    w.key("settings");
    w.beginObject();
    writeFade(w, "endCrossfade", s.endCrossfadeEnabled, s.endCrossfadeDurationMs);
    w.key("endMode");
    w.value(endModeWord(s.endMode));
    writeFade(w, "fadeIn", s.fadeInEnabled, s.fadeInDurationMs);
    writeFade(w, "fadeOut", s.fadeOutEnabled, s.fadeOutDurationMs);
    w.key("gotoTargetItemId");
    if (s.gotoTargetItemId != 0) {
        // IDs are 64-bit and unsigned, and a JSON number held as a double is exact only up to
        // 2^53, so they travel as decimal strings.
        w.value(QString::number(s.gotoTargetItemId));
    } else {
        w.null();
    }
    w.key("inPointMs");
    w.value(s.inPointMs);
    w.key("nominalAudioDelayFrames");
    w.value(qint64(s.nominalAudioDelayFrames));
    w.key("nominalEqHighTenthsDb");
    w.value(qint64(s.nominalEqHighTenthsDb));
    w.key("nominalEqLowTenthsDb");
    w.value(qint64(s.nominalEqLowTenthsDb));
    w.key("nominalEqMidTenthsDb");
    w.value(qint64(s.nominalEqMidTenthsDb));
    w.key("nominalVolumeTenthsDb");
    w.value(qint64(s.nominalVolumeTenthsDb));
    w.key("outPointMs");
    if (s.outPointMs) {
        w.value(*s.outPointMs);
    } else {
        w.null();
    }
    w.key("repeatCount");
    if (s.repeatCount != 0) {
        w.value(qint64(s.repeatCount));
    } else {
        w.null();
    }
    w.key("repeatEndMode");
    w.value(repeatEndModeWord(s.repeatEndMode));
    w.key("startMode");
    w.value(startModeWord(s.startMode));
    w.endObject();
}

void writeItem(IndentedJsonWriter& w, const PlaylistItemState& item) {
    w.beginObject();
    w.key("color");
    w.value(itemColorWord(item.color));
    w.key("displayName");
    w.value(item.displayName);
    w.key("filePath");
    w.value(item.filePath);
    w.key("id");
    w.value(QString::number(item.id));
    w.key("mediaType");
    w.value(mediaTypeWord(item.mediaType));
    // The member is left out for None. When it is absent, readItem derives the mode from the
    // source and media types.
    if (item.powerPointMode != PlaylistPowerPointMode::None) {
        w.key("powerPointMode");
        w.value(powerPointModeWord(item.powerPointMode));
    }
    w.key("separatorBelow");
    w.value(item.separatorBelow);
    writeSettings(w, item.settings);
    w.key("sourceType");
    w.value(sourceTypeWord(item.sourceType));
    w.endObject();
}

// --- Reader ----------------------------------------------------------------------------------

QString memberPath(const QString& path, const QString& key) {
    return path + QLatin1Char('.') + key;
}

// A missing member reads as an undefined value, which is not a string, so absence fails in the
// same way as a wrong type. An empty string passes.
bool readString(const QJsonObject& o, const QString& key, const QString& path, QString* out,
                QString* error) {
    const QJsonValue value = o.value(key);
    if (!value.isString()) {
        return fail(error, QStringLiteral("%1.%2 must be a string.").arg(path, key));
    }
    *out = value.toString();
    return true;
}

// The member is required, and both limits are inclusive. The output is written only on success, so
// a default in it survives a failure.
bool readInteger(const QJsonObject& o, const QString& key, const QString& path, qint64 minimum,
                 qint64 maximum, qint64* out, QString* error) {
    const QJsonValue value = o.value(key);
    if (!value.isDouble()) {
        return fail(error, QStringLiteral("%1.%2 must be an integer.").arg(path, key));
    }
    const double number = value.toDouble();
    // Integers are recognised by value, not by spelling: 1e3 and 1000 both pass as 1000, while 1.5
    // differs from its floor and is refused. Testing the range as a double first also keeps the
    // conversion to qint64 below within what that type can hold.
    if (!std::isfinite(number) || std::floor(number) != number || number < double(minimum)
        || number > double(maximum)) {
        return fail(error,
                    QStringLiteral("%1.%2 is outside the supported integer range.").arg(path, key));
    }
    // Integers the parser kept exact are taken as they are; others are exact doubles here.
    const qint64 integer = value.toInteger(qint64(number));
    // The double may be a rounded form of a stored integer, so the limits are applied again to the
    // integer itself.
    if (integer < minimum || integer > maximum) {
        return fail(error,
                    QStringLiteral("%1.%2 is outside the supported integer range.").arg(path, key));
    }
    *out = integer;
    return true;
}

// Narrows to the field's own type. The cast is not checked, so the caller's minimum and maximum
// must fit into T.
template <typename T>
bool readInt(const QJsonObject& o, const QString& key, const QString& path, qint64 minimum,
             qint64 maximum, T* out, QString* error) {
    qint64 value = 0;
    if (!readInteger(o, key, path, minimum, maximum, &value, error)) {
        return false;
    }
    *out = T(value);
    return true;
}

bool readBool(const QJsonObject& o, const QString& key, const QString& path, bool* out,
              QString* error) {
    const QJsonValue value = o.value(key);
    if (!value.isBool()) {
        return fail(error, QStringLiteral("%1.%2 must be true or false.").arg(path, key));
    }
    *out = value.toBool();
    return true;
}

// The object and both of its members are required. The error path is extended by the key, so a
// fault reads like root.playlists[0].items[2].settings.fadeIn.enabled.
bool parseFade(const QJsonObject& o, const QString& key, const QString& path, bool* enabled,
               qint64* durationMs, QString* error) {
    const QJsonValue value = o.value(key);
    if (!value.isObject()) {
        return fail(error, QStringLiteral("%1.%2 must be an object.").arg(path, key));
    }
    const QJsonObject fade = value.toObject();
    const QString fadePath = memberPath(path, key);
    return readBool(fade, QStringLiteral("enabled"), fadePath, enabled, error)
           && readInteger(fade, QStringLiteral("durationMs"), fadePath, 0, kMaxMilliseconds,
                          durationMs, error);
}

// An absent fade leaves both fields at the values they had. One that is present gets the full
// checks, and null is refused because it is not an object.
bool parseOptionalFade(const QJsonObject& o, const QString& key, const QString& path, bool* enabled,
                       qint64* durationMs, QString* error) {
    return !o.contains(key) || parseFade(o, key, path, enabled, durationMs, error);
}

// A word of the enumeration, or a failure for any other value (also a non-string).
template <typename Enum>
bool readWord(const QJsonValue& value, bool (*parse)(const QString&, Enum*), Enum* out) {
    return value.isString() && parse(value.toString(), out);
}

// Zero is refused because it stands for no item. Leading zeros are accepted: "007" gives 7, and
// since duplicates are compared as numbers, it collides with an item whose ID is "7".
std::optional<quint64> positiveId(const QString& text) {
    bool ok = false;
    const quint64 id = text.toULongLong(&ok, 10);
    if (!ok || id == 0) {
        return std::nullopt;
    }
    return id;
}

bool readSettings(const QJsonValue& value, const QString& path, PlaylistItemSettings* s,
                  QString* error) {
    if (!value.isObject()) {
        return fail(error, QStringLiteral("%1 must be an object.").arg(path));
    }
    const QJsonObject o = value.toObject();
    if (!readInteger(o, QStringLiteral("inPointMs"), path, 0, kMaxMilliseconds, &s->inPointMs,
                     error)) {
        return false;
    }
    const QString out = QStringLiteral("outPointMs");
    // Only an explicit null means that there is no out point. A missing member is undefined rather
    // than null, so it goes to readInteger and is refused there.
    if (o.value(out).isNull()) {
        s->outPointMs.reset();
    } else {
        qint64 outPoint = 0;
        if (!readInteger(o, out, path, 0, kMaxMilliseconds, &outPoint, error)) {
            return false;
        }
        s->outPointMs = outPoint;
    }
    if (!readWord(o.value(QLatin1String("startMode")), parseStartMode, &s->startMode)) {
        return fail(error, QStringLiteral("%1.startMode is not supported.").arg(path));
    }
    if (!readWord(o.value(QLatin1String("endMode")), parseEndMode, &s->endMode)) {
        return fail(error, QStringLiteral("%1.endMode is not supported.").arg(path));
    }
    if (!parseFade(o, QStringLiteral("fadeIn"), path, &s->fadeInEnabled, &s->fadeInDurationMs,
                   error)
        || !parseFade(o, QStringLiteral("fadeOut"), path, &s->fadeOutEnabled, &s->fadeOutDurationMs,
                      error)
        || !parseOptionalFade(o, QStringLiteral("endCrossfade"), path, &s->endCrossfadeEnabled,
                              &s->endCrossfadeDurationMs, error)) {
        return false;
    }
    const QJsonValue target = o.value(QLatin1String("gotoTargetItemId"));
    // Absent and null both leave the target unset. Otherwise only a string is taken; a JSON number
    // is refused even if it is whole. Whether the target item exists is not looked at here.
    if (!target.isUndefined() && !target.isNull()) {
        const std::optional<quint64> id =
            target.isString() ? positiveId(target.toString()) : std::nullopt;
        if (!id) {
            return fail(error,
                        QStringLiteral("%1.gotoTargetItemId must be a positive integer string or "
                                       "null.")
                            .arg(path));
        }
        s->gotoTargetItemId = *id;
    }
    const QString count = QStringLiteral("repeatCount");
    const QString repeatEnd = QStringLiteral("repeatEndMode");
    // Either both members are present or neither is, and null counts as present. A document
    // without the pair keeps the defaults of both fields.
    if (o.contains(count) != o.contains(repeatEnd)) {
        return fail(error,
                    QStringLiteral("%1.repeatCount and %1.repeatEndMode must be provided together.")
                        .arg(path));
    }
    if (o.contains(count)) {
        // Null leaves the count at its default, matching the null that the writer puts for zero.
        // The lower limit of 1 means that a literal 0 is refused.
        if (!o.value(count).isNull()
            && !readInt(o, count, path, 1, kMaxRepeatCount, &s->repeatCount, error)) {
            return false;
        }
        const QJsonValue word = o.value(repeatEnd);
        if (!word.isNull() && !readWord(word, parseRepeatEndMode, &s->repeatEndMode)) {
            return fail(error, QStringLiteral("%1.repeatEndMode is not supported.").arg(path));
        }
    }
    // Members that may be absent, each with its inclusive range and the field it fills. Absence
    // keeps the field's default, while null is present and fails as a non-integer. The pointers
    // lead into the caller's settings, so the table is only good within this call.
    const struct {
        const char* key;
        qint64 minimum;
        qint64 maximum;
        qint32* field;
    } optionals[] = {
        {"nominalEqLowTenthsDb", -kMaxEqTenthsDb, kMaxEqTenthsDb, &s->nominalEqLowTenthsDb},
        {"nominalEqMidTenthsDb", -kMaxEqTenthsDb, kMaxEqTenthsDb, &s->nominalEqMidTenthsDb},
        {"nominalEqHighTenthsDb", -kMaxEqTenthsDb, kMaxEqTenthsDb, &s->nominalEqHighTenthsDb},
        {"nominalAudioDelayFrames", 0, kMaxAudioDelayFrames, &s->nominalAudioDelayFrames},
    };
    for (const auto& field : optionals) {
        const QString key = QLatin1String(field.key);
        if (o.contains(key)
            && !readInt(o, key, path, field.minimum, field.maximum, field.field, error)) {
            return false;
        }
    }
    // Unlike the table above, this member is required. The minimum is computed in 64 bits as
    // -2147483647 - 1 = -2147483648, so the check is just that the value fits a signed 32-bit
    // integer.
    return readInt(o, QStringLiteral("nominalVolumeTenthsDb"), path, -kMaxPositiveInt32 - 1,
                   kMaxPositiveInt32, &s->nominalVolumeTenthsDb, error);
}

// Builds one item from its JSON object plus its place in the document. The caller passes the same
// seenIds for each playlist, which makes IDs unique across the whole document and not just within
// one playlist.
bool readItem(const QJsonValue& value, const QString& path, int playlistNumber, int row,
              QSet<quint64>& seenIds, PlaylistItemState* item, QString* error) {
    if (!value.isObject()) {
        return fail(error, QStringLiteral("%1 must be an object.").arg(path));
    }
    const QJsonObject o = value.toObject();
    QString idText;
    if (!readString(o, QStringLiteral("id"), path, &idText, error)) {
        return false;
    }
    const std::optional<quint64> id = positiveId(idText);
    if (!id) {
        return fail(error, QStringLiteral("%1.id must be a positive integer string.").arg(path));
    }
    if (seenIds.contains(*id)) {
        return fail(error, QStringLiteral("Playlist item ID %1 is duplicated.").arg(*id));
    }
    seenIds.insert(*id);
    item->id = *id;
    // The position is not stored in the file; it follows from the order of the array. Row 0
    // becomes item number 1.
    item->itemNumber = row + 1;
    item->playlistNumber = playlistNumber;
    if (!readString(o, QStringLiteral("filePath"), path, &item->filePath, error)
        || !readString(o, QStringLiteral("displayName"), path, &item->displayName, error)) {
        return false;
    }
    // No file system or device takes a NUL inside a name; the path would be cut short there.
    if (item->filePath.contains(QChar(0))) {
        return fail(error, QStringLiteral("%1.filePath contains a NUL character.").arg(path));
    }
    QString word;
    if (!readString(o, QStringLiteral("sourceType"), path, &word, error)) {
        return false;
    }
    if (!parseSourceType(word, &item->sourceType)) {
        return fail(error, QStringLiteral("%1.sourceType is not supported.").arg(path));
    }
    if (!readString(o, QStringLiteral("mediaType"), path, &word, error)) {
        return false;
    }
    if (!parseMediaType(word, &item->mediaType)) {
        return fail(error, QStringLiteral("%1.mediaType is not supported.").arg(path));
    }
    const QString mode = QStringLiteral("powerPointMode");
    if (o.contains(mode)) {
        if (!readWord(o.value(mode), parsePowerPointMode, &item->powerPointMode)) {
            return fail(error, QStringLiteral("%1.powerPointMode is not supported.").arg(path));
        }
    } else {
        // A document without the member gets Native for a PowerPoint source with a presentation,
        // and None for other pairings.
        item->powerPointMode = item->sourceType == PlaylistSourceType::PowerPoint
                                       && item->mediaType == PlaylistMediaType::Presentation
                                   ? PlaylistPowerPointMode::Native
                                   : PlaylistPowerPointMode::None;
    }
    // Runs for a stated mode and for a derived one alike, and only after both types are known.
    if (!isMatchingPowerPointMode(item->powerPointMode, item->sourceType, item->mediaType)) {
        return fail(error,
                    QStringLiteral("%1.powerPointMode does not match its source and media types.")
                        .arg(path));
    }
    const QString color = QStringLiteral("color");
    if (o.contains(color) && !readWord(o.value(color), parseItemColor, &item->color)) {
        return fail(error, QStringLiteral("%1.color is not supported.").arg(path));
    }
    const QString separator = QStringLiteral("separatorBelow");
    if (o.contains(separator) && !readBool(o, separator, path, &item->separatorBelow, error)) {
        return false;
    }
    // Missing settings arrive as an undefined value and fail as a non-object, so each item must
    // carry them.
    return readSettings(o.value(QLatin1String("settings")), path + QStringLiteral(".settings"),
                        &item->settings, error);
}

}  // namespace

// Writes what it is given without checking it against the reader's limits. Members are emitted in
// ascending key order at each level, as the writer expects.
QByteArray PlaylistDocumentIo::toJson(const PlaylistModelSnapshot& snapshot) {
    // Items in list order per playlist; items of an unlisted playlist are left out.
    QHash<int, QList<const PlaylistItemState*>> itemsByPlaylist;
    for (const PlaylistItemState& item : snapshot.items) {
        // The map holds pointers into snapshot.items, which stays unchanged for the whole call, so
        // no item is copied.
        itemsByPlaylist[item.playlistNumber].append(&item);
    }
    // A rough guess for the reservation, with one extra share for the root: ten items reserve 11 *
    // 1024 = 11264 bytes. Longer documents simply grow the buffer.
    constexpr qsizetype kBytesPerItem = 1024;
    IndentedJsonWriter w(kBytesPerItem * (snapshot.items.size() + 1));
    w.beginObject();
    w.key("activePlaylistNumber");
    w.value(qint64(snapshot.activePlaylistNumber));
    w.key("documentId");
    w.value(snapshot.documentId);
    w.key("format");
    w.value(kFormat);
    w.key("macros");
    w.rendered(QJsonDocument(MacroDocumentIo::toJson(snapshot.macros)).toJson());
    w.key("manualCrossfadeDurationMs");
    w.value(snapshot.manualCrossfadeDurationMs);
    w.key("nextItemId");
    w.value(QString::number(snapshot.nextItemId));
    w.key("playlists");
    w.beginArray();
    for (const PlaylistState& playlist : snapshot.playlists) {
        w.beginObject();
        w.key("items");
        w.beginArray();
        // A playlist without items gets an empty list from the lookup, and so an empty array in
        // the document, which fromJson requires to be present.
        for (const PlaylistItemState* item : itemsByPlaylist.value(playlist.number)) {
            writeItem(w, *item);
        }
        w.endArray();
        w.key("manualCrossfadeEnabled");
        w.value(playlist.manualCrossfadeEnabled);
        w.key("mode");
        // Modes other than Bgm are all written as Standard.
        w.value(playlistModeWord(playlist.mode == PlaylistMode::Bgm ? PlaylistMode::Bgm
                                                                    : PlaylistMode::Standard));
        w.key("name");
        w.value(playlist.name);
        w.key("number");
        w.value(qint64(playlist.number));
        w.endObject();
    }
    w.endArray();
    w.key("version");
    w.value(kFormatVersion);
    w.endObject();
    return w.finish();
}

// Returns a complete snapshot or nothing. The cancel flag is polled around the long steps and for
// each playlist and item, so a cancelled read stops with the cancellation message.
std::optional<PlaylistModelSnapshot> PlaylistDocumentIo::fromJson(const QByteArray& json,
                                                                  QString* error,
                                                                  const std::atomic<bool>* cancel) {
    if (cancelled(cancel, error)) {
        return std::nullopt;
    }
    if (json.size() > kMaxDocumentBytes) {
        fail(error, QStringLiteral("Playlist JSON exceeds %1 bytes.").arg(kMaxDocumentBytes));
        return std::nullopt;
    }
    // Limits, repeated member names and cancellation are settled on the raw bytes, before the
    // parser builds anything of a document it would only refuse afterwards.
    const document::ScanResult scan = document::scanJson(json, error, cancel);
    // The scan has already put its reason into the error text. A malformed outcome does not stop
    // here: the parser runs first, so that its own message and offset can be reported.
    if (scan.outcome == document::ScanOutcome::Refused) {
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // The parser does not poll the flag, so a cancellation made while it ran is noticed here,
    // ahead of any parse error.
    if (cancelled(cancel, error)) {
        return std::nullopt;
    }
    if (parseError.error != QJsonParseError::NoError) {
        fail(error, QStringLiteral("Invalid JSON at offset %1: %2")
                        .arg(parseError.offset)
                        .arg(parseError.errorString()));
        return std::nullopt;
    }
    if (scan.outcome == document::ScanOutcome::Malformed) {
        // The scan follows the parser's tokens; should they ever part, the scan's limits hold.
        fail(error, QStringLiteral("Invalid JSON at offset %1: %2")
                        .arg(scan.offset)
                        .arg(QStringLiteral("unexpected character")));
        return std::nullopt;
    }
    if (!document.isObject()) {
        fail(error, QStringLiteral("The playlist document root must be an object."));
        return std::nullopt;
    }
    const QJsonObject root = document.object();
    // A missing or non-string member yields an empty text, which differs from the format name, so
    // it ends here as well.
    if (root.value(QLatin1String("format")).toString() != kFormat) {
        fail(error, QStringLiteral("This is not a Tavrin playlist document."));
        return std::nullopt;
    }
    const QString rootPath = QStringLiteral("root");
    qint64 version = 0;
    // The range is deliberately wider than the one supported version: a document with version 2
    // passes this check and then gets the message that names its version.
    if (!readInteger(root, QStringLiteral("version"), rootPath, 1, kMaxPositiveInt32, &version,
                     error)) {
        return std::nullopt;
    }
    if (version != kFormatVersion) {
        fail(error, QStringLiteral("Playlist document version %1 is not supported.").arg(version));
        return std::nullopt;
    }
    PlaylistModelSnapshot snapshot;
    const QString nextKey = QStringLiteral("nextItemId");
    if (root.contains(nextKey)) {
        QString text;
        if (!readString(root, nextKey, rootPath, &text, error)) {
            return std::nullopt;
        }
        bool ok = false;
        const quint64 next = text.toULongLong(&ok, 10);
        // The text must be exactly how the number prints: "007" parses to 7, prints as "7" and is
        // refused. Item IDs are not held to this.
        if (!ok || next == 0 || QString::number(next) != text) {
            fail(error, QStringLiteral("root.nextItemId must be a positive integer ID string."));
            return std::nullopt;
        }
        snapshot.nextItemId = next;
    }
    const QString idKey = QStringLiteral("documentId");
    if (root.contains(idKey)) {
        QString text;
        if (!readString(root, idKey, rootPath, &text, error)) {
            return std::nullopt;
        }
        // Text that does not parse yields a null UUID, and so does the UUID made of zeros, so both
        // are refused. The snapshot keeps the text as it was written, not a normalised form.
        if (QUuid::fromString(text).isNull()) {
            fail(error, QStringLiteral("root.documentId must be a UUID."));
            return std::nullopt;
        }
        snapshot.documentId = text;
    }
    // The value is handed on even if the member is missing; MacroDocumentIo decides what is
    // acceptable and supplies the error.
    std::optional<QList<MacroDefinition>> macros =
        MacroDocumentIo::fromJson(root.value(QLatin1String("macros")), error);
    if (!macros) {
        return std::nullopt;
    }
    snapshot.macros = std::move(*macros);
    const QString crossfadeKey = QStringLiteral("manualCrossfadeDurationMs");
    if (root.contains(crossfadeKey)
        && !readInteger(root, crossfadeKey, rootPath, kMinFadeDurationMs, kMaxFadeDurationMs,
                        &snapshot.manualCrossfadeDurationMs, error)) {
        return std::nullopt;
    }
    // Only the range is checked at this point. Whether such a playlist exists can be told only
    // after all of them have been read.
    if (!readInt(root, QStringLiteral("activePlaylistNumber"), rootPath, 1, kMaxPositiveInt32,
                 &snapshot.activePlaylistNumber, error)) {
        return std::nullopt;
    }
    const QJsonValue playlistsValue = root.value(QLatin1String("playlists"));
    if (!playlistsValue.isArray()) {
        fail(error, QStringLiteral("root.playlists must be an array."));
        return std::nullopt;
    }
    const QJsonArray playlists = playlistsValue.toArray();
    if (playlists.size() > kMaxPlaylists) {
        fail(error, QStringLiteral("Playlist document exceeds %1 playlists.").arg(kMaxPlaylists));
        return std::nullopt;
    }
    // These three span all playlists: numbers and item IDs must be unique in the document, and the
    // item limit applies to the sum.
    QSet<int> numbers;
    QSet<quint64> ids;
    qsizetype itemCount = 0;
    for (int i = 0; i < playlists.size(); ++i) {
        if (cancelled(cancel, error)) {
            return std::nullopt;
        }
        const QString path = QStringLiteral("root.playlists[%1]").arg(i);
        const QJsonValue value = playlists.at(i);
        if (!value.isObject()) {
            fail(error, QStringLiteral("%1 must be an object.").arg(path));
            return std::nullopt;
        }
        const QJsonObject o = value.toObject();
        PlaylistState playlist;
        const QString crossfade = QStringLiteral("manualCrossfadeEnabled");
        // The crossfade flag may be absent and then keeps its default, whereas number and name are
        // required.
        if ((o.contains(crossfade)
             && !readBool(o, crossfade, path, &playlist.manualCrossfadeEnabled, error))
            || !readInt(o, QStringLiteral("number"), path, 1, kMaxPositiveInt32, &playlist.number,
                        error)
            || !readString(o, QStringLiteral("name"), path, &playlist.name, error)) {
            return std::nullopt;
        }
        const QString mode = QStringLiteral("mode");
        if (o.contains(mode) && !readWord(o.value(mode), parsePlaylistMode, &playlist.mode)) {
            fail(error, QStringLiteral("%1.mode is not supported.").arg(path));
            return std::nullopt;
        }
        if (numbers.contains(playlist.number)) {
            fail(error, QStringLiteral("Playlist number %1 is duplicated.").arg(playlist.number));
            return std::nullopt;
        }
        numbers.insert(playlist.number);
        snapshot.playlists.append(playlist);
        const QJsonValue itemsValue = o.value(QLatin1String("items"));
        if (!itemsValue.isArray()) {
            fail(error, QStringLiteral("%1.items must be an array.").arg(path));
            return std::nullopt;
        }
        const QJsonArray items = itemsValue.toArray();
        // Checked before the items of this playlist are read, against the running total: after
        // playlists of 3 and 4 items, the next one starts from 7.
        if (itemCount + items.size() > kMaxItems) {
            fail(error, QStringLiteral("Playlist document exceeds %1 items.").arg(kMaxItems));
            return std::nullopt;
        }
        itemCount += items.size();
        snapshot.items.reserve(itemCount);
        for (int j = 0; j < items.size(); ++j) {
            if (cancelled(cancel, error)) {
                return std::nullopt;
            }
            PlaylistItemState item;
            if (!readItem(items.at(j), QStringLiteral("%1.items[%2]").arg(path).arg(j),
                          playlist.number, j, ids, &item, error)) {
                return std::nullopt;
            }
            snapshot.items.append(std::move(item));
        }
    }
    // Tested before the active number, because with no playlists that check would fail too and
    // report a less useful reason.
    if (snapshot.playlists.isEmpty()) {
        fail(error, QStringLiteral("The playlist document contains no playlists."));
        return std::nullopt;
    }
    if (!numbers.contains(snapshot.activePlaylistNumber)) {
        fail(error, QStringLiteral("The active playlist number does not exist."));
        return std::nullopt;
    }
    // Needs the finished snapshot, with all its items and the nextItemId read from the root or
    // left at its default. The result replaces that value, and a failure refuses the document.
    const std::optional<quint64> next = PlaylistModel::nextItemIdForSnapshot(snapshot, error);
    if (!next) {
        return std::nullopt;
    }
    snapshot.nextItemId = *next;
    // Removes a message left in the caller's string by an earlier call, so that the text is empty
    // after success.
    if (error) {
        error->clear();
    }
    return snapshot;
}
