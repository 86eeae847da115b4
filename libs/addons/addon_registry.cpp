/*
 * Looks add-ons up in a fixed table and works out where one installation keeps its add-on state
 * and files. The paths hang on a key hashed from the application directory's canonical path.
 * installationDirectory() is derived from stateDirectory(), so the per-thread override, the one
 * mutable value here, affects both. installed() joins the two halves: it checks the id against the
 * table, then reads the record on disk and cross-checks it.
 */
#include "addons/addon_registry.h"

#include "addons/addon_internal.h"
#include "platform/files/regular_file.h"
#include "platform/platform_profile.h"
#include "shared/product_identity.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QStandardPaths>

#include <vector>

namespace tavrin {

QString currentProductStorageName() {
    return profileWord(QCoreApplication::applicationDirPath());
}

}  // namespace tavrin

namespace tavrin::addons {
namespace {

struct Addon {
    const char* id;
    const char* entryPath;
    const char* contract;
};

const Addon kRegistry[] = {
    {"tavrin-atem-addon", "switcher-addons/tavrin-atem-addon.so", "switcher-addon-abi-v1"},
    {"tavrin-network-video-addon", "network-video-addons/tavrin-network-video-addon.so",
     "network-video-abi-v2"},
    {"tavrin-vst3-addon", platform::kVst3AddonEntryPath, "vst-protocol-v2"},
    {"tavrin-decklink-addon", "decklink-addons/tavrin-decklink-addon.so", "decklink-media-abi-v1"},
};

// The pointer leads into the static table and stays valid for the whole run; null means an unknown
// id.
const Addon* find(const QString& id) {
    for (const Addon& addon : kRegistry) {
        if (id == QLatin1String(addon.id))
            return &addon;
    }
    return nullptr;
}

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Returns a reference, so a caller sets the override by assigning to it; an empty string lifts it
// for this thread.
QString& stateOverride() {
    thread_local QString directory;
    return directory;
}

QStringList ids() {
    QStringList list;
    for (const Addon& addon : kRegistry)
        list.append(QLatin1String(addon.id));
    return list;
}

QString entryPath(const QString& id) {
    const Addon* addon = find(id);
    return addon ? QString::fromLatin1(addon->entryPath) : QString();
}

QString contract(const QString& id) {
    const Addon* addon = find(id);
    return addon ? QString::fromLatin1(addon->contract) : QString();
}

QString platformId() {
    return QString::fromLatin1(platform::kPlatformId);
}

// Compares the parts as text, so long numbers cannot overflow. Without leading zeros the longer
// part is the larger number: for 1.10.0 against 1.9.0 the second parts have lengths 2 and 1, which
// gives 1. Parts must have the form validVersion() accepts, since "01" would rank above "9".
int compareVersions(const QString& left, const QString& right) {
    const QStringList a = left.split(QLatin1Char('.'));
    const QStringList b = right.split(QLatin1Char('.'));
    if (a.size() != 3 || b.size() != 3)
        return 0;
    for (int i = 0; i < 3; ++i) {
        if (a[i].size() != b[i].size())
            return a[i].size() < b[i].size() ? -1 : 1;
        const int order = a[i].compare(b[i], Qt::CaseSensitive);
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    return 0;
}

// Keeps a stack with one key set per open object, so {"a":{"a":1}} passes and {"a":1,"a":2} does
// not. Arrays need no tracking, because a string counts as a key by the colon after it.
bool hasUniqueJsonKeys(const QByteArray& json) {
    std::vector<QSet<QString>> objects;
    const qsizetype size = json.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = json[i];
        if (c == '{') {
            objects.emplace_back();
        } else if (c == '}') {
            if (objects.empty())
                return false;
            objects.pop_back();
        } else if (c == '"') {
            const qsizetype start = i;
            qsizetype end = i + 1;
            // An escape takes two characters, so an escaped quote does not end the string; end may
            // then pass size, which the next test catches.
            while (end < size && json[end] != '"')
                end += json[end] == '\\' ? 2 : 1;
            if (end >= size)
                return false;
            qsizetype next = end + 1;
            while (next < size && isJsonSpace(json[next]))
                ++next;
            if (next < size && json[next] == ':' && !objects.empty()) {
                const QByteArray wrapped = '[' + json.mid(start, end - start + 1) + ']';
                QJsonParseError parseError;
                const QJsonDocument document = QJsonDocument::fromJson(wrapped, &parseError);
                if (parseError.error != QJsonParseError::NoError || !document.isArray()
                    || document.array().size() != 1)
                    return false;
                const QString key = document.array().at(0).toString();
                if (objects.back().contains(key))
                    return false;
                objects.back().insert(key);
            }
            // Resumes after the closing quote, so braces inside a string are not counted.
            i = end;
        }
    }
    return objects.empty();
}

// Canonicalising first gives the same key to different spellings of a directory, such as a
// symbolic link and its target.
QString rootKey(const QString& applicationDirectory) {
    const QString canonical = QFileInfo(applicationDirectory).canonicalFilePath();
    return hash(canonical.toUtf8());
}

QString stateDirectory(const QString& applicationDirectory) {
    const QString& override = stateOverride();
    if (!override.isEmpty())
        return override;
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(data).filePath(currentProductStorageName() + QStringLiteral("/addon-manager/")
                               + rootKey(applicationDirectory));
}

QString installationDirectory(const QString& applicationDirectory) {
    // From data/product/addon-manager/key the two steps up lead to data/product, which gives
    // data/product/addons/key. The depth of the path built in stateDirectory() and the number of
    // steps here must change together.
    const QDir state(stateDirectory(applicationDirectory));
    return QDir::cleanPath(
        state.absoluteFilePath(QStringLiteral("../../addons/") + rootKey(applicationDirectory)));
}

QString addonFilePath(const QString& applicationDirectory, const QString& id) {
    const QString entry = entryPath(id);
    if (entry.isEmpty())
        return QString();
    return QDir(installationDirectory(applicationDirectory)).filePath(entry);
}

QString applicationExecutable(const QString& applicationDirectory) {
    return QDir(applicationDirectory).filePath(QStringLiteral("tavrin"));
}

QString managerExecutable(const QString& applicationDirectory) {
    return QDir(applicationDirectory).filePath(QStringLiteral("tavrin-addon-manager"));
}

QString jobPath(const QString& applicationDirectory, const QString& id) {
    return stateDirectory(applicationDirectory) + QLatin1Char('/') + id
           + QStringLiteral(".job.json");
}

QString recordPath(const QString& applicationDirectory, const QString& id) {
    return stateDirectory(applicationDirectory) + QLatin1Char('/') + id + QStringLiteral(".json");
}

bool readJson(const QString& path, QJsonObject* object) {
    QFile file;
    if (!platform::openRegularFile(path, &file))
        return false;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return false;
    if (object)
        *object = document.object();
    return true;
}

// Rejects an unknown id before it becomes part of a file name. The record must then name both this
// root and this id, so one copied from another installation or renamed to another add-on counts as
// not installed.
QJsonObject installed(const QString& applicationDirectory, const QString& id) {
    if (!find(id))
        return {};
    QJsonObject record;
    if (!readJson(recordPath(applicationDirectory, id), &record))
        return {};
    // An empty canonical path (a vanished installation) never matches a record without a root.
    const QString root = QFileInfo(applicationDirectory).canonicalFilePath();
    if (root.isEmpty() || record.value(QLatin1String("root")).toString() != root)
        return {};
    if (record.value(QLatin1String("manifest")).toObject().value(QLatin1String("id")).toString()
        != id)
        return {};
    return record;
}

}  // namespace tavrin::addons
