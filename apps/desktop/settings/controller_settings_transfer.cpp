#include "settings/controller_settings_transfer.h"

#include "frame/controller_settings_location.h"
#include "midi/midi_control_settings.h"
#include "platform/files/regular_file.h"
#include "settings/controller_settings_snapshot.h"
#include "switchers/roland_switcher_profiles.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSaveFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryFile>
#include <QVariant>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

const QString kFadeToBackgroundKey = QStringLiteral("player/fadeToBackground");
const QString kTestPatternsKey = QStringLiteral("testPatterns/entries");
const QString kMidiKey = QStringLiteral("midi/control");
const QString kProfilesKey = QStringLiteral("switcher/roland/profiles");
const QString kPasswordMember = QStringLiteral("password");

// Table keys, mapping keys and the one retired key: what replacement owns in the file.
bool isTransferable(const QString& key) {
    return controllerSettings::defaults().contains(key) || controllerSettings::isMapping(key)
           || key == kFadeToBackgroundKey;
}

QVariant settingsValue(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            return value.toBool();
        case QJsonValue::Double: {
            // Whole numbers go in as integers, so the file holds "12" rather than "12.0".
            const double number = value.toDouble();
            if (number == std::trunc(number) && std::abs(number) < 9.0e15)
                return qlonglong(number);
            return number;
        }
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Object:
            return value.toObject().toVariantMap();
        case QJsonValue::Array:
            return value.toArray().toVariantList();
        default:
            return QVariant();
    }
}

// An incoming profile without a password keeps the one stored for its model: snapshots never
// carry passwords, so a save built on one must not erase them. Reset passes no profiles at all.
void keepStoredPasswords(const QSettings& settings, QJsonObject* values) {
    const QJsonValue incomingValue = values->value(kProfilesKey);
    if (!incomingValue.isObject())
        return;
    QJsonObject incoming = incomingValue.toObject();
    const QJsonObject stored = QJsonObject::fromVariantMap(settings.value(kProfilesKey).toMap());
    bool changed = false;
    for (auto member = incoming.begin(); member != incoming.end(); ++member) {
        QJsonObject profile = member.value().toObject();
        if (profile.contains(kPasswordMember))
            continue;
        const QJsonValue password = stored.value(member.key()).toObject().value(kPasswordMember);
        if (!password.isString())
            continue;
        profile.insert(kPasswordMember, password);
        // A stored password that could not be written back stays behind rather than refusing
        // the whole save.
        if (!validRolandProfilesJson(QJsonObject{{member.key(), profile}}))
            continue;
        member.value() = profile;
        changed = true;
    }
    if (changed)
        values->insert(kProfilesKey, incoming);
}

// Whether a fresh read of the written file gives `held`, the value the settings object holds.
// Maps are compared in their JSON form, which holds for any value of another component that the
// file can carry, a NaN included.
bool sameStoredValue(const QVariant& held, const QVariant& reread) {
    switch (held.typeId()) {
        case QMetaType::QVariantMap:
            return reread.typeId() == QMetaType::QVariantMap
                   && QJsonDocument(QJsonObject::fromVariantMap(held.toMap()))
                              .toJson(QJsonDocument::Compact)
                          == QJsonDocument(QJsonObject::fromVariantMap(reread.toMap()))
                                 .toJson(QJsonDocument::Compact);
        case QMetaType::QStringList:
        case QMetaType::QVariantList:
            // Lists of several values come back as lists of their texts.
            return held.toStringList() == reread.toStringList();
        default:
            return held.toString() == reread.toString();
    }
}

// The toolkit's INI writer takes a short write (a full disk, a file-size limit) for success and
// leaves the file cut off. The settings object never reads its own file back, so a private copy
// is read instead and must hold every key and value the object holds.
bool fileHoldsEverything(const QSettings& settings) {
    QFile file(settings.fileName());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;
    // Beside the original, since it holds the same passwords; created readable by its owner only.
    QTemporaryFile copy(QFileInfo(settings.fileName()).absolutePath()
                        + QStringLiteral("/.settings-check-XXXXXX.ini"));
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush())
        return false;
    const QSettings reread(copy.fileName(), QSettings::IniFormat);
    if (reread.status() != QSettings::NoError)
        return false;
    QStringList held = settings.allKeys();
    QStringList found = reread.allKeys();
    held.sort();
    found.sort();
    if (held != found)
        return false;
    for (const QString& key : held)
        if (!sameStoredValue(settings.value(key), reread.value(key)))
            return false;
    return true;
}

void removeTransferableKeys(QSettings& settings) {
    const QStringList keys = settings.allKeys();
    for (const QString& key : keys)
        if (isTransferable(key))
            settings.remove(key);
}

}  // namespace

bool exportControllerSettings(const QSettings& settings, const QString& path) {
    const QJsonObject snapshot = controllerSettingsSnapshot(settings);
    if (settings.status() != QSettings::NoError || !controllerSettings::valid(snapshot))
        return false;
    const QJsonObject root{{QStringLiteral("format"), QStringLiteral("tavrin-settings")},
                           {QStringLiteral("version"), 1},
                           {QStringLiteral("settings"), snapshot}};
    const QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Indented);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool importControllerSettings(QSettings& settings, const QString& path,
                              QList<RolandSwitcherModel>* overlongPasswords) {
    // Only a regular file: a FIFO or a device in its place would block or never end.
    QFile file;
    if (!platform::openRegularFile(path, &file))
        return false;
    // One byte past the limit tells an oversized file from one of exactly the limit, whatever
    // size the file system claims (files under /proc claim none).
    const QByteArray bytes = file.read(kMaximumSettingsImportBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > kMaximumSettingsImportBytes)
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject root = document.object();
    const QJsonValue version = root.value(QStringLiteral("version"));
    const QJsonValue values = root.value(QStringLiteral("settings"));
    if (root.value(QStringLiteral("format")) != QJsonValue(QStringLiteral("tavrin-settings"))
        || !version.isDouble() || version.toDouble() != 1.0 || !values.isObject())
        return false;
    if (!replaceControllerSettings(settings, values.toObject()))
        return false;
    if (overlongPasswords)
        *overlongPasswords =
            overlongRolandPasswords(values.toObject().value(kProfilesKey).toObject());
    return true;
}

bool replaceControllerSettings(QSettings& settings, const QJsonObject& values) {
    QJsonObject copy = values;
    copy.remove(kFadeToBackgroundKey);
    const QJsonValue midi = copy.value(kMidiKey);
    if (midi.isObject())
        copy.insert(kMidiKey, midiControl::normalized(midi.toObject()));
    if (!controllerSettings::valid(copy))
        return false;

    settings.sync();
    if (settings.status() != QSettings::NoError || !settings.isWritable())
        return false;
    // The file holds switcher passwords: one that is missing is created private before the
    // first write, since the replacing write keeps the permissions it finds.
    if (!ensurePrivateSettingsFile(settings.fileName()))
        return false;
    keepStoredPasswords(settings, &copy);

    std::vector<std::pair<QString, QVariant>> backup;
    const QStringList keys = settings.allKeys();
    for (const QString& key : keys)
        if (isTransferable(key))
            backup.emplace_back(key, settings.value(key));

    removeTransferableKeys(settings);
    for (auto it = copy.begin(); it != copy.end(); ++it) {
        if (it.key() == kTestPatternsKey) {
            // Absent means the built-in list to its owner, so null is not written.
            if (it.value().isArray()) {
                QStringList entries;
                for (const QJsonValue& entry : it.value().toArray())
                    entries.append(entry.toString());
                settings.setValue(it.key(), entries);
            }
            continue;
        }
        settings.setValue(it.key(), settingsValue(it.value()));
    }
    settings.sync();
    if (settings.status() == QSettings::NoError && fileHoldsEverything(settings))
        return true;

    removeTransferableKeys(settings);
    for (const auto& [key, value] : backup)
        settings.setValue(key, value);
    settings.sync();
    return false;
}

}  // namespace tavrin
