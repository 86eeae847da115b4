#pragma once

// Small fixtures shared by the playlist tests: real media files in a private folder and a
// model filled through its own operations.

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QString>
#include <QStringList>

#include <QUuid>

#include "common/tavrin_test.h"
#include "playlist/playlist_model.h"

namespace playlist_test {

// Creates (or reuses) a small regular file named `name` in the test's scratch folder.
inline QString mediaFile(const QString& name) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    QFile file(path);
    if (!file.exists() && file.open(QIODevice::WriteOnly)) {
        file.write("media");
    }
    return path;
}

inline PlaylistItemRegistration fileRegistration(const QString& name, int playlistNumber = 1) {
    PlaylistItemRegistration r;
    r.filePath = mediaFile(name);
    r.sourceType = PlaylistSourceType::File;
    r.mediaType = PlaylistMediaType::Video;
    r.playlistNumber = playlistNumber;
    return r;
}

inline PlaylistItemRegistration cameraRegistration(const QString& path, int playlistNumber = 1) {
    PlaylistItemRegistration r;
    r.filePath = path;
    r.displayName = QStringLiteral("Camera");
    r.sourceType = PlaylistSourceType::Uvc;
    r.mediaType = PlaylistMediaType::Video;
    r.playlistNumber = playlistNumber;
    return r;
}

// Adds `count` video files (a0.mp4, a1.mp4, ...) to the playlist and returns their ids.
inline QList<quint64> addFiles(PlaylistModel& model, int count, int playlistNumber = 1,
                               const QString& prefix = QStringLiteral("a")) {
    QList<PlaylistItemRegistration> registrations;
    for (int i = 0; i < count; ++i) {
        registrations.append(
            fileRegistration(QStringLiteral("%1%2.mp4").arg(prefix).arg(i), playlistNumber));
    }
    return model.addItemsAtomically(registrations);
}

// Records the names of the model's signals in the order they are emitted, with their
// arguments, e.g. "itemRemoved(3,1)".
class SignalLog : public QObject {
public:
    explicit SignalLog(PlaylistModel* model) {
        auto log = [this](const QString& entry) { entries.append(entry); };
        using M = PlaylistModel;
        connect(model, &M::itemAdded, this,
                [log](quint64 id) { log(QStringLiteral("itemAdded(%1)").arg(id)); });
        connect(model, &M::itemRemoved, this, [log](quint64 id, int row) {
            log(QStringLiteral("itemRemoved(%1,%2)").arg(id).arg(row));
        });
        connect(model, &M::itemMoved, this, [log](quint64 id, int from, int to) {
            log(QStringLiteral("itemMoved(%1,%2,%3)").arg(id).arg(from).arg(to));
        });
        connect(model, &M::itemMovedToPlaylist, this,
                [log](quint64 id, int fromList, int from, int toList, int to) {
                    log(QStringLiteral("itemMovedToPlaylist(%1,%2,%3,%4,%5)")
                            .arg(id)
                            .arg(fromList)
                            .arg(from)
                            .arg(toList)
                            .arg(to));
                });
        connect(model, &M::itemCopiedToPlaylist, this,
                [log](quint64 source, quint64 copy, int list, int row) {
                    log(QStringLiteral("itemCopiedToPlaylist(%1,%2,%3,%4)")
                            .arg(source)
                            .arg(copy)
                            .arg(list)
                            .arg(row));
                });
        connect(model, &M::itemChanged, this,
                [log](quint64 id) { log(QStringLiteral("itemChanged(%1)").arg(id)); });
        connect(model, &M::itemMediaAvailabilityChanged, this, [log](quint64 id, bool offline) {
            log(QStringLiteral("itemMediaAvailabilityChanged(%1,%2)").arg(id).arg(offline));
        });
        connect(model, &M::itemSettingsChanged, this,
                [log](quint64 id, const PlaylistItemSettings&) {
                    log(QStringLiteral("itemSettingsChanged(%1)").arg(id));
                });
        connect(model, &M::itemSettingsLockChanged, this, [log](quint64 id, bool locked) {
            log(QStringLiteral("itemSettingsLockChanged(%1,%2)").arg(id).arg(locked));
        });
        connect(model, &M::itemConversionStateChanged, this, [log](quint64 id) {
            log(QStringLiteral("itemConversionStateChanged(%1)").arg(id));
        });
        connect(model, &M::itemReplaced, this,
                [log](quint64 id) { log(QStringLiteral("itemReplaced(%1)").arg(id)); });
        connect(model, &M::countChanged, this,
                [log](int count) { log(QStringLiteral("countChanged(%1)").arg(count)); });
        auto reference = [log](const char* name) {
            return [log, name](quint64 previous, quint64 current) {
                log(QStringLiteral("%1(%2,%3)")
                        .arg(QLatin1String(name))
                        .arg(previous)
                        .arg(current));
            };
        };
        connect(model, &M::onAirStateChanged, this, reference("onAirStateChanged"));
        connect(model, &M::cueStateChanged, this, reference("cueStateChanged"));
        connect(model, &M::dskStateChanged, this, reference("dskStateChanged"));
        connect(model, &M::editStateChanged, this, reference("editStateChanged"));
        connect(model, &M::bgmStateChanged, this, reference("bgmStateChanged"));
        connect(model, &M::playlistAdded, this,
                [log](int n) { log(QStringLiteral("playlistAdded(%1)").arg(n)); });
        connect(model, &M::playlistOrderChanged, this,
                [log] { log(QStringLiteral("playlistOrderChanged")); });
        connect(model, &M::playlistRemoved, this,
                [log](int n) { log(QStringLiteral("playlistRemoved(%1)").arg(n)); });
        connect(model, &M::playlistNameChanged, this, [log](int n, const QString& name) {
            log(QStringLiteral("playlistNameChanged(%1,%2)").arg(n).arg(name));
        });
        connect(model, &M::playlistModeChanged, this, [log](int n, PlaylistMode mode) {
            log(QStringLiteral("playlistModeChanged(%1,%2)").arg(n).arg(int(mode)));
        });
        connect(model, &M::activePlaylistChanged, this, [log](int previous, int current) {
            log(QStringLiteral("activePlaylistChanged(%1,%2)").arg(previous).arg(current));
        });
        connect(model, &M::modelReset, this, [log] { log(QStringLiteral("modelReset")); });
        connect(model, &M::macrosChanged, this, [log] { log(QStringLiteral("macrosChanged")); });
        connect(model, &M::bulkUndoAvailableChanged, this, [log](bool available) {
            log(QStringLiteral("bulkUndoAvailableChanged(%1)").arg(available));
        });
    }

    QStringList take() {
        QStringList result = entries;
        entries.clear();
        return result;
    }

    QStringList entries;
};

}  // namespace playlist_test
