/*
 * Draws playlist entries for a list view, as thumbnail tiles in icon mode and as wide rows
 * otherwise, and sizes them to match. paint() reads the model roles into one Entry, lays down
 * background, tint, glows and state bars, then hands that Entry to paintTile or paintRow, which
 * share the thumbnail and badge helpers. A row followed by a separator is made taller in sizeHint,
 * and paint() and helpEvent() take the same amount off again before laying out the content.
 * RowLayout and the info fonts serve both the row painting and the tooltip hit test, so a change
 * there moves both together.
 */
#include "playlist_panel/playlist_item_delegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolTip>

#include <cmath>

#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "playlist/playlist_types.h"
#include "playlist_panel/playlist_input_widgets.h"
#include "playlist_panel/playlist_view.h"

using tavrin::scalePx;
using tavrin::scaleTextPx;
using tavrin::uiText;

namespace playlist_view {
namespace {

// Short forms used throughout: s() scales geometry, t() scales text sizes and the heights that
// must follow the text. The two scales can differ, so a box holding t() text takes the larger of a
// text-based and a fixed height.
int s(int px) {
    return scalePx(px);
}

int t(int px) {
    return scaleTextPx(px);
}

// Replaces the alpha outright on a scale of 0 to 255, while withOpacity multiplies the alpha the
// colour already has.
QColor withAlpha(QColor color, int alpha) {
    color.setAlpha(alpha);
    return color;
}

QColor withOpacity(QColor color, double opacity) {
    // The factor is clamped first, so an out-of-range opacity cannot give an invalid alpha. A
    // colour at alpha 0.5 with opacity 0.5 ends at 0.25.
    color.setAlphaF(float(qBound(0.0, opacity, 1.0) * color.alphaF()));
    return color;
}

// With bold false the weight of the base font is kept, not reset to normal.
QFont sizedFont(const QFont& base, bool bold, int pixelSize) {
    QFont font = base;
    if (bold)
        font.setWeight(QFont::Bold);
    font.setPixelSize(pixelSize);
    return font;
}

// Disabled is tested first, so a disabled entry in an active window still uses the disabled
// colours.
QPalette::ColorGroup colorGroupOf(const QStyleOptionViewItem& option) {
    if (!option.state.testFlag(QStyle::State_Enabled))
        return QPalette::Disabled;
    return option.state.testFlag(QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
}

// strength scales outline, fill and text alike, which lets a badge fade as a whole.
struct Badge {
    bool shown;
    QString text;
    QColor color;
    double strength;
};

// What one paint reads of the entry and its view.
struct Entry {
    // References into the arguments of paint(), so an Entry must not outlive that call.
    const QStyleOptionViewItem& option;
    const QModelIndex& index;
    // Null when the delegate's parent is not a QListView; the spacing then counts as 0 and the
    // entry is painted as a row.
    const QListView* view;
    QFont font{};
    QIcon statusIcon{};
    QColor text{};
    QColor highlight{};
    // Highlight opacity, held to 0 through 1 by paint(). It drives the strength of the on-air
    // badge, the red glow and the red bar.
    double h = 0.0;
    int flags = 0;
    // True while the on-air flag is set or h is above 0, so the badge keeps its place during a
    // fade after the flag has gone.
    bool onAirShown = false;
    bool offline = false;
    bool endedEarly = false;
    bool converting = false;
    // Conversion progress in thousandths. A negative value means no figure is available, and the
    // overlay then shows the stage text without a percentage or track.
    int progress = 0;
    QString stage{};
    PlaylistPowerPointMode presentation = PlaylistPowerPointMode::None;
    bool bgmPlaylist = false;
    bool separator = false;
};

// A soft halo outside the entry's rounded outline; nothing lands inside the entry.
void drawGlow(QPainter* painter, const Entry& entry, const QRect& r, const QColor& color,
              double strength) {
    painter->save();
    // The halo may spill into the gap between entries, so the clip area is grown by the view's
    // spacing on each side.
    const int spacing = entry.view != nullptr ? entry.view->spacing() : 0;
    QPainterPath outer;
    outer.addRect(QRectF(entry.option.rect.adjusted(-spacing, -spacing, spacing, spacing)));
    QPainterPath inner;
    inner.addRoundedRect(QRectF(r), 3, 3);
    // The rounded inside is cut out of the clip, so of each stroke centred on the outline just the
    // outer half shows. Intersecting keeps any clip already set on the painter.
    painter->setClipPath(outer.subtracted(inner), Qt::IntersectClip);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    static constexpr struct {
        double width;
        double alpha;
    } kPasses[] = {{12, 0.025}, {10, 0.035}, {8, 0.05}, {6, 0.075},
                   {4, 0.11},   {2.5, 0.18}, {1, 0.28}};
    // The strokes run from wide and faint to narrow and strong, and their overlap makes the halo
    // densest at the edge. Where s(6) gives 6, the first pass is 12 * 6 / 5.0 = 14.4 pixels wide,
    // of which 7.2 lie outside the outline.
    for (const auto& pass : kPasses) {
        painter->setPen(QPen(withOpacity(color, pass.alpha * strength), pass.width * s(6) / 5.0));
        painter->drawRoundedRect(QRectF(r), 3, 3);
    }
    painter->restore();
}

// Leaves the painter's opacity at 1.0 instead of restoring the earlier value, so call it with a
// painter at full opacity.
void fillBar(QPainter* painter, const QRect& bar, const QColor& color, double opacity) {
    painter->setOpacity(opacity);
    painter->fillRect(bar, color);
    painter->setOpacity(1.0);
}

// The pen and brush stay set afterwards, so callers choose a new pen before they draw text on the
// shape.
void drawRounded(QPainter* painter, const QRectF& rect, const QPen& pen, const QBrush& brush,
                 int radius) {
    painter->setPen(pen);
    painter->setBrush(brush);
    painter->drawRoundedRect(rect, radius, radius);
}

// The sizes in which the row and tile thumbnails differ. trackOffset is measured upwards from the
// thumbnail's bottom to the top of the progress track.
struct ThumbnailFonts {
    int offlinePx;
    QFont offlineBase;
    int conversionPx;
    int trackOffset;
    int trackHeight;
};

// Thumbnail, its outline and the conversion overlay: shared by rows and tiles.
void drawThumbnail(QPainter* painter, const Entry& entry, const QRect& thumb,
                   const ThumbnailFonts& fonts) {
    // Keeps the fill and the one-pixel outline crisp. Both callers switch antialiasing back on
    // after this function returns.
    painter->setRenderHint(QPainter::Antialiasing, false);
    // Conversion takes precedence over offline: a converting entry shows its picture, or black,
    // beneath the overlay and not the red panel.
    if (entry.offline && !entry.converting) {
        painter->fillRect(thumb, QColor(QStringLiteral("#c62828")));
        painter->setFont(sizedFont(fonts.offlineBase, true, fonts.offlinePx));
        painter->setPen(Qt::white);
        painter->drawText(thumb.adjusted(4, 4, -4, -4), Qt::AlignCenter,
                          QStringLiteral("MEDIA OFFLINE"));
    } else {
        // The black base stays visible when the role holds no pixmap or a null one. A pixmap is
        // stretched to the thumbnail rectangle without regard to its aspect ratio.
        painter->fillRect(thumb, Qt::black);
        const QVariant picture = entry.index.data(PlaylistItemThumbnailRole);
        if (picture.canConvert<QPixmap>()) {
            const QPixmap pixmap = picture.value<QPixmap>();
            if (!pixmap.isNull())
                painter->drawPixmap(thumb, pixmap);
        }
    }
    painter->setPen(QColor(QStringLiteral("#454b4e")));
    painter->setBrush(Qt::NoBrush);
    // A one-pixel pen makes drawRect cover one pixel more than the rectangle's size, hence the
    // reduced right and bottom. For a thumbnail spanning x 0 to 119, the rectangle is 119 wide and
    // its right line falls on pixel 119.
    painter->drawRect(QRect(thumb.topLeft(), QPoint(thumb.right() - 1, thumb.bottom() - 1)));

    if (!entry.converting)
        return;
    // Inset by one pixel so that the outline just drawn stays visible around the overlay.
    painter->fillRect(thumb.adjusted(1, 1, -1, -1), QColor(8, 12, 16, 218));
    // The larger bottom margin keeps the wrapped text clear of the progress track.
    const QRect textRect(QPoint(thumb.left() + s(5), thumb.top() + s(5)),
                         QPoint(thumb.right() - s(5), thumb.bottom() - s(12)));
    // Just the upper end is clamped; a negative value must survive as the mark for missing
    // progress.
    const int progress = qMin(entry.progress, 1000);
    // Thousandths are rounded to whole percent: 456 gives (456 + 5) / 10 = 46, and 1000 gives 100.
    // Both arguments go into one arg() call, so a percent sequence inside the stage text is not
    // taken for a placeholder.
    const QString text = progress < 0 ? entry.stage
                                      : uiText("playlist.conversion.item_status")
                                            .arg(entry.stage, QString::number((progress + 5) / 10));
    painter->setFont(sizedFont(entry.font, true, fonts.conversionPx));
    painter->setPen(Qt::white);
    painter->drawText(textRect, Qt::AlignCenter | Qt::TextWordWrap, text);
    if (progress < 0)
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    const int trackWidth = thumb.width() - s(10);
    const QRectF track(thumb.left() + s(5), thumb.bottom() - fonts.trackOffset, trackWidth,
                       fonts.trackHeight);
    drawRounded(painter, track, Qt::NoPen, QColor(255, 255, 255, 55), s(2));
    QRectF fill = track;
    // Multiplying before the integer division keeps the precision: a track of 110 at progress 456
    // is filled to 110 * 456 / 1000 = 50 pixels.
    fill.setWidth(trackWidth * progress / 1000);
    drawRounded(painter, fill, Qt::NoPen, entry.highlight, s(2));
}

// Changes the painter's font, so code that draws other badges afterwards has to set its own font
// again.
void drawBgmPlaylistBadge(QPainter* painter, const Entry& entry, const QRect& rect, int px) {
    painter->setRenderHint(QPainter::Antialiasing);
    drawRounded(painter, rect, QPen(QColor(QStringLiteral("#f1c875")), 1), QColor(92, 65, 24, 230),
                s(2));
    painter->setFont(sizedFont(entry.font, true, px));
    painter->setPen(Qt::white);
    painter->drawText(rect, Qt::AlignCenter, QStringLiteral("BGM"));
}

// Draws with the font already set on the painter; it must be the one the caller used to measure
// the badge width. With strength 0.5 and fillAlpha 220 the fill opacity is 0.5 * 220 / 255, about
// 0.43.
void drawStateBadge(QPainter* painter, const QRect& rect, const Badge& badge, int fillAlpha,
                    int lighter) {
    drawRounded(painter, rect, QPen(withOpacity(badge.color.lighter(lighter), badge.strength)),
                withOpacity(badge.color, badge.strength * fillAlpha / 255.0), s(2));
    painter->setPen(withOpacity(Qt::white, badge.strength));
    painter->drawText(rect, Qt::AlignCenter, badge.text);
}

void paintTile(QPainter* painter, const Entry& entry, const QRect& r) {
    // The height left after the top margin, the gap, the title line and the bottom margin. Without
    // scaling, a tile of 144 by 113 gives a thumbnail of 132 by 72; a tile too low for the title
    // gives height 0 and not a negative one.
    const QRect thumb(r.left() + s(6), r.top() + s(6), r.width() - 2 * s(6),
                      qMax(0, r.height() - s(6) - s(25) - s(4) - s(6)));
    drawThumbnail(painter, entry, thumb, {t(11), entry.font, t(9), s(8), s(4)});
    painter->setRenderHint(QPainter::Antialiasing);

    // Number badge.
    const QFont numberFont = sizedFont(entry.font, true, t(11));
    const QString number = QString::number(entry.index.data(PlaylistItemNumberRole).toInt());
    // The minimum width gives short numbers a box of equal size. Without scaling, a text 7 pixels
    // wide would need 17 and gets 24, while one of 20 gets 30.
    const QRect numberRect(thumb.left() + s(3), thumb.top() + s(3),
                           qMax(QFontMetrics(numberFont).horizontalAdvance(number) + s(10), s(24)),
                           s(18));
    drawRounded(painter, numberRect, QColor(255, 255, 255, 205), QColor(10, 14, 16, 205), s(2));
    painter->setFont(numberFont);
    painter->setPen(Qt::white);
    painter->drawText(numberRect, Qt::AlignCenter, number);

    // State badges, stacked down the thumbnail's right edge.
    const QFont badgeFont = sizedFont(entry.font, true, s(8));
    const QFontMetrics badgeMetrics(badgeFont);
    painter->setFont(badgeFont);
    // The array order is the stacking order from top to bottom. Just the on-air badge fades, with
    // h as its strength; the others are drawn at full strength.
    const Badge badges[] = {
        {entry.onAirShown, uiText("playlist.on_air"), QColor(QStringLiteral("#a92e36")), entry.h},
        {bool(entry.flags & PlaylistItemDskFlag), QStringLiteral("DSK"),
         QColor(QStringLiteral("#357eb5")), 1.0},
        {bool(entry.flags & PlaylistItemEditFlag), uiText("info.source.edit"),
         QColor(QStringLiteral("#377c43")), 1.0},
        {bool(entry.flags & PlaylistItemBgmFlag), QStringLiteral("BGM PLAY"),
         QColor(QStringLiteral("#8a6429")), 1.0},
        {entry.endedEarly, uiText("playlist.item.ended_early"), QColor(QStringLiteral("#b35c00")),
         1.0},
    };
    int top = thumb.top() + s(3);
    const int right = thumb.right() - s(3) - 1;
    for (const Badge& badge : badges) {
        if (!badge.shown)
            continue;
        const int width = badgeMetrics.horizontalAdvance(badge.text) + s(8);
        const QRect rect(right - width + 1, top, width, s(15));
        drawStateBadge(painter, rect, badge, 220, 155);
        // bottom() is the last row inside the badge. Without scaling, a badge at top 9 with height
        // 15 ends at row 23 and the next starts at 26, leaving two free rows.
        top = rect.bottom() + s(3);
    }

    if (entry.bgmPlaylist)
        drawBgmPlaylistBadge(
            painter, entry, QRect(thumb.left() + s(3), thumb.bottom() - s(17), s(31), s(14)), s(8));

    // Left out during conversion, when the overlay with its text and track fills the thumbnail.
    if (entry.presentation != PlaylistPowerPointMode::None && !entry.converting) {
        const QString label = powerPointModeBadgeLabel(entry.presentation);
        const QColor color = powerPointModeBadgeColor(entry.presentation);
        // Set again because the BGM badge above may have changed the font, and the label is
        // measured with badgeFont.
        painter->setFont(badgeFont);
        const int left = thumb.right() - badgeMetrics.horizontalAdvance(label) - s(7) - s(3);
        const QRect rect(QPoint(left, thumb.bottom() - s(17)),
                         QPoint(thumb.right() - s(3) - 1, thumb.bottom() - s(17) + s(14) - 1));
        drawRounded(painter, rect, QPen(color.lighter(170), 1), withAlpha(color, 235), s(2));
        painter->setPen(Qt::white);
        painter->drawText(rect, Qt::AlignCenter, label);
    }

    // Title line under the thumbnail.
    const int titleTop = thumb.top() + thumb.height() + s(4);
    int nameRight = thumb.right();
    // The status icon sits at the right end of the title line, and the name gives up the icon's
    // width plus a gap.
    if (!entry.statusIcon.isNull()) {
        const QRect iconRect(thumb.right() - s(12) + 1, titleTop + (s(25) - s(12)) / 2, s(12),
                             s(12));
        entry.statusIcon.paint(painter, iconRect, Qt::AlignCenter);
        nameRight = thumb.right() - s(12) - s(4);
    }
    const QRect nameRect(QPoint(thumb.left(), titleTop), QPoint(nameRight, titleTop + s(25) - 1));
    const QFont nameFont = sizedFont(entry.font, true, t(12));
    painter->setFont(nameFont);
    painter->setPen(entry.text);
    // Eliding in the middle keeps both the beginning and the end of a long name readable.
    painter->drawText(
        nameRect, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(nameFont).elidedText(entry.index.data(PlaylistItemNameRole).toString(),
                                          Qt::ElideMiddle, qMax(0, nameRect.width())));

    // In a tile the separator is a line inside the tile's own bottom edge; unlike a row, a tile
    // reserves no extra height for it.
    if (entry.separator) {
        painter->setPen(QPen(withAlpha(entry.text, 190), s(2), Qt::SolidLine, Qt::RoundCap));
        painter->drawLine(r.left() + s(6), r.bottom() - 1, r.right() - s(6), r.bottom() - 1);
    }
}

// Where a row's parts lie: the content, the thumbnail, the middle area with its two columns of
// three info fields, and where the mode chips begin.
struct RowLayout {
    // Members are initialised in declaration order and later ones are computed from earlier ones,
    // so reordering these fields would make the constructor read values not yet set.
    QRect c;
    QRect thumb;
    int infoLeft = 0;
    int modeLeft = 0;
    int middleWidth = 0;
    int boxHeight = 0;
    int labelCell = 0;
    int rowsTop = 0;
    int rowHeight = 0;
    int columnWidth = 0;

    // Traced without scaling for a row of 600 by 88 at the origin: c spans x 7 to 592, thumb
    // starts at (7, 10), infoLeft is 136, modeLeft is 425 and middleWidth is 280. With boxHeight
    // 19, rowsTop is 31, rowHeight is 47 / 3 = 15 and columnWidth is 136, which puts the second
    // column at x 280.
    RowLayout(const QRect& r, const QFont& labelFont)
        : c(r.adjusted(s(7), s(4), -s(7), -s(4))),
          thumb(c.left(), c.top() + (c.height() - s(68)) / 2, s(120), s(68)),
          infoLeft(thumb.right() + s(10)),
          modeLeft(c.right() + 1 - s(168)),
          middleWidth(qMax(0, modeLeft - infoLeft - s(9))),
          boxHeight(qMax(s(6) + t(13), s(19))),
          labelCell(QFontMetrics(labelFont).horizontalAdvance(QStringLiteral("TYPE")) + s(5)),
          rowsTop(thumb.top() + boxHeight + s(2)),
          rowHeight((thumb.bottom() - rowsTop + 1) / 3),
          columnWidth((middleWidth - s(8)) / 2) {}

    int fieldLeft(int column) const { return infoLeft + column * (s(8) + columnWidth); }
    int fieldTop(int row) const { return rowsTop + row * rowHeight; }
    // The width can be zero or negative in a narrow list, since a middleWidth of 0 already makes
    // columnWidth negative. Callers check the width before they use the rectangle.
    QRect valueRect(int column, int row) const {
        return {fieldLeft(column) + labelCell, fieldTop(row), columnWidth - labelCell, rowHeight};
    }
};

// This font and infoValueFont are used by helpEvent() too, so that its measurements agree with
// what was painted.
QFont infoLabelFont(const QFont& entryFont) {
    return sizedFont(entryFont, true, t(9));
}

QFont infoValueFont(const QFont& entryFont) {
    return sizedFont(entryFont, false, t(10));
}

// The TYPE field sits in the right column's last row.
constexpr int kTypeColumn = 1;
constexpr int kTypeRow = 2;

void paintRow(QPainter* painter, const Entry& entry, const QRect& r) {
    const QFont labelFont = infoLabelFont(entry.font);
    const RowLayout row(r, labelFont);
    const QRect& c = row.c;
    const QRect& thumb = row.thumb;
    // The offline text is built on the painter's font as it stands here, so this call has to come
    // before paintRow sets fonts of its own.
    drawThumbnail(painter, entry, thumb, {t(12), painter->font(), t(10), s(9), s(5)});
    painter->setRenderHint(QPainter::Antialiasing);

    if (entry.presentation != PlaylistPowerPointMode::None && !entry.converting) {
        const QString label = powerPointModeBadgeLabel(entry.presentation);
        const QColor color = powerPointModeBadgeColor(entry.presentation);
        const QFont font = sizedFont(entry.font, true, s(9));
        // Capped so that a long label cannot run past the thumbnail's left edge.
        const int width =
            qMin(QFontMetrics(font).horizontalAdvance(label) + s(8), thumb.width() - s(6));
        const int right = thumb.right() - s(2);
        const QRect rect(right - width + 1, thumb.top() + s(2), width, s(15));
        drawRounded(painter, rect, QPen(color.lighter(170), 1), withAlpha(color, 235), s(2));
        painter->setFont(font);
        painter->setPen(Qt::white);
        painter->drawText(rect.adjusted(s(3), 0, -s(3), 0), Qt::AlignCenter, label);
    }
    if (entry.bgmPlaylist)
        drawBgmPlaylistBadge(
            painter, entry, QRect(thumb.left() + s(3), thumb.bottom() - s(18), s(35), s(16)), s(9));

    const int infoLeft = row.infoLeft;
    const int modeLeft = row.modeLeft;
    const int middleRight = infoLeft + row.middleWidth - 1;

    if (!entry.statusIcon.isNull())
        entry.statusIcon.paint(
            painter, QRect(middleRight - s(12) + 1, thumb.bottom() - s(12) + 1, s(12), s(12)),
            Qt::AlignCenter);

    // State badges, right to left from the middle area's right edge.
    const QFont badgeFont = sizedFont(entry.font, true, s(9));
    const QFontMetrics badgeMetrics(badgeFont);
    painter->setFont(badgeFont);
    // The first shown badge is the rightmost one, so this order differs from the tile's, which
    // runs downwards.
    const Badge badges[] = {
        {bool(entry.flags & PlaylistItemEditFlag), uiText("info.source.edit"),
         QColor(QStringLiteral("#377c43")), 1.0},
        {bool(entry.flags & PlaylistItemDskFlag), QStringLiteral("DSK"),
         QColor(QStringLiteral("#357eb5")), 1.0},
        {entry.onAirShown, uiText("playlist.on_air"), QColor(QStringLiteral("#a92e36")), entry.h},
        {bool(entry.flags & PlaylistItemBgmFlag), QStringLiteral("BGM PLAY"),
         QColor(QStringLiteral("#8a6429")), 1.0},
        {entry.endedEarly, uiText("playlist.item.ended_early"), QColor(QStringLiteral("#b35c00")),
         1.0},
    };
    int runningRight = middleRight;
    for (const Badge& badge : badges) {
        if (!badge.shown)
            continue;
        const int width = badgeMetrics.horizontalAdvance(badge.text) + s(8);
        const QRect rect(runningRight - width + 1, c.top(), width, s(16));
        drawStateBadge(painter, rect, badge, 190, 150);
        // The next badge ends s(4) left of this one's first pixel. Without scaling, a badge 40
        // wide ending at 415 starts at 376, and the next one ends at 372.
        runningRight = rect.left() - s(4);
    }

    // Number box and name.
    const int boxHeight = row.boxHeight;
    const QRect numberBox(infoLeft, thumb.top(), s(32), boxHeight);
    drawRounded(painter, numberBox, withAlpha(entry.text, 95), withAlpha(entry.text, 28), s(2));
    painter->setFont(sizedFont(entry.font, true, t(11)));
    painter->setPen(entry.text);
    painter->drawText(numberBox, Qt::AlignCenter,
                      QString::number(entry.index.data(PlaylistItemNumberRole).toInt()));

    // The name stops left of the last badge drawn. With no badge, runningRight still equals
    // middleRight and the name gets the full width.
    const int nameRight =
        entry.h <= 0 && entry.flags == 0 && !entry.endedEarly ? middleRight : runningRight;
    const QRect nameRect(QPoint(numberBox.right() + s(7), thumb.top()),
                         QPoint(nameRight, thumb.top() + boxHeight - 1));
    // Badges can use up the whole middle area in a narrow list; the name is then skipped.
    if (nameRect.width() > 0) {
        const QFont nameFont = sizedFont(entry.font, true, t(12));
        painter->setFont(nameFont);
        painter->drawText(
            nameRect, Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetrics(nameFont).elidedText(entry.index.data(PlaylistItemNameRole).toString(),
                                              Qt::ElideMiddle, nameRect.width()));
    }

    // Info fields in two columns of three rows.
    const QColor labelColor = withAlpha(entry.text, 145);
    const QColor valueColor = withAlpha(entry.text, 185);
    const QFontMetrics labelMetrics(labelFont);
    const QFont valueFont = infoValueFont(entry.font);
    // Fixed-pitch variant of the value font for the duration, in and out fields, where digits of
    // equal width keep the figures from shifting sideways.
    QFont monoFont = valueFont;
    monoFont.setStyleHint(QFont::Monospace);
    monoFont.setFixedPitch(true);
    // column and row are grid positions resolved by RowLayout, and role names the model data read
    // when the field is drawn.
    const struct {
        int column;
        int row;
        QString label;
        int role;
        bool mono;
    } fields[] = {
        {0, 0, QStringLiteral("RES"), PlaylistItemResolutionRole, false},
        {0, 1, QStringLiteral("DUR"), PlaylistItemDurationRole, true},
        {0, 2, uiText("playlist.item.volume_label"), PlaylistItemVolumeRole, false},
        {1, 0, uiText("playlist.item.in_label"), PlaylistItemInPointRole, true},
        {1, 1, uiText("playlist.item.out_label"), PlaylistItemOutPointRole, true},
        {kTypeColumn, kTypeRow, uiText("playlist.item.type_label"), PlaylistItemTypeRole, false},
    };
    for (const auto& field : fields) {
        painter->setFont(labelFont);
        painter->setPen(labelColor);
        painter->drawText(QRect(row.fieldLeft(field.column), row.fieldTop(field.row), row.labelCell,
                                row.rowHeight),
                          Qt::AlignLeft | Qt::AlignVCenter, field.label);
        const QRect valueRect = row.valueRect(field.column, field.row);
        // The label has been drawn by now; just the value is dropped when no room is left for it.
        if (valueRect.width() <= 0)
            continue;
        const QFont& font = field.mono ? monoFont : valueFont;
        const QFontMetrics metrics(font);
        const QString value = entry.index.data(field.role).toString();
        painter->setFont(font);
        painter->setPen(valueColor);
        // The type is shortened by fitItemType and the other values by plain eliding. helpEvent()
        // calls the same function with the same font and width to learn whether the type was cut.
        painter->drawText(valueRect, Qt::AlignLeft | Qt::AlignVCenter,
                          field.role == PlaylistItemTypeRole
                              ? fitItemType(value, metrics, valueRect.width())
                              : metrics.elidedText(value, Qt::ElideRight, valueRect.width()));
    }

    // START and END chips.
    const int chipsLeft = modeLeft + s(9);
    const int chipsRight = c.right() - s(2);
    const QString startLabel = uiText("playlist.item.start_label");
    const QString endLabel = uiText("playlist.item.end_label");
    // Both labels share the wider width and are right-aligned, so the two boxes start at the same
    // x in any language.
    const int labelWidth =
        qMax(labelMetrics.horizontalAdvance(startLabel), labelMetrics.horizontalAdvance(endLabel));
    const int chipHeight = qMax(s(8) + t(9), s(22));
    // Entries with this role set show their mode texts in the fainter label colour; the boxes are
    // unchanged.
    const bool dimmed = entry.index.data(PlaylistItemNoPointsRole).toBool();
    const int startHeight = thumb.height() / 2;
    // The END half takes whatever START leaves, so an odd height loses no pixel: 69 splits into 34
    // and 35.
    const struct {
        QString label;
        int role;
        int top;
        int height;
    } chips[] = {
        {startLabel, PlaylistItemStartModeRole, thumb.top(), startHeight},
        {endLabel, PlaylistItemEndModeRole, thumb.top() + startHeight,
         thumb.height() - startHeight},
    };
    painter->setFont(labelFont);
    for (const auto& chip : chips) {
        painter->setPen(labelColor);
        painter->drawText(QRect(chipsLeft, chip.top, labelWidth, chip.height),
                          Qt::AlignRight | Qt::AlignVCenter, chip.label);
        // The box is centred in its half. Without scaling, a 34-pixel half and a 22-pixel chip
        // leave 6 pixels above and below.
        const QRect box(
            QPoint(chipsLeft + labelWidth + s(6), chip.top + (chip.height - chipHeight) / 2),
            QPoint(chipsRight, chip.top + (chip.height - chipHeight) / 2 + chipHeight - 1));
        drawRounded(painter, box, withAlpha(entry.text, 95), withAlpha(entry.text, 28), s(2));
        painter->setPen(dimmed ? labelColor : entry.text);
        painter->drawText(box.adjusted(s(3), 0, -s(3), 0), Qt::AlignCenter,
                          labelMetrics.elidedText(entry.index.data(chip.role).toString(),
                                                  Qt::ElideRight, qMax(0, box.width() - s(6))));
    }

    if (entry.separator) {
        // Fallback for the last row or a next row without a valid rectangle: the gap is taken as
        // the spacing below this entry plus that above the next.
        int gapEnd = entry.option.rect.bottom() + 1
                     + 2 * (entry.view != nullptr ? entry.view->spacing() : 0);
        const QModelIndex next = entry.index.sibling(entry.index.row() + 1, entry.index.column());
        if (entry.view != nullptr && next.isValid()) {
            const QRect nextRect = entry.view->visualRect(next);
            if (nextRect.isValid())
                gapEnd = nextRect.top();
        }
        // The strip is centred between the shortened row and the next entry. Without scaling, for
        // a row ending at 87, an option rectangle ending at 99 and spacing 2, stripTop is 88 and
        // gapEnd 104, so the strip starts at 88 + 13 / 2 = 94.
        const int stripTop = r.bottom() + 1;
        painter->fillRect(
            QRectF(r.left(), stripTop + (gapEnd - stripTop - s(3)) / 2, r.width(), s(3)),
            entry.option.palette.color(colorGroupOf(entry.option), QPalette::Text));
    }
}

}  // namespace

// The parent does more than own the delegate: it is cast to QListView to find the view mode,
// spacing and neighbouring rows. With another parent, tiles are not drawn.
PlaylistItemDelegate::PlaylistItemDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

PlaylistItemDelegate::~PlaylistItemDelegate() = default;

QSize PlaylistItemDelegate::sizeHint(const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
    const auto* view = qobject_cast<const QListView*>(parent());
    // Tiles have one fixed size whatever the entry holds; a separator does not enlarge them.
    if (view != nullptr && view->viewMode() == QListView::IconMode)
        return tavrin::scaleSize(150, 120);
    // The text-based sum matters once text is scaled up. Without scaling it is 13 + 6 + 2 + 8 + 3
    // * 13 = 68, so the minimum of 88 applies and a separator row is 100 high. With t() doubled
    // and s() unchanged, the sum is 111 and wins.
    const int height = qMax(t(13) + s(6) + s(2) + s(8) + 3 * (s(3) + t(10)), s(88))
                       + (index.data(PlaylistItemSeparatorRole).toBool() ? s(12) : 0);
    // A row is as wide as the list: the name is elided inside it, so no text is laid out to
    // size it, and a long name cannot widen every row past the list's right edge.
    return {0, height};
}

bool PlaylistItemDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                     const QStyleOptionViewItem& option, const QModelIndex& index) {
    const auto* list = qobject_cast<const QListView*>(parent());
    const bool tile = list != nullptr && list->viewMode() == QListView::IconMode;
    // Tiles have no TYPE field, so they and other help events get the default handling.
    if (event == nullptr || view == nullptr || tile || event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    // The copy is needed for its font, which initStyleOption may take from the model, as it does
    // in paint().
    QStyleOptionViewItem styled = option;
    initStyleOption(&styled, index);
    // Repeats the row geometry of paint(), including the cut for the separator. If the two drift
    // apart, the tooltip reacts beside the painted text.
    QRect r = option.rect;
    if (index.data(PlaylistItemSeparatorRole).toBool())
        r.setBottom(r.bottom() - s(12));
    const QRect field = RowLayout(r, infoLabelFont(styled.font)).valueRect(kTypeColumn, kTypeRow);
    const QString type = index.data(PlaylistItemTypeRole).toString();
    // The full type is shown just when the painted text was shortened; a type that fits falls
    // through to the default help. Passing the field rectangle makes the tooltip vanish once the
    // cursor leaves it.
    if (field.width() > 0 && field.contains(event->pos())
        && fitItemType(type, QFontMetrics(infoValueFont(styled.font)), field.width()) != type) {
        QToolTip::showText(event->globalPos(), type, view->viewport(), field);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

void PlaylistItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const auto* view = qobject_cast<const QListView*>(parent());
    const bool tile = view != nullptr && view->viewMode() == QListView::IconMode;
    // A view without the pressed property also reads as 0, which is why an id of 0 has to be
    // excluded below.
    const quint64 id = index.data(PlaylistItemIdRole).toULongLong();
    // An entry without an item (id 0) is never the pressed tile.
    const bool pressed = tile && id != 0 && view->property("pressedTileItemId").toULongLong() == id;

    Entry entry{option, index, view};
    const double highlight = index.data(PlaylistItemHighlightOpacityRole).toDouble();
    entry.h = highlight > 0.0 ? qMin(highlight, 1.0) : 0.0;  // NaN reads as 0
    entry.flags = index.data(PlaylistItemFlagsRole).toInt();
    entry.onAirShown = (entry.flags & PlaylistItemOnAirFlag) != 0 || entry.h > 0.0;
    // Selection and the edit flag do not count as active. An active entry keeps the normal text
    // colour even when selected, except under the hardware skin, which makes selected text white.
    const bool active =
        entry.h > 0.0
        || (entry.flags & (PlaylistItemOnAirFlag | PlaylistItemDskFlag | PlaylistItemBgmFlag)) != 0;
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QPalette::ColorGroup group = colorGroupOf(option);
    if (selected && qApp->property("controllerSkinKey").toString() == QLatin1String("hardware"))
        entry.text = Qt::white;
    else
        entry.text = option.palette.color(
            group, selected && !active ? QPalette::HighlightedText : QPalette::Text);
    entry.highlight = option.palette.color(group, QPalette::Highlight);
    entry.offline = index.data(PlaylistItemOfflineRole).toBool();
    entry.endedEarly = index.data(PlaylistItemEndedEarlyRole).toBool();
    entry.converting = index.data(PlaylistItemConvertingRole).toBool();
    entry.progress = index.data(PlaylistItemProgressRole).toInt();
    entry.stage = index.data(PlaylistItemStageTextRole).toString();
    const int presentation = index.data(PlaylistItemPowerPointModeRole).toInt();
    // The range is checked before the cast, so a value outside 1 to 3 leaves the mode at None and
    // no badge is drawn.
    if (presentation >= 1 && presentation <= 3)
        entry.presentation = PlaylistPowerPointMode(presentation);
    entry.bgmPlaylist = index.data(PlaylistItemBgmPlaylistRole).toBool();
    entry.separator = index.data(PlaylistItemSeparatorRole).toBool();

    QRect r = option.rect;
    if (tile) {
        // The larger bottom margin leaves room inside the option rectangle for the shadow, which
        // is drawn s(3) lower than the tile.
        r.adjust(s(3), s(2), -s(3), -s(5));
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(
            withAlpha(option.palette.color(group, QPalette::Shadow), pressed ? 45 : 120));
        painter->drawRoundedRect(QRectF(r.translated(0, s(3))), s(4), s(4));
        painter->restore();
        // Moves the tile onto the place of its shadow, so it looks pushed in. This must follow the
        // shadow drawing, or the shadow would move as well.
        if (pressed)
            r.translate(0, s(3));
    } else if (entry.separator) {
        // Gives back the height sizeHint() added, leaving the strip below for the separator.
        r.setBottom(r.bottom() - s(12));
    }

    // The style draws the item background only: no text, icon or selection highlight.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // Font and icon are taken after initStyleOption has filled them from the model and before the
    // icon is cleared for the background.
    entry.font = background.font;
    entry.statusIcon = background.icon;
    background.rect = r;
    background.text.clear();
    background.icon = QIcon();
    // Selection is shown by the green glow or outline further down, so the style must not paint
    // its own highlight.
    background.state &= ~QStyle::State_Selected;
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    // The helpers below leave fonts, pens, brushes and render hints changed; the matching restore
    // at the end keeps these from reaching the next entry.
    painter->save();
    const QRect inner = r.adjusted(1, 1, -1, -1);
    const QColor tint =
        playlistItemTint(PlaylistItemColor(index.data(PlaylistItemColorRole).toInt()));
    if (tint.isValid())
        painter->fillRect(inner, tint);
    // The blue wash gives way as the on-air highlight rises: at h = 0.5 its alpha is int(0.5 * 55)
    // = 27, and at h = 1 it is gone.
    if ((entry.flags & PlaylistItemDskFlag) != 0 && entry.h < 1.0)
        painter->fillRect(inner,
                          withAlpha(QColor(QStringLiteral("#357eb5")), int((1.0 - entry.h) * 55)));
    if (entry.h > 0.0)
        drawGlow(painter, entry, r, QColor(QStringLiteral("#ed555c")), entry.h);

    // State bars along the left edge.
    int x = r.left() + 2;
    const int barTop = r.top() + 3;
    // Both edges are inclusive, hence the + 1. For r spanning rows 0 to 87 the bar covers rows 3
    // to 84, with three rows free at each end.
    const int barHeight = r.bottom() - 3 - barTop + 1;
    // The bars line up from left to right with one pixel between them, and x moves on just for
    // those drawn, so a missing state leaves no hole.
    if (entry.onAirShown) {
        fillBar(painter, QRect(x, barTop, 3, barHeight), QColor(QStringLiteral("#ed555c")),
                0.65 * entry.h);
        x += 4;
    }
    if ((entry.flags & PlaylistItemDskFlag) != 0) {
        fillBar(painter, QRect(x, barTop, 3, barHeight), QColor(QStringLiteral("#65a7d8")), 1.0);
        x += 4;
    }
    if ((entry.flags & PlaylistItemEditFlag) != 0) {
        // While the entry is on air the edit bar shrinks to a faint one-pixel line beside the red
        // one.
        const int width = entry.onAirShown ? 1 : 3;
        fillBar(painter, QRect(x, barTop, width, barHeight), QColor(QStringLiteral("#65d36b")),
                entry.onAirShown ? 0.3 : 0.65);
        x += width + 1;
    }
    if ((entry.flags & PlaylistItemBgmFlag) != 0)
        fillBar(painter, QRect(x, barTop, 3, barHeight), QColor(QStringLiteral("#c99a45")), 1.0);

    if ((entry.flags & PlaylistItemEditFlag) != 0 || selected) {
        const QColor green(QStringLiteral("#5fc36a"));
        // On air, the green mark becomes a faint outline inside the entry, leaving the space
        // outside to the red glow.
        if (entry.onAirShown) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(withOpacity(green, 0.3), 1));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(
                QRectF(r.left() + 5, r.top() + 5, r.width() - 10, r.height() - 10), 2, 2);
            painter->restore();
        } else {
            drawGlow(painter, entry, r, green, 1.0);
        }
    }

    if (tile)
        paintTile(painter, entry, r);
    else
        paintRow(painter, entry, r);
    painter->restore();
}

// Ownership passes to the parent through Qt's object tree; with a null parent the caller has to
// delete the delegate.
QStyledItemDelegate* createPlaylistItemDelegate(QObject* parent) {
    return new PlaylistItemDelegate(parent);
}

}  // namespace playlist_view
