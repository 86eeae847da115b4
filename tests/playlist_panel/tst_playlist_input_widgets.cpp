/*
 * Drives the playlist list and tab bar with synthetic mouse, drag, context-menu and paint events,
 * and checks the callbacks, properties and pixels that result. Apart from the payload parsing
 * test, each test builds a fresh Fixture, which wires both widgets to callbacks that append to its
 * lists. The helpers send events straight to the widgets, so handlers run synchronously and work
 * they defer shows up after the event loop has turned. Item ids start at 1, with 0 for no item,
 * while a marker gap counts the boundaries between entries, with -1 for no marker.
 */
#include <QApplication>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QSignalSpy>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

#include "common/tavrin_test.h"
#include "playlist_panel/playlist_input_widgets.h"
#include "playlist_panel/playlist_item_delegate.h"

namespace {

using Drop = std::tuple<quint64, int, bool>;
using TabDrop = std::tuple<quint64, int, bool>;

// The caller keeps ownership. Drag and drop events only borrow the pointer, so the returned object
// has to outlive each event built on it. The bytes go in untouched, which lets tests supply
// malformed ids.
std::unique_ptr<QMimeData> itemPayload(const QByteArray& bytes) {
    auto mime = std::make_unique<QMimeData>();
    mime->setData(QString::fromLatin1(playlist_view::kPlaylistItemMimeType), bytes);
    return mime;
}

// A window holding the two widgets set up as the panel sets them up, with every callback
// recorded.
struct Fixture {
    // Parent of the list and the tab bar, so Qt deletes both with it and the raw pointers below
    // need no cleanup.
    QWidget window;
    QListWidget* list = nullptr;
    QTabBar* tabs = nullptr;
    QList<Drop> drops;
    QList<QList<QString>> files;
    QList<std::pair<quint64, QPoint>> menus;
    QList<quint64> activations;
    // The middle value is the playlist number stored as tab data, not the tab index: index 1 is
    // reported as 2.
    QList<TabDrop> tabDrops;

    // The callbacks capture this, so the fixture has to stay where it was built; its QWidget
    // member already rules out copying and moving.
    explicit Fixture(int items = 3, bool tiles = false) {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        tabs = createPlaylistTabBar(&window);
        tabs->setAcceptDrops(true);
        tabs->setExpanding(false);
        tabs->setDrawBase(false);
        for (int number : {1, 2, 3}) {
            const int index = tabs->addTab(QStringLiteral("Playlist %1").arg(number));
            // The number travels with the tab when tabs are reordered, so tests read tab data to
            // learn the order. Index 0 holds 1, index 1 holds 2 and index 2 holds 3.
            tabs->setTabData(index, number);
        }
        // The plus tab sits at index 3 and carries 0, which sets it apart from the numbered
        // playlists.
        tabs->setTabData(tabs->addTab(QStringLiteral("+")), 0);
        list = createPlaylistListWidget(&window);
        list->setItemDelegate(playlist_view::createPlaylistItemDelegate(list));
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setDragEnabled(true);
        list->setAcceptDrops(true);
        list->viewport()->setAcceptDrops(true);
        // Turns off Qt's own indicator, leaving the widget's marker line as the one the pixel
        // tests look for.
        list->setDropIndicatorShown(false);
        list->setDragDropMode(QAbstractItemView::DragDrop);
        list->setDefaultDropAction(Qt::MoveAction);
        list->setFrameShape(QFrame::NoFrame);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        if (tiles) {
            list->setViewMode(QListView::IconMode);
            list->setMovement(QListView::Static);
            // Reflows the tiles whenever the view is resized, so the window size set further down
            // decides how many fit in a row.
            list->setResizeMode(QListView::Adjust);
            list->setWrapping(true);
        }
        for (int i = 1; i <= items; ++i) {
            // Passing the list to the constructor appends the item and hands it over to the list.
            // Row and id differ by one: row 0 has id 1 and row 1 has id 2.
            auto* item = new QListWidgetItem(list);
            item->setData(PlaylistItemIdRole, QVariant::fromValue<quint64>(quint64(i)));
            item->setData(PlaylistItemNumberRole, i);
            item->setData(PlaylistItemNameRole, QStringLiteral("clip %1").arg(i));
        }
        layout->addWidget(tabs);
        layout->addWidget(list);
        PlaylistInputCallbacks callbacks;
        callbacks.itemDropped = [this](quint64 id, int row, bool copy) {
            drops.append({id, row, copy});
        };
        callbacks.filesDropped = [this](const QList<QString>& paths) { files.append(paths); };
        callbacks.contextMenuRequested = [this](quint64 id, const QPoint& global) {
            menus.append({id, global});
        };
        callbacks.tileActivated = [this](quint64 id) { activations.append(id); };
        callbacks.tabItemDropped = [this](quint64 id, int number, bool copy) {
            tabDrops.append({id, number, copy});
        };
        connectPlaylistInputWidgets(list, tabs, std::move(callbacks));
        // Two tiles per row of the viewport.
        window.resize(320, 420);
        // Tests aim at item and tab rectangles, which are meaningful once the window is shown and
        // laid out.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    // Gives access to insertionGapAt and setDropMarkerGap, which QListWidget lacks. The cast
    // yields null if the list is of another class.
    PlaylistListWidget* widget() const { return qobject_cast<PlaylistListWidget*>(list); }
    // A scroll area gets its mouse and drag events through the viewport, and visualItemRect uses
    // viewport coordinates, so positions from centreOf can be sent here unchanged.
    QWidget* viewport() const { return list->viewport(); }
    QPoint centreOf(int row) const { return list->visualItemRect(list->item(row)).center(); }
    int markerGap() const { return list->property("dropMarkerGap").toInt(); }

    // Enter, one move, then the drop, each with its own modifiers; answers whether the drop was
    // accepted and, through `entered`, whether the enter was.
    bool dragAndDrop(const QMimeData* mime, const QPoint& position, Qt::KeyboardModifiers atMove,
                     Qt::KeyboardModifiers atDrop, bool* entered = nullptr,
                     int* gapShown = nullptr) {
        QDragEnterEvent enter(position, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton,
                              atMove);
        QApplication::sendEvent(viewport(), &enter);
        if (entered != nullptr)
            *entered = enter.isAccepted();
        // Sent whether or not the enter was accepted, so a refused payload is also tested against
        // the move and drop handlers.
        QDragMoveEvent move(position, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton,
                            atMove);
        QApplication::sendEvent(viewport(), &move);
        // Has to be read between the move and the drop, because the drop puts the gap back to -1.
        if (gapShown != nullptr)
            *gapShown = markerGap();
        // Carries its own modifiers, so a test can press or release Control between the last move
        // and the drop.
        QDropEvent drop(position, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, atDrop);
        QApplication::sendEvent(viewport(), &drop);
        return drop.isAccepted();
    }
};

// Has to equal the colour the widget paints with, since the pixel checks allow no tolerance.
QColor markerColour() {
    return QColor(QStringLiteral("#0096ff"));
}

// Compares the 8-bit red, green and blue values exactly. Blended edge pixels don't count, so
// callers test for zero or more than zero, not for an exact area.
int pixelsOf(const QImage& image, const QColor& colour) {
    int found = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y).rgb() == colour.rgb())
                ++found;
        }
    }
    return found;
}

// Travels through the data table as an int and is cast back in tileGesture.
enum Gesture { Click, ControlClick, PressARelaseB, MoveDragDistance, RightClick };

}  // namespace

// Qt Test runs each private slot as a test, and a slot with a matching _data slot runs once per
// row of that table. The names must therefore stay paired.
class TestPlaylistInputWidgets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // An id is valid only as plain decimal digits that fit in 64 bits. 18446744073709551615 is the
    // largest value and is kept; one more overflows and yields 0. Signs, blanks, letters and hex
    // also yield 0, so a literal zero can't be told apart from a failed parse.
    void payloadIds_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<quint64>("id");
        QTest::newRow("decimal") << QByteArray("123") << quint64(123);
        QTest::newRow("largest") << QByteArray("18446744073709551615")
                                 << quint64(18446744073709551615ULL);
        QTest::newRow("zero") << QByteArray("0") << quint64(0);
        QTest::newRow("letters") << QByteArray("abc") << quint64(0);
        QTest::newRow("empty") << QByteArray() << quint64(0);
        QTest::newRow("sign") << QByteArray("+5") << quint64(0);
        QTest::newRow("negative") << QByteArray("-1") << quint64(0);
        QTest::newRow("blank") << QByteArray(" 7") << quint64(0);
        // The explicit length of 2 keeps the NUL inside the array. Without it the array would end
        // after the 7 and hold a valid id.
        QTest::newRow("terminator") << QByteArray("7\0", 2) << quint64(0);
        QTest::newRow("hex") << QByteArray("0x10") << quint64(0);
        QTest::newRow("overflow") << QByteArray("18446744073709551616") << quint64(0);
    }
    void payloadIds() {
        QFETCH(QByteArray, bytes);
        QFETCH(quint64, id);
        QCOMPARE(playlistItemIdFromMime(itemPayload(bytes).get()), id);
        QCOMPARE(playlistItemIdFromMime(nullptr), quint64(0));
        QMimeData other;
        // The text would parse as an id, but it's stored under another MIME type, so the result is
        // 0.
        other.setText(QStringLiteral("123"));
        QCOMPARE(playlistItemIdFromMime(&other), quint64(0));
    }

    // Pins the resting values that later tests compare with after a gesture or drag has ended.
    void construction() {
        Fixture f;
        QCOMPARE(f.markerGap(), -1);
        QCOMPARE(f.list->property("dragPixmapOpacity").toDouble(), 0.6);
        QCOMPARE(f.list->property("pressedTileItemId").toULongLong(), quint64(0));
        QCOMPARE(f.list->property("tileSelectOnlyGesture").toBool(), false);
        QCOMPARE(f.tabs->property("onAirPlaylistNumber").toInt(), 0);
    }

    void tileGesture_data() {
        QTest::addColumn<bool>("tiles");
        QTest::addColumn<int>("gesture");
        QTest::addColumn<QList<quint64>>("activated");
        QTest::addColumn<int>("currentRow");  // -1: the base class decides
        // The click lands on row 1, whose id is 2, hence the activation list {2} with current row
        // 1. Only a plain left click on a tile activates; the same click in row mode just selects.
        QTest::newRow("tile click") << true << int(Click) << QList<quint64>{2} << 1;
        QTest::newRow("tile control click") << true << int(ControlClick) << QList<quint64>{} << 1;
        QTest::newRow("press on A, release on B")
            << true << int(PressARelaseB) << QList<quint64>{} << -1;
        QTest::newRow("move by the start-drag distance")
            << true << int(MoveDragDistance) << QList<quint64>{} << 1;
        QTest::newRow("right click") << true << int(RightClick) << QList<quint64>{} << 1;
        QTest::newRow("row click") << false << int(Click) << QList<quint64>{} << 1;
        QTest::newRow("row control click") << false << int(ControlClick) << QList<quint64>{} << 1;
    }
    void tileGesture() {
        QFETCH(bool, tiles);
        QFETCH(int, gesture);
        QFETCH(QList<quint64>, activated);
        QFETCH(int, currentRow);
        Fixture f(3, tiles);
        const QPoint tile = f.centreOf(1);
        QWidget* vp = f.viewport();
        bool selectOnlySeen = false;
        // The flag is true only while the gesture is being handled and is false again by the end
        // of the test, so it's sampled at the moment the current row changes.
        QObject::connect(f.list, &QListWidget::currentRowChanged, f.list, [&] {
            selectOnlySeen = f.list->property("tileSelectOnlyGesture").toBool();
        });
        switch (Gesture(gesture)) {
            case Click:
                QTest::mouseClick(vp, Qt::LeftButton, {}, tile);
                break;
            case ControlClick:
                QTest::mouseClick(vp, Qt::LeftButton, Qt::ControlModifier, tile);
                // Control-click raises the select-only flag in tile mode and leaves it false in
                // row mode, so the expected value is the mode itself.
                QCOMPARE(selectOnlySeen, tiles);
                break;
            case PressARelaseB:
                // The press lands on id 1 and the release on id 2. Activation needs both on the
                // same tile, so nothing is reported.
                QTest::mousePress(vp, Qt::LeftButton, {}, f.centreOf(0));
                QTest::mouseMove(vp, tile);
                QTest::mouseRelease(vp, Qt::LeftButton, {}, tile);
                break;
            case MoveDragDistance: {
                // Moves by exactly the start-drag distance, the smallest movement that must count
                // as a drag. If that distance is 10, a 10 pixel move already clears the pressed
                // id, and the release then activates nothing.
                const QPoint moved = tile + QPoint(QApplication::startDragDistance(), 0);
                QTest::mousePress(vp, Qt::LeftButton, {}, tile);
                QCOMPARE(f.list->property("pressedTileItemId").toULongLong(), quint64(2));
                QTest::mouseMove(vp, moved);
                QCOMPARE(f.list->property("pressedTileItemId").toULongLong(), quint64(0));
                QTest::mouseRelease(vp, Qt::LeftButton, {}, moved);
                break;
            }
            case RightClick:
                QTest::mouseClick(vp, Qt::RightButton, {}, tile);
                break;
        }
        QCOMPARE(f.activations, activated);
        if (currentRow >= 0)
            QCOMPARE(f.list->currentRow(), currentRow);
        // However the gesture ended, no pressed tile or select-only flag may remain to affect the
        // next one.
        QCOMPARE(f.list->property("pressedTileItemId").toULongLong(), quint64(0));
        QCOMPARE(f.list->property("tileSelectOnlyGesture").toBool(), false);
    }

    // Row 1 (id 2) is current beforehand and the item aimed at is row 2 (id 3). A keyboard request
    // over empty space falls back to the current item, giving 2, while a mouse request there opens
    // nothing, which the table writes as 0.
    void contextMenu_data() {
        QTest::addColumn<bool>("keyboard");
        QTest::addColumn<bool>("overItem");
        QTest::addColumn<quint64>("id");
        QTest::newRow("mouse over an item") << false << true << quint64(3);
        QTest::newRow("keyboard over an item") << true << true << quint64(3);
        QTest::newRow("keyboard over empty space") << true << false << quint64(2);
        QTest::newRow("mouse over empty space") << false << false << quint64(0);
    }
    void contextMenu() {
        QFETCH(bool, keyboard);
        QFETCH(bool, overItem);
        QFETCH(quint64, id);
        Fixture f;
        f.list->setCurrentRow(1);
        const QPoint position = overItem ? f.centreOf(2) : QPoint(40, f.viewport()->height() - 10);
        // Guards the geometry: the empty-space point, 10 pixels above the viewport's bottom, must
        // really lie below the last row.
        QVERIFY(f.list->itemAt(position) == (overItem ? f.list->item(2) : nullptr));
        const QPoint global = f.viewport()->mapToGlobal(position);
        // A keyboard request goes to the focused list, a mouse one comes through the viewport.
        QWidget* receiver = keyboard ? static_cast<QWidget*>(f.list) : f.viewport();
        // The local position is computed for the receiver, because the list and its viewport have
        // separate coordinate systems. The global position is the same for both.
        QContextMenuEvent event(keyboard ? QContextMenuEvent::Keyboard : QContextMenuEvent::Mouse,
                                receiver->mapFromGlobal(global), global);
        QApplication::sendEvent(receiver, &event);
        // Besides raising no menu, a mouse request over empty space must leave the selection where
        // it was.
        if (id == 0) {
            QVERIFY(f.menus.isEmpty());
            QCOMPARE(f.list->currentRow(), 1);
            return;
        }
        QCOMPARE(f.menus.size(), 1);
        QCOMPARE(f.menus.first().first, id);
        QCOMPARE(f.menus.first().second, global);
        // A request over row 2 makes that item current, so the menu and the selection refer to the
        // same entry.
        QCOMPARE(f.list->currentItem()->data(PlaylistItemIdRole).toULongLong(), id);
    }

    // The modifiers held at the drop decide between copy and move; those held during the move
    // don't count. Control pressed only at the drop gives {123, 1, true}, and Control released
    // before it gives {123, 1, false}. The middle value is the insertion gap, here 1.
    void itemDrops_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("atMove");
        QTest::addColumn<int>("atDrop");
        QTest::addColumn<QList<Drop>>("drops");
        const int none = Qt::NoModifier;
        const int control = Qt::ControlModifier;
        QTest::newRow("move") << QByteArray("123") << none << none << QList<Drop>{{123, 1, false}};
        QTest::newRow("control only at the drop")
            << QByteArray("123") << none << control << QList<Drop>{{123, 1, true}};
        QTest::newRow("control released before the drop")
            << QByteArray("123") << control << none << QList<Drop>{{123, 1, false}};
        QTest::newRow("zero") << QByteArray("0") << none << none << QList<Drop>{};
        QTest::newRow("letters") << QByteArray("abc") << none << none << QList<Drop>{};
        QTest::newRow("empty") << QByteArray() << none << none << QList<Drop>{};
    }
    void itemDrops() {
        QFETCH(QByteArray, payload);
        QFETCH(int, atMove);
        QFETCH(int, atDrop);
        QFETCH(QList<Drop>, drops);
        Fixture f;
        const auto mime = itemPayload(payload);
        // Just above the middle of row 1: the gap before it.
        const QPoint position = f.centreOf(1) - QPoint(0, 5);
        bool entered = false;
        int gapShown = -1;
        const bool accepted = f.dragAndDrop(mime.get(), position, Qt::KeyboardModifiers(atMove),
                                            Qt::KeyboardModifiers(atDrop), &entered, &gapShown);
        // Every item payload is taken while it moves, whatever its bytes.
        QVERIFY(entered);
        QCOMPARE(gapShown, 1);
        // The id is judged only at the drop: the payloads 0, abc and empty pass the enter and show
        // a marker, then are refused.
        QCOMPARE(accepted, !drops.isEmpty());
        QCOMPARE(f.drops, drops);
        // The marker goes away after a refused drop as well as an accepted one.
        QCOMPARE(f.markerGap(), -1);
        // The drop only reports to the callback. The view must not add, move or remove entries
        // itself, so the count stays at 3.
        QCOMPARE(f.list->count(), 3);
    }

    void itemViewDataShowsMarkerButIsRefused() {
        Fixture f;
        QMimeData mime;
        // This is the format Qt's item views use for their own drags. It carries no playlist item
        // id, so the drop has nothing to report.
        mime.setData(QStringLiteral("application/x-qabstractitemmodeldatalist"), "x");
        bool entered = false;
        int gapShown = -1;
        // Five pixels below the middle of row 2, the last row, selects the gap after it, which is
        // 3.
        QVERIFY(!f.dragAndDrop(&mime, f.centreOf(2) + QPoint(0, 5), {}, {}, &entered, &gapShown));
        QVERIFY(entered);
        QCOMPARE(gapShown, 3);
        QVERIFY(f.drops.isEmpty());
        QCOMPARE(f.markerGap(), -1);
    }

    void dropWithoutCallbackIsRefused() {
        Fixture f;
        // Connecting again replaces the fixture's callbacks with empty ones. A valid id then has
        // no receiver, so the drop is refused, and the earlier recorder must stay silent.
        connectPlaylistInputWidgets(f.list, f.tabs, {});
        const auto mime = itemPayload("5");
        QVERIFY(!f.dragAndDrop(mime.get(), f.centreOf(0), {}, {}));
        QVERIFY(f.drops.isEmpty());
    }

    // Only file URLs count as local. Remote entries are dropped from the list and the rest keep
    // their order, b.mov before a.mov, without sorting. One local file is enough for the drag to
    // be accepted.
    void fileDrops_data() {
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::addColumn<QList<QString>>("paths");
        QTest::newRow("local and remote")
            << QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/media/b.mov")),
                           QUrl(QStringLiteral("https://example.com/a.mp4")),
                           QUrl::fromLocalFile(QStringLiteral("/media/a.mov"))}
            << QList<QString>{QStringLiteral("/media/b.mov"), QStringLiteral("/media/a.mov")};
        QTest::newRow("remote only")
            << QList<QUrl>{QUrl(QStringLiteral("https://example.com/a.mp4")),
                           QUrl(QStringLiteral("smb://server/share/b.mov"))}
            << QList<QString>{};
        QTest::newRow("no urls") << QList<QUrl>{} << QList<QString>{};
    }
    void fileDrops() {
        QFETCH(QList<QUrl>, urls);
        QFETCH(QList<QString>, paths);
        Fixture f;
        QMimeData mime;
        mime.setUrls(urls);
        QCOMPARE(PlaylistListWidget::localFiles(&mime), paths);
        bool entered = false;
        // Starts at 0 so that the -1 expected below has to come from the widget. File drags show
        // no insertion marker.
        int gapShown = 0;
        const bool accepted = f.dragAndDrop(&mime, f.centreOf(0), {}, {}, &entered, &gapShown);
        QCOMPARE(entered, !paths.isEmpty());
        QCOMPARE(gapShown, -1);
        QCOMPARE(accepted, !paths.isEmpty());
        // All paths of one drop arrive in a single callback, and a drop without local files makes
        // no call at all.
        QCOMPARE(f.files, paths.isEmpty() ? QList<QList<QString>>{} : QList<QList<QString>>{paths});
        QVERIFY(f.drops.isEmpty());
    }

    // In rows the vertical half decides and in tiles the horizontal half: the first half gives the
    // entry's own index, the second half the index plus one. For row 2 at (0.9, 0.7), x is ignored
    // and 0.7 is past the middle, so the gap is 3. For tile 1 at (0.3, 0.2), 0.3 is before the
    // middle, so the gap is 1.
    void insertionGap_data() {
        QTest::addColumn<bool>("tiles");
        QTest::addColumn<int>("row");     // the reference entry; -1 the empty space below all
        QTest::addColumn<QPointF>("at");  // fraction of the entry's width and height
        QTest::addColumn<int>("gap");
        QTest::newRow("row 0, upper half") << false << 0 << QPointF(0.5, 0.2) << 0;
        QTest::newRow("row 0, lower half") << false << 0 << QPointF(0.5, 0.8) << 1;
        QTest::newRow("row 2, upper half") << false << 2 << QPointF(0.1, 0.3) << 2;
        QTest::newRow("row 2, lower half") << false << 2 << QPointF(0.9, 0.7) << 3;
        QTest::newRow("rows, below all") << false << -1 << QPointF() << 3;
        QTest::newRow("tile 0, left half") << true << 0 << QPointF(0.2, 0.5) << 0;
        QTest::newRow("tile 0, right half") << true << 0 << QPointF(0.8, 0.5) << 1;
        QTest::newRow("tile 1, left half") << true << 1 << QPointF(0.3, 0.2) << 1;
        QTest::newRow("tile 1, right half") << true << 1 << QPointF(0.7, 0.9) << 2;
        QTest::newRow("tile 2, left half") << true << 2 << QPointF(0.4, 0.5) << 2;
        QTest::newRow("tile 2, right half") << true << 2 << QPointF(0.6, 0.5) << 3;
        // A fraction of 1.5 lands half a tile width beyond the right edge, in the free space of
        // the second tile row.
        QTest::newRow("right of tile 2") << true << 2 << QPointF(1.5, 0.5) << 3;
        QTest::newRow("tiles, below all") << true << -1 << QPointF() << 3;
    }
    void insertionGap() {
        QFETCH(bool, tiles);
        QFETCH(int, row);
        QFETCH(QPointF, at);
        QFETCH(int, gap);
        Fixture f(3, tiles);
        // The layout the table assumes: two tiles per row, rows one under the other.
        if (tiles) {
            // Tile 1 shares the top row with tile 0 and tile 2 starts the next one. A change in
            // tile or window size that breaks this would make the table's positions meaningless.
            QCOMPARE(f.list->visualItemRect(f.list->item(1)).top(), 0);
            QVERIFY(f.list->visualItemRect(f.list->item(2)).top() > 0);
        }
        // Near the bottom of the viewport, below the entries. It's replaced when the table names a
        // reference entry.
        QPoint position(10, f.viewport()->height() - 5);
        if (row >= 0) {
            const QRect rect = f.list->visualItemRect(f.list->item(row));
            position =
                rect.topLeft() + QPoint(int(rect.width() * at.x()), int(rect.height() * at.y()));
        }
        QCOMPARE(f.widget()->insertionGapAt(position), gap);
    }

    // With no entries the only gap is 0. The drag is still accepted, so an empty playlist can take
    // an item, but no line is drawn.
    void emptyListShowsNoMarker() {
        Fixture f(0);
        QCOMPARE(f.widget()->insertionGapAt(QPoint(20, 20)), 0);
        const auto mime = itemPayload("9");
        QDragEnterEvent enter(QPoint(20, 20), Qt::MoveAction, mime.get(), Qt::LeftButton, {});
        QApplication::sendEvent(f.viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QCOMPARE(pixelsOf(f.viewport()->grab().toImage(), markerColour()), 0);
    }

    void markerIsDrawnAtTheGap_data() {
        QTest::addColumn<bool>("tiles");
        QTest::newRow("rows") << false;
        QTest::newRow("tiles") << true;
    }
    void markerIsDrawnAtTheGap() {
        QFETCH(bool, tiles);
        Fixture f(3, tiles);
        // Shows that the items themselves contain no pixel of the marker colour, so a later match
        // can only be the marker.
        QCOMPARE(pixelsOf(f.viewport()->grab().toImage(), markerColour()), 0);
        f.widget()->setDropMarkerGap(1);
        const QImage image = f.viewport()->grab().toImage();
        // Between entries 0 and 1: a horizontal line in rows, a vertical one in tiles.
        const QRect first = f.list->visualItemRect(f.list->item(0));
        const QRect second = f.list->visualItemRect(f.list->item(1));
        // Aims two pixels before the middle of the seam, where the line must still reach. With
        // rows 40 pixels high, bottom() of the first is 39 and top() of the second is 40, so the
        // probe is at 79 / 2 - 2 = 37.
        const QPoint probe =
            tiles ? QPoint((first.right() + second.left()) / 2 - 2, second.center().y())
                  : QPoint(second.center().x(), (first.bottom() + second.top()) / 2 - 2);
        QCOMPARE(image.pixelColor(probe).rgb(), markerColour().rgb());
        // A gap beyond the end is clamped to the number of entries, here 3.
        f.widget()->setDropMarkerGap(99);
        QCOMPARE(f.markerGap(), 3);
    }

    // Each order lists the tab data from left to right. Moving index 0 to index 2 turns 1, 2, 3, 0
    // into 2, 3, 1, 0. The plus tab can be neither dragged nor used as a target, so it stays last.
    void tabReorder_data() {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QList<int>>("order");
        QTest::newRow("onto another tab") << 0 << 2 << QList<int>{2, 3, 1, 0};
        QTest::newRow("backwards") << 2 << 0 << QList<int>{3, 1, 2, 0};
        QTest::newRow("onto itself") << 1 << 1 << QList<int>{1, 2, 3, 0};
        QTest::newRow("onto the plus tab") << 0 << 3 << QList<int>{1, 2, 3, 0};
        QTest::newRow("the plus tab") << 3 << 0 << QList<int>{1, 2, 3, 0};
    }
    void tabReorder() {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QList<int>, order);
        Fixture f;
        QSignalSpy moved(f.tabs, &QTabBar::tabMoved);
        const QPoint start = f.tabs->tabRect(from).center();
        const QPoint end = f.tabs->tabRect(to).center();
        QTest::mousePress(f.tabs, Qt::LeftButton, {}, start);
        // The first move covers the start-drag distance, so the press becomes a drag before the
        // pointer goes on to the target.
        QTest::mouseMove(f.tabs, start + QPoint(QApplication::startDragDistance(), 0));
        QTest::mouseMove(f.tabs, end);
        QTest::mouseRelease(f.tabs, Qt::LeftButton, {}, end);
        QList<int> numbers;
        for (int i = 0; i < f.tabs->count(); ++i)
            numbers.append(f.tabs->tabData(i).toInt());
        QCOMPARE(numbers, order);
        const QList<int> unchanged{1, 2, 3, 0};
        // A reorder must emit tabMoved exactly once, even across two positions, and a gesture that
        // changes nothing must not emit it.
        QCOMPARE(moved.size(), order == unchanged ? 0 : 1);
    }

    void itemOverTabSwitchesOnceOnTheNextTurn() {
        Fixture f;
        QSignalSpy switched(f.tabs, &QTabBar::currentChanged);
        const auto mime = itemPayload("1");
        // Sends one enter or move over the middle of a tab and returns whether it was accepted. No
        // event loop runs in between, so consecutive calls fall within the same turn.
        const auto send = [&](int index, QEvent::Type type) {
            const QPoint position = f.tabs->tabRect(index).center();
            if (type == QEvent::DragEnter) {
                QDragEnterEvent event(position, Qt::MoveAction, mime.get(), Qt::LeftButton, {});
                QApplication::sendEvent(f.tabs, &event);
                return event.isAccepted();
            }
            QDragMoveEvent event(position, Qt::MoveAction, mime.get(), Qt::LeftButton, {});
            QApplication::sendEvent(f.tabs, &event);
            return event.isAccepted();
        };
        QVERIFY(send(1, QEvent::DragEnter));
        QVERIFY(send(3, QEvent::DragMove));  // the "+" tab: accepted, switches nothing
        QVERIFY(send(2, QEvent::DragMove));
        QVERIFY(send(2, QEvent::DragMove));
        // The drag passed over tabs 1, 3, 2 and 2 again, yet nothing has switched, because the
        // change waits for the next turn of the event loop.
        QCOMPARE(switched.size(), 0);
        QTRY_COMPARE(f.tabs->currentIndex(), 2);
        // Index 0 changed straight to 2. Neither the earlier hover over tab 1 nor the repeated
        // move over tab 2 caused a switch of its own.
        QCOMPARE(switched.size(), 1);

        QVERIFY(send(3, QEvent::DragMove));
        QMimeData text;
        text.setText(QStringLiteral("1"));
        QDragMoveEvent other(f.tabs->tabRect(0).center(), Qt::MoveAction, &text, Qt::LeftButton,
                             {});
        QApplication::sendEvent(f.tabs, &other);
        QVERIFY(!other.isAccepted());
        // Only a later item drag proves that nothing else was scheduled.
        QVERIFY(send(0, QEvent::DragMove));
        QTRY_COMPARE(f.tabs->currentIndex(), 0);
        // The two switches are 0 to 2 and then 2 to 0.
        QCOMPARE(switched.size(), 2);
    }

    void tabDrops_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QList<TabDrop>>("drops");
        QTest::newRow("tab 2") << 1 << QByteArray("7") << int(Qt::NoModifier)
                               << QList<TabDrop>{{7, 2, false}};
        QTest::newRow("tab 3, copy")
            << 2 << QByteArray("7") << int(Qt::ControlModifier) << QList<TabDrop>{{7, 3, true}};
        // The plus tab accepts the enter like the others but refuses the drop, as does a numbered
        // tab when the id is 0.
        QTest::newRow("plus tab") << 3 << QByteArray("7") << int(Qt::NoModifier)
                                  << QList<TabDrop>{};
        QTest::newRow("zero id") << 1 << QByteArray("0") << int(Qt::NoModifier) << QList<TabDrop>{};
    }
    void tabDrops() {
        QFETCH(int, index);
        QFETCH(QByteArray, payload);
        QFETCH(int, modifiers);
        QFETCH(QList<TabDrop>, drops);
        Fixture f;
        const auto mime = itemPayload(payload);
        QDragEnterEvent enter(f.tabs->tabRect(index).center(), Qt::CopyAction | Qt::MoveAction,
                              mime.get(), Qt::LeftButton, {});
        QApplication::sendEvent(f.tabs, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(f.tabs->tabRect(index).center(), Qt::CopyAction | Qt::MoveAction,
                        mime.get(), Qt::LeftButton, Qt::KeyboardModifiers(modifiers));
        QApplication::sendEvent(f.tabs, &drop);
        QCOMPARE(drop.isAccepted(), !drops.isEmpty());
        QCOMPARE(f.tabDrops, drops);
        // An accepted drop brings its tab to the front. No event loop turn separates the enter
        // from this check, so the delayed hover switch isn't what is seen here, and a refused drop
        // still finds index 0 current.
        QCOMPARE(f.tabs->currentIndex(), drops.isEmpty() ? 0 : index);
    }

    void onAirTab() {
        Fixture f;
        // Counts paints of the tab bar and of the list's viewport, a sentinel in the same window:
        // the window paints all its dirty widgets together, so once the sentinel has painted
        // after a change, a tab bar made dirty by that change has painted too.
        struct Counter : QObject {
            QObject* tabs;
            int tabPaints = 0;
            int sentinelPaints = 0;
            explicit Counter(QObject* t) : tabs(t) {}
            bool eventFilter(QObject* watched, QEvent* event) override {
                if (event->type() == QEvent::Paint)
                    ++(watched == tabs ? tabPaints : sentinelPaints);
                // Returning false lets the paint go ahead; true would swallow it and leave the
                // widget unpainted.
                return false;
            }
        } counter(f.tabs);
        f.tabs->installEventFilter(&counter);
        // The filter goes on the viewport because the list's contents are painted there, not on
        // the list widget.
        f.viewport()->installEventFilter(&counter);
        // update() only schedules a repaint, so the event loop has to run until the sentinel
        // reports one. Resetting its counter first keeps an earlier paint from ending the wait too
        // soon.
        const auto settle = [&] {
            counter.sentinelPaints = 0;
            f.viewport()->update();
            QTRY_VERIFY(counter.sentinelPaints > 0);
        };
        const QColor fill(QStringLiteral("#8C4A50"));
        const auto markedPixels = [&](int index) {
            // grab() renders through a paint event that the counter also sees, so tabPaints has to
            // be zeroed after any such call and before the change being measured.
            return pixelsOf(f.tabs->grab(f.tabs->tabRect(index)).toImage(), fill);
        };
        QCOMPARE(markedPixels(1), 0);

        // Flushes repaints still pending from before, so that paints counted after the reset
        // belong to setPlaylistOnAirTab.
        settle();
        counter.tabPaints = 0;
        setPlaylistOnAirTab(f.tabs, 2);
        QCOMPARE(f.tabs->property("onAirPlaylistNumber").toInt(), 2);
        settle();
        QVERIFY(counter.tabPaints > 0);
        // The argument is a playlist number, so 2 marks the tab at index 1 and leaves index 0
        // unfilled.
        QVERIFY(markedPixels(1) > 0);
        QCOMPARE(markedPixels(0), 0);

        settle();
        counter.tabPaints = 0;
        // Setting the number that is already on air must not schedule a repaint, so the count
        // stays at 0 after settling.
        setPlaylistOnAirTab(f.tabs, 2);
        settle();
        QCOMPARE(counter.tabPaints, 0);

        // Zero means no playlist is on air and removes the fill.
        setPlaylistOnAirTab(f.tabs, 0);
        QCOMPARE(f.tabs->property("onAirPlaylistNumber").toInt(), 0);
        QCOMPARE(markedPixels(1), 0);
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated meta-object code has to
// be included after it, as the next line does.
TAVRIN_TEST(TestPlaylistInputWidgets)
#include "tst_playlist_input_widgets.moc"
