// Paint cost of the playlist list with its item delegate: one screen of rows, one screen of
// tiles, and a scroll by one page, at 1,000 and 10,000 entries with thumbnails (the figures
// must not grow with the entry count). Peer, in the same run: a QListView with Qt's default
// delegate over the same texts and icons (the thumbnail as the decoration icon).

#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <memory>

#include "playlist_panel/playlist_input_widgets.h"
#include "playlist_panel/playlist_item_delegate.h"
#include "playlist_panel/playlist_view.h"

namespace {

// The panel's list area on a 1920x1080 desktop.
const QSize kViewport(1100, 880);
// Entry i and entry i + 64 share a picture, so 10,000 entries still hold only 64 pixmaps.
constexpr int kDistinctThumbnails = 64;

// Built on the first call and kept for the whole run. That call has to come after main has made
// the QApplication, because a QPixmap needs one; fill makes it while a benchmark sets up its list.
const QList<QPixmap>& thumbnails() {
    static const QList<QPixmap> pictures = [] {
        QList<QPixmap> list;
        for (int i = 0; i < kDistinctThumbnails; ++i) {
            QImage image(160, 90, QImage::Format_RGB32);
            // Multiplying before dividing spreads the hues over the circle and keeps them below
            // 360: picture 1 gets 5, picture 63 gets 354.
            image.fill(QColor::fromHsv(i * 360 / kDistinctThumbnails, 160, 180));
            QPainter painter(&image);
            painter.drawText(image.rect(), Qt::AlignCenter, QString::number(i));
            // Painting has to end before the image is turned into a pixmap.
            painter.end();
            list.append(QPixmap::fromImage(image));
        }
        return list;
    }();
    return pictures;
}

// With `roles` set the entry carries its values in the item roles and a status icon; without it
// the thumbnail itself is the icon. The text is the same in both cases.
void fill(QListWidget* list, int count, bool roles) {
    for (int i = 0; i < count; ++i) {
        auto* item = new QListWidgetItem;
        const QString name = QStringLiteral("clip_%1_final_cut.mov").arg(i + 1);
        const QString points = QStringLiteral("IN 00:00:01.00  OUT 00:01:00.00");
        const QString modes = QStringLiteral("Start: PLAY | End: NEXT | VOL 100%");
        // The first arg() fills %1 with the number; the second call fills %2 to %4 in one pass, so
        // a percent sign inside the inserted texts is not read as a place marker.
        item->setText(QStringLiteral("%1  %2\n%3\n%4").arg(i + 1).arg(name, points, modes));
        const QPixmap& thumbnail = thumbnails().at(i % kDistinctThumbnails);
        // Entry 3 alone is on air: the icon, flag 1 and highlight opacity 1.0 have to agree on
        // that index. Entry 5 alone gets flag 2.
        if (roles) {
            item->setIcon(playlist_view::statusIcon(i == 3 ? playlist_view::StatusIconState::OnAir
                                                           : playlist_view::StatusIconState::None));
            item->setData(PlaylistItemIdRole, QVariant::fromValue<quint64>(quint64(i + 1)));
            item->setData(PlaylistItemThumbnailRole, thumbnail);
            item->setData(PlaylistItemFlagsRole, i == 3 ? 1 : (i == 5 ? 2 : 0));
            item->setData(PlaylistItemHighlightOpacityRole, i == 3 ? 1.0 : 0.0);
            item->setData(PlaylistItemNumberRole, i + 1);
            item->setData(PlaylistItemNameRole, name);
            item->setData(PlaylistItemInPointRole, QStringLiteral("00:00:01.00"));
            item->setData(PlaylistItemOutPointRole, QStringLiteral("00:01:00.00"));
            item->setData(PlaylistItemTypeRole, QStringLiteral("MOV (h264)"));
            item->setData(PlaylistItemVolumeRole, QStringLiteral("100%"));
            item->setData(PlaylistItemStartModeRole, QStringLiteral("PLAY"));
            item->setData(PlaylistItemEndModeRole, QStringLiteral("NEXT"));
            item->setData(PlaylistItemResolutionRole, QStringLiteral("1920x1080"));
            item->setData(PlaylistItemDurationRole, QStringLiteral("00:00:59.00"));
            // Every seventh entry from 0 has colour 2 and every tenth from 9 a separator; entry 49
            // has both.
            item->setData(PlaylistItemColorRole, i % 7 == 0 ? 2 : 0);
            item->setData(PlaylistItemSeparatorRole, i % 10 == 9);
        } else {
            item->setIcon(QIcon(thumbnail));
        }
        // The list takes ownership of the item. The roles are set before this, so filling them in
        // sends no change signals through the list.
        list->addItem(item);
    }
}

std::unique_ptr<QListWidget> makeList(bool delegate, bool tiles, int count) {
    std::unique_ptr<QListWidget> list(delegate ? createPlaylistListWidget(nullptr)
                                               : new QListWidget);
    if (delegate) {
        list->setItemDelegate(playlist_view::createPlaylistItemDelegate(list.get()));
        list->setIconSize(QSize(12, 12));
    } else {
        // The 160x90 thumbnail scaled to 120 wide is 67.5 high, hence 68. The other branch needs
        // only 12x12, as its icon is the status mark.
        list->setIconSize(QSize(120, 68));
        if (tiles)
            list->setGridSize(QSize(150, 120));
    }
    // Scroll values count pixels from here on, which the half-way position and the page step in
    // the benchmarks depend on.
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    if (tiles) {
        // Icon mode by itself lets items be moved freely, so movement is set to Static. Adjust
        // lays the tiles out again when the list is resized further down.
        list->setViewMode(QListView::IconMode);
        list->setMovement(QListView::Static);
        list->setResizeMode(QListView::Adjust);
        list->setWrapping(true);
    }
    fill(list.get(), count, delegate);
    list->resize(kViewport);
    list->show();
    // Delivers the pending show and resize events, then the layout is forced. Callers read the
    // viewport size and the scroll bar's maximum at once, and both must be final by then.
    QApplication::processEvents();
    list->doItemsLayout();
    return list;
}

// Draws synchronously into the image without waiting for a paint event. The image is reused, so it
// is cleared first; otherwise the previous frame could show through.
void renderScreen(QListWidget* list, QImage& image) {
    image.fill(Qt::transparent);
    list->viewport()->render(&image);
}

void screen(benchmark::State& state, bool delegate, bool tiles) {
    auto list = makeList(delegate, tiles, int(state.range(0)));
    QImage image(list->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    // Start in the middle of the list, where any per-entry walk would cost most.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
    // One untimed render first, so work done only on the first paint stays out of the figures.
    renderScreen(list.get(), image);
    for (auto _ : state) {
        renderScreen(list.get(), image);
        benchmark::ClobberMemory();
    }
}

// Alternates between the middle and one page below it. Each pass therefore really moves the bar,
// since setting an unchanged value would scroll nothing, and the position never drifts towards the
// end of the list. The scroll itself is timed together with the paint.
void scroll(benchmark::State& state, bool delegate) {
    auto list = makeList(delegate, false, int(state.range(0)));
    QImage image(list->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    QScrollBar* bar = list->verticalScrollBar();
    const int middle = bar->maximum() / 2;
    bar->setValue(middle);
    renderScreen(list.get(), image);
    bool down = true;
    for (auto _ : state) {
        bar->setValue(down ? middle + bar->pageStep() : middle);
        down = !down;
        renderScreen(list.get(), image);
        benchmark::ClobberMemory();
    }
}

// The wrappers come in pairs that differ only in the `delegate` flag, so each figure has a peer
// with the same layout and entry count.
void rows(benchmark::State& state) {
    screen(state, true, false);
}
void peerRows(benchmark::State& state) {
    screen(state, false, false);
}
void tiles(benchmark::State& state) {
    screen(state, true, true);
}
void peerTiles(benchmark::State& state) {
    screen(state, false, true);
}
void scrollPage(benchmark::State& state) {
    scroll(state, true);
}
void peerScrollPage(benchmark::State& state) {
    scroll(state, false);
}

// The argument reaches the benchmark as state.range(0), the entry count.
BENCHMARK(rows)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(peerRows)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(tiles)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(peerTiles)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(scrollPage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(peerScrollPage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The platform is chosen when QApplication is constructed, so the variable must be set before
    // it. A value already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt takes its own options out of argv first, and the benchmark library parses what is left.
    // No event loop runs; events are handled only where makeList asks for it.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
