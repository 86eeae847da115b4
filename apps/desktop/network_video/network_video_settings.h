#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

// The network-video (NDI) side as the rest of the controller sees it: the stored settings, the
// live state, the names of this controller's outputs and the "network-video://" source paths.
// Every function may be called from any thread.

namespace tavrin {

enum class NetworkVideoKind { Composite = 0, Fill = 1, Key = 2, Alpha = 3 };

struct NetworkVideoSettings {
    bool outputEnabled = false;
    bool inputEnabled = false;
    QString outputName;
    bool compositeEnabled = true;
    bool fillEnabled = false;
    bool keyEnabled = false;
    bool alphaEnabled = false;
    bool premultipliedFill = false;

    bool operator==(const NetworkVideoSettings&) const = default;
};

// One entry of a source list (also used for DeckLink inputs).
struct NetworkVideoSource {
    QString name;
    QString path;

    bool operator==(const NetworkVideoSource&) const = default;
};

struct NetworkVideoState {
    struct Output {
        QString name;
        QString error;
        bool active = false;
        bool running = false;
        std::uint64_t framesSent = 0;
    };
    std::array<Output, 4> outputs;
    QList<NetworkVideoSource> sources;
    QString status;
    bool outputActive = false;
    bool inputAvailable = false;
    std::uint64_t framesSent = 0;
};

NetworkVideoSettings savedNetworkVideoSettings();
// Writes the settings, then applies them.
void saveNetworkVideoSettings(const NetworkVideoSettings& settings);
// Hands the settings to the runtime; equal settings change nothing. Does nothing while the
// add-on is not installed.
void applyNetworkVideoSettings(const NetworkVideoSettings& settings);
NetworkVideoState networkVideoState();

QString networkVideoOutputName(const NetworkVideoSettings& settings, NetworkVideoKind kind);
// The same with the given host names in place of this machine's.
QString networkVideoOutputName(const NetworkVideoSettings& settings, NetworkVideoKind kind,
                               const QStringList& hostNames);

QString networkVideoSourcePath(const QString& name);
// The name inside a path in its one canonical form; empty otherwise.
QString networkVideoSourceName(const QString& path);

// Whether an input may be opened on `path` now. When not, `error` (if given) gets the reason;
// when it may, `error` is cleared.
bool networkVideoInputAllowed(const QString& path, QString* error = nullptr);

// This machine's network names (worked out once per process) and its identity.
QStringList localNetworkVideoHostNames();
QString localOutputHostId();

}  // namespace tavrin
