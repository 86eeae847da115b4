#pragma once

#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class PlaylistModel;

// Offline marks of playlist items, refreshed in the background. Owned by the model and used on
// the GUI thread only.
class PlaylistMediaAvailability {
public:
    using Check = std::function<bool(const QString& path)>;

    PlaylistMediaAvailability(PlaylistModel* model, Check check, int timeoutMs);
    ~PlaylistMediaAvailability();
    PlaylistMediaAvailability(const PlaylistMediaAvailability&) = delete;
    PlaylistMediaAvailability& operator=(const PlaylistMediaAvailability&) = delete;

    bool isOffline(quint64 itemId) const;
    void setOffline(quint64 itemId, bool offline);
    void replaceOffline(QSet<quint64> offline);
    void invalidateScan();
    void refresh();
    void finishScan();
    void requestShutdown();
    bool shutdownComplete() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
