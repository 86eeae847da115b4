/*
 * Declares the widget through which an operator works with the playlists of a PlaylistModel. Items
 * are named by 64-bit ids throughout, so a request or a stored selection does not depend on the
 * row an item happens to occupy. Operator input leaves as signals for a receiver to carry out,
 * while the private handlers for removed, moved and converted items bring the list back in line
 * with the model. During a bulk change those reports are gathered and applied together at the end.
 */
#pragma once

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

#include "playlist/playlist_types.h"
#include "playlist_panel/playlist_item_operations.h"
#include "settings/player_settings.h"

// Names are enough here because the class holds these types only through pointers; code that uses
// their members has to include their headers.
class ControllerOperations;
class PlaylistContextMenu;
class PlaylistEntry;
class PlaylistEntrySource;
class PlaylistModel;
class PlaylistThumbnailStore;
class QAbstractButton;
class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QTabBar;
class QTimer;
class QToolButton;
class UserInfoCenter;

namespace tavrin {
class NetworkTimeClock;
}

// The middle column of the controller: one tab per playlist over one list that always shows the
// active playlist of the model, the item controls and the clock row. Entries carry only the item
// id and display data derived from the model; the operator's selection lives here.
class PlaylistPanel : public QWidget {
    Q_OBJECT

public:
    // The fifth argument chooses the constructor: a bool selects this one, a clock pointer the one
    // below. That one has no defaults, so all six arguments are needed to reach it; with five, a
    // clock pointer would convert to bool and end up here.
    PlaylistPanel(PlaylistModel* model, QWidget* parent, bool preferAudioAlbumArt,
                  UserInfoCenter* userInfoCenter = nullptr, bool networkClockEnabled = false,
                  ControllerOperations* operations = nullptr);
    // As above with a clock made by the caller, which the panel adopts (null: no network clock).
    PlaylistPanel(PlaylistModel* model, QWidget* parent, bool preferAudioAlbumArt,
                  UserInfoCenter* userInfoCenter, tavrin::NetworkTimeClock* networkClock,
                  ControllerOperations* operations);
    // Has to be defined where PlaylistEntrySource is a complete type, because destroying
    // m_entrySource deletes one. A defaulted destructor in this header would not compile for users
    // that see only the forward declaration.
    ~PlaylistPanel() override;

    quint64 selectedItemId() const;
    // The result can be empty, so callers have to test it before reading the state.
    std::optional<PlaylistItemState> selectedItemState() const;
    std::optional<PlaylistItemState> itemState(quint64 itemId) const;
    QString selectedFilePath() const;
    quint64 onAirItemId() const;
    int itemCount() const;
    bool allowItemAction(quint64 itemId, PlaylistItemAction action);
    bool crossfadeEnabled() const;
    qint64 crossfadeDurationMs() const;
    void setOnAirHighlightOpacity(quint64 itemId, double opacity);
    bool selectNextItemAfter(quint64 itemId);
    void setItemThumbnail(quint64 itemId, const QImage& image, const QString& errorDetail);
    void setPreferAudioAlbumArt(bool prefer);
    void setOnAirToggleMode(bool enabled);
    void setBulkUndoAvailable(bool available);
    void setEditActivationMode(tavrin::PlaylistEditActivationMode mode);
    tavrin::PlaylistEditActivationMode editActivationMode() const { return m_editActivationMode; }
    // Called by name by the keyboard shortcut component with the key sequences of EDIT and ON AIR.
    Q_INVOKABLE void setShortcutLabels(const QString& editShortcut, const QString& onAirShortcut);
    void applyTimeSettings();
    // Null when the panel runs without a network clock, so callers have to check.
    tavrin::NetworkTimeClock* networkTimeClock() const;
    void focusAddFilesButton();

Q_SIGNALS:
    void addRequested();
    void moveUpRequested(quint64 itemId);
    void moveDownRequested(quint64 itemId);
    void moveRequested(quint64 itemId, int targetRow);
    void itemDropRequested(quint64 itemId, int targetPlaylistNumber, int targetInsertionRow,
                           bool copy);
    void filesDropped(const QList<QString>& paths);
    void removeRequested(quint64 itemId);
    void bulkOperationRequested(PlaylistBulkOperation operation);
    // Carries no item id, and neither does offAirRequested; the receiver has to find out the item
    // itself, for example from selectedItemId() or onAirItemId().
    void onAirRequested();
    void offAirRequested();
    void selectionChanged();
    void editRequested();

protected:
    // Returning true ends the handling of the event, and the watched object never sees it; events
    // that are merely observed have to be passed on.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Qt announces language, font and style changes here, the things that the texts and the size
    // of the clock row depend on.
    void changeEvent(QEvent* event) override;

private:
    void construct(bool preferAudioAlbumArt, tavrin::NetworkTimeClock* clock,
                   ControllerOperations* operations);
    void createUi();
    void buildLayout();
    QWidget* createClockRow();
    // Sizes the clock row's title, time and height for the fonts and the skin's borders and
    // padding they have now, never below their designed sizes.
    void fitClockRow();
    void bindSelectionOperations();
    void connectInputs();
    void connectModel();
    void retranslateUi();

    // entries
    PlaylistEntry* entryFor(quint64 itemId) const;
    PlaylistEntry* makeEntry(const PlaylistItemState& item);
    void dropEntry(PlaylistEntry* entry);
    int rowOf(PlaylistEntry* entry, int expectedRow) const;
    void addVisibleItem(quint64 itemId);
    // Puts exactly these items in the list, in this order, keeping the entries it already has.
    void replaceEntries(const QList<quint64>& ids);
    void rebuildActivePlaylist();
    void syncActiveEntries();
    void updateItemOrder(int firstRow, int lastRow);
    void staleEntry(PlaylistEntry* entry, unsigned parts);
    void touchEntry(quint64 itemId, unsigned parts);
    void touchAllEntries(unsigned parts);
    void updateItemDisplay(quint64 itemId);
    void updateItemVisual(quint64 itemId);
    void refreshThumbnail(quint64 itemId);
    void prioritizeVisibleThumbnails();
    void updateUniformRows();
    void relayoutRows();
    void makeCurrent(QListWidgetItem* entry);
    // A depth rather than a flag lets bulk changes nest: after two starts the depth is 2, the
    // first end leaves 1 and this still returns true, and only the second end brings it to 0.
    bool inBulkChange() const { return m_bulkDepth > 0; }
    void finishBulkChange();

    // tabs
    void rebuildPlaylistTabs();
    void addPlaylistTab(int playlistNumber);
    // Playlist numbers and tab indexes are separate numberings; translate through this before
    // passing a playlist to m_tabs.
    int tabIndexForPlaylist(int playlistNumber) const;
    void updatePlaylistTab(int playlistNumber);
    void updateOnAirPlaylistTab();
    void updatePlaylistNameEditor();
    // QTabBar reports a new current tab for changes made in code too, such as adding or removing
    // tabs during a rebuild, and gives -1 when no tab is left.
    void onCurrentTabChanged(int index);

    // selection
    void onListSelectionChanged();
    void onItemClicked();
    void onItemRemoved(quint64 itemId, int row);
    void onItemMoved(quint64 itemId, int from, int to);
    void onActivePlaylistChanged(int previous, int current);
    void onConversionStateChanged(quint64 itemId);
    bool selectItem(quint64 itemId);
    quint64 relativeSelectionTarget(int offset) const;
    bool canRemoveSelectedItem() const;
    bool autoLoadCandidate(quint64 itemId) const;
    bool copySelectedItemState();
    bool pasteSelectedItemState();

    // controls
    void updateSelectionControls();
    void updateBulkControls();
    bool canApplyBulkOperation(PlaylistBulkOperation operation) const;
    void triggerBulkAction(QAction* action);
    void applyBulkFromComboBox();
    void rebuildBulkComboBox();
    void updateItemCount();
    void setTileViewEnabled(bool tile);
    void updateUserInfo();
    void showBlockedAction(PlaylistItemAction action);
    void updateCurrentTime();

    // QPointer turns null when the object is destroyed elsewhere, so test it before use; the panel
    // does not own the model.
    QPointer<PlaylistModel> m_model;
    QPointer<UserInfoCenter> m_userInfoCenter;
    // Unlike the guarded pointers above, this one does not clear itself when its object is
    // destroyed.
    ControllerOperations* m_operations = nullptr;
    PlaylistItemOperations* m_itemOperations = nullptr;
    PlaylistThumbnailStore* m_thumbnails = nullptr;
    // Members are destroyed before QWidget deletes the remaining child widgets, so a child's
    // destructor must not reach for this source or for m_entries.
    std::unique_ptr<PlaylistEntrySource> m_entrySource;
    PlaylistContextMenu* m_contextMenu = nullptr;
    tavrin::NetworkTimeClock* m_networkClock = nullptr;

    // The widget pointers stay null until the widgets are made, so code that can run earlier, such
    // as an event handler during construction, cannot rely on them.
    QLabel* m_title = nullptr;
    QLabel* m_itemCount = nullptr;
    QLabel* m_nameLabel = nullptr;
    QLineEdit* m_nameEdit = nullptr;
    QTabBar* m_tabs = nullptr;
    QToolButton* m_listViewButton = nullptr;
    QToolButton* m_tileViewButton = nullptr;
    QListWidget* m_list = nullptr;
    QPushButton* m_moveUpButton = nullptr;
    QPushButton* m_moveDownButton = nullptr;
    QPushButton* m_deleteButton = nullptr;
    QMenu* m_menu = nullptr;
    QAction* m_copyStateAction = nullptr;
    QAction* m_pasteStateAction = nullptr;
    QComboBox* m_bulkComboBox = nullptr;
    QPushButton* m_bulkApplyButton = nullptr;
    QWidget* m_actionPanel = nullptr;
    QPushButton* m_editButton = nullptr;
    QPushButton* m_addButton = nullptr;
    QPushButton* m_onAirButton = nullptr;
    QCheckBox* m_crossfadeCheckBox = nullptr;
    QWidget* m_crossfadeControl = nullptr;
    QDoubleSpinBox* m_crossfadeSpinBox = nullptr;
    QToolButton* m_crossfadeIncrease = nullptr;
    QToolButton* m_crossfadeDecrease = nullptr;
    QLabel* m_powerPointStatus = nullptr;
    QWidget* m_clockRow = nullptr;
    QLabel* m_clockTitle = nullptr;
    QLabel* m_clockTime = nullptr;
    QTimer* m_clockTimer = nullptr;
    QTimer* m_visibleRowsTimer = nullptr;

    bool m_onAirToggleMode = false;
    bool m_actionSelection = false;
    quint64 m_autoLoadedItemId = 0;
    // Finds entries by item id without owning them; an entry has to leave this hash before it is
    // deleted, or a lookup would return a dangling pointer.
    QHash<quint64, PlaylistEntry*> m_entries;
    int m_separatorEntries = 0;
    // While the model reports a bulk change the list stands still; what it reported is taken in
    // once at the end.
    struct BulkChange {
        bool structure = false;
        // As a set, it holds an item reported three times during one bulk change just once, so the
        // item is refreshed once.
        QSet<quint64> changedItems;
    };
    int m_bulkDepth = 0;
    // Has to be emptied once it is taken in, or the next bulk change would start with leftovers of
    // this one.
    BulkChange m_bulk;
    // Item ids keyed by playlist number; ids stay valid when items move, which rows would not.
    // QHash::value() gives 0 for a playlist without an entry.
    QHash<int, quint64> m_rememberedSelections;
    tavrin::PlaylistEditActivationMode m_editActivationMode =
        tavrin::PlaylistEditActivationMode::EditButton;
    bool m_bulkUndoAvailable = false;
    // The method that receives these labels is looked up by name at run time, so renaming it or
    // changing its parameters still compiles but breaks the call.
    QString m_editShortcut;
    QString m_onAirShortcut;
    QString m_lastMessageKey;
    bool m_tileView = false;
    bool m_lastNetworkAttemptFailed = false;
};
