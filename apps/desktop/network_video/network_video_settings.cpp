#include "network_video/network_video_settings.h"

#include "frame/controller_settings_location.h"
#include "network_video/network_video_addon.h"
#include "network_video/network_video_shared.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>

#include <algorithm>

namespace tavrin {

namespace networkvideo {

Shared& shared() {
    // Never freed: sender and receiver threads may outlive the runtime object.
    static Shared* const instance = new Shared;
    return *instance;
}

bool ownSource(const Shared& state, const QString& name) {
    if (state.ownSourceNames.contains(name))
        return true;
    for (const QString& host : state.hostNames) {
        const QString prefix = host + QStringLiteral(" (");
        if (!name.startsWith(prefix, Qt::CaseInsensitive))
            continue;
        const QString rest = name.mid(prefix.size());
        for (int kind = 0; kind < 4; ++kind) {
            if (rest
                == networkVideoOutputName(state.settings, NetworkVideoKind(kind))
                       + QLatin1Char(')'))
                return true;
        }
    }
    return false;
}

void removeOwnSources(const Shared& state, QList<NetworkVideoSource>& sources) {
    sources.removeIf(
        [&](const NetworkVideoSource& source) { return ownSource(state, source.name); });
}

Admission networkVideoAdmission(const QString& path) {
    const QString name = networkVideoSourceName(path);
    Shared& state = shared();
    std::lock_guard lock(state.mutex);
    if (!state.settings.inputEnabled || name.isEmpty() || ownSource(state, name))
        return Admission::Refused;
    return state.inputAvailable ? Admission::Allowed : Admission::WaitingForDiscovery;
}

void applySettings(const NetworkVideoSettings& settings) {
    Shared& state = shared();
    std::lock_guard lock(state.mutex);
    if (state.settings == settings)
        return;
    state.settings = settings;
    ++state.settingsGeneration;
    state.outputGeneration = 0;
    for (Publication& publication : state.publications)
        publication = Publication();
    state.nextAudioTime = 0;
    state.outputMask = 0;
    state.outputs = {};
    state.outputActive = false;
    if (settings.inputEnabled) {
        removeOwnSources(state, state.sources);
    } else {
        state.sources.clear();
        state.inputAvailable = false;
    }
    state.status.clear();
    state.changed.notify_all();
}

void storeOwnSourceNames() {
    // One writer at a time, each writing the newest list, so an older list never lands last.
    static std::mutex writing;
    std::lock_guard writeLock(writing);
    QStringList names;
    {
        Shared& state = shared();
        std::lock_guard lock(state.mutex);
        names = state.ownSourceNames;
    }
    QSettings file(controllerSettingsFilePath(), QSettings::IniFormat);
    file.setValue(QStringLiteral("networkVideo/localOutputHostId"), localOutputHostId());
    file.setValue(QStringLiteral("networkVideo/localOutputSourceNames"), names);
    file.sync();
}

}  // namespace networkvideo

using namespace networkvideo;

NetworkVideoSettings savedNetworkVideoSettings() {
    QSettings file(controllerSettingsFilePath(), QSettings::IniFormat);
    NetworkVideoSettings settings;
    auto flag = [&](const char* key, bool fallback) {
        return file.value(QStringLiteral("networkVideo/") + QLatin1String(key), fallback).toBool();
    };
    settings.outputEnabled = flag("outputEnabled", false);
    settings.inputEnabled = flag("inputEnabled", false);
    settings.outputName = file.value(QStringLiteral("networkVideo/outputName")).toString();
    settings.compositeEnabled = flag("compositeEnabled", true);
    settings.fillEnabled = flag("fillEnabled", false);
    settings.keyEnabled = flag("keyEnabled", false);
    settings.alphaEnabled = flag("alphaEnabled", false);
    settings.premultipliedFill =
        file.value(QStringLiteral("networkVideo/fillFormat"), QStringLiteral("straight")).toString()
        == QLatin1String("premultiplied");
    return settings;
}

void saveNetworkVideoSettings(const NetworkVideoSettings& settings) {
    {
        QSettings file(controllerSettingsFilePath(), QSettings::IniFormat);
        file.setValue(QStringLiteral("networkVideo/outputEnabled"), settings.outputEnabled);
        file.setValue(QStringLiteral("networkVideo/inputEnabled"), settings.inputEnabled);
        file.setValue(QStringLiteral("networkVideo/outputName"), settings.outputName);
        file.setValue(QStringLiteral("networkVideo/compositeEnabled"), settings.compositeEnabled);
        file.setValue(QStringLiteral("networkVideo/fillEnabled"), settings.fillEnabled);
        file.setValue(QStringLiteral("networkVideo/keyEnabled"), settings.keyEnabled);
        file.setValue(QStringLiteral("networkVideo/alphaEnabled"), settings.alphaEnabled);
        file.setValue(QStringLiteral("networkVideo/fillFormat"),
                      settings.premultipliedFill ? QStringLiteral("premultiplied")
                                                 : QStringLiteral("straight"));
        file.sync();
    }
    applyNetworkVideoSettings(settings);
}

void applyNetworkVideoSettings(const NetworkVideoSettings& settings) {
    if (!networkVideoAddonInstalled())
        return;
    applySettings(settings);
}

NetworkVideoState networkVideoState() {
    Shared& state = shared();
    std::lock_guard lock(state.mutex);
    NetworkVideoState snapshot;
    snapshot.outputs = state.outputs;
    snapshot.sources = state.sources;
    snapshot.status = state.status;
    snapshot.outputActive = state.outputActive;
    snapshot.inputAvailable = state.inputAvailable;
    snapshot.framesSent = state.framesSent;
    return snapshot;
}

QString networkVideoOutputName(const NetworkVideoSettings& settings, NetworkVideoKind kind) {
    return networkVideoOutputName(settings, kind, localNetworkVideoHostNames());
}

QString networkVideoOutputName(const NetworkVideoSettings& settings, NetworkVideoKind kind,
                               const QStringList& hostNames) {
    static const QRegularExpression forbidden(QStringLiteral("[\\\\/:*?\"<>|\\x{0}]"));
    QString name = settings.outputName.trimmed();
    if (name.isEmpty())
        name = QStringLiteral("Tavrin-NDI-OUTPPUT");
    name.replace(forbidden, QStringLiteral(" "));
    qsizetype longestHost = 0;
    for (const QString& host : hostNames)
        longestHost = std::max(longestHost, host.size());
    const qsizetype cap = std::clamp<qsizetype>(229 - longestHost, 16, 200);
    if (name.size() > cap)
        name.truncate(cap);
    switch (kind) {
        case NetworkVideoKind::Composite:
            break;
        case NetworkVideoKind::Fill:
            name += QStringLiteral(" Fill");
            break;
        case NetworkVideoKind::Key:
            name += QStringLiteral(" Key");
            break;
        case NetworkVideoKind::Alpha:
            name += QStringLiteral(" Alpha");
            break;
    }
    return name;
}

QString networkVideoSourcePath(const QString& name) {
    return QStringLiteral("network-video://")
           + QString::fromLatin1(name.toUtf8().toBase64(QByteArray::Base64UrlEncoding
                                                        | QByteArray::OmitTrailingEquals));
}

QString networkVideoSourceName(const QString& path) {
    static const QLatin1String prefix("network-video://");
    if (!path.startsWith(prefix))
        return QString();
    const QByteArray encoded = path.mid(prefix.size()).toLatin1();
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        encoded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return QString();
    const QString name = QString::fromUtf8(*decoded);
    // One canonical form per name: padding, the other alphabet and stray bits all fail here.
    if (networkVideoSourcePath(name) != path)
        return QString();
    return name;
}

bool networkVideoInputAllowed(const QString& path, QString* error) {
    const bool allowed = networkVideoAdmission(path) == Admission::Allowed;
    if (error) {
        if (allowed)
            error->clear();
        else
            *error = QString::fromLatin1(kRefusedText);
    }
    return allowed;
}

QStringList localNetworkVideoHostNames() {
    // Never freed, for the same reason as the shared record.
    static const QStringList* const names = new QStringList([] {
        QStringList list{QSysInfo::machineHostName()};
        const QString programData = qEnvironmentVariable("ProgramData");
        if (!programData.isEmpty()) {
            QFile config(QDir(programData).filePath(QStringLiteral("NDI/ndi-config.v1.json")));
            if (QFileInfo(config).isFile() && config.size() <= 1024 * 1024
                && config.open(QIODevice::ReadOnly)) {
                const QJsonObject ndi =
                    QJsonDocument::fromJson(config.readAll()).object().value("ndi").toObject();
                list << ndi.value(QStringLiteral("machinename")).toString();
            }
        }
        QStringList unique;
        for (const QString& name : list) {
            if (!name.isEmpty() && !unique.contains(name))
                unique << name;
        }
        return unique;
    }());
    return *names;
}

QString localOutputHostId() {
    const QByteArray id = QSysInfo::machineUniqueId();
    if (!id.isEmpty())
        return QString::fromLatin1(id).toLower();
    return QSysInfo::machineHostName();
}

}  // namespace tavrin
