/*
 * Checks that PlaylistPanel shows what PlaylistModel holds and that its widgets change the model
 * or emit the right requests. Tests change the model and read entries, tabs and buttons back, or
 * operate the widgets and read the model, the signals and the log. Two randomised tests keep their
 * own record of the expected selection and compare one long-lived panel with the model, or with a
 * second panel built afresh from it, so step-by-step updates must end in the same state as a full
 * build. Expected texts are mostly English, which therefore has to be the language between tests.
 */
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTabBar>
#include <QToolButton>

#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "operations/controller_operations.h"
#include "playlist_panel/playlist_input_widgets.h"
#include "playlist_panel/playlist_panel.h"
#include "playlist_panel_test_support.h"

#include <gst/gst.h>

using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;
using namespace panel_test;

namespace {

// Finds the list by its object name. The result is used without a null check, so the name is part
// of what the panel has to provide.
QListWidget* listOf(PlaylistPanel& panel) {
    return panel.findChild<QListWidget*>(QStringLiteral("playlistList"));
}

QTabBar* tabsOf(PlaylistPanel& panel) {
    return panel.findChild<QTabBar*>(QStringLiteral("playlistTabs"));
}

// Looks a widget up by type and object name and stops the program with that name when it is
// missing, so callers can use the pointer at once.
template <typename T = QPushButton>
T* child(PlaylistPanel& panel, const char* name) {
    T* widget = panel.findChild<T*>(QLatin1String(name));
    if (!widget)
        qFatal("no child %s", name);
    return widget;
}

// Searches by item id, since rows shift when items are added, moved or removed. Returns null for
// an item outside the active playlist. Look the entry up again after a change that may rebuild the
// list, because the old pointer may be gone by then.
QListWidgetItem* entryOf(PlaylistPanel& panel, quint64 id) {
    QListWidget* list = listOf(panel);
    for (int row = 0; row < list->count(); ++row)
        if (list->item(row)->data(PlaylistItemIdRole).toULongLong() == id)
            return list->item(row);
    return nullptr;
}

// The entries must be exactly the active playlist, in order, with its numbers and names.
QString entriesMismatch(PlaylistPanel& panel, PlaylistModel& model) {
    QListWidget* list = listOf(panel);
    // Checked first, so that the loop below can rely on the model having an item for every row.
    if (list->count() != model.itemCount())
        return QStringLiteral("count %1 != %2").arg(list->count()).arg(model.itemCount());
    for (int row = 0; row < list->count(); ++row) {
        const quint64 id = model.itemIdAt(row);
        const QListWidgetItem* entry = list->item(row);
        const auto item = model.itemState(id);
        // An item without a display name is shown under its file name, without the directory.
        const QString name =
            item->displayName.isEmpty() ? QFileInfo(item->filePath).fileName() : item->displayName;
        // Numbers shown to the operator start at 1, so row 0 must read 1. In the message both
        // names go into a single arg() call, so a percent sign in the first name is not taken for
        // a placeholder of the second.
        if (entry->data(PlaylistItemIdRole).toULongLong() != id
            || entry->data(PlaylistItemNumberRole).toInt() != row + 1
            || entry->data(PlaylistItemNameRole).toString() != name)
            return QStringLiteral("row %1: id %2/%3 number %4 name %5/%6")
                .arg(row)
                .arg(entry->data(PlaylistItemIdRole).toULongLong())
                .arg(id)
                .arg(entry->data(PlaylistItemNumberRole).toInt())
                .arg(entry->data(PlaylistItemNameRole).toString(), name);
    }
    return {};
}

// How many log lines since `marker` carry `text`: every operator message is logged as it is
// handed to the centre, also one the centre then drops as a duplicate.
int loggedSince(const QString& marker, const QString& text) {
    int count = 0;
    // Becomes true at the line with the marker and stays true, so earlier lines with the same text
    // are not counted.
    bool seen = false;
    for (const QString& line : tavrin::applicationLogSnapshot()) {
        seen = seen || line.contains(marker);
        if (seen && line.contains(text))
            ++count;
    }
    return count;
}

// The first role in which two entries differ, empty when they show the same.
QString roleMismatch(const QListWidgetItem* actual, const QListWidgetItem* expected) {
    // Built once and kept, because this function runs for every row of every step in
    // entriesMatchAFreshRebuild.
    static const QList<int> roles = [] {
        QList<int> list{Qt::DisplayRole, Qt::DecorationRole, Qt::FontRole, Qt::AccessibleTextRole,
                        Qt::AccessibleDescriptionRole};
        // Takes the whole numeric range of item roles except 259, so a role added inside the range
        // is compared without a change here.
        for (int role = PlaylistItemIdRole; role <= PlaylistItemDurationRole; ++role)
            if (role != 259)
                list.append(role);
        return list;
    }();
    for (const int role : roles) {
        const QVariant a = actual->data(role);
        const QVariant b = expected->data(role);
        bool same = false;
        // Icons and pixmaps are not compared as variants. Two icons match when they share one
        // cache key. Thumbnails may also match by their pixels, since two panels given the same
        // picture can each hold a pixmap of their own.
        if (role == Qt::DecorationRole)
            same = a.value<QIcon>().cacheKey() == b.value<QIcon>().cacheKey();
        else if (role == PlaylistItemThumbnailRole)
            same = a.value<QPixmap>().cacheKey() == b.value<QPixmap>().cacheKey()
                   || a.value<QPixmap>().toImage() == b.value<QPixmap>().toImage();
        else
            same = a == b;
        if (!same)
            return QStringLiteral("role %1: %2 instead of %3")
                .arg(role)
                .arg(a.toString(), b.toString());
    }
    return {};
}

}  // namespace

// The language manager is shared by all tests of the class. A test that changes the language has
// to set it back to English, or the text comparisons after it fail.
class TestPlaylistPanel : public QObject {
    Q_OBJECT

    tavrin::UiLanguageManager m_languages{QCoreApplication::instance()};

private Q_SLOTS:
    // The language is set before any panel exists, so each one starts with the English texts that
    // the tests expect.
    void initTestCase() {
        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::English));
        tavrin::startApplicationLog(tavrin::test::scratchDirectory() + QStringLiteral("/logs"));
        tavrin::setDiagnosticLogging(false);
        qApp->setProperty("tavrin.settingsFile",
                          tavrin::test::scratchDirectory() + QStringLiteral("/user.ini"));
    }
    void cleanupTestCase() { tavrin::stopApplicationLog(); }

    // Random model operations never leave the list out of step with the active playlist, and
    // each playlist gets back its own selection when it becomes active again.
    void entriesFollowRandomModelOperations() {
        // With the two created below, the model has three playlists, enough for moves and copies
        // between them and for changes of the active one.
        PlaylistModel model;
        model.createPlaylist();
        model.createPlaylist();
        PlaylistPanel panel(&model, nullptr, false);
        // A fixed seed makes every run go through the same sequence, so a failing step number can
        // be reproduced.
        QRandomGenerator random(20261212);
        // The starting point that operation 9 returns to: three playlists without items.
        const PlaylistModelSnapshot start = model.snapshot();
        // The selection each playlist had when the panel last switched away from it.
        QHash<int, quint64> remembered;
        int fileNumber = 0;
        // Picks from all playlists, not just the active one, and returns 0 while the model is
        // empty. The operations below are then called with an id that names no item, which must
        // also leave the list correct.
        const auto anyItem = [&]() -> quint64 {
            QList<quint64> ids;
            for (const PlaylistState& playlist : model.playlists())
                for (int row = 0; row < model.itemCount(playlist.number); ++row)
                    ids.append(model.itemIdAt(playlist.number, row));
            return ids.isEmpty() ? 0 : ids.at(random.bounded(int(ids.size())));
        };
        const auto anyPlaylist = [&] {
            const QList<PlaylistState> playlists = model.playlists();
            return playlists.at(random.bounded(int(playlists.size()))).number;
        };
        for (int step = 0; step < 500; ++step) {
            // All three draws are made in every step, whether or not the operation uses them.
            const int operation = random.bounded(10);
            const int playlist = anyPlaylist();
            const quint64 item = anyItem();
            switch (operation) {
                // Two of the ten operations add items, one to three at a time, so the playlists
                // tend to fill up between removals.
                case 0:
                case 1: {
                    const int count = 1 + random.bounded(3);
                    QList<PlaylistItemRegistration> registrations;
                    for (int i = 0; i < count; ++i)
                        registrations.append(playlist_test::fileRegistration(
                            QStringLiteral("r%1.mp4").arg(fileNumber++ % 40), playlist));
                    model.addItems(registrations);
                    break;
                }
                case 2:
                    model.removeItem(item);
                    break;
                case 3:
                    // The upper bound must be positive even for an empty playlist. The row is
                    // drawn from a random playlist and may lie beyond the end of the item's own.
                    model.moveItemTo(item, random.bounded(qMax(1, model.itemCount(playlist))));
                    break;
                case 4:
                    // One more than the item count, because inserting behind the last item is also
                    // a valid position: with 4 items the row is 0 to 4.
                    model.moveItemToPlaylist(item, playlist,
                                             random.bounded(model.itemCount(playlist) + 1));
                    break;
                case 5:
                    model.copyItemToPlaylist(item, playlist,
                                             random.bounded(model.itemCount(playlist) + 1));
                    break;
                case 6:
                    model.setItemDisplayName(item, QStringLiteral("name %1").arg(step));
                    break;
                case 7:
                    model.setPlaylistMode(
                        playlist, random.bounded(2) ? PlaylistMode::Bgm : PlaylistMode::Standard);
                    break;
                case 8: {
                    // Select something, then switch to another playlist.
                    const int count = model.itemCount();
                    if (count > 0) {
                        const quint64 chosen = model.itemIdAt(random.bounded(count));
                        QVERIFY(entryOf(panel, chosen));
                        listOf(panel)->setCurrentItem(entryOf(panel, chosen));
                        QCOMPARE(panel.selectedItemId(), chosen);
                    }
                    // Stored before the switch, since afterwards the panel reports the selection
                    // of the new playlist.
                    remembered.insert(model.activePlaylistNumber(), panel.selectedItemId());
                    model.setActivePlaylistNumber(playlist);
                    const quint64 expected = remembered.value(playlist, 0);
                    const auto state = model.itemState(expected);
                    // The remembered item may have been removed or moved to another playlist in
                    // the meantime. In both cases the playlist comes back without a selection.
                    QCOMPARE(panel.selectedItemId(),
                             state && state->playlistNumber == playlist ? expected : 0);
                    break;
                }
                case 9:
                    // Just one in ten of these steps restores the snapshot, about one step in a
                    // hundred, so the playlists have time to grow.
                    if (random.bounded(10) == 0) {
                        QVERIFY(model.restoreSnapshot(start));
                        // The snapshot holds no items, so no remembered selection can still be
                        // valid.
                        remembered.clear();
                        QCOMPARE(panel.selectedItemId(), quint64(0));
                    }
                    break;
            }
            // Compared after every single step, so the message names the operation that put the
            // list out of step.
            const QString mismatch = entriesMismatch(panel, model);
            QVERIFY2(
                mismatch.isEmpty(),
                qPrintable(
                    QStringLiteral("step %1 op %2: %3").arg(step).arg(operation).arg(mismatch)));
            QTabBar* tabs = tabsOf(panel);
            const QList<PlaylistState> playlists = model.playlists();
            // One tab more than there are playlists, for the "+" tab at the end. The current tab
            // must be that of the active playlist even if nothing was switched.
            QCOMPARE(tabs->count(), playlists.size() + 1);
            QCOMPARE(tabs->tabData(tabs->currentIndex()).toInt(), model.activePlaylistNumber());
        }
    }

    // Random changes of a 2,000-item model, each followed by a comparison of the list with a
    // list built afresh from the same model: every role of every entry in the same order, and
    // the selection where the panel's rules put it.
    void entriesMatchAFreshRebuild() {
        PlaylistModel model;
        // The second playlist gets just 40 items against 2,000 in the first, so it can run empty
        // and the cases without any item come up too.
        const int second = model.createPlaylist();
        QList<PlaylistItemRegistration> batch;
        for (int i = 0; i < 2000; ++i)
            batch.append(playlist_test::fileRegistration(QStringLiteral("p%1.mp4").arg(i % 50)));
        for (int i = 0; i < 40; ++i)
            batch.append(playlist_test::fileRegistration(QStringLiteral("q%1.mp4").arg(i), second));
        // Equal sizes mean that the whole batch was accepted, so the test does start with the full
        // number of items.
        QCOMPARE(model.addItemsAtomically(batch).size(), batch.size());
        PlaylistPanel panel(&model, nullptr, false);
        QListWidget* list = listOf(panel);
        // Every choice, the model's shuffles included, comes from one seed, so that a failing
        // sequence replays with TAVRIN_TEST_SEED=<the seed in the message>.
        bool seeded = false;
        // The flag and not the value tells whether a seed was given, so TAVRIN_TEST_SEED=0 counts
        // as a seed as well.
        const quint32 seed = quint32(qEnvironmentVariableIntValue("TAVRIN_TEST_SEED", &seeded));
        QRandomGenerator random(seeded ? seed : 77);
        // The model's shuffles draw from their own generator, seeded from the first. The number of
        // values a shuffle uses then has no effect on the choices made in this test.
        QRandomGenerator shuffles(random.generate());
        model.setShuffleGenerator(&shuffles);
        // The pictures handed to the panel so far. The model is not given them, so each fresh
        // panel has to receive them again.
        QHash<quint64, QImage> pictures;
        // What the selection should be: per playlist, kept when the panel switches away.
        quint64 selected = 0;
        QHash<int, quint64> remembered;
        int added = 0;

        const auto idsOf = [&](int playlist) {
            QList<quint64> ids;
            for (int row = 0; row < model.itemCount(playlist); ++row)
                ids.append(model.itemIdAt(playlist, row));
            return ids;
        };
        // Picks the second playlist one time in four and the large first one otherwise.
        const auto anyPlaylist = [&] { return random.bounded(4) == 0 ? second : 1; };
        // Returns 0 for an empty playlist, an id that names no item.
        const auto anyItem = [&](int playlist) -> quint64 {
            const int count = model.itemCount(playlist);
            return count == 0 ? 0 : model.itemIdAt(playlist, random.bounded(count));
        };
        // Where the selection goes when the items of the active playlist change: it stays on
        // its item, or moves to the row that followed it when the item is gone.
        const auto followRemoval = [&](const QList<quint64>& before) {
            if (selected == 0 || model.itemState(selected))
                return;
            const QList<quint64> now = idsOf(model.activePlaylistNumber());
            int row = 0;
            for (const quint64 id : before) {
                if (id == selected)
                    break;
                row += now.contains(id) ? 1 : 0;
            }
            selected = now.isEmpty() ? 0 : now.at(std::min<qsizetype>(row, now.size() - 1));
        };

        for (int step = 0; step < 150; ++step) {
            const int operation = random.bounded(15);
            const int playlist = anyPlaylist();
            const int active = model.activePlaylistNumber();
            // The order before the change. Once the selected item is gone, nothing else tells
            // where it stood.
            const QList<quint64> activeBefore = idsOf(active);
            switch (operation) {
                case 0: {
                    QList<PlaylistItemRegistration> registrations;
                    for (int i = 1 + random.bounded(3); i > 0; --i)
                        registrations.append(playlist_test::fileRegistration(
                            QStringLiteral("n%1.mp4").arg(added++ % 30), playlist));
                    model.addItems(registrations);
                    break;
                }
                case 1: {
                    const quint64 copy = model.copyItemToPlaylist(
                        anyItem(playlist), playlist, random.bounded(model.itemCount(playlist) + 1));
                    // A copy that lands in the active playlist becomes the selection; a copy into
                    // the other one leaves the selection alone.
                    if (copy != 0 && playlist == active)
                        selected = copy;
                    break;
                }
                case 2:
                    model.removeItem(anyItem(playlist));
                    break;
                // Draws 1 to 60 ids independently, so one id can be in the list several times, and
                // for an empty playlist they are all 0.
                case 3: {
                    QList<quint64> ids;
                    for (int i = random.bounded(60); i >= 0; --i)
                        ids.append(anyItem(playlist));
                    model.removeItems(ids);
                    break;
                }
                case 4: {
                    const quint64 id = anyItem(playlist);
                    model.moveItemTo(id, random.bounded(std::max(1, model.itemCount(playlist))));
                    break;
                }
                case 5: {
                    // The snapshot has to be taken before the removal, and it is remembered for
                    // undo only if something was removed.
                    const PlaylistModelSnapshot before = model.snapshot();
                    if (model.removeItems(idsOf(playlist)))
                        model.rememberBulkOperation(before, playlist);
                    break;
                }
                case 6: {
                    // The same order as for the removal. Shuffle keeps every item, so the
                    // selection stays on its item while the rows around it change.
                    const PlaylistModelSnapshot before = model.snapshot();
                    if (model.applyBulkPlaybackOperation(playlist,
                                                         PlaylistBulkPlaybackOperation::Shuffle))
                        model.rememberBulkOperation(before, playlist);
                    break;
                }
                case 7:
                    // Undo is tried only with nothing on air. It can bring removed items back and
                    // also take away items that were added since.
                    if (model.onAirItemId() == 0)
                        model.undoBulkOperation();
                    break;
                case 8:
                    model.setItemDisplayName(anyItem(playlist),
                                             QStringLiteral("name %1").arg(step));
                    break;
                case 9: {
                    const quint64 id = anyItem(playlist);
                    // An id of 0 or of an unknown item gives no state, and the step then changes
                    // nothing.
                    if (const auto item = model.itemState(id))
                        model.setItemSeparatorBelow(id, !item->separatorBelow);
                    break;
                }
                case 10:
                    // Sets 1 to 20 thumbnails of one plain colour each. An item drawn twice keeps
                    // the later picture, in the panel as in the map. For an empty playlist the
                    // panel is called with id 0, which is not recorded.
                    for (int i = random.bounded(20); i >= 0; --i) {
                        const quint64 id = anyItem(active);
                        QImage picture(120, 68, QImage::Format_RGB32);
                        picture.fill(QColor::fromHsv(random.bounded(360), 200, 200));
                        panel.setItemThumbnail(id, picture, QString());
                        if (id != 0)
                            pictures.insert(id, picture);
                    }
                    break;
                case 11:
                    // Stores the expected selection of the playlist being left before the other
                    // one is made active.
                    remembered.insert(active, selected);
                    model.setActivePlaylistNumber(active == 1 ? second : 1);
                    selected = remembered.value(model.activePlaylistNumber(), 0);
                    // Discards a remembered selection whose item has since been removed or now
                    // belongs to the other playlist. An id of 0 fails the same test.
                    if (const auto item = model.itemState(selected);
                        !item || item->playlistNumber != model.activePlaylistNumber())
                        selected = 0;
                    break;
                case 12:
                    if (const quint64 id = anyItem(active)) {
                        list->setCurrentItem(entryOf(panel, id));
                        selected = id;
                    }
                    break;
                case 13:
                    // One time in three nothing is on air afterwards, which is what lets the undo
                    // step run at all.
                    model.setOnAirItemId(random.bounded(3) == 0 ? 0 : anyItem(playlist));
                    break;
                case 14: {
                    const quint64 id = anyItem(playlist);
                    // The target is the other playlist in every case, so this step never moves an
                    // item within its own.
                    const int target = playlist == 1 ? second : 1;
                    model.moveItemToPlaylist(id, target,
                                             random.bounded(model.itemCount(target) + 1));
                    // A moved-in item is selected; a selected item that leaves takes the
                    // selection with it, and any other keeps it.
                    if (id != 0 && target == active)
                        selected = id;
                    else if (id != 0 && id == selected)
                        selected = 0;
                    break;
                }
            }
            // After a switch the earlier order belongs to the other playlist and says nothing
            // about this one. That case has already set its expected selection itself.
            if (operation != 11)
                followRemoval(activeBefore);
            // A removed item's picture goes with it, also when an undo brings the item back.
            pictures.removeIf([&](const QHash<quint64, QImage>::iterator it) {
                return !model.itemState(it.key());
            });

            const QString context = QStringLiteral("seed %1, step %2, change %3")
                                        .arg(seeded ? seed : 77)
                                        .arg(step)
                                        .arg(operation);
            // Built from the model's present state in every step, so it carries no history. What
            // differs from the long-lived panel must come from an incremental update.
            PlaylistPanel fresh(&model, nullptr, false);
            for (auto it = pictures.cbegin(); it != pictures.cend(); ++it)
                fresh.setItemThumbnail(it.key(), it.value(), QString());
            QListWidget* expected = listOf(fresh);
            // Both lists must have the model's item count before they are compared row by row, or
            // an entry could be missing unnoticed.
            QVERIFY2(list->count() == expected->count() && list->count() == model.itemCount(),
                     qPrintable(context));
            for (int row = 0; row < list->count(); ++row) {
                const QString mismatch = roleMismatch(list->item(row), expected->item(row));
                QVERIFY2(mismatch.isEmpty(),
                         qPrintable(context + QStringLiteral(", row %1: ").arg(row) + mismatch));
            }
            // The selection is compared with the record kept above and not with the fresh panel,
            // which knows nothing of the earlier choices.
            QVERIFY2(panel.selectedItemId() == selected,
                     qPrintable(context
                                + QStringLiteral(": selected %1 instead of %2")
                                      .arg(panel.selectedItemId())
                                      .arg(selected)));
            // The entry must be truly selected in the list as well, and it must be the only one.
            QCOMPARE(list->selectedItems().size(), selected == 0 ? 0 : 1);
            QCOMPARE(tabsOf(panel)->tabData(tabsOf(panel)->currentIndex()).toInt(),
                     model.activePlaylistNumber());
        }
    }

    // Follows the selection through three removals: of another item, of the selected last item and
    // of the only item left.
    void removalMovesTheSelection() {
        PlaylistModel model;
        const QList<quint64> ids = playlist_test::addFiles(model, 3);
        PlaylistPanel panel(&model, nullptr, false);
        QSignalSpy changed(&panel, &PlaylistPanel::selectionChanged);
        listOf(panel)->setCurrentItem(entryOf(panel, ids[2]));
        // Drops the signal caused by choosing the item, so that the counts below belong to the
        // removals.
        changed.clear();
        model.removeItem(ids[0]);  // not selected: no signal, rows renumbered
        QCOMPARE(changed.count(), 0);
        QCOMPARE(panel.selectedItemId(), ids[2]);
        // The third item now stands in the second row and must show the new number.
        QCOMPARE(entryOf(panel, ids[2])->data(PlaylistItemNumberRole).toInt(), 2);
        model.removeItem(ids[2]);  // the selected last item: the new last one
        QCOMPARE(changed.count(), 1);
        QCOMPARE(panel.selectedItemId(), ids[1]);
        // With no entry left there is nothing to select. The selection becomes 0, and this is
        // announced as a change too.
        model.removeItem(ids[1]);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(panel.selectedItemId(), quint64(0));
    }

    // A move between playlists rebuilds the list; the operator's selection stays where it is,
    // also when the panel put it there after a removal and the operator never chose it.
    void movesBetweenPlaylistsKeepTheSelection() {
        PlaylistModel model;
        const QList<quint64> ids = playlist_test::addFiles(model, 4);
        const int second = model.createPlaylist();
        // The returned list is empty if the item is refused. value(0) then gives 0, which the next
        // check catches, where an index access would not be valid.
        const quint64 other =
            model.addItems({playlist_test::fileRegistration(QStringLiteral("other.mp4"), second)})
                .value(0);
        QVERIFY(other != 0);
        PlaylistPanel panel(&model, nullptr, false);
        listOf(panel)->setCurrentItem(entryOf(panel, ids[0]));
        QVERIFY(model.removeItem(ids[0]));  // the selection goes on to the next entry
        QCOMPARE(panel.selectedItemId(), ids[1]);

        QVERIFY(model.moveItemToPlaylist(ids[3], second, 0));  // another item leaves
        QCOMPARE(panel.selectedItemId(), ids[1]);
        QVERIFY(model.moveItemToPlaylist(other, 1, 0));  // an item comes in and is selected
        QCOMPARE(panel.selectedItemId(), other);
        QCOMPARE(listOf(panel)->currentItem(), entryOf(panel, other));
        QVERIFY(model.moveItemToPlaylist(other, second, 0));  // the selected item leaves
        QCOMPARE(panel.selectedItemId(), quint64(0));
        QVERIFY(listOf(panel)->selectedItems().isEmpty());
    }

    // Covers the tab texts, the tooltips and both directions of a tab change: from the tab bar to
    // the model and back.
    void tabsFollowPlaylists() {
        PlaylistModel model;
        model.createPlaylist();
        const int third = model.createPlaylist();
        PlaylistPanel panel(&model, nullptr, false);
        QTabBar* tabs = tabsOf(panel);
        // Three playlists and the "+" tab, which therefore has index 3.
        QCOMPARE(tabs->count(), 4);
        QCOMPARE(tabs->tabText(3), QStringLiteral("+"));
        QVERIFY(model.setPlaylistMode(third, PlaylistMode::Bgm));
        QCOMPARE(tabs->tabText(2), QStringLiteral("3  BGM"));
        // Tooltips can render rich text, so the name must arrive escaped. Otherwise "News" would
        // be shown in bold and without its tags.
        QVERIFY(model.setPlaylistName(third, QStringLiteral("<b>News</b> & more")));
        QCOMPARE(tabs->tabToolTip(2), QStringLiteral("&lt;b&gt;News&lt;/b&gt; &amp; more"));
        // Without a name the tooltip falls back to the playlist's number.
        QVERIFY(model.setPlaylistName(third, QString()));
        QCOMPARE(tabs->tabToolTip(2), QStringLiteral("Playlist 3"));
        QCOMPARE(child<QLineEdit>(panel, "playlistNameEdit")->maxLength(), 4096);

        // Clicking "+" creates and activates; a tab change made by the model runs nothing.
        const QString marker = markLog();
        // Making the "+" tab current stands for the click. The new playlist's tab takes over index
        // 3, and "+" moves on to index 4.
        tabs->setCurrentIndex(3);
        QCOMPARE(model.playlists().size(), 4);
        QCOMPARE(model.activePlaylistNumber(), 4);
        QCOMPARE(tabs->tabData(tabs->currentIndex()).toInt(), 4);
        QVERIFY(model.setActivePlaylistNumber(1));
        // The switch to playlist 1 came from the model and adds no line. If the tab bar answered
        // it with an action, an ActivatePlaylist line would follow here.
        QCOMPARE(operationsSince(marker), QStringList({"CreatePlaylist Invoked"}));
        QCOMPARE(tabs->currentIndex(), 0);
    }

    // The model holds 128 playlists at most: a refused creation leaves the active tab current.
    void playlistLimit() {
        PlaylistModel model;
        while (model.playlists().size() < tavrin::playlist::kMaxPlaylists)
            QVERIFY(model.createPlaylist() != 0);
        // Handed to the panel so that the test can also run the panel's own CreatePlaylist action
        // directly.
        ControllerOperations registry;
        PlaylistPanel panel(&model, nullptr, false, nullptr, false, &registry);
        QTabBar* tabs = tabsOf(panel);
        QVERIFY(model.setActivePlaylistNumber(5));
        QCOMPARE(tabs->tabData(tabs->currentIndex()).toInt(), 5);
        const QString marker = markLog();
        // The last tab is the "+" tab. The refused creation must not leave it as the current one.
        tabs->setCurrentIndex(tabs->count() - 1);
        QCOMPARE(registry.execute(Action::CreatePlaylist).status(), Status::Rejected);
        // Two refusals, one from the tab bar and one from the direct call, both through the same
        // registry.
        QCOMPARE(operationsSince(marker),
                 QStringList({"CreatePlaylist Rejected", "CreatePlaylist Rejected"}));
        QCOMPARE(model.playlists().size(), tavrin::playlist::kMaxPlaylists);
        QCOMPARE(tabs->tabData(tabs->currentIndex()).toInt(), 5);
        QCOMPARE(model.activePlaylistNumber(), 5);
    }

    // Each row pairs a live source's path with the type text shown for it.
    void roles_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("type");
        QTest::newRow("uvc") << "avfoundation:camera"
                             << "UVC LIVE";
        QTest::newRow("live audio") << "live-audio://bWlj"
                                    << "Live Audio";
        QTest::newRow("decklink") << "decklink://0/1080i50"
                                  << "DeckLink Live";
        QTest::newRow("network") << "network-video://studio"
                                 << "NDI LIVE";
        // The prefix is matched with its case, so this path is not taken for a DeckLink source and
        // gets the text of an ordinary camera.
        QTest::newRow("prefix case") << "DeckLink://0"
                                     << "UVC LIVE";
    }
    void roles() {
        QFETCH(QString, path);
        QFETCH(QString, type);
        PlaylistModel model;
        PlaylistItemRegistration registration = playlist_test::cameraRegistration(path);
        // The camera registration is changed to audio for this path alone, so that the media type
        // agrees with the source.
        if (path.startsWith(QLatin1String("live-audio://")))
            registration.mediaType = PlaylistMediaType::Audio;
        const quint64 camera = add(model, registration);
        PlaylistPanel panel(&model, nullptr, false);
        QListWidgetItem* entry = entryOf(panel, camera);
        QVERIFY(entry);
        QCOMPARE(entry->data(PlaylistItemInPointRole).toString(), QStringLiteral("LIVE"));
        QCOMPARE(entry->data(PlaylistItemTypeRole).toString(), type);
        // An em dash stands for a value that a live source does not have, here its OUT point and
        // end mode.
        const QString dash(QChar(0x2014));
        QCOMPARE(entry->data(PlaylistItemOutPointRole).toString(), dash);
        QCOMPARE(entry->data(PlaylistItemEndModeRole).toString(), dash);
        QCOMPARE(entry->data(PlaylistItemVolumeRole).toString(), QStringLiteral("100%"));
    }

    // Looks at a document entry first and then follows one file entry through its ON AIR and EDIT
    // states.
    void documentAndStateRoles() {
        PlaylistModel model;
        const quint64 pdf = add(model, pdfItem());
        const quint64 file = add(model, fileItem(QStringLiteral("clip.mp4")));
        PlaylistPanel panel(&model, nullptr, false);
        QListWidgetItem* pdfEntry = entryOf(panel, pdf);
        // Takes the third line of the entry's text, which for a PDF says which controls do not
        // apply.
        QCOMPARE(pdfEntry->data(Qt::DisplayRole).toString().section(QLatin1Char('\n'), 2, 2),
                 QStringLiteral("Start/End/EDIT disabled"));
        QCOMPARE(pdfEntry->data(PlaylistItemTypeRole).toString(), QStringLiteral("PDF"));
        QCOMPARE(pdfEntry->data(PlaylistItemStartModeRole).toString(), QString(QChar(0x2014)));

        model.setOnAirItemId(file);
        // The file is now both on air and loaded for editing, so the entry has to show the two
        // states together.
        model.setEditItemId(file);
        QListWidgetItem* entry = entryOf(panel, file);
        QCOMPARE(entry->data(PlaylistItemFlagsRole).toInt(), 5);
        QCOMPARE(entry->data(PlaylistItemStatusRole).toInt(), 4);
        QVERIFY(entry->font().bold());
        QVERIFY(
            entry->data(Qt::AccessibleDescriptionRole)
                .toString()
                .startsWith(QStringLiteral("Playlist item currently ON AIR State: ON AIR, EDIT.")));
        QCOMPARE(entry->data(PlaylistItemHighlightOpacityRole).toDouble(), 1.0);
        model.clearOnAirItem();
        // The highlight belongs to the ON AIR state alone and goes with it, while the bold font is
        // shared with EDIT and stays.
        QCOMPARE(entry->data(PlaylistItemHighlightOpacityRole).toDouble(), 0.0);
        QVERIFY(entry->font().bold());  // still the EDIT item
        model.clearEditItem();
        QVERIFY(!entry->font().bold());

        // Values outside 0 to 1 are brought to the nearer end: 1.5 is stored as 1.0 and -0.2 as
        // 0.0.
        panel.setOnAirHighlightOpacity(file, 1.5);
        QCOMPARE(entry->data(PlaylistItemHighlightOpacityRole).toDouble(), 1.0);
        panel.setOnAirHighlightOpacity(file, -0.2);
        QCOMPARE(entry->data(PlaylistItemHighlightOpacityRole).toDouble(), 0.0);
        // Within the relative tolerance nothing is written, so the entry is not repainted.
        QSignalSpy written(listOf(panel)->model(), &QAbstractItemModel::dataChanged);
        // The opacity is already 0.0, so this writes nothing. The step to 0.5 is the one write
        // expected, and the last value differs from it by only 2e-14 of its size.
        panel.setOnAirHighlightOpacity(file, 0.0);
        panel.setOnAirHighlightOpacity(file, 0.5);
        panel.setOnAirHighlightOpacity(file, 0.5 + 1e-14);
        QCOMPARE(written.count(), 1);
    }

    // An item read from a playlist file may have no OUT point: it plays to the end of its
    // medium, and once the medium's length is known that is what its OUT reads.
    void untrimmedItemShowsItsLengthAsOut() {
        // The thumbnailer measures the medium with GStreamer.
        gst_init(nullptr, nullptr);
        const QString path =
            QDir(tavrin::test::scratchDirectory()).filePath(QStringLiteral("untrimmed.wav"));
        // Writes a stereo tone of 1.5 seconds. The sox program must be installed: if it cannot be
        // started, execute() returns a negative code and the test stops here.
        QCOMPARE(QProcess::execute(
                     QStringLiteral("sox"),
                     {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                      QStringLiteral("-c"), QStringLiteral("2"), path, QStringLiteral("synth"),
                      QStringLiteral("1.5"), QStringLiteral("sine"), QStringLiteral("440")}),
                 0);
        PlaylistModel model;
        PlaylistItemRegistration registration = playlist_test::fileRegistration(path);
        registration.filePath = path;
        registration.mediaType = PlaylistMediaType::Audio;
        // With the IN point at 500 ms the playing time is 1500 - 500 = 1000 ms, which the duration
        // role must show once the length is known.
        registration.settings.inPointMs = 500;
        const quint64 untrimmed = add(model, registration);
        // The same registration, now with an OUT point of its own, gives a second item on the same
        // file for comparison.
        registration.settings.outPointMs = 1200;
        const quint64 trimmed = add(model, registration);
        PlaylistPanel panel(&model, nullptr, false);
        QListWidgetItem* entry = entryOf(panel, untrimmed);
        // The length arrives some time after the panel was built, so the role is polled for up to
        // 30 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(entry->data(PlaylistItemOutPointRole).toString(),
                                  QStringLiteral("00:00:01.50"), 30000);
        QCOMPARE(entry->data(PlaylistItemDurationRole).toString(), QStringLiteral("00:00:01.00"));
        QCOMPARE(entry->data(Qt::DisplayRole).toString().section(QLatin1Char('\n'), 1, 1),
                 QStringLiteral("In 00:00:00.50  Out 00:00:01.50"));
        // The model keeps no OUT point: the file still plays to its end.
        QVERIFY(!model.itemState(untrimmed)->settings.outPointMs);
        QListWidgetItem* trimmedEntry = entryOf(panel, trimmed);
        // A set OUT point wins over the measured length: 1.20 stays and does not become 1.50.
        QTRY_COMPARE_WITH_TIMEOUT(trimmedEntry->data(PlaylistItemOutPointRole).toString(),
                                  QStringLiteral("00:00:01.20"), 30000);
    }

    // One itemChanged rewrites the one entry it names.
    void itemChangedRewritesOneEntry() {
        PlaylistModel model;
        const QList<quint64> ids = playlist_test::addFiles(model, 5);
        PlaylistPanel panel(&model, nullptr, false);
        QSignalSpy written(listOf(panel)->model(), &QAbstractItemModel::dataChanged);
        QVERIFY(model.setItemDisplayName(ids[3], QStringLiteral("Renamed")));
        // Without this the loop below would also pass if nothing had been written at all.
        QVERIFY(!written.isEmpty());
        // The first two arguments of dataChanged are the corners of the changed range. Both must
        // be row 3 in every signal, because one change may be written in several steps.
        for (const QList<QVariant>& arguments : std::as_const(written)) {
            QCOMPARE(arguments.at(0).toModelIndex().row(), 3);
            QCOMPARE(arguments.at(1).toModelIndex().row(), 3);
        }
        QCOMPARE(entryOf(panel, ids[3])->data(PlaylistItemNameRole).toString(),
                 QStringLiteral("Renamed"));
    }

    // Gives the five buttons as a string of digits, so that one comparison covers them all and a
    // failure shows which one differs.
    void enableTable_data() {
        QTest::addColumn<int>("selected");  // index into the items, -1 for none
        QTest::addColumn<bool>("toggleMode");
        QTest::addColumn<bool>("onAirFirst");
        QTest::addColumn<QString>("enabled");  // of ▲ ▼ DEL EDIT ONAIR as 0/1
        // Items: 0 file, 1 camera, 2 PDF, 3 PowerPoint, 4 converting file.
        QTest::newRow("none") << -1 << false << false << "00000";
        QTest::newRow("none, toggle, nothing on air") << -1 << true << false << "00000";
        // In toggle mode the ON AIR button can also end the output, so it is enabled without a
        // selection as long as something is on air.
        QTest::newRow("none, toggle, on air") << -1 << true << true << "00001";
        // The first entry cannot move up, so only the first digit is 0.
        QTest::newRow("first") << 0 << false << false << "01111";
        // Compared with the row above, only DEL changes: the item on air cannot be deleted.
        QTest::newRow("first on air") << 0 << false << true << "01011";
        QTest::newRow("camera") << 1 << false << false << "11111";
        QTest::newRow("pdf") << 2 << false << false << "11101";
        // A presentation can be neither edited nor put on air from here. In the next row the last
        // button is enabled only because it ends the output of another item.
        QTest::newRow("powerpoint") << 3 << false << false << "11100";
        QTest::newRow("powerpoint, toggle, on air") << 3 << true << true << "11101";
        // As the last entry it cannot move down, and EDIT is off during the conversion.
        QTest::newRow("converting last") << 4 << false << false << "10101";
    }
    void enableTable() {
        QFETCH(int, selected);
        QFETCH(bool, toggleMode);
        QFETCH(bool, onAirFirst);
        QFETCH(QString, enabled);
        PlaylistModel model;
        // The elements of a braced list are evaluated from left to right, so the index in ids
        // matches the item numbers listed in the data function.
        const QList<quint64> ids = {add(model, fileItem(QStringLiteral("f.mp4"))),
                                    add(model, liveItem()), add(model, pdfItem()),
                                    add(model, presentationItem()), add(model, convertingItem())};
        PlaylistPanel panel(&model, nullptr, false);
        panel.setOnAirToggleMode(toggleMode);
        if (onAirFirst)
            model.setOnAirItemId(ids[0]);
        if (selected >= 0)
            listOf(panel)->setCurrentItem(entryOf(panel, ids[selected]));
        // Reads the buttons in the order given for the "enabled" column, one digit per button.
        QString actual;
        for (const char* name :
             {"playlistMoveUpButton", "playlistMoveDownButton", "playlistDeleteButton",
              "playlistEditButton", "playlistOnAirButton"})
            actual += child(panel, name)->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
        QCOMPARE(actual, enabled);
        // The property follows the ON AIR state alone and is set in either mode.
        QCOMPARE(child(panel, "playlistOnAirButton")->property("onAirActive").toBool(), onAirFirst);
        // Only with both conditions does the button switch off instead of on. The click must then
        // ask for the end of the output, whatever is selected.
        if (toggleMode && onAirFirst) {
            QCOMPARE(child(panel, "playlistOnAirButton")->toolTip(),
                     QStringLiteral("End ON AIR output"));
            QSignalSpy off(&panel, &PlaylistPanel::offAirRequested);
            child(panel, "playlistOnAirButton")->click();
            QCOMPARE(off.count(), 1);
        }
        // The panel is never shown in this test, so visibility is asked relative to the panel.
        // Only the presentation row may show the cue status.
        QCOMPARE(child<QLabel>(panel, "playlistPowerPointCueStatus")->isVisibleTo(&panel),
                 selected == 3);
    }

    // The menu and the combo box offer the same operations and have to agree on which of them are
    // available.
    void bulkControls() {
        PlaylistModel model;
        PlaylistPanel panel(&model, nullptr, false);
        QMenu* menu = child<QMenu>(panel, "playlistMenu");
        // Finds a menu entry by the operation in its data. Entries without data are skipped,
        // because toInt() would turn theirs into 0 and could match an operation by accident.
        const auto action = [menu](PlaylistBulkOperation operation) -> QAction* {
            for (QAction* a : menu->actions())
                if (a->data().isValid() && a->data().toInt() == int(operation))
                    return a;
            return nullptr;
        };
        QCOMPARE(menu->actions().at(0)->objectName(),
                 QStringLiteral("playlistMenuCopyStateAction"));
        QCOMPARE(menu->actions().at(1)->objectName(),
                 QStringLiteral("playlistMenuPasteStateAction"));
        // The model has one empty playlist and no earlier bulk operation, so there is nothing to
        // undo or shuffle and the only playlist cannot be deleted.
        QVERIFY(!action(PlaylistBulkOperation::Undo)->isEnabled());
        QVERIFY(!action(PlaylistBulkOperation::DeletePlaylist)->isEnabled());
        QVERIFY(!action(PlaylistBulkOperation::Shuffle)->isEnabled());
        QVERIFY(action(PlaylistBulkOperation::BgmMode)->isEnabled());
        QComboBox* combo = child<QComboBox>(panel, "playlistBulkOperationComboBox");
        QPushButton* apply = child(panel, "playlistBulkApplyButton");
        // Looked up by its data, so the test does not depend on the order of the entries.
        combo->setCurrentIndex(combo->findData(int(PlaylistBulkOperation::Undo)));
        QVERIFY(!apply->isEnabled());
        // The apply button must react while Undo is already chosen, without a new choice in the
        // combo box.
        panel.setBulkUndoAvailable(true);
        QVERIFY(action(PlaylistBulkOperation::Undo)->isEnabled());
        QVERIFY(apply->isEnabled());
        QSignalSpy requested(&panel, &PlaylistPanel::bulkOperationRequested);
        apply->click();
        QCOMPARE(requested.count(), 1);
        QCOMPARE(requested.at(0).at(0).value<PlaylistBulkOperation>(), PlaylistBulkOperation::Undo);
        // After a request the combo box returns to its title entry, so a second click cannot
        // repeat the operation.
        QCOMPARE(combo->currentIndex(), 0);
        QCOMPARE(combo->currentText(), QStringLiteral("Playlist Bulk Operations"));
    }

    // Checks that the controls write into the model and that the duration stays between 0.1 and 60
    // seconds.
    void crossfadeControls() {
        PlaylistModel model;
        PlaylistPanel panel(&model, nullptr, false);
        auto* check = child<QCheckBox>(panel, "playlistCrossfadeCheckBox");
        auto* spin = child<QDoubleSpinBox>(panel, "playlistCrossfadeDurationSpinBox");
        QWidget* control = child<QWidget>(panel, "playlistCrossfadeDurationControl");
        QVERIFY(!control->isEnabled());
        check->setChecked(true);
        // The duration can be set only while the crossfade is switched on.
        QVERIFY(control->isEnabled());
        QVERIFY(model.manualCrossfadeEnabled(model.activePlaylistNumber()));
        QVERIFY(panel.crossfadeEnabled());
        // The field counts in seconds and the model in milliseconds, so 2.5 becomes 2500.
        spin->setValue(2.5);
        QCOMPARE(model.manualCrossfadeDurationMs(), qint64(2500));
        QCOMPARE(panel.crossfadeDurationMs(), qint64(2500));
        auto* increase = child<QToolButton>(panel, "playlistCrossfadeDurationIncreaseButton");
        // Starts at the upper end, so a click on the increase button must change nothing; the same
        // goes for 0.1 and the decrease button below.
        spin->setValue(60.0);
        increase->click();
        QCOMPARE(model.manualCrossfadeDurationMs(), qint64(60000));
        spin->setValue(0.1);
        child<QToolButton>(panel, "playlistCrossfadeDurationDecreaseButton")->click();
        QCOMPARE(model.manualCrossfadeDurationMs(), qint64(100));
    }

    // In the selection mode, choosing an item that can be edited requests the edit by itself. The
    // spy counts these requests.
    void editActivationBySelection() {
        PlaylistModel model;
        const quint64 file = add(model, fileItem(QStringLiteral("f.mp4")));
        const quint64 pdf = add(model, pdfItem());
        const quint64 converting = add(model, convertingItem());
        const quint64 camera = add(model, liveItem());
        PlaylistPanel panel(&model, nullptr, false);
        QSignalSpy edit(&panel, &PlaylistPanel::editRequested);
        listOf(panel)->setCurrentItem(entryOf(panel, file));
        QCOMPARE(edit.count(), 0);  // mode 0: only the EDIT button loads
        // The file is already selected at this point. The change of mode makes no request for it,
        // or the count after the camera would be 2.
        panel.setEditActivationMode(tavrin::PlaylistEditActivationMode::Selection);
        QVERIFY(!child(panel, "playlistEditButton")->isVisibleTo(&panel));
        listOf(panel)->setCurrentItem(entryOf(panel, camera));
        QCOMPARE(edit.count(), 1);
        // Neither a PDF nor a converting item can be edited, so choosing them must not raise the
        // count.
        listOf(panel)->setCurrentItem(entryOf(panel, pdf));
        listOf(panel)->setCurrentItem(entryOf(panel, converting));
        QCOMPARE(edit.count(), 1);
        listOf(panel)->setCurrentItem(entryOf(panel, file));
        QCOMPARE(edit.count(), 2);
    }

    // After a language change the combo box keeps the chosen operation under its new label.
    void languageChangeKeepsTheChosenOperation() {
        PlaylistModel model;
        PlaylistPanel panel(&model, nullptr, false);
        QComboBox* combo = child<QComboBox>(panel, "playlistBulkOperationComboBox");
        // Chosen by its data, which does not depend on the language.
        combo->setCurrentIndex(combo->findData(int(PlaylistBulkOperation::Shuffle)));
        const QString englishTitle = combo->itemText(0);
        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::Japanese));
        // The language change reaches the widgets through the event loop.
        QTest::qWaitFor([&] { return combo->itemText(0) != englishTitle; });
        // The Japanese values are only collected here and compared further down, once the language
        // is back.
        const QString japaneseTitle = combo->itemText(0);
        const QString japaneseText = combo->currentText();
        const int japaneseData = combo->currentData().toInt();
        // Has to be read while Japanese is still set, as uiText answers in the current language.
        const QString expected = tavrin::uiText("playlist.bulk.shuffle");
        // Set back before the comparisons, because a failing one leaves the function at once and
        // later tests would then run in Japanese.
        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::English));
        QVERIFY(japaneseTitle != englishTitle);
        QCOMPARE(japaneseData, int(PlaylistBulkOperation::Shuffle));
        QCOMPARE(japaneseText, expected);
        QTRY_COMPARE(combo->itemText(0), englishTitle);
        QCOMPARE(combo->currentText(), QStringLiteral("Shuffle"));
    }

    // A long name is elided inside its row: no row grows past the list, where its START and
    // END chips would be out of sight, with or without a taller separator row.
    void longNamesKeepRowsInsideTheList_data() {
        // A separator makes its row taller, so the list then has rows of different heights.
        QTest::addColumn<bool>("separator");
        QTest::newRow("rows of one height") << false;
        QTest::newRow("a separator row") << true;
    }
    void longNamesKeepRowsInsideTheList() {
        QFETCH(bool, separator);
        PlaylistModel model;
        PlaylistItemRegistration named = fileItem(QStringLiteral("long.mp4"));
        // 300 wide letters need far more room than a row has, so the text must be elided.
        named.displayName = QString(300, QLatin1Char('W'));
        const quint64 longName = add(model, named);
        add(model, fileItem(QStringLiteral("short.mp4")));
        if (separator)
            QVERIFY(model.setItemSeparatorBelow(longName, true));
        PlaylistPanel panel(&model, nullptr, false);
        panel.resize(panel.width(), 600);
        // The panel is shown because row positions can be measured only after a real layout.
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QListWidget* list = listOf(panel);
        QTRY_VERIFY(list->visualItemRect(list->item(1)).isValid());
        for (int row = 0; row < list->count(); ++row) {
            const QRect rect = list->visualItemRect(list->item(row));
            // Each row must end inside the viewport and still use nearly its full width. For a
            // viewport of 300 and a spacing of 4 the right edge has to lie between 291 and 299.
            QVERIFY2(rect.right() < list->viewport()->width()
                         && rect.right() >= list->viewport()->width() - 2 * list->spacing() - 1,
                     qPrintable(QStringLiteral("row %1 ends at %2 in a viewport of %3")
                                    .arg(row)
                                    .arg(rect.right())
                                    .arg(list->viewport()->width())));
        }
    }

    // A new item count as wide as the last one lays nothing out again; a wider count, or a
    // larger font, gets the room its text needs.
    void itemCountLaysOutOnlyForANewWidth() {
        // Counts the layout requests that reach the panel. Returning false passes every event on,
        // so the panel behaves as usual.
        struct LayoutRequests : QObject {
            int seen = 0;
            bool eventFilter(QObject*, QEvent* event) override {
                seen += event->type() == QEvent::LayoutRequest;
                return false;
            }
        } requests;
        PlaylistModel model;
        add(model, fileItem(QStringLiteral("one.mp4")));
        add(model, fileItem(QStringLiteral("two.mp4")));
        PlaylistPanel panel(&model, nullptr, false);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        auto* count = panel.findChild<QLabel*>(QStringLiteral("playlistItemCount"));
        QVERIFY(count);
        const QFontMetrics metrics(count->font());
        // The test rests on "2" and "3" being equally wide in this font. If they are not, it stops
        // here and not with a misleading layout count.
        QCOMPARE(metrics.horizontalAdvance(QStringLiteral("3")),
                 metrics.horizontalAdvance(QStringLiteral("2")));
        const QSize two = count->size();
        // Delivers the requests still waiting from showing the panel, so that the filter does not
        // count them.
        QCoreApplication::sendPostedEvents();
        panel.installEventFilter(&requests);

        // The count goes from 2 to 3, a new text of the same width.
        add(model, fileItem(QStringLiteral("three.mp4")));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(count->text(), tavrin::uiText("playlist.item_count").arg(3));
        QCOMPARE(requests.seen, 0);
        QCOMPARE(count->size(), two);

        // Brings the count to 10. The second digit needs more room, so this time the label has to
        // grow.
        for (int i = 4; i <= 10; ++i)
            add(model, fileItem(QStringLiteral("more.mp4")));
        QTRY_COMPARE(count->size(), count->sizeHint());
        QVERIFY(count->width() > two.width());
        QVERIFY(count->width() >= metrics.horizontalAdvance(count->text()));

        QFont larger = count->font();
        // Goes through QFontInfo for the real pixel size, because QFont::pixelSize() is -1 for a
        // font that was set in points.
        larger.setPixelSize(3 * QFontInfo(larger).pixelSize());
        count->setFont(larger);
        QTRY_COMPARE(count->size(), count->sizeHint());
        QVERIFY(count->height() >= QFontMetrics(larger).height());
    }

    // The tab bar takes an item dragged over another playlist's tab (dropping it there asks for
    // the end of that playlist; the real drop runs in the X11 drag test of the tab bar).
    void tabsAcceptItemDrags() {
        PlaylistModel model;
        const quint64 item = add(model, fileItem(QStringLiteral("moving.mp4")));
        model.createPlaylist();
        PlaylistPanel panel(&model, nullptr, false);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QTabBar* tabs = tabsOf(panel);
        // Declared outside the event, which keeps only a pointer to the data.
        QMimeData mime;
        // A dragged item travels as its id in decimal digits under the playlist's own MIME type.
        mime.setData(QLatin1String(playlist_view::kPlaylistItemMimeType), QByteArray::number(item));
        // Aims at the middle of the second playlist's tab and offers both copy and move. The event
        // is sent directly, so no mouse or window system takes part.
        QDragEnterEvent enter(tabs->tabRect(1).center(), Qt::CopyAction | Qt::MoveAction, &mime,
                              Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(tabs, &enter);
        QVERIFY(enter.isAccepted());
    }

    // An ON AIR error is reported once for each new detail and again when the operator returns to
    // the failed item, but not on an ordinary refresh.
    void onAirErrorPublishedOnce() {
        PlaylistModel model;
        const QList<quint64> ids = playlist_test::addFiles(model, 2);
        // Created before the panel and so destroyed after it, as the panel holds a pointer to it.
        UserInfoCenter centre;
        PlaylistPanel panel(&model, nullptr, false, &centre);
        const QString marker = markLog();
        // Counts in the log and not in the centre, so a message the centre drops as a duplicate
        // would still show.
        const auto published = [&] { return loggedSince(marker, QStringLiteral("ON AIR ERROR")); };
        listOf(panel)->setCurrentItem(entryOf(panel, ids[0]));
        model.setOnAirItemId(ids[0]);
        QCOMPARE(published(), 0);  // no detail, no message
        // The first detail for the selected item on air brings the first message.
        model.setOnAirError(QStringLiteral("decoder failed"));
        model.setCueItemState(ids[1], PlaylistCueState::Ready, QString());  // another refresh
        QCOMPARE(published(), 1);
        // A different detail is a new error and is reported, although the item is the same.
        model.setOnAirError(QStringLiteral("decoder failed again"));
        QCOMPARE(published(), 2);
        // Leaving the item adds nothing. Coming back to it reports the current error once more,
        // which makes three.
        listOf(panel)->setCurrentItem(entryOf(panel, ids[1]));
        listOf(panel)->setCurrentItem(entryOf(panel, ids[0]));
        QCOMPARE(published(), 3);
    }
};

TAVRIN_TEST(TestPlaylistPanel)
#include "tst_playlist_panel.moc"
