/*
 * Turns the stored settings into one flat JSON object and decides whether such an object is
 * acceptable, both driven by a single table of keys, defaults and rules. The table is built on
 * first use and stays constant afterwards. Reading starts from a copy of the defaults, converts
 * stored values to the JSON type of their default and overwrites where they differ; it applies no
 * range or format rules to plain values. Checking tests a given object key by key, then against
 * two rules that span a pair of keys, and logs the first key refused. Nothing here writes to the
 * settings store, so saving an accepted object is left to the caller.
 */
#include "settings/controller_settings_snapshot.h"

#include "frame/application_log.h"
#include "midi/midi_control_settings.h"
#include "operations/shortcut_settings.h"
#include "switchers/roland_switcher_profiles.h"

#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QTimeZone>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace tavrin {
namespace {

// Counted in UTF-16 units, as QString::size() does. Limits the texts of the table and the values
// of mapping keys alike.
constexpr qsizetype kMaximumTextLength = 32768;
constexpr qsizetype kMaximumOutputNameLength = 200;
constexpr qsizetype kMaximumTestPatterns = 512;
constexpr qsizetype kMaximumTestPatternLength = 4096;
// The largest unsigned 32-bit value. A double holds it exactly, so the cast to quint64 in
// validText loses nothing.
constexpr double kMaximumModeId = 4294967295.0;

// These keys are named because code outside the table refers to them too; the spelling has to
// match the table entry, or the special handling would miss it.
const QString kTestPatternsKey = QStringLiteral("testPatterns/entries");
const QString kWarning1Key = QStringLiteral("operatorMonitor/timerWarning1Minutes");
const QString kWarning2Key = QStringLiteral("operatorMonitor/timerWarning2Minutes");
const QString kAtemEnabledKey = QStringLiteral("switcher/atem/enabled");
const QString kRolandEnabledKey = QStringLiteral("switcher/rolandV8Hd/enabled");

// Picks the check beyond the JSON type. Flags use None because a matching type is all they need.
// Numbers are checked against their bounds by type, so a numeric entry made without bounds would
// accept nothing but 0.
enum class Rule {
    None,
    Range,
    AbsolutePath,
    Shortcuts,
    Midi,
    Skin,
    Colour,
    Language,
    TimeZone,
    OutputName,
    FillFormat,
    Channel,
    ModeId,
    RolandModel,
    RolandProfiles,
    Host,
    TestPatterns,
};

// One setting. The JSON type of `fallback` is also the type demanded of new values and the type
// stored values are converted to, so changing a default's type changes both directions.
struct Entry {
    QString key;
    QJsonValue fallback;
    Rule rule = Rule::None;
    // Inclusive bounds, read for numeric entries and left at 0 for the others.
    int lowest = 0;
    int highest = 0;
    // The default as the settings file holds it, the fallback of every read.
    QVariant stored;
    // The default as a string, kept so that reading a text setting compares two strings without
    // unpacking the JSON value again. Empty for defaults that are not strings.
    QString fallbackText;
};

// `byKey` points into the buffer of `entries`, so the vector must not grow, shrink or be reordered
// once the hash is filled.
struct Table {
    std::vector<Entry> entries;  // ascending key order
    QHash<QString, const Entry*> byKey;
    QJsonObject defaults;
};

// Leaves `stored` and `fallbackText` unset; table() derives them from the fallback for all entries
// in one place.
Entry makeEntry(const QString& key, const QJsonValue& fallback, Rule rule = Rule::None,
                int lowest = 0, int highest = 0) {
    Entry result;
    result.key = key;
    result.fallback = fallback;
    result.rule = rule;
    result.lowest = lowest;
    result.highest = highest;
    return result;
}

// With no rule given, any text up to the general length limit is accepted.
Entry text(const char* key, const char* fallback, Rule rule = Rule::None) {
    return makeEntry(QString::fromLatin1(key), QString::fromLatin1(fallback), rule);
}

Entry flag(const char* key, bool fallback) {
    return makeEntry(QString::fromLatin1(key), fallback);
}

// Both bounds are allowed values: a font size with bounds 8 and 48 accepts 8 and 48 but not 7 or
// 49.
Entry number(const char* key, int fallback, int lowest, int highest) {
    return makeEntry(QString::fromLatin1(key), fallback, Rule::Range, lowest, highest);
}

Entry object(const char* key, const QJsonObject& fallback, Rule rule) {
    return makeEntry(QString::fromLatin1(key), fallback, rule);
}

// Numbers become integers rather than doubles, in line with the whole-number rule of validValue. A
// null falls through to an invalid QVariant, which is harmless for the test-pattern list because
// its read does not use `stored`.
QVariant storedForm(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            return value.toBool();
        case QJsonValue::Double:
            return value.toInteger();
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Object:
            return value.toObject().toVariantMap();
        default:
            return QVariant();
    }
}

// A function-local static is initialised once, on the first call, even when threads race for it.
// Callers may keep references and Entry pointers, as the table is never changed or freed before
// program exit.
const Table& table() {
    static const Table built = [] {
        // The entries may be listed in any order, but a key must appear once: a second entry would
        // replace the first in `byKey` and `defaults` while both stayed in `entries`.
        std::vector<Entry> entries = {
            text("files/stillCaptureDirectory", "", Rule::AbsolutePath),
            text("files/documentConversionDirectory", "", Rule::AbsolutePath),
            object("shortcuts/bindings", QJsonObject(), Rule::Shortcuts),
            object("midi/control", midiControl::defaults(), Rule::Midi),
            text("appearance/controllerSkin", "hardware", Rule::Skin),
            text("player/backgroundColor", "#000000", Rule::Colour),
            flag("privacy/sendActivityNotice", false),
            flag("updates/checkAutomatically", true),
            number("accessibility/textSize", 0, 0, 2),
            text("ui/language", "en", Rule::Language),
            text("time/timeZone", "Asia/Tokyo", Rule::TimeZone),
            flag("time/remainingTotal", false),
            text("time/fontFamily", ""),
            number("time/fontSize", 12, 8, 48),
            text("operatorMonitor/screen", ""),
            flag("operatorMonitor/information", false),
            flag("operatorMonitor/remaining", true),
            flag("operatorMonitor/file", true),
            flag("operatorMonitor/modes", true),
            flag("operatorMonitor/rate", true),
            flag("operatorMonitor/pages", true),
            flag("operatorMonitor/timerEnabled", false),
            number("operatorMonitor/timerDurationSeconds", 300, 1, 59999),
            number("operatorMonitor/timerWarning1Minutes", 2, 0, 999),
            number("operatorMonitor/timerWarning2Minutes", 1, 0, 999),
            text("operatorMonitor/timerWarning1Color", "#ffe900", Rule::Colour),
            text("operatorMonitor/timerWarning2Color", "#f55700", Rule::Colour),
            text("video/gpuAdapterId", ""),
            flag("video/softwareDecoding", false),
            flag("video/programOutput4k", false),
            flag("virtualCamera/enabled", false),
            makeEntry(kTestPatternsKey, QJsonValue(QJsonValue::Null), Rule::TestPatterns),
            flag("networkVideo/outputEnabled", false),
            flag("networkVideo/inputEnabled", false),
            text("networkVideo/outputName", "", Rule::OutputName),
            flag("networkVideo/compositeEnabled", true),
            flag("networkVideo/fillEnabled", false),
            flag("networkVideo/keyEnabled", false),
            flag("networkVideo/alphaEnabled", false),
            text("networkVideo/fillFormat", "straight", Rule::FillFormat),
            flag("deckLink/inputEnabled", true),
            flag("deckLink/outputEnabled", false),
            text("deckLink/outputChannel", "", Rule::Channel),
            text("deckLink/outputMode", "0", Rule::ModeId),
            text("deckLink/inputMode", "0", Rule::ModeId),
            flag("deckLink/compositeEnabled", true),
            flag("deckLink/fillEnabled", false),
            flag("deckLink/keyEnabled", false),
            text("deckLink/fillFormat", "straight", Rule::FillFormat),
            text("deckLink/fillChannel", "", Rule::Channel),
            text("deckLink/keyChannel", "", Rule::Channel),
            text("deckLink/fillMode", "0", Rule::ModeId),
            text("deckLink/keyMode", "0", Rule::ModeId),
            number("playlist/editActivationMode", 0, 0, 1),
            flag("playlist/autoSelectNextItemAfterOnAir", false),
            flag("playlist/preferAudioAlbumArt", false),
            flag("onAir/allowSameItemRetake", false),
            flag("onAir/toggleMode", false),
            flag("onAir/showPlaybackRateControls", true),
            flag("onAir/disableFtbButton", false),
            flag("audio/showBgmPlayerControls", false),
            text("audio/programOutputDeviceId", ""),
            text("audio/editPflOutputDeviceId", ""),
            flag("audio/useDefaultWhenMissing", false),
            flag("audio/useVstPlugins", false),
            text("audio/vst/edit/path", ""),
            text("audio/vst/edit/uid", ""),
            text("audio/vst/item/path", ""),
            text("audio/vst/item/uid", ""),
            text("audio/vst/master/path", ""),
            text("audio/vst/master/uid", ""),
            text("switcher/roland/model", "v8hd", Rule::RolandModel),
            object("switcher/roland/profiles", QJsonObject(), Rule::RolandProfiles),
            flag("switcher/rolandV8Hd/enabled", false),
            number("switcher/rolandV8Hd/sourceNumber", 1, 1, 8),
            flag("switcher/rolandV8Hd/takeProgramWhenOnAir", false),
            flag("switcher/rolandV8Hd/takeOnAirWhenProgramSelected", false),
            flag("switcher/rolandV8Hd/ftbFollowsProgram", false),
            text("switcher/rolandVr50Hd/host", "", Rule::Host),
            number("switcher/rolandVr50Hd/port", 8023, 1, 65535),
            number("switcher/rolandVr50Hd/sourceNumber", 1, 1, 4),
            flag("switcher/rolandVr50Hd/takeProgramWhenOnAir", false),
            flag("switcher/rolandVr50Hd/takeOnAirWhenProgramSelected", false),
            flag("switcher/rolandVr50Hd/ftbFollowsProgram", false),
            flag("switcher/atem/enabled", false),
            number("switcher/atem/sourceNumber", 1, 1, 40),
            flag("switcher/atem/takeProgramWhenOnAir", false),
            flag("switcher/atem/takeOnAirWhenProgramSelected", false),
            flag("switcher/atem/ftbFollowsProgram", false),
        };
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.key < b.key; });
        Table result;
        result.entries = std::move(entries);
        // Runs after the sort, so the derived fields are filled in place on entries that no longer
        // move.
        for (Entry& entry : result.entries) {
            entry.stored = storedForm(entry.fallback);
            entry.fallbackText = entry.fallback.toString();
            result.defaults.insert(entry.key, entry.fallback);
        }
        // The addresses are taken last, when the vector has its final order and size. Returning
        // `result` keeps them valid, since moving a vector hands over its buffer instead of
        // copying the elements.
        for (const Entry& entry : result.entries)
            result.byKey.insert(entry.key, &entry);
        return result;
    }();
    return built;
}

const QString kMappingPrefix = QStringLiteral("audio/uvcMappings/");

// Puts the snapshot form of a stored value into `snapshot`, which holds the defaults already:
// an equal value is left alone, since writing into the object costs more than comparing.
void storeSnapshotValue(QJsonObject* snapshot, const Entry& entry, const QVariant& value) {
    // Skipping an equal value still gives the right result, because the snapshot already carries
    // the default under that key.
    const auto keepUnlessDefault = [&](const QJsonValue& converted) {
        if (converted != entry.fallback)
            snapshot->insert(entry.key, converted);
    };
    // These two rules come before the switch on type because their defaults are objects as well:
    // the general object case would store the raw map without passing it through its own
    // conversion.
    switch (entry.rule) {
        case Rule::Midi:
            keepUnlessDefault(midiControl::normalized(QJsonObject::fromVariantMap(value.toMap())));
            return;
        case Rule::RolandProfiles:
            keepUnlessDefault(publicRolandProfilesJson(QJsonObject::fromVariantMap(value.toMap())));
            return;
        default:
            break;
    }
    // The type of the default decides, not that of the stored variant: an INI-backed store hands
    // values back as strings, so "true" becomes a JSON true and "12" the number 12. Text that is
    // no number converts to 0.
    switch (entry.fallback.type()) {
        case QJsonValue::Bool:
            if (value.toBool() != entry.fallback.toBool())
                snapshot->insert(entry.key, value.toBool());
            return;
        case QJsonValue::Double:
            if (value.toLongLong() != entry.fallback.toInteger())
                snapshot->insert(entry.key, value.toLongLong());
            return;
        case QJsonValue::Object:
            keepUnlessDefault(QJsonObject::fromVariantMap(value.toMap()));
            return;
        default: {
            const QString text = value.toString();
            if (text != entry.fallbackText)
                snapshot->insert(entry.key, text);
            return;
        }
    }
}

// hasMatch() is satisfied by a match anywhere in the text, so callers pass anchored patterns to
// have the whole text tested.
bool matches(const QRegularExpression& pattern, const QString& text) {
    return pattern.match(text).hasMatch();
}

bool isAbsoluteFilePath(const QString& path) {
    // Resource paths (":/...") count as absolute to the toolkit, never to a settings value.
    return QDir::isAbsolutePath(path) && !path.startsWith(u':');
}

// A QString can carry NUL characters in its middle, where a C string would end.
bool hasNul(const QString& text) {
    return text.contains(QChar(u'\0'));
}

// Null means that no list is set and is the default; an empty array is a list with nothing in it.
// Both are accepted and stay distinct. One bad element refuses the whole list.
bool validTestPatterns(const QJsonValue& value) {
    if (value.isNull())
        return true;
    if (!value.isArray())
        return false;
    const QJsonArray entries = value.toArray();
    if (entries.size() > kMaximumTestPatterns)
        return false;
    static const QString builtin = QStringLiteral("builtin:");
    QSet<QString> seen;
    for (const QJsonValue& element : entries) {
        if (!element.isString())
            return false;
        const QString entry = element.toString();
        if (entry.isEmpty() || entry.size() > kMaximumTestPatternLength || hasNul(entry))
            return false;
        // A built-in entry needs a name without a slash: "builtin:bars" passes, "builtin:" and
        // "builtin:a/b" do not. Anything without the prefix must be an absolute path.
        if (entry.startsWith(builtin)) {
            const QString name = entry.mid(builtin.size());
            if (name.isEmpty() || name.contains(u'/'))
                return false;
        } else if (!isAbsoluteFilePath(entry)) {
            return false;
        }
        // Duplicates are found without regard to case, so "/img/A.png" and "/img/a.png" cannot
        // stand in one list. Only the comparison uses the folded form.
        const QString folded = entry.toCaseFolded();
        if (seen.contains(folded))
            return false;
        seen.insert(folded);
    }
    return true;
}

// The patterns are static so that they are compiled once. anchoredPattern() also groups its
// argument, which the mode pattern needs: without the group the anchors would bind to one side of
// the "|" each.
bool validText(Rule rule, const QString& text) {
    static const QRegularExpression colour(
        QRegularExpression::anchoredPattern(QStringLiteral("#[0-9a-fA-F]{6}")));
    static const QRegularExpression channel(
        QRegularExpression::anchoredPattern(QStringLiteral("decklink://-?[0-9]+/[0-9]+/[0-9]+/0")));
    static const QRegularExpression modeId(
        QRegularExpression::anchoredPattern(QStringLiteral("0|[1-9][0-9]{0,9}")));
    // Comes before the switch, so no pattern or address check runs on a text of unbounded length.
    if (text.size() > kMaximumTextLength)
        return false;
    switch (rule) {
        case Rule::AbsolutePath:
            return text.isEmpty() || (isAbsoluteFilePath(text) && !hasNul(text));
        case Rule::Skin:
            return text == QLatin1String("hardware") || text == QLatin1String("material-dark")
                   || text == QLatin1String("tavrin-clasic");
        case Rule::Colour:
            return matches(colour, text);
        case Rule::Language:
            return text == QLatin1String("en") || text == QLatin1String("ja");
        case Rule::TimeZone:
            // Empty is a valid choice here, as it is for paths, channels and hosts, and must be
            // let through before the lookup.
            return text.isEmpty() || QTimeZone::isTimeZoneIdAvailable(text.toUtf8());
        case Rule::OutputName:
            return text.size() <= kMaximumOutputNameLength && !hasNul(text);
        case Rule::FillFormat:
            return text == QLatin1String("straight") || text == QLatin1String("premultiplied");
        case Rule::Channel:
            return text.isEmpty() || matches(channel, text);
        case Rule::ModeId:
            // The pattern allows up to ten digits and no leading zero, which cannot overflow 64
            // bits, and the comparison then trims the rest: "4294967295" passes, "4294967296"
            // matches the pattern but is refused, "07" fails the pattern.
            return matches(modeId, text) && text.toULongLong() <= quint64(kMaximumModeId);
        case Rule::RolandModel:
            return isRolandSwitcherModel(text);
        case Rule::Host:
            return text.isEmpty() || isRolandHostAddress(text);
        default:
            return true;
    }
}

bool validValue(const Entry& entry, const QJsonValue& value) {
    // Must precede the type comparison: the default is null while a set list is an array, so that
    // comparison would refuse every list.
    if (entry.rule == Rule::TestPatterns)
        return validTestPatterns(value);
    // No conversion is attempted: the string "12" is refused for a numeric setting, and null is
    // refused here for all remaining keys.
    if (value.type() != entry.fallback.type())
        return false;
    switch (value.type()) {
        case QJsonValue::String:
            return validText(entry.rule, value.toString());
        case QJsonValue::Double: {
            const double number = value.toDouble();
            // JSON has one number type, so whole numbers are recognised by value: 12.0 passes,
            // 12.5 does not.
            return number == std::trunc(number) && number >= entry.lowest
                   && number <= entry.highest;
        }
        case QJsonValue::Object:
            if (entry.rule == Rule::Shortcuts)
                return shortcutSettings::validationError(value.toObject()).isEmpty();
            if (entry.rule == Rule::Midi)
                return midiControl::validationError(value.toObject()).isEmpty();
            if (entry.rule == Rule::RolandProfiles)
                return validRolandProfilesJson(value.toObject());
            return true;
        default:
            return true;
    }
}

// The key the first refusal falls on; none when `values` may be written.
std::optional<QString> firstRefusedKey(const QJsonObject& values) {
    // Checks just the keys present; a missing key is no refusal, so a partial object can pass.
    const Table& t = table();
    for (auto it = values.begin(); it != values.end(); ++it) {
        const auto entry = t.byKey.constFind(it.key());
        // Keys outside the table are accepted in one form, a mapping key with a string value
        // within the length limit. Any other unknown key refuses the whole object.
        if (entry == t.byKey.constEnd()) {
            if (!controllerSettings::isMapping(it.key()) || !it.value().isString()
                || it.value().toString().size() > kMaximumTextLength)
                return it.key();
            continue;
        }
        if (!validValue(**entry, it.value()))
            return it.key();
    }
    // The first warning may not be smaller than the second; equal values pass. Missing keys count
    // as 2 and 1, which must stay equal to the table's defaults. An object holding just a second
    // warning of 3 is refused, because 2 < 3. Types are already verified by the loop.
    if (values.value(kWarning1Key).toInt(2) < values.value(kWarning2Key).toInt(1))
        return kWarning1Key;
    // The two switchers may not both be enabled. A missing flag counts as off, and the refusal is
    // reported on the ATEM key even if the Roland one was changed.
    if (values.value(kAtemEnabledKey).toBool(false)
        && values.value(kRolandEnabledKey).toBool(false))
        return kAtemEnabledKey;
    return std::nullopt;
}

}  // namespace

// The result has every key of the table plus the mapping keys found. It shows what is stored, so a
// number outside its bounds appears unchanged and would be refused if passed to valid().
QJsonObject controllerSettingsSnapshot(const QSettings& settings) {
    const Table& t = table();
    // Built on the defaults, so only values that differ are written into the object: inserting
    // every key anew costs far more than reading it.
    QJsonObject snapshot = t.defaults;
    // One listing serves both the mapping keys and the presence of the test-pattern list: a
    // stored empty list reads back like a missing key.
    bool testPatternsStored = false;
    const QStringList keys = settings.allKeys();
    QStringList mappingKeys;
    for (const QString& key : keys) {
        if (key == kTestPatternsKey)
            testPatternsStored = true;
        else if (controllerSettings::isMapping(key))
            mappingKeys.append(key);
    }
    // The test-pattern list keeps its null default unless its key was in the listing. A stored
    // empty list thus comes out as an empty array, not as null.
    for (const Entry& entry : t.entries) {
        if (entry.rule == Rule::TestPatterns) {
            if (testPatternsStored)
                snapshot.insert(entry.key, QJsonArray::fromStringList(
                                               settings.value(entry.key).toStringList()));
            continue;
        }
        storeSnapshotValue(&snapshot, entry, settings.value(entry.key, entry.stored));
    }
    // Mapping keys have no defaults, so those found are inserted without comparison and absent
    // ones leave no trace in the snapshot.
    for (const QString& key : mappingKeys)
        snapshot.insert(key, settings.value(key).toString());
    return snapshot;
}

namespace controllerSettings {

// The reference stays valid until program exit. The object holds the table's keys alone, with null
// for the test-pattern list and no mapping keys.
const QJsonObject& defaults() {
    return table().defaults;
}

bool isMapping(const QString& key) {
    // The pattern "audio/uvcMappings/[0-9a-f]{64}" checked by hand: the snapshot lists every key
    // twice a second, and a regular-expression match per key cost as much as reading its value.
    constexpr qsizetype kDigestLength = 64;
    // The prefix has 18 characters, so a key must be exactly 82 long. The size test comes first
    // and turns most other keys away with one comparison; it also guarantees that the loop below
    // sees 64 characters.
    if (key.size() != kMappingPrefix.size() + kDigestLength || !key.startsWith(kMappingPrefix))
        return false;
    for (qsizetype i = kMappingPrefix.size(); i < key.size(); ++i) {
        // Uppercase A to F is refused, so a digest has a single spelling and cannot appear under
        // two keys that differ in case.
        const char16_t c = key.at(i).unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// Stops at the first refusal, so an object with several bad values is logged with one key.
bool valid(const QJsonObject& values) {
    const std::optional<QString> refused = firstRefusedKey(values);
    if (!refused)
        return true;
    // The key only: values may be paths or names the operator would not want in a log.
    constexpr qsizetype kShownKeyLength = 200;
    // An unknown key comes straight from the given object and may be of any length, so it is cut
    // to 200 characters before it reaches the log.
    writeApplicationLog(
        QStringLiteral("WARN"), QStringLiteral("SETTINGS"),
        QStringLiteral("Settings refused at key \"%1\"").arg(refused->left(kShownKeyLength)));
    return false;
}

}  // namespace controllerSettings
}  // namespace tavrin
