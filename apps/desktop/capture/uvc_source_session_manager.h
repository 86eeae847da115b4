#pragma once

// Opens every live video input (camera, network-video source, DeckLink capture channel) once,
// in one capture pipeline per path, and shares it: program decks A and B, the EDIT preview and
// the thumbnails each take a branch of it through a valve, so a change of users never reopens
// the device. Starting and stopping pipelines runs on threads of their own; the GUI thread only
// polls (every 100 ms). Everything here is called on the GUI thread and signals arrive there.

#include "decks/deck_live_source_sessions.h"

#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

typedef struct _GstContext GstContext;

class UvcSourceSessionManager : public QObject, public DeckLiveSourceSessions {
    Q_OBJECT

public:
    using ProgramSource = DeckLiveSourceSessions::ProgramSource;

    // `program4k`: program branches deliver 3840x2160 instead of 1920x1080.
    explicit UvcSourceSessionManager(bool program4k, QObject* parent = nullptr);
    // Stops every session on its own thread; does not wait.
    ~UvcSourceSessionManager() override;

    // Given to pipelines created afterwards.
    void setProgramContext(GstContext* context);

    // Validates the path and starts its session when none runs; false with a reason when
    // refused, false without one when the caller should ask again later.
    bool ensureSource(const QString& path, QString* error = nullptr);

    bool bindProgramDeck(int deck, const QString& path, ProgramSource& source,
                         QString* error) override;
    void releaseProgramDeck(int deck) override;

    void setPreviewDevicePaths(const QSet<QString>& paths);
    void setEditPreviewPath(const QString& path);
    void setRegisteredDevicePaths(const QSet<QString>& paths);
    void setAvailableDevicePaths(const QSet<QString>& paths);

    bool sourceAvailable(const QString& path) const;
    bool sourceOffline(const QString& path) const;
    bool sourceSuspendedForPriority(const QString& path) const;
    QString conflictingDeckLinkInput(const QString& path) const;
    void reportSourceFailure(const QString& path, const QString& detail);
    QImage latestThumbnail(const QString& path) const;

    bool sourceIsPlaying(const QString& path) const override;
    bool sourceErrorAfter(const QString& path, quint64 lastSeen, quint64& sequence,
                          QString& text) override;
    bool sourceIsRetiring(const QString& path) const override;
    std::shared_ptr<void> startAudioReceiver(const QString& path, GstElement* appsrc) override;

    // Both start the shutdown and return at once.
    void requestShutdown();
    void shutdown();
    // True once every session stopped or was set aside; at the latest 3 s after the request.
    bool shutdownComplete();

Q_SIGNALS:
    void thumbnailReady(const QString& devicePath, const QImage& image);
    void editPreviewReady(const QString& devicePath, const QImage& image);
    void sourceError(const QString& devicePath, const QString& detail);
    void sourceAvailabilityChanged(const QString& devicePath, bool available);
    void sourceSuspended(const QString& devicePath);

public:
    struct Impl;

private:
    std::unique_ptr<Impl> d;
};
