#pragma once

#include <QMetaType>
#include <QObject>
#include <QPointer>

#include <optional>

#include "playlist/playlist_types.h"

#include "playlist/playlist_model.h"

class ControllerOperations;

// What a caller wants to do with an item; the guarded uses of `allowItemAction`.
enum class PlaylistItemAction : qint32 {
    OnAir = 0,
    Edit = 1,
    Dsk = 2,
    CopyItem = 3,
    CopyState = 4,
    PasteState = 5,
};
Q_DECLARE_METATYPE(PlaylistItemAction)

// The part of an item's settings that "Copy State" carries: the modes and the three fade
// switches, never durations, points, volume or EQ.
struct CopiedItemState {
    PlaylistStartMode startMode = PlaylistStartMode::Pause;
    PlaylistEndMode endMode = PlaylistEndMode::Pause;
    bool fadeInEnabled = false;
    bool fadeOutEnabled = false;
    bool endCrossfadeEnabled = false;
};

// Binds the playlist and item actions on the registry and writes them through the model, so
// the context menu, the panel, shortcuts, MIDI and macros all change items the same way. Also
// answers for the whole controller whether an item may be used for an action now. GUI thread.
class PlaylistItemOperations : public QObject {
    Q_OBJECT

public:
    // Binds the thirteen actions on `registry` (not kept) when it lives on this thread.
    PlaylistItemOperations(PlaylistModel* model, ControllerOperations* registry,
                           QObject* parent = nullptr);
    ~PlaylistItemOperations() override;

    // False for a presentation source asked for ON AIR, EDIT or DSK (sourceUnavailable) and for
    // an item under analysis or conversion (actionBlocked); an unknown id passes.
    bool allowItemAction(quint64 itemId, PlaylistItemAction action);

    bool copyItemState(quint64 itemId);
    bool pasteItemState(quint64 itemId);
    bool hasCopiedItemState() const { return m_clipboard.has_value(); }

Q_SIGNALS:
    void actionBlocked(PlaylistItemAction action);
    void sourceUnavailable();

private:
    enum class FadeSwitch { FadeIn, FadeOut, EndCrossfade };

    bool setStartMode(quint64 itemId, PlaylistStartMode mode);
    bool setEndMode(quint64 itemId, PlaylistEndMode mode);
    bool setFadeSwitch(quint64 itemId, FadeSwitch fadeSwitch, bool enabled);
    template <typename Change>
    bool changeSettings(quint64 itemId, Change change);
    void bindFadeSwitch(ControllerOperations* registry, int action, FadeSwitch fadeSwitch);

    // Not owned; a model that is gone refuses everything.
    const QPointer<PlaylistModel> m_model;
    std::optional<CopiedItemState> m_clipboard;
};
