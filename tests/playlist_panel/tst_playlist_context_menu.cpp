/*
 * Opens the context menu of a playlist item, with its rename and map dialogs, and checks entry
 * states, the operations logged, the model afterwards and the dialog contents. Menu and dialogs
 * run nested event loops that block the caller, so a test first arms a WhenShown to act inside the
 * loop, then sets a log marker, then makes the call, and reads the results once it returns. A
 * further test deletes the whole panel from inside those loops. Some map tests build the dialog
 * directly and never run it.
 */
#include <QDialog>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>

#include "frame/ui_language_manager.h"
#include "operations/controller_operations.h"
#include "playlist_panel/playlist_context_menu.h"
#include "playlist_panel/playlist_item_operations.h"
#include "playlist_panel_test_support.h"

using namespace panel_test;

namespace {

// The panel as the menu sees it: a widget owning the registry, the item operations and the
// menu object, so deleting it takes all of them, as the staged close does.
struct Panel {
    // Members are destroyed in reverse order and the destructor body runs before that, so the
    // model outlives the operations and the menu that hold its address. The members below also
    // depend on their order: each one is built from those above it.
    PlaylistModel model;
    // Every pointer here is a QPointer, so deleting the widget clears them all, and a test can see
    // that the panel is gone.
    QPointer<QWidget> widget = new QWidget;
    QPointer<ControllerOperations> registry = new ControllerOperations(widget);
    QPointer<PlaylistItemOperations> operations =
        new PlaylistItemOperations(&model, registry, widget);
    QPointer<PlaylistContextMenu> menu =
        new PlaylistContextMenu(&model, operations, registry, widget);

    Panel() { widget->resize(400, 300); }
    // If a test has already deleted the widget, the pointer is null and this delete does nothing.
    ~Panel() { delete widget.data(); }
};

// The names of the menu's entries and submenus, each with its enabled and checked state.
struct EntryState {
    bool enabled = false;
    bool checked = false;
};

// The search is recursive, so the entries of submenus are found as well. Actions without an object
// name are left out. An action answers its own enabled state, so entries inside a disabled submenu
// can still count as enabled.
QMap<QString, EntryState> entries(QWidget* popup) {
    QMap<QString, EntryState> states;
    for (QAction* action : popup->findChildren<QAction*>())
        if (!action->objectName().isEmpty())
            states.insert(action->objectName(), {action->isEnabled(), action->isChecked()});
    // Submenus are listed under their own object names, next to the entries. A menu has no checked
    // state, so false is filled in.
    for (QMenu* submenu : popup->findChildren<QMenu*>())
        states.insert(submenu->objectName(), {submenu->isEnabled(), false});
    return states;
}

// Chooses `name` as the operator does, with the keyboard: a submenu entry through its
// submenu, so the menu's exec answers the entry as the chosen one.
void choose(QWidget* popup, const QString& name) {
    auto* top = qobject_cast<QMenu*>(popup);
    // The search covers submenus too. The entry's parent then tells which menu holds it, so this
    // works only while each action is a child of the menu that shows it.
    QAction* entry = top->findChild<QAction*>(name);
    QVERIFY2(entry, qPrintable(name));
    auto* owner = qobject_cast<QMenu*>(entry->parent());
    QVERIFY(owner);
    if (owner != top) {
        // Right opens the submenu of the active action. Return must then go to that submenu, so
        // its visibility is checked before the key is sent.
        top->setActiveAction(owner->menuAction());
        QTest::keyClick(top, Qt::Key_Right);
        QVERIFY(owner->isVisible());
    }
    owner->setActiveAction(entry);
    QTest::keyClick(owner, Qt::Key_Return);
}

QWidget* shownMenu() {
    return shownPopup("playlistItemContextMenu");
}

// The class alone is not enough, since a QInputDialog is also a QDialog. The object name keeps the
// rename dialog from being taken for the map.
QWidget* shownMap() {
    QWidget* modal = shownModal("QDialog");
    return modal && modal->objectName() == QLatin1String("playlistMapDialog") ? modal : nullptr;
}

// Answers null if no child of that type and name exists, which the tests use to check that a label
// was left out.
template <typename T>
T* named(QWidget* parent, const char* name) {
    return parent->findChild<T*>(QLatin1String(name));
}

// Builds a row by hand for tests that skip the model. Everything sits in playlist 1, and the item
// number equals the sequence number.
PlaylistMapRow mapRow(int sequence, const QString& name, qint64 durationMs) {
    PlaylistMapRow row;
    row.sequenceNumber = sequence;
    row.playlistNumber = 1;
    row.itemNumber = sequence;
    row.itemName = name;
    row.durationMs = durationMs;
    return row;
}

}  // namespace

class TestPlaylistContextMenu : public QObject {
    Q_OBJECT

    tavrin::UiLanguageManager m_languages{QCoreApplication::instance()};

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::English));
        // The operations are checked by reading the application log back, so the log has to run
        // before the first marker is written.
        tavrin::startApplicationLog(tavrin::test::scratchDirectory() + QStringLiteral("/logs"));
        tavrin::setDiagnosticLogging(false);
    }
    void cleanupTestCase() { tavrin::stopApplicationLog(); }

    void entryStates_data() {
        // Both lists are complete: an entry that is not named in "disabled" must be enabled, and
        // one not named in "checked" must be unchecked.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("clipboard");
        QTest::addColumn<QStringList>("disabled");
        QTest::addColumn<QStringList>("checked");

        // What a newly added file item shows: start mode 0, end mode 1 and colour 0, with every
        // switch off.
        const QStringList plain = {"playlistItemStartModeAction0", "playlistItemEndModeAction1",
                                   "playlistItemColorAction0"};
        // Pasting needs a copied state, so this entry alone is disabled until something has been
        // copied.
        QTest::newRow("file, nothing copied")
            << "file" << false << QStringList{"playlistItemPasteStateAction"} << plain;
        QTest::newRow("file, state copied") << "file" << true << QStringList{} << plain;
        // Pasting stays disabled for a live item even though a state was copied. The end mode
        // submenu is disabled as a whole, yet its entries are not listed, because each keeps its
        // own enabled state.
        QTest::newRow("live") << "live" << true
                              << QStringList{"playlistItemStartModeAction0",
                                             "playlistItemStartModeAction1",
                                             "playlistItemEndModeMenu",
                                             "playlistItemPasteStateAction"}
                              << QStringList{"playlistItemStartModeAction1",
                                             "playlistItemEndModeAction0",
                                             "playlistItemColorAction0"};
        QTest::newRow("locked PDF")
            << "pdf" << true
            << QStringList{"playlistItemStartModeMenu", "playlistItemEndModeMenu",
                           "playlistItemPasteStateAction"}
            << plain;
        // Unlike the PDF row, the paste entry stays enabled here. The refusal comes only when it
        // is chosen, as choosingAnEntry checks.
        QTest::newRow("converting")
            << "converting" << true
            << QStringList{"playlistItemStartModeMenu", "playlistItemEndModeMenu"} << plain;
        // None of the four end mode entries stands for GOTO, so no end mode is checked.
        QTest::newRow("GOTO") << "goto" << true << QStringList{}
                              << QStringList{"playlistItemStartModeAction0",
                                             "playlistItemColorAction0"};
        // Each value set for this kind has its own entry: Play checks start mode 1, Next checks
        // end mode 3 and Blue checks colour 3, along with the four switches.
        QTest::newRow("switches on")
            << "switches" << true << QStringList{}
            << QStringList{"playlistItemStartModeAction1",    "playlistItemFadeInAction",
                           "playlistItemEndModeAction3",      "playlistItemFadeOutAction",
                           "playlistItemEndCrossfadeAction",  "playlistItemColorAction3",
                           "playlistItemSeparatorBelowAction"};
    }

    void entryStates() {
        QFETCH(QString, kind);
        QFETCH(bool, clipboard);
        QFETCH(QStringList, disabled);
        QFETCH(QStringList, checked);

        Panel panel;
        // This item serves two purposes: its state is the one copied, and it is the target of the
        // GOTO item.
        const quint64 source = add(panel.model, fileItem(QStringLiteral("source.mp4")));
        PlaylistItemRegistration r = fileItem(QStringLiteral("item.mp4"));
        if (kind == QLatin1String("live")) {
            r = liveItem();
            r.settings.endMode = PlaylistEndMode::Stop;
        } else if (kind == QLatin1String("pdf")) {
            r = pdfItem();
        } else if (kind == QLatin1String("converting")) {
            r = convertingItem();
        } else if (kind == QLatin1String("goto")) {
            r.settings.endMode = PlaylistEndMode::Goto;
            r.settings.gotoTargetItemId = source;
        } else if (kind == QLatin1String("switches")) {
            r.settings.startMode = PlaylistStartMode::Play;
            r.settings.fadeInEnabled = true;
            r.settings.endMode = PlaylistEndMode::Next;
            r.settings.fadeOutEnabled = true;
            r.settings.endCrossfadeEnabled = true;
            r.color = PlaylistItemColor::Blue;
            r.separatorBelow = true;
        }
        const quint64 id = add(panel.model, r);
        // The add helper answers 0 if the model took no item, and the menu call below would then
        // test nothing.
        QVERIFY(id != 0);
        if (clipboard)
            QVERIFY(panel.operations->copyItemState(source));

        QMap<QString, EntryState> states;
        // The states are copied out while the menu is open, and the menu is closed here because
        // showItemContextMenu does not return before that.
        WhenShown inspect(shownMenu, [&states](QWidget* popup) {
            states = entries(popup);
            popup->close();
        });
        const QString marker = markLog();
        panel.menu->showItemContextMenu(id, QPoint(20, 20));
        QVERIFY(inspect.done());
        // Opening and closing the menu must not log an operation.
        QCOMPARE(operationsSince(marker), QStringList());

        const QStringList expectedNames = {"playlistItemStartModeMenu",
                                           "playlistItemStartModeAction0",
                                           "playlistItemStartModeAction1",
                                           "playlistItemFadeInAction",
                                           "playlistItemEndModeMenu",
                                           "playlistItemEndModeAction0",
                                           "playlistItemEndModeAction1",
                                           "playlistItemEndModeAction2",
                                           "playlistItemEndModeAction3",
                                           "playlistItemFadeOutAction",
                                           "playlistItemEndCrossfadeAction",
                                           "playlistItemCopyStateAction",
                                           "playlistItemPasteStateAction",
                                           "playlistItemRenameAction",
                                           "playlistItemColorMenu",
                                           "playlistItemColorAction0",
                                           "playlistItemColorAction1",
                                           "playlistItemColorAction2",
                                           "playlistItemColorAction3",
                                           "playlistItemColorAction4",
                                           "playlistItemSeparatorBelowAction",
                                           "playlistItemMapAction"};
        // Both lists are sorted, so the order written above does not matter. Comparing them whole
        // catches an added entry as well as a missing one.
        QStringList names = states.keys();
        QStringList sortedExpected = expectedNames;
        names.sort();
        sortedExpected.sort();
        QCOMPARE(names, sortedExpected);
        for (auto it = states.cbegin(); it != states.cend(); ++it) {
            // Written as an exact match in both directions: an entry fails if it is disabled
            // without being listed, and also if it is listed but enabled.
            QVERIFY2(it->enabled != disabled.contains(it.key()), qPrintable(it.key()));
            QVERIFY2(it->checked == checked.contains(it.key()), qPrintable(it.key()));
        }
    }

    // Each row names one entry, the operations its choice must log, and the action reported as
    // blocked, if there is one.
    void choosingAnEntry_data() {
        QTest::addColumn<bool>("converting");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QStringList>("logged");
        QTest::addColumn<int>("blocked");  // the actionBlocked value, -1 for none

        QTest::newRow("start mode Play") << false << "playlistItemStartModeAction1"
                                         << QStringList{"SetItemStartMode Invoked"} << -1;
        // Choosing the mode that is already checked still runs the operation; it is not skipped as
        // unchanged.
        QTest::newRow("the checked start mode again")
            << false << "playlistItemStartModeAction0" << QStringList{"SetItemStartMode Invoked"}
            << -1;
        QTest::newRow("end mode Repeat")
            << false << "playlistItemEndModeAction2" << QStringList{"SetItemEndMode Invoked"} << -1;
        QTest::newRow("fade in") << false << "playlistItemFadeInAction"
                                 << QStringList{"SetItemFadeInEnabled Invoked"} << -1;
        QTest::newRow("end crossfade") << false << "playlistItemEndCrossfadeAction"
                                       << QStringList{"SetItemEndCrossfadeEnabled Invoked"} << -1;
        QTest::newRow("copy state")
            << false << "playlistItemCopyStateAction" << QStringList{"CopyItemState Invoked"} << -1;
        QTest::newRow("paste state") << false << "playlistItemPasteStateAction"
                                     << QStringList{"PasteItemState Invoked"} << -1;
        QTest::newRow("colour green")
            << false << "playlistItemColorAction4" << QStringList{"SetItemColor Invoked"} << -1;
        QTest::newRow("separator below") << false << "playlistItemSeparatorBelowAction"
                                         << QStringList{"SetItemSeparatorBelow Invoked"} << -1;
        // The entry can be chosen while the item converts, but the operation is rejected, and
        // actionBlocked carries the refused action.
        QTest::newRow("copy state while converting")
            << true << "playlistItemCopyStateAction" << QStringList{"CopyItemState Rejected"}
            << int(PlaylistItemAction::CopyState);
        QTest::newRow("paste state while converting")
            << true << "playlistItemPasteStateAction" << QStringList{"PasteItemState Rejected"}
            << int(PlaylistItemAction::PasteState);
    }

    void choosingAnEntry() {
        QFETCH(bool, converting);
        QFETCH(QString, entry);
        QFETCH(QStringList, logged);
        QFETCH(int, blocked);

        Panel panel;
        PlaylistItemRegistration source = fileItem(QStringLiteral("source.mp4"));
        // The source gets a start mode that differs from the target's, so a paste shows in the
        // model: start mode 0 becomes 1.
        source.settings.startMode = PlaylistStartMode::Play;
        const quint64 sourceId = add(panel.model, source);
        const quint64 id =
            add(panel.model, converting ? convertingItem() : fileItem(QStringLiteral("b.mp4")));
        // Copied before the marker is set, so nothing this call logs is counted below. It also
        // fills the clipboard, without which the paste entry would be disabled.
        QVERIFY(panel.operations->copyItemState(sourceId));
        QSignalSpy blockedSpy(panel.operations.data(), &PlaylistItemOperations::actionBlocked);

        WhenShown act(shownMenu, [&entry](QWidget* popup) { choose(popup, entry); });
        const QString marker = markLog();
        panel.menu->showItemContextMenu(id, QPoint(20, 20));
        QVERIFY(act.done());
        QCOMPARE(operationsSince(marker), logged);
        // With -1 the signal must not come at all; otherwise it must come exactly once.
        QCOMPARE(blockedSpy.size(), blocked < 0 ? 0 : 1);
        if (blocked >= 0)
            QCOMPARE(int(blockedSpy.first().first().value<PlaylistItemAction>()), blocked);

        const PlaylistItemState item = *panel.model.itemState(id);
        // Choosing Play and pasting the source's state both end in start mode 1. For the
        // converting item the paste was rejected, so 0 must remain.
        if (entry == QLatin1String("playlistItemStartModeAction1")
            || entry == QLatin1String("playlistItemPasteStateAction"))
            QCOMPARE(int(item.settings.startMode), converting ? 0 : 1);
        if (entry == QLatin1String("playlistItemEndModeAction2"))
            QCOMPARE(int(item.settings.endMode), int(PlaylistEndMode::Repeat));
        if (entry == QLatin1String("playlistItemFadeInAction"))
            QVERIFY(item.settings.fadeInEnabled);
        if (entry == QLatin1String("playlistItemColorAction4"))
            QCOMPARE(int(item.color), int(PlaylistItemColor::Green));
        // Entries without a check here, such as end crossfade or copy state, are covered by their
        // logged operation alone.
        if (entry == QLatin1String("playlistItemSeparatorBelowAction"))
            QVERIFY(item.separatorBelow);
    }

    void nothingChosen() {
        Panel panel;
        const quint64 id = add(panel.model, fileItem(QStringLiteral("a.mp4")));
        // Escape closes the menu without a chosen entry, so its loop ends and nothing may be
        // logged.
        WhenShown dismiss(shownMenu,
                          [](QWidget* popup) { QTest::keyClick(popup, Qt::Key_Escape); });
        const QString marker = markLog();
        panel.menu->showItemContextMenu(id, QPoint(20, 20));
        QVERIFY(dismiss.done());
        QCOMPARE(operationsSince(marker), QStringList());
        // An unknown item opens no menu at all.
        panel.menu->showItemContextMenu(99, QPoint(20, 20));
        // No WhenShown is armed for the second call, so this line is reached only if that call
        // returned by itself.
        QVERIFY(!QApplication::activePopupWidget());
    }

    void rename_data() {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("typed");  // empty: the text is left as offered
        QTest::addColumn<QStringList>("logged");
        QTest::addColumn<QString>("name");
        // Accepting the offered name unchanged still runs the operation, while a cancelled dialog
        // runs none.
        QTest::newRow("accepted unchanged")
            << true << QString() << QStringList{"SetItemDisplayName Invoked"} << "Opening";
        // Surrounding blanks are dropped, so " Closing " is stored as "Closing". A name of blanks
        // alone is rejected and the old one stays.
        QTest::newRow("accepted with a new name")
            << true << " Closing " << QStringList{"SetItemDisplayName Invoked"} << "Closing";
        QTest::newRow("accepted blank")
            << true << "   " << QStringList{"SetItemDisplayName Rejected"} << "Opening";
        QTest::newRow("cancelled") << false << "Other" << QStringList{} << "Opening";
    }

    void rename() {
        QFETCH(bool, accept);
        QFETCH(QString, typed);
        QFETCH(QStringList, logged);
        QFETCH(QString, name);

        Panel panel;
        PlaylistItemRegistration r = fileItem(QStringLiteral("a.mp4"));
        r.displayName = QStringLiteral("Opening");
        const quint64 id = add(panel.model, r);

        QString offered;
        // Both helpers are armed before the call. The first acts in the menu's loop, and the
        // second keeps finding nothing until the input dialog has become the active modal widget.
        WhenShown chooseRename(shownMenu,
                               [](QWidget* popup) { choose(popup, "playlistItemRenameAction"); });
        WhenShown answer([] { return shownModal("QInputDialog"); },
                         [&](QWidget* modal) {
                             // The cast is sound because shownModal has already matched the class
                             // name.
                             auto* dialog = static_cast<QInputDialog*>(modal);
                             // Read before anything is typed, to check that the dialog offers the
                             // current display name.
                             offered = dialog->textValue();
                             if (!typed.isEmpty())
                                 dialog->setTextValue(typed);
                             if (accept)
                                 dialog->accept();
                             else
                                 dialog->reject();
                         });
        const QString marker = markLog();
        panel.menu->showItemContextMenu(id, QPoint(20, 20));
        QVERIFY(chooseRename.done());
        QVERIFY(answer.done());
        QCOMPARE(offered, QStringLiteral("Opening"));
        QCOMPARE(operationsSince(marker), logged);
        QCOMPARE(panel.model.itemState(id)->displayName, name);
    }

    void panelClosedWhileOpen_data() {
        // The plain stages reach the dialog through the menu, so the menu call is still on the
        // stack when the panel goes. The "alone" stages call the dialog's method directly.
        QTest::addColumn<QString>("stage");
        QTest::newRow("menu") << "menu";
        QTest::newRow("rename dialog") << "rename";
        QTest::newRow("map dialog") << "map";
        QTest::newRow("rename dialog, opened alone") << "rename alone";
        QTest::newRow("map dialog, opened alone") << "map alone";
    }

    // The widget is deleted inside a nested loop, which also deletes the menu object whose method
    // is still running. That method must come back without touching its own members or running an
    // operation.
    void panelClosedWhileOpen() {
        QFETCH(QString, stage);
        Panel panel;
        const quint64 id = add(panel.model, fileItem(QStringLiteral("a.mp4")));
        // A copy of the QPointer, captured by value below. It turns null with the widget, so it
        // guards the delete and proves afterwards that the panel is gone.
        QPointer<QWidget> widget = panel.widget;
        const auto closePanel = [widget](QWidget*) { delete widget.data(); };

        // For example, "rename alone" gives viaMenu false and rename true, while "map" gives true
        // and false. The stage "menu" counts as via the menu but gets no dialog step.
        const bool viaMenu = !stage.endsWith(QLatin1String(" alone"));
        const bool rename = stage.startsWith(QLatin1String("rename"));
        std::unique_ptr<WhenShown> menuStep;
        // In this stage the panel is deleted while the menu itself is open; in the others the menu
        // step only chooses the entry that opens the dialog.
        if (stage == QLatin1String("menu"))
            menuStep = std::make_unique<WhenShown>(shownMenu, closePanel);
        else if (viaMenu)
            menuStep = std::make_unique<WhenShown>(shownMenu, [rename](QWidget* popup) {
                choose(popup, rename ? "playlistItemRenameAction" : "playlistItemMapAction");
            });
        std::unique_ptr<WhenShown> dialogStep;
        if (stage != QLatin1String("menu"))
            dialogStep = std::make_unique<WhenShown>(
                [rename]() -> QWidget* { return rename ? shownModal("QInputDialog") : shownMap(); },
                [closePanel](QWidget* dialog) {
                    // An edited, not yet accepted name must not be stored.
                    if (auto* input = qobject_cast<QInputDialog*>(dialog))
                        input->setTextValue(QStringLiteral("Changed"));
                    // This deletes the panel's widget, not the dialog passed in, so the dialog has
                    // to go along with the panel.
                    closePanel(dialog);
                });

        const QString marker = markLog();
        PlaylistContextMenu* menu = panel.menu;
        if (viaMenu)
            menu->showItemContextMenu(id, QPoint(20, 20));
        else if (rename)
            menu->renameItemDisplayName(id);
        else
            menu->showPlaylistMap(id);
        if (menuStep)
            QVERIFY(menuStep->done());
        if (dialogStep)
            QVERIFY(dialogStep->done());
        QVERIFY(!widget);
        QCOMPARE(operationsSince(marker), QStringList());
        // The model belongs to the fixture and not to the widget, so it can still be read. The
        // display name must be the original one, not "Changed".
        QCOMPARE(panel.model.itemState(id)->displayName, QStringLiteral("a.mp4"));
        // A dialog or menu that survived its panel would show up here as still active.
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(!QApplication::activePopupWidget());
    }

    // The starting item is set to Pause, so the map ends on its first row although the end mode is
    // Next. That one row is both the start and the arrival.
    void mapOfOneStoppingItem() {
        Panel panel;
        PlaylistItemRegistration r = fileItem(QStringLiteral("a.mp4"));
        // A name that would load a picture if it were read as markup.
        const QString name = QStringLiteral("<img src=\"%1\">Opening")
                                 .arg(playlist_test::mediaFile(QStringLiteral("probe.png")));
        r.displayName = name;
        // 12340 ms must appear as 00:00:12.34, in hundredths of a second, in the row and in the
        // total.
        r.settings.outPointMs = 12340;
        r.settings.startMode = PlaylistStartMode::Pause;
        r.settings.endMode = PlaylistEndMode::Next;
        const quint64 id = add(panel.model, r);

        // The start values differ from the expected ones, so a field that the helper never filled
        // fails its comparison: -1 is no row count, and AutoText is not the expected PlainText.
        struct Seen {
            int rows = -1;
            QStringList cells;
            bool allBold = false;
            QString tooltip;
            QString note;
            QString endpoint;
            Qt::TextFormat endpointFormat = Qt::AutoText;
            QString total;
            bool totalBold = false;
        } seen;
        WhenShown inspect(shownMap, [&seen](QWidget* dialog) {
            auto* table = named<QTableWidget>(dialog, "playlistMapTable");
            seen.rows = table->rowCount();
            seen.allBold = true;
            for (int column = 0; column < table->columnCount(); ++column) {
                seen.cells << table->item(0, column)->text();
                // Bold marks the arrival row, so every cell of it has to be bold.
                seen.allBold = seen.allBold && table->item(0, column)->font().bold();
            }
            seen.tooltip = table->item(0, 3)->toolTip();
            seen.note = named<QLabel>(dialog, "playlistMapNote")->text();
            auto* endpoint = named<QLabel>(dialog, "playlistMapEndpoint");
            seen.endpoint = endpoint->text();
            seen.endpointFormat = endpoint->textFormat();
            auto* total = named<QLabel>(dialog, "playlistMapTotal");
            seen.total = total->text();
            seen.totalBold = total->font().bold();
            // Clicking Close ends the dialog's loop. Without it showPlaylistMap would not return.
            named<QDialogButtonBox>(dialog, "playlistMapButtons")
                ->button(QDialogButtonBox::Close)
                ->click();
        });
        const QString marker = markLog();
        panel.menu->showPlaylistMap(id);
        QVERIFY(inspect.done());
        QCOMPARE(seen.rows, 1);
        QCOMPARE(seen.cells, QStringList({"1", "1", "1", name, "Pause", "Next", "00:00:12.34"}));
        QVERIFY(seen.allBold);
        QCOMPARE(seen.tooltip, QStringLiteral("This is the predicted arrival point."));
        QCOMPARE(
            seen.note,
            QStringLiteral("The starting item's Start Mode is PAUSE. Mapping stops at this item."));
        QCOMPARE(seen.endpoint, QStringLiteral("Arrival: Playlist 1 / Item 1 — ") + name);
        // Plain text makes the label show the markup in the name literally instead of interpreting
        // it.
        QCOMPARE(seen.endpointFormat, Qt::PlainText);
        QCOMPARE(seen.total, QStringLiteral("Total: 00:00:12.34"));
        QVERIFY(seen.totalBold);
        // The map changes nothing and leaves no dialog behind.
        QCOMPARE(operationsSince(marker), QStringList());
        // A dialog that was only hidden would still be found as a child of the panel's widget.
        QVERIFY(!panel.widget->findChild<QDialog*>());
    }

    // Two items set to Play and Next lead into each other: after b.mp4 the sequence comes back to
    // a.mp4, so it never arrives anywhere.
    void mapOfALoop() {
        Panel panel;
        PlaylistItemRegistration r = fileItem(QStringLiteral("a.mp4"));
        r.settings.startMode = PlaylistStartMode::Play;
        r.settings.endMode = PlaylistEndMode::Next;
        const quint64 first = add(panel.model, r);
        r = fileItem(QStringLiteral("b.mp4"));
        r.settings.startMode = PlaylistStartMode::Play;
        r.settings.endMode = PlaylistEndMode::Next;
        add(panel.model, r);
        const PlaylistMapAnalysis analysis = panel.model.analyzePlaySequence(first, {}, false);
        QCOMPARE(analysis.stopReason, PlaylistMapStopReason::Loop);

        // The dialog is built but never run, so no WhenShown is needed. The unique_ptr is declared
        // after the panel and so deletes the dialog before its parent widget.
        std::unique_ptr<QDialog> dialog(createPlaylistMapDialog(analysis, panel.widget));
        auto* table = named<QTableWidget>(dialog.get(), "playlistMapTable");
        QVERIFY(table->rowCount() >= 2);
        // A loop has no arrival point, so no row is bold and the arrival label is left out
        // altogether.
        for (int row = 0; row < table->rowCount(); ++row)
            QVERIFY(!table->item(row, 0)->font().bold());
        QVERIFY(!named<QLabel>(dialog.get(), "playlistMapEndpoint"));
        QCOMPARE(named<QLabel>(dialog.get(), "playlistMapNote")->text(),
                 QStringLiteral("A playback loop was found. Total is unlimited."));
        QCOMPARE(named<QLabel>(dialog.get(), "playlistMapTotal")->text(),
                 QStringLiteral("Total: ∞"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Map"));
        QVERIFY(dialog->isModal());
    }

    void mapWithoutTotal_data() {
        QTest::addColumn<int>("rows");
        // The stop reason is passed as a plain number and cast in the test. These rows use 0, for
        // which no note is shown, and 6, for which one is.
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("unboundedRow");
        QTest::newRow("rows without a total") << 2 << 0 << false;
        QTest::newRow("a row of unbounded length") << 1 << 6 << true;
        QTest::newRow("no rows") << 0 << 6 << false;
    }

    // The analysis is filled by hand, so rows, stop reason and unbounded flag can be combined
    // freely, without a model that leads to them.
    void mapWithoutTotal() {
        QFETCH(int, rows);
        QFETCH(int, reason);
        QFETCH(bool, unboundedRow);
        PlaylistMapAnalysis analysis;
        for (int i = 1; i <= rows; ++i)
            analysis.rows.append(mapRow(i, QStringLiteral("item %1").arg(i), 5000));
        // This takes the last row, so the flag may be set only in a data row that has at least
        // one.
        if (unboundedRow)
            analysis.rows.last().unbounded = true;
        analysis.stopReason = PlaylistMapStopReason(reason);

        // Without a parent, the unique_ptr is the dialog's only owner.
        std::unique_ptr<QDialog> dialog(createPlaylistMapDialog(analysis, nullptr));
        auto* table = named<QTableWidget>(dialog.get(), "playlistMapTable");
        QCOMPARE(table->rowCount(), rows);
        if (rows > 0) {
            // Column 6 holds the duration. 5000 ms reads 00:00:05.00, but an unbounded row shows
            // the infinity sign although its duration is also 5000.
            QCOMPARE(table->item(rows - 1, 6)->text(),
                     unboundedRow ? QStringLiteral("∞") : QStringLiteral("00:00:05.00"));
            QVERIFY(!table->item(rows - 1, 0)->font().bold());
        }
        QVERIFY(!named<QLabel>(dialog.get(), "playlistMapEndpoint"));
        // The note has to be present exactly when the reason is not 0, even if the table is empty.
        QCOMPARE(named<QLabel>(dialog.get(), "playlistMapNote") != nullptr, reason != 0);
        // No total was set in the analysis, so a dash is shown. The infinity sign belongs to the
        // loop in mapOfALoop, and even an unbounded row does not bring it here.
        QCOMPARE(named<QLabel>(dialog.get(), "playlistMapTotal")->text(),
                 QStringLiteral("Total: —"));
    }
};

TAVRIN_TEST(TestPlaylistContextMenu)
#include "tst_playlist_context_menu.moc"
