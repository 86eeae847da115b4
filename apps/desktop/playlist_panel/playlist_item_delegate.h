#pragma once

#include <QStyledItemDelegate>

namespace playlist_view {

// Paints a playlist entry as a list row or, when its parent list is in icon mode, as a tile,
// from the entry's item data roles only. The view is always the delegate's parent.
class PlaylistItemDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit PlaylistItemDelegate(QObject* parent);
    ~PlaylistItemDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Over a TYPE field shown shortened, the tooltip gives the whole text.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};

// Owned by `parent`, which should be the list the delegate is installed on.
QStyledItemDelegate* createPlaylistItemDelegate(QObject* parent);

}  // namespace playlist_view
