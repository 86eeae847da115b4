/*
 * Turns mouse, drag and context menu input on a playlist's list and tab bar into callbacks that
 * carry an item id. An item drag starts in the list, travels as a MIME payload, and ends in a gap
 * between rows or on a tab; the receiver of the callback then does the copy or move. The tab bar
 * reorders its own tabs directly. Model notifications record in m_rowsChangedFrom and
 * m_wholeLayoutDue what has become out of date, and doItemsLayout consumes both to choose between
 * a partial and a full repaint. Gesture state is mirrored into dynamic properties, so it can be
 * read through a plain QWidget pointer.
 */
#include "playlist_panel/playlist_input_widgets.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPersistentModelIndex>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <utility>

#include "frame/ui_scale.h"

namespace {

const QString kItemMimeType = QString::fromLatin1(playlist_view::kPlaylistItemMimeType);
// Qt's own format for item view drags. isInternalDrag recognises it, but it yields no item id, so
// a drop that carries nothing else is ignored.
const QString kItemViewMimeType = QStringLiteral("application/x-qabstractitemmodeldatalist");
const QColor kMarkerColor(QStringLiteral("#0096ff"));

bool controlHeld(Qt::KeyboardModifiers modifiers) {
    return modifiers.testFlag(Qt::ControlModifier);
}

// startDrag and the drag and drop handlers share this rule, so the action proposed at the start
// and the one shown while hovering agree: Control copies, otherwise the item moves.
Qt::DropAction dropActionFor(Qt::KeyboardModifiers modifiers) {
    return controlHeld(modifiers) ? Qt::CopyAction : Qt::MoveAction;
}

// The marker line in three strokes: a dark rim, the colour, a light core.
void drawMarkerLine(QPainter& painter, const QLine& line) {
    // Widest stroke first, because each later one covers the middle of the one before: 5 over 9
    // leaves a rim of 2 on each side.
    painter.setPen(QPen(QColor(0, 0, 0, 150), 9, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(line);
    painter.setPen(QPen(kMarkerColor, 5, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(line);
    painter.setPen(QPen(kMarkerColor.lighter(165), 2, Qt::SolidLine, Qt::SquareCap));
    painter.drawLine(line);
}

}  // namespace

quint64 playlistItemIdFromMime(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasFormat(kItemMimeType))
        return 0;
    const QByteArray bytes = mime->data(kItemMimeType);
    if (bytes.isEmpty())
        return 0;
    // toULongLong alone would also take signs and surrounding blanks.
    for (const char c : bytes) {
        if (c < '0' || c > '9')
            return 0;
    }
    // Digits alone can still overflow: 18446744073709551616 is one above the largest quint64, so
    // ok turns false and the result is 0.
    bool ok = false;
    const quint64 id = bytes.toULongLong(&ok, 10);
    return ok ? id : 0;
}

// --- list widget -------------------------------------------------------------------------------

PlaylistListWidget::PlaylistListWidget(QWidget* parent) : QListWidget(parent) {
    // These start values equal the member defaults, so a reader gets the right state before the
    // first event. The 0.6 matches the opacity startDrag paints with.
    setProperty("dropMarkerGap", -1);
    setProperty("dragPixmapOpacity", 0.6);
    setProperty("pressedTileItemId", QVariant::fromValue<quint64>(0));
    setProperty("tileSelectOnlyGesture", false);
}

PlaylistListWidget::~PlaylistListWidget() = default;

// Takes over the list's callbacks one by one and leaves tabItemDropped out: that one belongs to
// the tab bar, and connectPlaylistInputWidgets has already moved it away.
void PlaylistListWidget::setCallbacks(PlaylistInputCallbacks callbacks) {
    m_callbacks.itemDropped = std::move(callbacks.itemDropped);
    m_callbacks.filesDropped = std::move(callbacks.filesDropped);
    m_callbacks.contextMenuRequested = std::move(callbacks.contextMenuRequested);
    m_callbacks.tileActivated = std::move(callbacks.tileActivated);
}

// An item without id data gives an invalid QVariant, which converts to 0, so callers test one
// value for both "no item" and "no id".
quint64 PlaylistListWidget::itemIdOf(const QListWidgetItem* item) {
    return item == nullptr ? 0 : item->data(PlaylistItemIdRole).toULongLong();
}

// Does not touch m_tilePressArmed; callers that end the gesture reset that themselves. The early
// return saves a repaint when no tile is pressed.
void PlaylistListWidget::clearPressedTile() {
    if (m_pressedTileItemId == 0)
        return;
    m_pressedTileItemId = 0;
    setProperty("pressedTileItemId", QVariant::fromValue<quint64>(0));
    viewport()->update();
}

void PlaylistListWidget::mousePressEvent(QMouseEvent* event) {
    clearPressedTile();
    m_tilePressArmed = false;
    // Pressed tiles exist in icon mode only; in list mode the press goes to the base class with
    // the gesture left unarmed.
    if (viewMode() == QListView::IconMode && event->button() == Qt::LeftButton) {
        const QPoint position = event->position().toPoint();
        QListWidgetItem* item = itemAt(position);
        const quint64 id = itemIdOf(item);
        if (id != 0) {
            m_pressedTileItemId = id;
            m_pressPosition = position;
            m_tilePressArmed = true;
            setProperty("pressedTileItemId", QVariant::fromValue<quint64>(id));
            setProperty("tileSelectOnlyGesture", controlHeld(event->modifiers()));
            viewport()->update(visualItemRect(item));
        }
    }
    // Called last, so selection handlers that run inside it already find the pressed id and the
    // gesture properties of this press.
    QListWidget::mousePressEvent(event);
}

void PlaylistListWidget::mouseMoveEvent(QMouseEvent* event) {
    // Once the pointer has gone the drag distance, the press no longer counts as a click, even if
    // it returns to the same tile. The distance is summed over both axes: with a limit of 10, 6
    // across and 4 down reach it.
    if (m_tilePressArmed
        && (event->position().toPoint() - m_pressPosition).manhattanLength()
               >= QApplication::startDragDistance()) {
        m_tilePressArmed = false;
        clearPressedTile();
    }
    QListWidget::mouseMoveEvent(event);
}

void PlaylistListWidget::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button leaves the left button's press state as it is.
    if (event->button() != Qt::LeftButton) {
        QListWidget::mouseReleaseEvent(event);
        return;
    }
    const QPoint position = event->position().toPoint();
    // The panel's selection handlers run inside the base class and may rebuild entries.
    const QPersistentModelIndex index(indexAt(position));
    const quint64 id = itemIdOf(itemAt(position));
    const bool control = controlHeld(event->modifiers());
    // A tile is activated when press and release hit the same id in icon mode, without Control and
    // without a drag in between. This is settled before the base call because clearPressedTile and
    // the selection handlers change what it depends on.
    const bool activate = m_tilePressArmed && viewMode() == QListView::IconMode && id != 0
                          && !control && id == m_pressedTileItemId;

    QListWidget::mouseReleaseEvent(event);
    // Whatever the base class made of a Control click, the item under the pointer ends up as the
    // current and sole selected one. The persistent index follows its row when rows shift and
    // turns invalid when the row is removed.
    if (index.isValid() && control && selectionModel() != nullptr)
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    clearPressedTile();
    setProperty("tileSelectOnlyGesture", false);
    m_tilePressArmed = false;
    // Runs after the press state is cleared and passes the id, not an item pointer, since the item
    // may have been replaced during the base call.
    if (activate && m_callbacks.tileActivated)
        m_callbacks.tileActivated(id);
}

// Replaces the base implementation, which can remove the dragged rows itself after a move; here
// the receiver of the drop decides that. The pressed state is cleared first, so the picture
// grabbed below does not show it and nothing stays armed if the drag swallows the release.
void PlaylistListWidget::startDrag(Qt::DropActions) {
    m_tilePressArmed = false;
    clearPressedTile();
    setProperty("tileSelectOnlyGesture", false);

    QListWidgetItem* item = currentItem();
    const quint64 id = itemIdOf(item);
    if (id == 0)
        return;

    const QRect rect = visualItemRect(item);
    const QPixmap grab = viewport()->grab(rect);
    QPixmap picture(grab.size());
    // grab.size() is in device pixels. At a ratio of 2 a row of 300 by 60 is grabbed as 600 by
    // 120; without the same ratio here the picture would be drawn at the wrong scale.
    picture.setDevicePixelRatio(grab.devicePixelRatio());
    picture.fill(Qt::transparent);
    {
        QPainter painter(&picture);
        painter.setOpacity(0.6);
        painter.drawPixmap(0, 0, grab);
    }

    auto* mime = new QMimeData;
    mime->setData(kItemMimeType, QByteArray::number(id));

    // The drag takes ownership of the mime data, and Qt deletes the drag object once the drag is
    // over.
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    drag->setPixmap(picture);
    // The hot spot is the cursor's place within the row, so the picture lies under the pointer
    // just as the row did.
    drag->setHotSpot(viewport()->mapFromGlobal(QCursor::pos()) - rect.topLeft());
    // Blocks until the drag ends. A drop on this list or on a tab runs its callback meanwhile and
    // may rebuild the entries, so item must not be used after this call.
    drag->exec(Qt::CopyAction | Qt::MoveAction,
               dropActionFor(QGuiApplication::queryKeyboardModifiers()));
}

bool PlaylistListWidget::isInternalDrag(const QDropEvent* event) const {
    const QMimeData* mime = event->mimeData();
    // The format test also lets in item drags that started in another widget. Callers ask this
    // before looking for files, so an item drag is not taken for a file drop.
    return event->source() == this
           || (mime != nullptr
               && (mime->hasFormat(kItemMimeType) || mime->hasFormat(kItemViewMimeType)));
}

QList<QString> PlaylistListWidget::localFiles(const QMimeData* mime) {
    QList<QString> paths;
    if (mime == nullptr || !mime->hasUrls())
        return paths;
    for (const QUrl& url : mime->urls()) {
        // Web links and other remote URLs are skipped. A drag that holds nothing else gives an
        // empty list, which acceptDrag and dropEvent refuse.
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        if (!path.isEmpty())
            paths.append(path);
    }
    return paths;
}

// Serves both enter and move, since QDragEnterEvent derives from QDragMoveEvent. File drags clear
// the gap marker because filesDropped reports no position.
void PlaylistListWidget::acceptDrag(QDragMoveEvent* event) {
    if (isInternalDrag(event)) {
        setDropMarkerGap(insertionGapAt(event->position().toPoint()));
        event->setDropAction(dropActionFor(event->modifiers()));
        event->accept();
        return;
    }
    clearDropMarker();
    if (!localFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void PlaylistListWidget::dragEnterEvent(QDragEnterEvent* event) {
    acceptDrag(event);
}

void PlaylistListWidget::dragMoveEvent(QDragMoveEvent* event) {
    acceptDrag(event);
}

void PlaylistListWidget::dragLeaveEvent(QDragLeaveEvent* event) {
    clearDropMarker();
    QListWidget::dragLeaveEvent(event);
}

void PlaylistListWidget::dropEvent(QDropEvent* event) {
    if (isInternalDrag(event)) {
        const int gap = insertionGapAt(event->position().toPoint());
        const quint64 id = playlistItemIdFromMime(event->mimeData());
        clearDropMarker();
        // A drag in Qt's own item format or with a malformed id ends here.
        if (id == 0 || !m_callbacks.itemDropped) {
            event->ignore();
            return;
        }
        const bool copy = controlHeld(event->modifiers());
        event->setDropAction(copy ? Qt::CopyAction : Qt::MoveAction);
        event->accept();
        // The gap is counted with the dragged row still in place: moving row 1 of five to the end
        // reports 5, not 4. The event is finished before the call, so the receiver is free to
        // rebuild the list.
        m_callbacks.itemDropped(id, gap, copy);
        return;
    }
    const QList<QString> files = localFiles(event->mimeData());
    clearDropMarker();
    if (files.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    if (m_callbacks.filesDropped)
        m_callbacks.filesDropped(files);
}

void PlaylistListWidget::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                     const QList<int>& roles) {
    if (roles.isEmpty() || roles.contains(Qt::SizeHintRole)
        || roles.contains(PlaylistItemSeparatorRole)) {
        // Makes the next doItemsLayout repaint everything, as a changed row size moves all rows
        // below it.
        m_wholeLayoutDue = true;
        QListWidget::dataChanged(topLeft, bottomRight, roles);
        return;
    }
    // While a layout is due the item view leaves the repaint to it: the rows changed here are
    // then part of what the layout repaints.
    if (m_rowsChangedFrom >= 0 && topLeft.isValid())
        m_rowsChangedFrom = std::min(m_rowsChangedFrom, topLeft.row());
    // The list view would lay out every row again for any change; the item view repaints. For
    // a range it would also measure every row of it: only the rows in view are repainted, and
    // rows follow each other down the list (and across it, as tiles).
    if (topLeft == bottomRight || !topLeft.isValid() || !bottomRight.isValid()
        || topLeft.parent() != bottomRight.parent() || topLeft.row() > bottomRight.row()) {
        QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
        return;
    }
#if QT_CONFIG(accessibility)
    // A range does not reach QAbstractItemView::dataChanged, so the notice that function would
    // give to assistive tools is sent here.
    if (QAccessible::isActive()) {
        QAccessibleTableModelChangeEvent changed(this,
                                                 QAccessibleTableModelChangeEvent::DataChanged);
        changed.setFirstRow(topLeft.row());
        changed.setFirstColumn(topLeft.column());
        changed.setLastRow(bottomRight.row());
        changed.setLastColumn(bottomRight.column());
        QAccessible::updateAccessibility(&changed);
    }
#endif
    // A hidden list is painted in full when shown, and with a row change pending the coming layout
    // repaints the rows noted above.
    if (!isVisible() || m_rowsChangedFrom >= 0)
        return;
    const QRect first = visualRect(topLeft);
    const QRect last = visualRect(bottomRight);
    if (!first.isValid() || !last.isValid()) {
        viewport()->update();
        return;
    }
    const QRect area = viewport()->rect();
    // The band spans the full viewport width, so tiles between the two corners are covered. A
    // first row at y 40 to 59 and a last at 100 to 119 give 40 to 119; a viewport 110 high trims
    // that to 40 to 109.
    const QRect rows(QPoint(area.left(), std::min(first.top(), last.top())),
                     QPoint(area.right(), std::max(first.bottom(), last.bottom())));
    if (const QRect shown = rows.intersected(area); !shown.isEmpty())
        viewport()->update(shown);
}

// The values follow the member order of LayoutBasis. The scroll offsets belong to it because
// scrolling shifts each row on screen even when no row changed.
PlaylistListWidget::LayoutBasis PlaylistListWidget::layoutBasis() const {
    return {viewport()->size(), spacing(),        gridSize(),
            uniformItemSizes(), verticalOffset(), horizontalOffset()};
}

void PlaylistListWidget::noteRowsChangedFrom(int row) {
    // Keeps the lowest row over several changes: an insertion at 7 followed by a removal at 3
    // leaves 3, which covers both. The unset value -1 is handled apart, since std::min would keep
    // it.
    m_rowsChangedFrom = m_rowsChangedFrom < 0 ? row : std::min(m_rowsChangedFrom, row);
}

void PlaylistListWidget::rowsInserted(const QModelIndex& parent, int start, int end) {
    QListWidget::rowsInserted(parent, start, end);
    noteRowsChangedFrom(start);
}

// The rows still exist at this point, but start is already the right mark: when rows 2 and 3 go,
// old row 4 becomes row 2, and rows 0 and 1 stay put.
void PlaylistListWidget::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
    QListWidget::rowsAboutToBeRemoved(parent, start, end);
    noteRowsChangedFrom(start);
}

void PlaylistListWidget::reset() {
    // After a reset no earlier row position can be relied on, so the partial path is ruled out.
    m_wholeLayoutDue = true;
    QListWidget::reset();
}

void PlaylistListWidget::resizeEvent(QResizeEvent* event) {
    m_wholeLayoutDue = true;
    QListWidget::resizeEvent(event);
}

void PlaylistListWidget::relayoutAllRows() {
    m_wholeLayoutDue = true;
    // Setting the spacing is the view's public way to ask for a layout on its next turn.
    setSpacing(spacing());
}

void PlaylistListWidget::doItemsLayout() {
    // Both marks are taken and cleared before the layout runs, so a change noted during it is kept
    // for the next one.
    const int changedFrom = std::exchange(m_rowsChangedFrom, -1);
    const bool whole = std::exchange(m_wholeLayoutDue, false);
    QWidget* area = viewport();
    // The partial path needs a visible single-column list, a known first changed row and an
    // unchanged basis. It also steps aside when updates are already disabled, because switching
    // them back on below would undo another caller's setting.
    if (whole || changedFrom < 0 || viewMode() != QListView::ListMode || !isVisible()
        || area->testAttribute(Qt::WA_UpdatesDisabled) || layoutBasis() != m_laidOut) {
        QListWidget::doItemsLayout();
        // Read after the layout, which can itself alter the scroll offsets or the viewport size.
        m_laidOut = layoutBasis();
        return;
    }
    // The item view repaints all it shows after a layout; here only the changed rows are.
    area->setAttribute(Qt::WA_UpdatesDisabled, true);
    QListWidget::doItemsLayout();
    // The attribute is set directly because setUpdatesEnabled(true) would schedule a repaint of
    // the whole viewport, which this path exists to avoid.
    area->setAttribute(Qt::WA_UpdatesDisabled, false);
    const LayoutBasis after = layoutBasis();
    // A layout that scrolled or resized the view moved every row it shows.
    if (after != m_laidOut) {
        m_laidOut = after;
        area->update();
        return;
    }
    updateRowsFrom(changedFrom);
}

void PlaylistListWidget::updateRowsFrom(int row) {
    QWidget* area = viewport();
    const int rows = count();
    if (rows == 0 || row <= 0) {
        area->update();
        return;
    }
    // After a removal at the end, row can equal the count: with rows 8 and 9 of ten gone, row 8
    // gives index 7, the last one left.
    const QRect above = visualRect(model()->index(std::min(row, rows) - 1, 0));
    if (!above.isValid()) {
        area->update();
        return;
    }
    // Everything below the row above is repainted down to the viewport's edge, which also clears
    // the space removed rows leave. With that row at y 120, spacing 4 and a height of 400, the
    // area starts at 116 and is 284 high.
    const int top = std::max(0, above.top() - spacing());
    if (top < area->height())
        area->update(QRect(0, top, area->width(), area->height() - top));
}

// Gap n lies before row n, and a gap equal to the count lies after the last row. In list mode the
// row centres decide: with rows at y 0 to 39 and 40 to 79, the centres are 19 and 59, so y 30
// gives gap 1.
int PlaylistListWidget::insertionGapAt(const QPoint& viewportPosition) const {
    const int rows = count();
    if (viewMode() != QListView::IconMode) {
        for (int row = 0; row < rows; ++row) {
            if (visualItemRect(item(row)).center().y() > viewportPosition.y())
                return row;
        }
        return rows;
    }
    // Tiles are tested in reading order, and the half of the tile under the pointer picks the
    // side. Right of the last tile in a line no tile matches, so the first tile of the next line,
    // lying below the pointer, returns its own index.
    for (int row = 0; row < rows; ++row) {
        const QRect tile = visualItemRect(item(row));
        if (viewportPosition.y() < tile.top())
            return row;
        if (viewportPosition.y() > tile.bottom())
            continue;
        if (viewportPosition.x() < tile.center().x())
            return row;
        if (viewportPosition.x() <= tile.right())
            return row + 1;
    }
    return rows;
}

void PlaylistListWidget::setDropMarkerGap(int gap) {
    // The clamp turns a negative gap into 0, so the marker cannot be hidden from here;
    // clearDropMarker does that.
    gap = qBound(0, gap, count());
    if (gap == m_dropMarkerGap)
        return;
    m_dropMarkerGap = gap;
    setProperty("dropMarkerGap", gap);
    viewport()->update();
}

void PlaylistListWidget::clearDropMarker() {
    if (m_dropMarkerGap < 0)
        return;
    m_dropMarkerGap = -1;
    setProperty("dropMarkerGap", -1);
    viewport()->update();
}

void PlaylistListWidget::paintEvent(QPaintEvent* event) {
    QListWidget::paintEvent(event);
    const int rows = count();
    if (m_dropMarkerGap < 0 || rows == 0)
        return;
    // Rows may have gone since the marker was set, so the gap is limited again before it is used
    // as an index.
    const int gap = qMin(m_dropMarkerGap, rows);
    const int width = viewport()->width();
    const int height = viewport()->height();
    const auto rectOf = [this](int row) { return visualItemRect(item(row)); };

    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    if (viewMode() != QListView::IconMode) {
        int y = 0;
        if (gap == 0)
            y = rectOf(0).top();
        else if (gap < rows)
            y = (rectOf(gap - 1).bottom() + rectOf(gap).top()) / 2;
        else
            y = rectOf(rows - 1).bottom() + 1;
        y = qMax(8, qMin(height - 8, y));
        drawMarkerLine(painter, QLine(12, y, width - 8, y));
        painter.setBrush(kMarkerColor);
        painter.drawEllipse(QRect(QPoint(2, y - 7), QPoint(15, y + 6)));
        return;
    }

    // The tile after the gap, or the last tile when the gap is at the end; in that case the marker
    // goes to its right edge.
    const QRect reference = rectOf(qMin(gap, rows - 1));
    int x = 0;
    if (gap == 0) {
        x = reference.left();
    } else if (gap < rows) {
        const QRect previous = rectOf(gap - 1);
        // Tiles in different rows: the marker stands before the next tile.
        if (qAbs(previous.center().y() - reference.center().y()) > tavrin::scalePx(2))
            x = reference.left();
        else
            x = (previous.right() + reference.left()) / 2;
    } else {
        x = reference.right() + 1;
    }
    x = qMax(8, qMin(width - 8, x));
    const int y1 = qMax(reference.top() + tavrin::scalePx(5), 8);
    const int y2 = qMin(reference.bottom() - tavrin::scalePx(5), height - 8);
    drawMarkerLine(painter, QLine(x, y1, x, y2));
    painter.setBrush(kMarkerColor);
    painter.drawEllipse(QRect(QPoint(x - 7, y1 - 7), QPoint(x + 6, y1 + 6)));
}

void PlaylistListWidget::contextMenuEvent(QContextMenuEvent* event) {
    if (!m_callbacks.contextMenuRequested) {
        QListWidget::contextMenuEvent(event);
        return;
    }
    // A keyboard request reaches the list itself, a mouse one comes through the viewport.
    const QPoint position = event->reason() == QContextMenuEvent::Mouse
                                ? event->pos()
                                : viewport()->mapFromGlobal(event->globalPos());
    QListWidgetItem* item = itemAt(position);
    // The current item may be scrolled away from the reported position, so a keyboard request
    // falls back to it. A mouse click on empty space gets no such fallback and is ignored.
    if (item == nullptr && event->reason() == QContextMenuEvent::Keyboard)
        item = currentItem();
    const quint64 id = itemIdOf(item);
    if (id == 0) {
        event->ignore();
        return;
    }
    // Selection handlers may run here and rebuild entries; the id was read before, and item is not
    // used afterwards.
    setCurrentItem(item);
    event->accept();
    m_callbacks.contextMenuRequested(id, event->globalPos());
}

// --- tab bar -----------------------------------------------------------------------------------

PlaylistTabBar::PlaylistTabBar(QWidget* parent) : QTabBar(parent) {
    setProperty("onAirPlaylistNumber", 0);
}

PlaylistTabBar::~PlaylistTabBar() = default;

void PlaylistTabBar::setTabItemDropped(std::function<void(quint64, int, bool)> callback) {
    m_tabItemDropped = std::move(callback);
}

// Yields 0 for an index out of range, including the -1 tabAt returns beside the tabs, and for a
// tab without a playlist. Callers therefore test for 1 or more.
int PlaylistTabBar::playlistNumberAt(int index) const {
    return index < 0 || index >= count() ? 0 : tabData(index).toInt();
}

// The pressed and the ON AIR tab are remembered by playlist number and looked up here when needed,
// because a tab's index changes when tabs are reordered.
int PlaylistTabBar::indexOfPlaylist(int playlistNumber) const {
    if (playlistNumber < 1)
        return -1;
    for (int index = 0; index < count(); ++index) {
        if (tabData(index).toInt() == playlistNumber)
            return index;
    }
    return -1;
}

int PlaylistTabBar::playlistTabAt(const QPoint& position) const {
    const int index = tabAt(position);
    return playlistNumberAt(index) >= 1 ? index : -1;
}

void PlaylistTabBar::setOnAirPlaylistNumber(int playlistNumber) {
    if (playlistNumber == m_onAirPlaylistNumber)
        return;
    m_onAirPlaylistNumber = playlistNumber;
    setProperty("onAirPlaylistNumber", playlistNumber);
    update();
}

void PlaylistTabBar::scheduleTabSwitch(int index) {
    // Overwritten until the timer runs: hovering tab 2 and then tab 4 before that switches
    // straight to 4.
    m_pendingSwitchIndex = index;
    if (m_switchScheduled)
        return;
    m_switchScheduled = true;
    // One switch per burst of drag moves, to the tab hovered last.
    QTimer::singleShot(0, this, [this] {
        m_switchScheduled = false;
        // Tabs may have changed since the index was noted. playlistNumberAt then returns 0 for one
        // that no longer holds a playlist, and no switch takes place.
        const int target = m_pendingSwitchIndex;
        m_pendingSwitchIndex = -1;
        if (playlistNumberAt(target) >= 1 && target != currentIndex())
            setCurrentIndex(target);
    });
}

void PlaylistTabBar::mousePressEvent(QMouseEvent* event) {
    const QPoint position = event->position().toPoint();
    // A press with another button, beside the tabs or on the "+" tab stores 0, which keeps
    // mouseMoveEvent from starting a drag.
    m_pressedPlaylistNumber =
        event->button() == Qt::LeftButton ? qMax(0, playlistNumberAt(tabAt(position))) : 0;
    m_pressPosition = position;
    m_dragging = false;
    m_dragTargetIndex = -1;
    QTabBar::mousePressEvent(event);
}

void PlaylistTabBar::mouseMoveEvent(QMouseEvent* event) {
    if (m_pressedPlaylistNumber > 0 && event->buttons().testFlag(Qt::LeftButton)) {
        if (!m_dragging
            && (event->position().toPoint() - m_pressPosition).manhattanLength()
                   >= QApplication::startDragDistance()) {
            const int index = indexOfPlaylist(m_pressedPlaylistNumber);
            if (index < 0)
                return;
            const QRect rect = tabRect(index);
            // Grabbed once, while m_dragging is still false: the grab runs paintEvent, which would
            // otherwise draw the floating copy and the target marker into the picture.
            m_dragPixmap = grab(rect);
            m_dragHotSpot = m_pressPosition - rect.topLeft();
            m_dragging = true;
            setCursor(Qt::ClosedHandCursor);
        }
        if (m_dragging) {
            m_dragPosition = event->position().toPoint();
            m_dragTargetIndex = playlistTabAt(m_dragPosition);
            update();
            event->accept();
            // The base class sees no moves during a drag, so it cannot react to them with a
            // gesture of its own.
            return;
        }
    }
    QTabBar::mouseMoveEvent(event);
}

void PlaylistTabBar::mouseReleaseEvent(QMouseEvent* event) {
    // Source and target are looked up before the press state is cleared and before the base class
    // handles the release. Releasing another button during a drag ends it without moving a tab.
    const int source = indexOfPlaylist(m_pressedPlaylistNumber);
    const int target = playlistTabAt(event->position().toPoint());
    const bool wasDragging = m_dragging;
    m_pressedPlaylistNumber = 0;
    m_dragging = false;
    m_dragTargetIndex = -1;
    m_dragPixmap = QPixmap();
    unsetCursor();
    update();
    QTabBar::mouseReleaseEvent(event);
    if (wasDragging && event->button() == Qt::LeftButton && source >= 0 && target >= 0
        && source != target)
        moveTab(source, target);
}

void PlaylistTabBar::paintEvent(QPaintEvent* event) {
    QTabBar::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // The fill covers what the base class drew for this tab, so its text is drawn again, in bold
    // when the tab is the current one.
    if (const int onAir = indexOfPlaylist(m_onAirPlaylistNumber); onAir >= 0) {
        const QRect rect = tabRect(onAir).adjusted(1, 1, -2, -1);
        painter.setPen(QPen(QColor(QStringLiteral("#E7A0A5")), 1));
        painter.setBrush(QColor(QStringLiteral("#8C4A50")));
        painter.drawRoundedRect(rect, tavrin::scalePx(4), tavrin::scalePx(4));
        QFont font = this->font();
        font.setWeight(onAir == currentIndex() ? QFont::Bold : QFont::Normal);
        painter.setFont(font);
        painter.setPen(QColor(QStringLiteral("#FFF4F4")));
        painter.drawText(rect, Qt::AlignCenter, tabText(onAir));
    }

    const int dragged = m_dragging ? indexOfPlaylist(m_pressedPlaylistNumber) : -1;
    if (dragged < 0)
        return;
    painter.setOpacity(0.6);
    painter.drawPixmap(m_dragPosition - m_dragHotSpot, m_dragPixmap);
    painter.setOpacity(1.0);
    if (m_dragTargetIndex < 0 || m_dragTargetIndex == dragged)
        return;
    const QRect target = tabRect(m_dragTargetIndex);
    const bool leftToRight = layoutDirection() == Qt::LeftToRight;
    // The marker stands where moveTab will put the tab. Dragging tab 1 onto tab 3 lands it after
    // tab 3, so in a left-to-right layout the right edge is marked; dragging it onto tab 0 marks
    // the left edge. Right-to-left layouts mirror this.
    const bool afterTarget = dragged < m_dragTargetIndex ? leftToRight : !leftToRight;
    const int x = afterTarget ? target.right() : target.left();
    const int top = target.top() + tavrin::scalePx(3);
    const int bottom = target.bottom() - tavrin::scalePx(3);
    painter.setPen(QPen(QColor(0, 0, 0, 150), tavrin::scalePx(5)));
    painter.drawLine(x, top, x, bottom);
    painter.setPen(QPen(kMarkerColor, tavrin::scalePx(3)));
    painter.drawLine(x, top, x, bottom);
    painter.drawLine(x - tavrin::scalePx(4), top, x + tavrin::scalePx(4), top);
    painter.drawLine(x - tavrin::scalePx(4), bottom, x + tavrin::scalePx(4), bottom);
}

void PlaylistTabBar::dragEnterEvent(QDragEnterEvent* event) {
    // Qt sends move events to a widget once it has accepted the enter event, so entering applies
    // the same test and can already schedule a switch.
    dragMoveEvent(event);
}

void PlaylistTabBar::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData() == nullptr || !event->mimeData()->hasFormat(kItemMimeType)) {
        event->ignore();
        return;
    }
    event->setDropAction(dropActionFor(event->modifiers()));
    // Accepted anywhere on the bar so the drag can travel on to a tab; dropEvent settles whether a
    // playlist is under the pointer.
    event->accept();
    if (const int index = playlistTabAt(event->position().toPoint()); index >= 0)
        scheduleTabSwitch(index);
}

void PlaylistTabBar::dropEvent(QDropEvent* event) {
    if (event->mimeData() == nullptr || !event->mimeData()->hasFormat(kItemMimeType)) {
        event->ignore();
        return;
    }
    const int index = playlistTabAt(event->position().toPoint());
    // The number is read before setCurrentIndex below, whose handlers could alter the tabs, and it
    // identifies the playlist regardless of tab order.
    const int playlistNumber = playlistNumberAt(index);
    const quint64 id = playlistItemIdFromMime(event->mimeData());
    if (index < 0 || id == 0 || !m_tabItemDropped) {
        event->ignore();
        return;
    }
    const bool copy = controlHeld(event->modifiers());
    event->setDropAction(copy ? Qt::CopyAction : Qt::MoveAction);
    event->accept();
    // The target tab becomes current before the callback, so the receiver already finds that
    // playlist selected.
    if (index != currentIndex())
        setCurrentIndex(index);
    m_tabItemDropped(id, playlistNumber, copy);
}

// --- module functions --------------------------------------------------------------------------

QListWidget* createPlaylistListWidget(QWidget* parent) {
    return new PlaylistListWidget(parent);
}

QTabBar* createPlaylistTabBar(QWidget* parent) {
    return new PlaylistTabBar(parent);
}

void connectPlaylistInputWidgets(QListWidget* list, QTabBar* tabs,
                                 PlaylistInputCallbacks callbacks) {
    // tabItemDropped is moved out first, then the rest of the struct goes to the list, which does
    // not read that member. A null pointer or a widget of another class fails the cast and is
    // skipped.
    if (auto* bar = qobject_cast<PlaylistTabBar*>(tabs))
        bar->setTabItemDropped(std::move(callbacks.tabItemDropped));
    if (auto* widget = qobject_cast<PlaylistListWidget*>(list))
        widget->setCallbacks(std::move(callbacks));
}

void relayoutPlaylistRows(QListWidget* list) {
    // A plain QListWidget still gets its layout, through the same spacing call relayoutAllRows
    // uses; a null list is ignored.
    if (auto* widget = qobject_cast<PlaylistListWidget*>(list))
        widget->relayoutAllRows();
    else if (list)
        list->setSpacing(list->spacing());
}

void setPlaylistOnAirTab(QTabBar* tabs, int playlistNumber) {
    if (auto* bar = qobject_cast<PlaylistTabBar*>(tabs))
        bar->setOnAirPlaylistNumber(playlistNumber);
}
