/*
 * Carries out playlist and item actions on the model, whether they arrive through the registry or
 * by a direct call. A change to an item's settings follows one path: read the current settings,
 * alter a copy, and hand the whole copy back through updateItemSettings. Copy and paste first pass
 * allowItemAction, which reports a refusal by signal, while the start, end and fade setters share
 * changeSettings. The copied state is a single member, so a paste needs an earlier successful copy
 * and can then be repeated on other items. Constructing the object binds the handlers, provided a
 * registry is given.
 */
#include "playlist_panel/playlist_item_operations.h"

#include "operations/controller_operations.h"
#include "playlist/playlist_model.h"

using Action = ControllerOperations::Action;

PlaylistItemOperations::PlaylistItemOperations(PlaylistModel* model, ControllerOperations* registry,
                                               QObject* parent)
    : QObject(parent), m_model(model) {
    // The meta types are registered before the early return below, so they are known even when the
    // object is built without a registry.
    qRegisterMetaType<PlaylistItemAction>();
    tavrin::playlist::registerPlaylistMetaTypes();
    if (!registry)
        return;

    registry->bind(Action::ActivatePlaylist, this, [this](int playlistNumber) {
        return m_model && m_model->setActivePlaylistNumber(playlistNumber);
    });
    // Takes no argument: the registry answers InvalidArguments for any.
    registry->bind(Action::CreatePlaylist, this, [this] {
        if (!m_model)
            return false;
        const int number = m_model->createPlaylist();
        // Number 0 means that no playlist was created. A new playlist also becomes the active one,
        // and the action answers false if that second step fails, although the playlist then
        // exists.
        return number != 0 && m_model->setActivePlaylistNumber(number);
    });
    registry->bindMember(Action::CopyItemState, this, &PlaylistItemOperations::copyItemState);
    registry->bindMember(Action::PasteItemState, this, &PlaylistItemOperations::pasteItemState);
    registry->bind(Action::SetItemStartMode, this, [this](quint64 itemId, PlaylistStartMode mode) {
        return setStartMode(itemId, mode);
    });
    registry->bind(Action::SetItemEndMode, this, [this](quint64 itemId, PlaylistEndMode mode) {
        return setEndMode(itemId, mode);
    });
    bindFadeSwitch(registry, int(Action::SetItemFadeInEnabled), FadeSwitch::FadeIn);
    bindFadeSwitch(registry, int(Action::SetItemFadeOutEnabled), FadeSwitch::FadeOut);
    bindFadeSwitch(registry, int(Action::SetItemEndCrossfadeEnabled), FadeSwitch::EndCrossfade);
    registry->bind(Action::RenamePlaylist, this, [this](int playlistNumber, QString name) {
        return m_model && m_model->setPlaylistName(playlistNumber, name);
    });
    registry->bind(Action::SetItemDisplayName, this, [this](quint64 itemId, QString name) {
        return m_model && m_model->setItemDisplayName(itemId, name);
    });
    // Colours above 4 pass the registry; the model refuses them.
    registry->bind(Action::SetItemColor, this, [this](quint64 itemId, PlaylistItemColor color) {
        return m_model && m_model->setItemColor(itemId, color);
    });
    registry->bind(Action::SetItemSeparatorBelow, this, [this](quint64 itemId, bool separator) {
        return m_model && m_model->setItemSeparatorBelow(itemId, separator);
    });
}

PlaylistItemOperations::~PlaylistItemOperations() = default;

// The action travels as an int because the header only forward-declares ControllerOperations, so
// its nested Action type cannot be named there. The cast back happens here, where the full class
// is included.
void PlaylistItemOperations::bindFadeSwitch(ControllerOperations* registry, int action,
                                            FadeSwitch fadeSwitch) {
    registry->bind(Action(action), this, [this, fadeSwitch](quint64 itemId, bool enabled) {
        return setFadeSwitch(itemId, fadeSwitch, enabled);
    });
}

bool PlaylistItemOperations::allowItemAction(quint64 itemId, PlaylistItemAction action) {
    // Without a model nothing speaks against the action, so the answer is true. Callers that go on
    // to use the model must therefore test m_model themselves, as copyItemState and pasteItemState
    // do.
    if (!m_model)
        return true;
    const std::optional<PlaylistItemState> item = m_model->itemState(itemId);
    // The source check comes first: a converting presentation reports the source for 0 to 2.
    if (item && qint32(action) <= qint32(PlaylistItemAction::Dsk)
        && item->sourceType == PlaylistSourceType::PowerPoint) {
        Q_EMIT sourceUnavailable();
        return false;
    }
    if (m_model->itemConversionInProgress(itemId)) {
        Q_EMIT actionBlocked(action);
        return false;
    }
    return true;
}

bool PlaylistItemOperations::copyItemState(quint64 itemId) {
    // A pass from allowItemAction does not prove that the item exists, since an unknown id passes
    // too. The state is therefore fetched and tested again below.
    if (!allowItemAction(itemId, PlaylistItemAction::CopyState) || !m_model)
        return false;
    const std::optional<PlaylistItemState> item = m_model->itemState(itemId);
    if (!item)
        return false;
    const PlaylistItemSettings& s = item->settings;
    // The new copy replaces the old one as a whole. Every failure returns before this point, so a
    // refused copy leaves the earlier clipboard in place.
    m_clipboard = CopiedItemState{s.startMode, s.endMode, s.fadeInEnabled, s.fadeOutEnabled,
                                  s.endCrossfadeEnabled};
    return true;
}

bool PlaylistItemOperations::pasteItemState(quint64 itemId) {
    if (!allowItemAction(itemId, PlaylistItemAction::PasteState) || !m_model)
        return false;
    const std::optional<PlaylistItemState> item = m_model->itemState(itemId);
    if (!item || !m_clipboard)
        return false;
    // A GOTO end mode may arrive this way; the item keeps its own GOTO target.
    PlaylistItemSettings settings = item->settings;
    // Just the five copied fields are overwritten in the item's own settings, so its other
    // settings go back to the model unchanged.
    settings.startMode = m_clipboard->startMode;
    settings.endMode = m_clipboard->endMode;
    settings.fadeInEnabled = m_clipboard->fadeInEnabled;
    settings.fadeOutEnabled = m_clipboard->fadeOutEnabled;
    settings.endCrossfadeEnabled = m_clipboard->endCrossfadeEnabled;
    return m_model->updateItemSettings(itemId, settings);
}

template <typename Change>
bool PlaylistItemOperations::changeSettings(quint64 itemId, Change change) {
    // Refused silently: the panel reports conversions only through allowItemAction.
    if (!m_model || m_model->itemConversionInProgress(itemId))
        return false;
    const std::optional<PlaylistItemState> item = m_model->itemState(itemId);
    if (!item)
        return false;
    // The change works on a copy and the model sees it in one updateItemSettings call, whose
    // answer becomes the action's result.
    PlaylistItemSettings settings = item->settings;
    change(settings);
    return m_model->updateItemSettings(itemId, settings);
}

bool PlaylistItemOperations::setStartMode(quint64 itemId, PlaylistStartMode mode) {
    return changeSettings(itemId, [mode](PlaylistItemSettings& s) { s.startMode = mode; });
}

bool PlaylistItemOperations::setEndMode(quint64 itemId, PlaylistEndMode mode) {
    // GOTO needs a target, which only the EDIT deck chooses.
    if (mode == PlaylistEndMode::Goto)
        return false;
    return changeSettings(itemId, [mode](PlaylistItemSettings& s) { s.endMode = mode; });
}

bool PlaylistItemOperations::setFadeSwitch(quint64 itemId, FadeSwitch fadeSwitch, bool enabled) {
    return changeSettings(itemId, [fadeSwitch, enabled](PlaylistItemSettings& s) {
        switch (fadeSwitch) {
            case FadeSwitch::FadeIn:
                s.fadeInEnabled = enabled;
                break;
            case FadeSwitch::FadeOut:
                s.fadeOutEnabled = enabled;
                break;
            case FadeSwitch::EndCrossfade:
                s.endCrossfadeEnabled = enabled;
                break;
        }
    });
}
