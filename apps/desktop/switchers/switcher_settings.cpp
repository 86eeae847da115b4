/*
 * Loads and saves the switcher configuration as an INI file, and converts between that
 * configuration and the settings of the selected Roland model. Loading and saving use the same
 * keys and the same numeric limits, so a number written by one is accepted unchanged by the other.
 * The V-8HD and the VR-50HD MK II have key groups of their own, while other Roland models share
 * one map with an entry per model key. The last two functions hide that split from callers.
 * Nothing is cached: each load and each save opens the file again.
 */
#include "frame/controller_settings_location.h"
#include "switchers/switcher_control.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QSettings>

#include <algorithm>

namespace tavrin {

namespace {

// The keys of the V-8HD and ATEM groups, made once at start-up.
const QString kRolandEnabledKey = QStringLiteral("switcher/rolandV8Hd/enabled");
// The enabled key above applies to whichever Roland model is selected, despite its group; the keys
// from here to the FTB one hold V-8HD values only.
const QString kV8HdSourceKey = QStringLiteral("switcher/rolandV8Hd/sourceNumber");
const QString kV8HdTakeProgramKey = QStringLiteral("switcher/rolandV8Hd/takeProgramWhenOnAir");
const QString kV8HdTakeOnAirKey =
    QStringLiteral("switcher/rolandV8Hd/takeOnAirWhenProgramSelected");
const QString kV8HdFtbKey = QStringLiteral("switcher/rolandV8Hd/ftbFollowsProgram");
const QString kAtemEnabledKey = QStringLiteral("switcher/atem/enabled");
const QString kAtemSourceKey = QStringLiteral("switcher/atem/sourceNumber");
const QString kAtemTakeProgramKey = QStringLiteral("switcher/atem/takeProgramWhenOnAir");
const QString kAtemTakeOnAirKey = QStringLiteral("switcher/atem/takeOnAirWhenProgramSelected");
const QString kAtemFtbKey = QStringLiteral("switcher/atem/ftbFollowsProgram");

const QString kModelKey = QStringLiteral("switcher/roland/model");
const QString kProfilesKey = QStringLiteral("switcher/roland/profiles");
const QString kVr50HostKey = QStringLiteral("switcher/rolandVr50Hd/host");
const QString kVr50PortKey = QStringLiteral("switcher/rolandVr50Hd/port");
const QString kVr50SourceKey = QStringLiteral("switcher/rolandVr50Hd/sourceNumber");
const QString kVr50TakeProgramKey = QStringLiteral("switcher/rolandVr50Hd/takeProgramWhenOnAir");
const QString kVr50TakeOnAirKey =
    QStringLiteral("switcher/rolandVr50Hd/takeOnAirWhenProgramSelected");
const QString kVr50FtbKey = QStringLiteral("switcher/rolandVr50Hd/ftbFollowsProgram");

// The fallback covers a missing value and one that is not a number; a number out of range goes to
// the nearer limit instead. For the port, "abc" gives 8023 but 70000 gives 65535.
int number(const QSettings& settings, const QString& key, int fallback, int low, int high) {
    bool ok = false;
    const int value = settings.value(key, fallback).toInt(&ok);
    return std::clamp(ok ? value : fallback, low, high);
}

// A missing key reads as false. INI values come back as text, and Qt takes text as true unless it
// is empty, "0" or "false".
bool flag(const QSettings& settings, const QString& key) {
    return settings.value(key, false).toBool();
}

}  // namespace

// The variable is trimmed first, so one holding only spaces counts as unset.
QString switcherSettingsFilePath() {
    const QString path = qEnvironmentVariable("TAVRIN_SWITCHER_SETTINGS_FILE").trimmed();
    return path.isEmpty() ? controllerSettingsFilePath() : path;
}

SwitcherControlSettings loadSwitcherControlSettings() {
    const QSettings file(switcherSettingsFilePath(), QSettings::IniFormat);
    SwitcherControlSettings s;
    s.rolandEnabled = flag(file, kRolandEnabledKey);
    s.rolandModel = rolandSwitcherModel(file.value(kModelKey).toString());
    // A missing key gives an empty map, so the loop below then does nothing.
    const QJsonObject profiles = QJsonObject::fromVariantMap(file.value(kProfilesKey).toMap());
    for (auto member = profiles.begin(); member != profiles.end(); ++member) {
        // The key is checked before it is turned into a model. An entry skipped here is also gone
        // from the file after the next save, which rewrites the whole map from memory.
        if (!isRolandSwitcherModel(member.key()) || !member.value().isObject())
            continue;
        s.rolandProfiles.insert(
            member.key(),
            normalizeRolandSettings(rolandSwitcherModel(member.key()),
                                    rolandSettingsFromJson(member.value().toObject())));
    }
    s.rolandVr50HdHost = file.value(kVr50HostKey).toString().trimmed();
    // These limits are repeated in `saveSwitcherControlSettings`; change both together, or a saved
    // value may come back different.
    s.rolandVr50HdPort = number(file, kVr50PortKey, 8023, 1, 65535);
    s.rolandVr50HdSourceNumber = number(file, kVr50SourceKey, 1, 1, 4);
    s.rolandVr50HdTakeProgramWhenOnAir = flag(file, kVr50TakeProgramKey);
    s.rolandVr50HdTakeOnAirWhenProgramSelected = flag(file, kVr50TakeOnAirKey);
    s.rolandVr50HdFtbFollowsProgram = flag(file, kVr50FtbKey);
    s.rolandV8HdSourceNumber = number(file, kV8HdSourceKey, 1, 1, 8);
    s.rolandV8HdTakeProgramWhenOnAir = flag(file, kV8HdTakeProgramKey);
    s.rolandV8HdTakeOnAirWhenProgramSelected = flag(file, kV8HdTakeOnAirKey);
    s.rolandV8HdFtbFollowsProgram = flag(file, kV8HdFtbKey);
    s.atemEnabled = flag(file, kAtemEnabledKey);
    s.atemSourceNumber = number(file, kAtemSourceKey, 1, 1, 40);
    s.atemTakeProgramWhenOnAir = flag(file, kAtemTakeProgramKey);
    s.atemTakeOnAirWhenProgramSelected = flag(file, kAtemTakeOnAirKey);
    s.atemFtbFollowsProgram = flag(file, kAtemFtbKey);
    // Only the enabled flag is dropped. The Roland model and its values stay loaded, so they
    // survive a period of ATEM use.
    if (s.atemEnabled)
        s.rolandEnabled = false;
    return s;
}

// Works on a const reference, so clamping and normalising change what is written but not the
// caller's copy. A caller that needs the stored values has to load them again.
bool saveSwitcherControlSettings(const SwitcherControlSettings& s) {
    // The platform check covers only a Roland link that would really be used. An unsupported model
    // can still be saved while disabled, or while ATEM is enabled, since Roland is then written as
    // off.
    if (s.rolandEnabled && !s.atemEnabled && !rolandSwitcherSupported(s.rolandModel))
        return false;
    const QString path = switcherSettingsFilePath();
    // It holds switcher passwords: a new file is made owner-only before anything is written.
    if (!QFileInfo::exists(path) && !ensurePrivateSettingsFile(path))
        return false;
    QSettings file(path, QSettings::IniFormat);
    // Applies the same precedence as loading: with both flags set, the file gets Roland false and
    // ATEM true.
    file.setValue(kRolandEnabledKey, s.rolandEnabled && !s.atemEnabled);
    file.setValue(kModelKey, QString::fromLatin1(rolandSwitcherProfile(s.rolandModel).key));
    QVariantMap profiles;
    for (auto entry = s.rolandProfiles.begin(); entry != s.rolandProfiles.end(); ++entry) {
        if (!isRolandSwitcherModel(entry.key()))
            continue;
        // Entries are normalised on the way out as well as on the way in, because the map can be
        // filled without going through `setActiveRolandSettings`.
        const RolandModelSettings normal =
            normalizeRolandSettings(rolandSwitcherModel(entry.key()), entry.value());
        profiles.insert(entry.key(), rolandSettingsJson(normal, true).toVariantMap());
    }
    // Replaces the stored map as a whole, so a model no longer in `rolandProfiles` loses its
    // entry.
    file.setValue(kProfilesKey, profiles);
    file.setValue(kVr50HostKey, s.rolandVr50HdHost.trimmed());
    // Numbers are clamped rather than refused: port 0 is stored as 1, and a source number of 9 for
    // the V-8HD below as 8.
    file.setValue(kVr50PortKey, std::clamp(s.rolandVr50HdPort, 1, 65535));
    file.setValue(kVr50SourceKey, std::clamp(s.rolandVr50HdSourceNumber, 1, 4));
    file.setValue(kVr50TakeProgramKey, s.rolandVr50HdTakeProgramWhenOnAir);
    file.setValue(kVr50TakeOnAirKey, s.rolandVr50HdTakeOnAirWhenProgramSelected);
    file.setValue(kVr50FtbKey, s.rolandVr50HdFtbFollowsProgram);
    file.setValue(kV8HdSourceKey, std::clamp(s.rolandV8HdSourceNumber, 1, 8));
    file.setValue(kV8HdTakeProgramKey, s.rolandV8HdTakeProgramWhenOnAir);
    file.setValue(kV8HdTakeOnAirKey, s.rolandV8HdTakeOnAirWhenProgramSelected);
    file.setValue(kV8HdFtbKey, s.rolandV8HdFtbFollowsProgram);
    file.setValue(kAtemEnabledKey, s.atemEnabled);
    file.setValue(kAtemSourceKey, std::clamp(s.atemSourceNumber, 1, 40));
    file.setValue(kAtemTakeProgramKey, s.atemTakeProgramWhenOnAir);
    file.setValue(kAtemTakeOnAirKey, s.atemTakeOnAirWhenProgramSelected);
    file.setValue(kAtemFtbKey, s.atemFtbFollowsProgram);
    // Writes the pending values now. Without this the status below would be read before the write
    // was tried, and a failed write could be reported as success.
    file.sync();
    return file.status() == QSettings::NoError;
}

// Gathers the selected model's values from wherever they are kept into one common structure. It
// looks at neither enabled flag, so it also answers for a link that is switched off.
RolandModelSettings activeRolandSettings(const SwitcherControlSettings& s) {
    RolandModelSettings active;
    switch (s.rolandModel) {
        // Host and port have no V-8HD fields, so they keep the structure's defaults.
        case RolandSwitcherModel::V8Hd:
            active.sourceNumber = s.rolandV8HdSourceNumber;
            active.takeProgramWhenOnAir = s.rolandV8HdTakeProgramWhenOnAir;
            active.takeOnAirWhenProgramSelected = s.rolandV8HdTakeOnAirWhenProgramSelected;
            active.ftbFollowsProgram = s.rolandV8HdFtbFollowsProgram;
            break;
        case RolandSwitcherModel::Vr50HdMk2:
            active.host = s.rolandVr50HdHost;
            active.port = s.rolandVr50HdPort;
            active.sourceNumber = s.rolandVr50HdSourceNumber;
            active.takeProgramWhenOnAir = s.rolandVr50HdTakeProgramWhenOnAir;
            active.takeOnAirWhenProgramSelected = s.rolandVr50HdTakeOnAirWhenProgramSelected;
            active.ftbFollowsProgram = s.rolandVr50HdFtbFollowsProgram;
            break;
        default:
            // A model that has never been configured has no entry and starts from the default
            // settings.
            active = s.rolandProfiles.value(
                QString::fromLatin1(rolandSwitcherProfile(s.rolandModel).key),
                RolandModelSettings());
            break;
    }
    // Normalising for the model comes last, so it covers all three sources, including fields a
    // caller set directly.
    return normalizeRolandSettings(s.rolandModel, active);
}

// The counterpart of `activeRolandSettings`. `s.rolandModel` decides where the values go, so set
// the model before calling; otherwise they overwrite those of the model selected before. Values of
// other models and both enabled flags stay as they are.
void setActiveRolandSettings(SwitcherControlSettings& s, const RolandModelSettings& model) {
    const RolandModelSettings normal = normalizeRolandSettings(s.rolandModel, model);
    switch (s.rolandModel) {
        case RolandSwitcherModel::Vr50HdMk2:
            s.rolandVr50HdHost = normal.host;
            s.rolandVr50HdPort = normal.port;
            s.rolandVr50HdSourceNumber = normal.sourceNumber;
            s.rolandVr50HdTakeProgramWhenOnAir = normal.takeProgramWhenOnAir;
            s.rolandVr50HdTakeOnAirWhenProgramSelected = normal.takeOnAirWhenProgramSelected;
            s.rolandVr50HdFtbFollowsProgram = normal.ftbFollowsProgram;
            break;
        // Only these four values are kept for the V-8HD; a host or port passed in is dropped.
        case RolandSwitcherModel::V8Hd:
            s.rolandV8HdSourceNumber = normal.sourceNumber;
            s.rolandV8HdTakeProgramWhenOnAir = normal.takeProgramWhenOnAir;
            s.rolandV8HdTakeOnAirWhenProgramSelected = normal.takeOnAirWhenProgramSelected;
            s.rolandV8HdFtbFollowsProgram = normal.ftbFollowsProgram;
            break;
        default:
            // Adds the entry, or replaces the one already stored for this model.
            s.rolandProfiles.insert(QString::fromLatin1(rolandSwitcherProfile(s.rolandModel).key),
                                    normal);
            break;
    }
}

}  // namespace tavrin
