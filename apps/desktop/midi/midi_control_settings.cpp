/*
 * Reads the MIDI control record from the settings, brings older records up to date and decides
 * whether a record may be used. load() passes the stored value through normalized() before
 * validationError(), so a binding that can be brought up to date is not refused; an error that
 * remains yields the defaults, not a partly filled record. Validation goes from the top level to
 * each binding alone and then to controls shared by two actions. The lists of ids and member names
 * are built on first use and shared from then on.
 */
#include "midi/midi_control_settings.h"

#include "operations/shortcut_settings.h"

#include <QHash>
#include <QJsonValue>
#include <QSet>
#include <QSettings>
#include <QVariant>

#include <cmath>

namespace tavrin::midiControl {
namespace {

constexpr qsizetype kMaximumDeviceLength = 512;
// Levels are tenths of a decibel: -960 is -96.0 dB and 60 is +6.0 dB.
constexpr int kLowestLevel = -960;
constexpr int kHighestLevel = 60;

QString member(const char* name) {
    return QString::fromLatin1(name);
}

const QStringList& volumeActionIds() {
    static const QStringList ids = {
        QStringLiteral("SetMasterVolume"), QStringLiteral("SetItemVolume"),
        QStringLiteral("SetEditVolume"), QStringLiteral("SetBgmVolume")};
    return ids;
}

const QStringList& cachedActionIds() {
    // Built once, on the first call, and C++ makes that initialisation safe across threads. The
    // order matters, because the settings page uses a position in this list as its table row.
    static const QStringList ids = [] {
        namespace ss = tavrin::shortcutSettings;
        QStringList list;
        const QList<ss::Definition>& definitions = ss::definitions();
        for (ss::Action action : ss::displayOrder())
            list.append(definitions.at(action).key);
        for (const ss::FixedDefinition& fixed : ss::fixedDefinitions())
            list.append(fixed.key);
        list += volumeActionIds();
        return list;
    }();
    return ids;
}

const QSet<QString>& bindableIds() {
    static const QSet<QString> ids(cachedActionIds().begin(), cachedActionIds().end());
    return ids;
}

const QSet<QString>& bindingMembers() {
    static const QSet<QString> names = {
        QStringLiteral("type"),    QStringLiteral("channel"), QStringLiteral("number"),
        QStringLiteral("mode"),    QStringLiteral("pickup"),  QStringLiteral("reverse"),
        QStringLiteral("minimum"), QStringLiteral("maximum"), QStringLiteral("scale")};
    return names;
}

const QSet<QString>& modeNames() {
    static const QSet<QString> names = {
        QStringLiteral("absolute"), QStringLiteral("twos-complement"),
        QStringLiteral("binary-offset"), QStringLiteral("signed-bit"),
        QStringLiteral("signed-bit-2")};
    return names;
}

// A number held as text fails at isDouble(). 5.0 passes because truncation leaves it unchanged,
// while 5.5 fails; both bounds are allowed values.
bool wholeNumberIn(const QJsonValue& value, double lowest, double highest) {
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return number >= lowest && number <= highest && number == std::trunc(number);
}

// Steps 1 to 11 of a binding: everything but the control taken twice.
bool bindingValid(const QString& actionId, const QJsonValue& value) {
    if (!bindableIds().contains(actionId) || !value.isObject())
        return false;
    const QJsonObject binding = value.toObject();
    // One unknown member refuses the binding, so a new member must be added to bindingMembers()
    // before any record may contain it.
    for (auto it = binding.begin(); it != binding.end(); ++it)
        if (!bindingMembers().contains(it.key()))
            return false;
    const bool volume = isVolume(actionId);
    const QJsonValue type = binding.value(member("type"));
    // Volume actions accept "cc" alone, other actions "cc" or "note". A missing type is undefined,
    // equals neither and is refused.
    if (type != QJsonValue(member("cc")) && (volume || type != QJsonValue(member("note"))))
        return false;
    if (!wholeNumberIn(binding.value(member("channel")), 1, 16)
        || !wholeNumberIn(binding.value(member("number")), 0, 127))
        return false;
    const QJsonValue mode = binding.value(member("mode"));
    // Undefined means the member is absent, which is allowed. A JSON null is not undefined, so it
    // is refused here and in the optional checks below.
    if (!mode.isUndefined() && !(mode.isString() && modeNames().contains(mode.toString())))
        return false;
    for (const char* flag : {"pickup", "reverse"}) {
        const QJsonValue flagValue = binding.value(member(flag));
        if (!flagValue.isUndefined() && !flagValue.isBool())
            return false;
    }
    const QJsonValue scale = binding.value(member("scale"));
    if (!scale.isUndefined() && scale != QJsonValue(member("fader")))
        return false;
    const QJsonValue minimum = binding.value(member("minimum"));
    const QJsonValue maximum = binding.value(member("maximum"));
    if (!minimum.isUndefined() && !wholeNumberIn(minimum, kLowestLevel, kHighestLevel))
        return false;
    if (!maximum.isUndefined() && !wholeNumberIn(maximum, kLowestLevel, kHighestLevel))
        return false;
    // A missing end counts as the end of the full range. A minimum of 60 with no maximum therefore
    // fails, as 60 >= 60, while a minimum of 0 alone passes.
    if (minimum.toDouble(kLowestLevel) >= maximum.toDouble(kHighestLevel))
        return false;
    if (!volume && mode.toString(member("absolute")) != member("absolute"))
        return false;
    return true;
}

// Gives "cc/1/7" for controller 7 on channel 1. The slashes keep "cc/1/12" and "cc/11/2" apart,
// which would be equal if the digits were simply joined.
QString controlKey(const QJsonObject& binding) {
    return binding.value(member("type")).toString() + u'/'
           + QString::number(binding.value(member("channel")).toInt()) + u'/'
           + QString::number(binding.value(member("number")).toInt());
}

}  // namespace

QJsonObject defaults() {
    return QJsonObject{{member("enabled"), false},
                       {member("device"), QString()},
                       {member("bindings"), QJsonObject()}};
}

QJsonObject load(const QSettings& settings) {
    const QVariant stored = settings.value(QStringLiteral("midi/control"));
    if (!stored.isValid())
        return defaults();
    // A stored value that is not a map turns into an empty object, which fails validation for its
    // missing members and so also ends in the defaults.
    const QJsonObject record = normalized(QJsonObject::fromVariantMap(stored.toMap()));
    if (!validationError(record).isEmpty())
        return defaults();
    return record;
}

QJsonObject normalized(QJsonObject record) {
    const QJsonValue bindingsValue = record.value(member("bindings"));
    if (!bindingsValue.isObject())
        return record;
    QJsonObject bindings = bindingsValue.toObject();
    // Retired action: a record still holding it would otherwise be refused as a whole.
    bindings.remove(QStringLiteral("ManualTransition"));
    for (const QString& actionId : volumeActionIds()) {
        const QJsonValue value = bindings.value(actionId);
        if (!value.isObject())
            continue;
        QJsonObject binding = value.toObject();
        // The "scale" member marks a binding as already brought up to date. Without this test, a
        // range of -600 to 0 chosen later would be widened again on each load.
        if (binding.contains(member("scale")))
            continue;
        // -60.0 to 0.0 dB was the whole range of the fader scale these records were made for.
        const QJsonValue minimum = binding.value(member("minimum"));
        const QJsonValue maximum = binding.value(member("maximum"));
        // Just the exact pair is widened: -600 and 0 become -960 and 60, while -600 and -100 stay
        // as they are.
        if (minimum.isDouble() && minimum.toDouble() == -600 && maximum.isDouble()
            && maximum.toDouble() == 0) {
            binding.insert(member("minimum"), kLowestLevel);
            binding.insert(member("maximum"), kHighestLevel);
        }
        binding.insert(member("scale"), member("fader"));
        bindings.insert(actionId, binding);
    }
    // Qt's JSON objects are values, so the changed copy has to be written back into the record.
    record.insert(member("bindings"), bindings);
    return record;
}

QString validationError(const QJsonObject& record) {
    const QString configuration = QStringLiteral("configuration");
    const QJsonValue enabled = record.value(member("enabled"));
    const QJsonValue device = record.value(member("device"));
    const QJsonValue bindingsValue = record.value(member("bindings"));
    // Three members in total, with all three known names present in the right type, leave no room
    // for an unknown one.
    if (record.size() != 3 || !enabled.isBool() || !device.isString() || !bindingsValue.isObject())
        return configuration;
    const QString deviceId = device.toString();
    if (deviceId.size() > kMaximumDeviceLength || deviceId.contains(QChar(u'\0')))
        return configuration;

    const QJsonObject bindings = bindingsValue.toObject();
    // Maps each control key to the action that took it first. If SetBgmVolume and SetItemVolume
    // both use "cc/1/7", the result is "SetItemVolume / SetBgmVolume"; the settings page
    // recognises a duplicate by that " / ".
    QHash<QString, QString> owners;
    // The object iterates in ascending order of action id.
    for (auto it = bindings.begin(); it != bindings.end(); ++it) {
        if (!bindingValid(it.key(), it.value()))
            return it.key();
        const QString control = controlKey(it.value().toObject());
        const auto owner = owners.constFind(control);
        if (owner != owners.constEnd())
            return it.key() + QStringLiteral(" / ") + *owner;
        owners.insert(control, it.key());
    }
    return QString();
}

QStringList actionIds() {
    return cachedActionIds();
}

bool isVolume(const QString& actionId) {
    return volumeActionIds().contains(actionId);
}

}  // namespace tavrin::midiControl
