#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>

#include "playlist/playlist_play_sequence.h"

class ControllerOperations;
class PlaylistItemOperations;
class PlaylistModel;
class QDialog;
class QWidget;

// The per-item menu of the playlist list and the playlist map. Every change goes through the
// registry as an operator action; the model is only read to show the current state. Menus and
// dialogs are built for each call and run synchronously on the GUI thread.
class PlaylistContextMenu : public QObject {
public:
    // None of the pointers is owned; `parentWidget` (the panel) parents the menu and dialogs.
    PlaylistContextMenu(PlaylistModel* model, PlaylistItemOperations* itemOperations,
                        ControllerOperations* registry, QWidget* parentWidget);
    ~PlaylistContextMenu() override;

    void showItemContextMenu(quint64 itemId, const QPoint& globalPosition);
    void renameItemDisplayName(quint64 itemId);
    void showPlaylistMap(quint64 itemId);

private:
    template <typename... Values>
    void execute(int action, const Values&... values);

    // The panel may be closed (and this object deleted) while a menu or dialog runs its own
    // event loop, so every pointer is guarded.
    QPointer<PlaylistModel> m_model;
    QPointer<PlaylistItemOperations> m_itemOperations;
    QPointer<ControllerOperations> m_registry;
    QPointer<QWidget> m_parentWidget;
};

// The modal map dialog of an analysed play sequence, not yet shown. The caller owns it.
QDialog* createPlaylistMapDialog(const PlaylistMapAnalysis& analysis, QWidget* parent);
