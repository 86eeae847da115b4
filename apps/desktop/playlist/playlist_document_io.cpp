#include "playlist/playlist_document_io.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QUuid>

#include <cmath>
#include <vector>

#include "macros/macro_document_io.h"
#include "playlist/playlist_model.h"

using namespace tavrin::playlist;

namespace {

constexpr qint64 kMaxDocumentBytes = 16777216;
constexpr qint64 kMaxValues = 500000;
constexpr qint64 kMaxStringUnits = kMaxTextLength;
constexpr qint64 kMaxTotalStringUnits = 8388608;
constexpr qint64 kMaxMilliseconds = 9007199254740991LL;  // 2^53 - 1, exact in a JSON number
constexpr qint64 kMaxPositiveInt32 = 2147483647;
constexpr qint64 kFormatVersion = 1;

const QString kFormat = QStringLiteral("tavrin-playlist");

bool fail(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
    return false;
}

bool cancelled(const std::atomic<bool>* cancel, QString* error) {
    if (cancel && cancel->load(std::memory_order_acquire)) {
        return !fail(error, QStringLiteral("Playlist import was cancelled."));
    }
    return false;
}

// --- Writer ----------------------------------------------------------------------------------

QJsonObject fadeJson(bool enabled, qint64 durationMs) {
    QJsonObject fade;
    fade.insert(QLatin1String("enabled"), enabled);
    fade.insert(QLatin1String("durationMs"), durationMs);
    return fade;
}

QJsonObject settingsJson(const PlaylistItemSettings& s) {
    QJsonObject o;
    o.insert(QLatin1String("inPointMs"), s.inPointMs);
    o.insert(QLatin1String("outPointMs"),
             s.outPointMs ? QJsonValue(*s.outPointMs) : QJsonValue(QJsonValue::Null));
    o.insert(QLatin1String("startMode"), startModeWord(s.startMode));
    o.insert(QLatin1String("endMode"), endModeWord(s.endMode));
    o.insert(QLatin1String("fadeIn"), fadeJson(s.fadeInEnabled, s.fadeInDurationMs));
    o.insert(QLatin1String("fadeOut"), fadeJson(s.fadeOutEnabled, s.fadeOutDurationMs));
    o.insert(QLatin1String("endCrossfade"),
             fadeJson(s.endCrossfadeEnabled, s.endCrossfadeDurationMs));
    o.insert(QLatin1String("gotoTargetItemId"),
             s.gotoTargetItemId != 0 ? QJsonValue(QString::number(s.gotoTargetItemId))
                                     : QJsonValue(QJsonValue::Null));
    o.insert(QLatin1String("repeatCount"),
             s.repeatCount != 0 ? QJsonValue(s.repeatCount) : QJsonValue(QJsonValue::Null));
    o.insert(QLatin1String("repeatEndMode"), repeatEndModeWord(s.repeatEndMode));
    o.insert(QLatin1String("nominalEqLowTenthsDb"), s.nominalEqLowTenthsDb);
    o.insert(QLatin1String("nominalEqMidTenthsDb"), s.nominalEqMidTenthsDb);
    o.insert(QLatin1String("nominalEqHighTenthsDb"), s.nominalEqHighTenthsDb);
    o.insert(QLatin1String("nominalAudioDelayFrames"), s.nominalAudioDelayFrames);
    o.insert(QLatin1String("nominalVolumeTenthsDb"), s.nominalVolumeTenthsDb);
    return o;
}

QJsonObject itemJson(const PlaylistItemState& item) {
    QJsonObject o;
    o.insert(QLatin1String("id"), QString::number(item.id));
    o.insert(QLatin1String("filePath"), item.filePath);
    o.insert(QLatin1String("displayName"), item.displayName);
    o.insert(QLatin1String("sourceType"), sourceTypeWord(item.sourceType));
    o.insert(QLatin1String("mediaType"), mediaTypeWord(item.mediaType));
    if (item.powerPointMode != PlaylistPowerPointMode::None) {
        o.insert(QLatin1String("powerPointMode"), powerPointModeWord(item.powerPointMode));
    }
    o.insert(QLatin1String("color"), itemColorWord(item.color));
    o.insert(QLatin1String("separatorBelow"), item.separatorBelow);
    o.insert(QLatin1String("settings"), settingsJson(item.settings));
    return o;
}

// --- Reader ----------------------------------------------------------------------------------

// Charges every value and string of the document against the limits before anything is read,
// depth first with an explicit stack.
bool checkJsonBudget(const QJsonObject& root, QString* error, const std::atomic<bool>* cancel) {
    std::vector<QJsonValue> stack;
    stack.emplace_back(root);
    qint64 visited = 0;
    qint64 totalUnits = 0;
    auto charge = [&](qsizetype units) {
        if (units > kMaxStringUnits) {
            return fail(error, QStringLiteral("Playlist JSON string exceeds %1 characters.")
                                   .arg(kMaxStringUnits));
        }
        totalUnits += units;
        if (totalUnits > kMaxTotalStringUnits) {
            return fail(error,
                        QStringLiteral("Playlist JSON strings exceed %1 characters in total.")
                            .arg(kMaxTotalStringUnits));
        }
        return true;
    };
    const QString tooManyValues = QStringLiteral("Playlist JSON exceeds %1 values.");
    while (!stack.empty()) {
        const QJsonValue value = std::move(stack.back());
        stack.pop_back();
        if (cancelled(cancel, error)) {
            return false;
        }
        if (visited >= kMaxValues) {
            return fail(error, tooManyValues.arg(kMaxValues));
        }
        ++visited;
        switch (value.type()) {
            case QJsonValue::String:
                if (!charge(value.toString().size())) {
                    return false;
                }
                break;
            case QJsonValue::Array: {
                const QJsonArray array = value.toArray();
                if (visited + qint64(stack.size()) + array.size() > kMaxValues) {
                    return fail(error, tooManyValues.arg(kMaxValues));
                }
                for (const QJsonValue& element : array) {
                    stack.push_back(element);
                }
                break;
            }
            case QJsonValue::Object: {
                const QJsonObject object = value.toObject();
                if (visited + qint64(stack.size()) + object.size() > kMaxValues) {
                    return fail(error, tooManyValues.arg(kMaxValues));
                }
                for (auto it = object.begin(); it != object.end(); ++it) {
                    if (!charge(it.key().size())) {
                        return false;
                    }
                    stack.push_back(it.value());
                }
                break;
            }
            default:
                break;
        }
    }
    return true;
}

QString memberPath(const QString& path, const QString& key) {
    return path + QLatin1Char('.') + key;
}

bool readString(const QJsonObject& o, const QString& key, const QString& path, QString* out,
                QString* error) {
    const QJsonValue value = o.value(key);
    if (!value.isString()) {
        return fail(error, QStringLiteral("%1.%2 must be a string.").arg(path, key));
    }
    *out = value.toString();
    return true;
}

bool readInteger(const QJsonObject& o, const QString& key, const QString& path, qint64 minimum,
                 qint64 maximum, qint64* out, QString* error) {
    const QJsonValue value = o.value(key);
    if (!value.isDouble()) {
        return fail(error, QStringLiteral("%1.%2 must be an integer.").arg(path, key));
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number || number < double(minimum)
        || number > double(maximum)) {
        return fail(error,
                    QStringLiteral("%1.%2 is outside the supported integer range.").arg(path, key));
    }
    // Integers the parser kept exact are taken as they are; others are exact doubles here.
    const qint64 integer = value.toInteger(qint64(number));
    if (integer < minimum || integer > maximum) {
        return fail(error,
                    QStringLiteral("%1.%2 is outside the supported integer range.").arg(path, key));
    }
    *out = integer;
    return true;
}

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

bool parseOptionalFade(const QJsonObject& o, const QString& key, const QString& path,
                       bool* enabled, qint64* durationMs, QString* error) {
    return !o.contains(key) || parseFade(o, key, path, enabled, durationMs, error);
}

// A word of the enumeration, or a failure for any other value (also a non-string).
template <typename Enum>
bool readWord(const QJsonValue& value, bool (*parse)(const QString&, Enum*), Enum* out) {
    return value.isString() && parse(value.toString(), out);
}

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
        || !parseFade(o, QStringLiteral("fadeOut"), path, &s->fadeOutEnabled,
                      &s->fadeOutDurationMs, error)
        || !parseOptionalFade(o, QStringLiteral("endCrossfade"), path, &s->endCrossfadeEnabled,
                              &s->endCrossfadeDurationMs, error)) {
        return false;
    }
    const QJsonValue target = o.value(QLatin1String("gotoTargetItemId"));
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
    if (o.contains(count) != o.contains(repeatEnd)) {
        return fail(error,
                    QStringLiteral("%1.repeatCount and %1.repeatEndMode must be provided together.")
                        .arg(path));
    }
    if (o.contains(count)) {
        if (!o.value(count).isNull()
            && !readInt(o, count, path, 1, kMaxRepeatCount, &s->repeatCount, error)) {
            return false;
        }
        const QJsonValue word = o.value(repeatEnd);
        if (!word.isNull() && !readWord(word, parseRepeatEndMode, &s->repeatEndMode)) {
            return fail(error, QStringLiteral("%1.repeatEndMode is not supported.").arg(path));
        }
    }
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
    return readInt(o, QStringLiteral("nominalVolumeTenthsDb"), path, -kMaxPositiveInt32 - 1,
                   kMaxPositiveInt32, &s->nominalVolumeTenthsDb, error);
}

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
    item->itemNumber = row + 1;
    item->playlistNumber = playlistNumber;
    if (!readString(o, QStringLiteral("filePath"), path, &item->filePath, error)
        || !readString(o, QStringLiteral("displayName"), path, &item->displayName, error)) {
        return false;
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
        item->powerPointMode = item->sourceType == PlaylistSourceType::PowerPoint
                                       && item->mediaType == PlaylistMediaType::Presentation
                                   ? PlaylistPowerPointMode::Native
                                   : PlaylistPowerPointMode::None;
    }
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
    return readSettings(o.value(QLatin1String("settings")), path + QStringLiteral(".settings"),
                        &item->settings, error);
}

}  // namespace

QByteArray PlaylistDocumentIo::toJson(const PlaylistModelSnapshot& snapshot) {
    QHash<int, QJsonArray> itemsByPlaylist;
    for (const PlaylistItemState& item : snapshot.items) {
        itemsByPlaylist[item.playlistNumber].append(itemJson(item));
    }
    QJsonArray playlists;
    for (const PlaylistState& playlist : snapshot.playlists) {
        QJsonObject o;
        o.insert(QLatin1String("number"), playlist.number);
        o.insert(QLatin1String("name"), playlist.name);
        o.insert(QLatin1String("mode"), playlist.mode == PlaylistMode::Bgm
                                            ? playlistModeWord(PlaylistMode::Bgm)
                                            : playlistModeWord(PlaylistMode::Standard));
        o.insert(QLatin1String("manualCrossfadeEnabled"), playlist.manualCrossfadeEnabled);
        o.insert(QLatin1String("items"), itemsByPlaylist.value(playlist.number));
        playlists.append(o);
    }
    QJsonObject root;
    root.insert(QLatin1String("format"), kFormat);
    root.insert(QLatin1String("version"), kFormatVersion);
    root.insert(QLatin1String("documentId"), snapshot.documentId);
    root.insert(QLatin1String("nextItemId"), QString::number(snapshot.nextItemId));
    root.insert(QLatin1String("macros"), MacroDocumentIo::toJson(snapshot.macros));
    root.insert(QLatin1String("activePlaylistNumber"), snapshot.activePlaylistNumber);
    root.insert(QLatin1String("playlists"), playlists);
    root.insert(QLatin1String("manualCrossfadeDurationMs"), snapshot.manualCrossfadeDurationMs);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

std::optional<PlaylistModelSnapshot> PlaylistDocumentIo::fromJson(
    const QByteArray& json, QString* error, const std::atomic<bool>* cancel) {
    if (cancelled(cancel, error)) {
        return std::nullopt;
    }
    if (json.size() > kMaxDocumentBytes) {
        fail(error, QStringLiteral("Playlist JSON exceeds %1 bytes.").arg(kMaxDocumentBytes));
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (cancelled(cancel, error)) {
        return std::nullopt;
    }
    if (parseError.error != QJsonParseError::NoError) {
        fail(error, QStringLiteral("Invalid JSON at offset %1: %2")
                        .arg(parseError.offset)
                        .arg(parseError.errorString()));
        return std::nullopt;
    }
    if (!document.isObject()) {
        fail(error, QStringLiteral("The playlist document root must be an object."));
        return std::nullopt;
    }
    const QJsonObject root = document.object();
    if (!checkJsonBudget(root, error, cancel)) {
        return std::nullopt;
    }
    if (root.value(QLatin1String("format")).toString() != kFormat) {
        fail(error, QStringLiteral("This is not a Tavrin playlist document."));
        return std::nullopt;
    }
    const QString rootPath = QStringLiteral("root");
    qint64 version = 0;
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
        if (QUuid::fromString(text).isNull()) {
            fail(error, QStringLiteral("root.documentId must be a UUID."));
            return std::nullopt;
        }
        snapshot.documentId = text;
    }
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
    if (snapshot.playlists.isEmpty()) {
        fail(error, QStringLiteral("The playlist document contains no playlists."));
        return std::nullopt;
    }
    if (!numbers.contains(snapshot.activePlaylistNumber)) {
        fail(error, QStringLiteral("The active playlist number does not exist."));
        return std::nullopt;
    }
    const std::optional<quint64> next = PlaylistModel::nextItemIdForSnapshot(snapshot, error);
    if (!next) {
        return std::nullopt;
    }
    snapshot.nextItemId = *next;
    if (error) {
        error->clear();
    }
    return snapshot;
}
