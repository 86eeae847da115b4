// A unit that runs only in the child process tst_playlist_tab_drop_x11 starts, on the real X11
// display: xdotool drags a row of playlist 1 over the tab of playlist 2 and drops it there, so
// the drag travels through XDND as an operator's would. The outcome goes to stdout as one line.

#include <QApplication>
#include <QListWidget>
#include <QProcess>
#include <QStandardPaths>
#include <QTabBar>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

#include "common/tavrin_test.h"
#include "playlist_panel/playlist_input_widgets.h"
#include "playlist_panel/playlist_item_delegate.h"

namespace {

// Rows per playlist number.
const QMap<int, int> kPlaylistRows = {{1, 3}, {2, 5}, {3, 2}};

void showPlaylist(QListWidget* list, int number) {
    list->clear();
    for (int row = 0; row < kPlaylistRows.value(number); ++row) {
        auto* item = new QListWidgetItem(list);
        item->setData(PlaylistItemIdRole,
                      QVariant::fromValue<quint64>(quint64(number * 100 + row)));
        item->setData(PlaylistItemNumberRole, row + 1);
        item->setData(PlaylistItemNameRole, QStringLiteral("clip %1.%2").arg(number).arg(row + 1));
    }
}

QString point(const QPoint& p) {
    return QStringLiteral("%1 %2").arg(p.x()).arg(p.y());
}

}  // namespace

class TestPlaylistTabDropX11Child : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void dragRowOntoTab() {
        if (qEnvironmentVariableIsEmpty("TAVRIN_TAB_DROP_CHILD"))
            QSKIP("runs only as the child of tst_playlist_tab_drop_x11");
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        QTabBar* tabs = createPlaylistTabBar(&window);
        tabs->setAcceptDrops(true);
        tabs->setExpanding(false);
        for (int number : {1, 2, 3})
            tabs->setTabData(tabs->addTab(QStringLiteral("Playlist %1").arg(number)), number);
        tabs->setTabData(tabs->addTab(QStringLiteral("+")), 0);
        QListWidget* list = createPlaylistListWidget(&window);
        list->setItemDelegate(playlist_view::createPlaylistItemDelegate(list));
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setDragEnabled(true);
        list->setAcceptDrops(true);
        list->viewport()->setAcceptDrops(true);
        list->setDropIndicatorShown(false);
        list->setDragDropMode(QAbstractItemView::DragDrop);
        list->setDefaultDropAction(Qt::MoveAction);
        layout->addWidget(tabs);
        layout->addWidget(list);
        showPlaylist(list, 1);
        // The panel follows the current tab by showing that playlist.
        QObject::connect(tabs, &QTabBar::currentChanged, list,
                         [&](int index) { showPlaylist(list, tabs->tabData(index).toInt()); });

        QString outcome;
        PlaylistInputCallbacks callbacks;
        callbacks.tabItemDropped = [&](quint64 id, int number, bool copy) {
            outcome = QStringLiteral("DROP %1 %2 %3 %4 %5")
                          .arg(id)
                          .arg(number)
                          .arg(kPlaylistRows.value(number))
                          .arg(list->count())
                          .arg(copy ? 1 : 0);
        };
        callbacks.itemDropped = [&](quint64 id, int row, bool) {
            outcome = QStringLiteral("LIST %1 %2").arg(id).arg(row);
        };
        connectPlaylistInputWidgets(list, tabs, std::move(callbacks));

        window.resize(700, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const QPoint from =
            list->viewport()->mapToGlobal(list->visualItemRect(list->item(1)).center());
        const QPoint to = tabs->mapToGlobal(tabs->tabRect(1).center());
        const QPoint halfway = (from + to) / 2;
        // The pauses pace the pointer like a hand, so that XDND sees every step.
        QProcess xdotool;
        xdotool.setProcessChannelMode(QProcess::ForwardedChannels);
        xdotool.start(QStandardPaths::findExecutable(QStringLiteral("xdotool")),
                      (QStringLiteral("mousemove %1 sleep 0.3 mousedown 1 sleep 0.2 "
                                      "mousemove %2 sleep 0.2 mousemove %3 sleep 0.3 "
                                      "mousemove %4 sleep 0.3 mousemove %5 sleep 0.5 mouseup 1")
                           .arg(point(from), point(from + QPoint(0, -12)), point(halfway),
                                point(to), point(to + QPoint(3, 0))))
                          .split(QLatin1Char(' ')));
        QTRY_VERIFY_WITH_TIMEOUT(!outcome.isEmpty(), 60000);
        // xdotool may have ended while the event loop ran above; waitForFinished() answers false
        // for a process that has already finished.
        QVERIFY(xdotool.state() == QProcess::NotRunning || xdotool.waitForFinished(30000));
        QCOMPARE(xdotool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(xdotool.exitCode(), 0);
        std::printf("%s\n", qPrintable(outcome));
        std::fflush(stdout);
    }
};

TAVRIN_TEST(TestPlaylistTabDropX11Child)
#include "playlist_tab_drop_x11_child.moc"
