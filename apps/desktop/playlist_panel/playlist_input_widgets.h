#pragma once

#include <QList>
#include <QListWidget>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QTabBar>

#include <functional>

class QMimeData;

// Item data roles of the playlist entries. The panel writes them; the list widget and the item
// delegate read them. Role 259 is unused.
enum PlaylistItemDataRole : int {
    PlaylistItemIdRole = Qt::UserRole,  // 256, quint64; 0 stands for no item
    PlaylistItemStatusRole = 257,
    PlaylistItemThumbnailRole = 258,
    PlaylistItemFlagsRole = 260,
    PlaylistItemHighlightOpacityRole = 261,
    PlaylistItemNumberRole = 262,
    PlaylistItemNameRole = 263,
    PlaylistItemInPointRole = 264,
    PlaylistItemOutPointRole = 265,
    PlaylistItemTypeRole = 266,
    PlaylistItemVolumeRole = 267,
    PlaylistItemStartModeRole = 268,
    PlaylistItemEndModeRole = 269,
    PlaylistItemNoPointsRole = 270,
    PlaylistItemColorRole = 271,
    PlaylistItemSeparatorRole = 272,
    PlaylistItemOfflineRole = 273,
    PlaylistItemPowerPointModeRole = 274,
    PlaylistItemConvertingRole = 275,
    PlaylistItemProgressRole = 276,
    PlaylistItemStageTextRole = 277,
    PlaylistItemBgmPlaylistRole = 278,
    PlaylistItemResolutionRole = 279,
    PlaylistItemDurationRole = 280,
    PlaylistItemEndedEarlyRole = 281,
};

// Bits of PlaylistItemFlagsRole.
enum PlaylistItemFlag : int {
    PlaylistItemOnAirFlag = 1,
    PlaylistItemDskFlag = 2,
    PlaylistItemEditFlag = 4,
    PlaylistItemBgmFlag = 8,
};

namespace playlist_view {
// Payload of an item drag: the item id as decimal ASCII digits, nothing else.
inline constexpr char kPlaylistItemMimeType[] = "application/x-tavrin-playlist-item";
}  // namespace playlist_view

// How the list widget and the tab bar report to the panel. An empty callback leaves that event
// unhandled.
struct PlaylistInputCallbacks {
    std::function<void(quint64 itemId, int row, bool copy)> itemDropped;
    std::function<void(const QList<QString>& localPaths)> filesDropped;
    std::function<void(quint64 itemId, const QPoint& globalPosition)> contextMenuRequested;
    std::function<void(quint64 itemId)> tileActivated;
    std::function<void(quint64 itemId, int playlistNumber, bool copy)> tabItemDropped;
};

QListWidget* createPlaylistListWidget(QWidget* parent);
QTabBar* createPlaylistTabBar(QWidget* parent);
// Only for widgets made by the two factories above.
void connectPlaylistInputWidgets(QListWidget* list, QTabBar* tabs,
                                 PlaylistInputCallbacks callbacks);
// 0 clears the mark; the same number again changes nothing.
void setPlaylistOnAirTab(QTabBar* tabs, int playlistNumber);
// Asks the list for a layout of every row on its next turn, repainting all it shows; for a
// change of a row's size (a separator).
void relayoutPlaylistRows(QListWidget* list);
// 0 for missing data or anything that is not a decimal unsigned 64-bit number. Any X11 client
// can offer the payload, so nothing else is trusted.
quint64 playlistItemIdFromMime(const QMimeData* mime);

// The item list: tile clicks, item drags with a gap marker, file drops and the context menu.
// Every effect leaves through the callbacks; the list never changes its own entries on a drop.
class PlaylistListWidget final : public QListWidget {
    Q_OBJECT
public:
    explicit PlaylistListWidget(QWidget* parent);
    ~PlaylistListWidget() override;

    void setCallbacks(PlaylistInputCallbacks callbacks);
    void clearPressedTile();
    void setDropMarkerGap(int gap);
    int insertionGapAt(const QPoint& viewportPosition) const;
    static QList<QString> localFiles(const QMimeData* mime);
    // See relayoutPlaylistRows().
    void relayoutAllRows();
    // After rows were inserted or removed the rows above them stay where they are: the layout
    // repaints only what it shows from the first changed row on (with the row above it, whose
    // separator and glow reach into the gap).
    void doItemsLayout() override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    // Changed entries are repainted; the rows are laid out again only when a change can alter
    // a row's size (no roles named, the size hint or the separator): an entry's size follows
    // the view mode and its separator alone.
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void reset() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // What the last layout depended on besides the rows; any change lays out and repaints all.
    struct LayoutBasis {
        QSize viewport;
        int spacing = -1;
        QSize grid;
        bool uniform = false;
        int verticalOffset = 0;
        int horizontalOffset = 0;
        bool operator==(const LayoutBasis&) const = default;
    };
    LayoutBasis layoutBasis() const;
    void noteRowsChangedFrom(int row);
    // Repaints the rows from `row` on that are in view, with the row above it.
    void updateRowsFrom(int row);
    bool isInternalDrag(const QDropEvent* event) const;
    void acceptDrag(QDragMoveEvent* event);
    void clearDropMarker();
    static quint64 itemIdOf(const QListWidgetItem* item);

    PlaylistInputCallbacks m_callbacks;
    QPoint m_pressPosition;
    quint64 m_pressedTileItemId = 0;
    bool m_tilePressArmed = false;
    int m_dropMarkerGap = -1;
    // First row whose place changed since the last layout; -1 for none.
    int m_rowsChangedFrom = -1;
    bool m_wholeLayoutDue = true;
    LayoutBasis m_laidOut;
};

// Playlist tabs with a trailing "+" tab (data 0): the ON AIR mark, reordering by drag, a switch
// when an item is dragged over a tab and item drops on a tab.
class PlaylistTabBar final : public QTabBar {
    Q_OBJECT
public:
    explicit PlaylistTabBar(QWidget* parent);
    ~PlaylistTabBar() override;

    void setTabItemDropped(std::function<void(quint64, int, bool)> callback);
    void setOnAirPlaylistNumber(int playlistNumber);
    void scheduleTabSwitch(int index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    int playlistNumberAt(int index) const;
    int indexOfPlaylist(int playlistNumber) const;
    // Tab under `position` when it holds a playlist, else -1.
    int playlistTabAt(const QPoint& position) const;

    std::function<void(quint64, int, bool)> m_tabItemDropped;
    int m_pressedPlaylistNumber = 0;
    QPoint m_pressPosition;
    QPoint m_dragPosition;
    QPoint m_dragHotSpot;
    QPixmap m_dragPixmap;
    int m_dragTargetIndex = -1;
    bool m_dragging = false;
    int m_onAirPlaylistNumber = 0;
    int m_pendingSwitchIndex = -1;
    bool m_switchScheduled = false;
};
