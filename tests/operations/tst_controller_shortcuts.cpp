#include "common/tavrin_test.h"
#include "frame/controller_settings_location.h"
#include "frame/ui_language_manager.h"
#include "operation_recorder.h"
#include "operations/controller_shortcuts.h"
#include "playlist_panel/playlist_panel.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QVBoxLayout>

using Action = ControllerOperations::Action;

// The two panels whose tooltips name keys, as far as the shortcuts reach them.
class PlaylistPanelStandIn : public QWidget {
    Q_OBJECT
public:
    // The order of the entries matters: Copy is 0, Paste 1, the separator 2, and the bulk
    // operations follow from 3 on. bulkAction() counts on this.
    PlaylistPanelStandIn() {
        menu = new QMenu(this);
        menu->setObjectName("playlistMenu");
        copyState = menu->addAction("Copy");
        copyState->setObjectName("playlistMenuCopyStateAction");
        pasteState = menu->addAction("Paste");
        pasteState->setObjectName("playlistMenuPasteStateAction");
        menu->addSeparator();
        // The data is the integer value of a PlaylistBulkOperation, for example 6 for Undo, and it
        // ties a menu entry to its definition. Renumbering the enum means changing this loop too.
        for (int operation = 0; operation <= 7; ++operation)
            menu->addAction(QString::number(operation))->setData(operation);
        // A second action with the same data keeps no keys.
        menu->addAction("again")->setData(6);
    }
    // Invokable because the same constructor argument also takes the real PlaylistPanel, so the
    // labels have to arrive by method name through the meta-object. The name and the parameter
    // types must match the real panel's.
    Q_INVOKABLE void setShortcutLabels(const QString& edit, const QString& onAir) {
        editLabel = edit;
        onAirLabel = onAir;
    }
    // A separator counts as an action in the list, hence the offset of 3: operation 6 is entry 9.
    // at() asserts on a bad index, so stay within 0 to 7.
    QAction* bulkAction(int operation) const { return menu->actions().at(3 + operation); }

    QMenu* menu;
    QAction* copyState;
    QAction* pasteState;
    QString editLabel;
    QString onAirLabel;
};

// Keeps the last label it was given, so that a test can read what the program panel would name as
// its play/pause key.
class ProgramPanelStandIn : public QWidget {
    Q_OBJECT
public:
    Q_INVOKABLE void setPlayPauseShortcutLabel(const QString& label) { playPauseLabel = label; }
    QString playPauseLabel;
};

class TestControllerShortcuts : public QObject {
    Q_OBJECT

private:
    // Owns all the widgets and menu actions below. The raw pointers are valid only between init()
    // and cleanup().
    std::unique_ptr<QWidget> window;
    QPushButton* button = nullptr;
    QLineEdit* lineEdit = nullptr;
    PlaylistPanelStandIn* playlistPanel = nullptr;
    ProgramPanelStandIn* programPanel = nullptr;
    QAction* takeMenuAction = nullptr;
    QAction* setInMenuAction = nullptr;
    QAction* settingsAction = nullptr;
    QAction* addFiles = nullptr;
    QAction* exitAction = nullptr;
    QMenuBar* menuBar = nullptr;
    // The recorder and the shortcuts both get a raw pointer to this registry, so it is created
    // before them and normally outlives them.
    std::unique_ptr<ControllerOperations> operations;
    std::unique_ptr<OperationRecorder> recorder;
    std::unique_ptr<ControllerShortcuts> shortcuts;

    // Writes the bindings where the shortcuts read them. The local QSettings object writes its
    // changes out when it is destroyed at the end of the function, so a reload right after this
    // call finds them.
    void storeBindings(const QVariantMap& bindings) {
        QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        // An empty map removes the entry instead of storing an empty one, which leaves the state
        // of an installation where no key was ever changed.
        if (bindings.isEmpty())
            settings.remove("shortcuts/bindings");
        else
            settings.setValue("shortcuts/bindings", bindings);
    }

    // Sends a full press and release, then handles posted events, so that the effects of the key
    // are there before the caller compares.
    void press(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(target, key, modifiers);
        QCoreApplication::processEvents();
    }

private Q_SLOTS:
    // Qt Test runs this before each test function, and again for each row of a data-driven one, so
    // no row sees the calls or keys of another.
    void init() {
        // Must come before the shortcuts are built, as the tests expect the default keys from the
        // start.
        storeBindings({});
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        button = new QPushButton("button");
        lineEdit = new QLineEdit;
        playlistPanel = new PlaylistPanelStandIn;
        programPanel = new ProgramPanelStandIn;
        // The layout already belongs to the window, so adding a widget also makes the window its
        // parent and owner.
        layout->addWidget(button);
        layout->addWidget(lineEdit);
        layout->addWidget(playlistPanel);
        layout->addWidget(programPanel);
        // The window's menus hang in its menu bar, as in the controller window.
        menuBar = new QMenuBar(window.get());
        layout->setMenuBar(menuBar);
        // These three entries reach the shortcuts only through the window, so they carry object
        // names. addFiles and exitAction are handed to the constructor and need none.
        auto* menu = menuBar->addMenu("Menu");
        takeMenuAction = menu->addAction("ON AIR");
        takeMenuAction->setObjectName("onAirMenuTakeOnAir");
        setInMenuAction = menu->addAction("Set IN");
        setInMenuAction->setObjectName("editMenuEditSetIn");
        settingsAction = menu->addAction("Settings");
        settingsAction->setObjectName("settingsAction");
        addFiles = menu->addAction("Add");
        exitAction = menu->addAction("Exit");

        operations = std::make_unique<ControllerOperations>();
        recorder = std::make_unique<OperationRecorder>(operations.get());
        // Built last, because the menus must be filled by the time it looks for the entries that
        // show its keys.
        shortcuts =
            std::make_unique<ControllerShortcuts>(window.get(), playlistPanel, programPanel,
                                                  operations.get(), addFiles, exitAction, nullptr);
        // The focus goes to the button, not the line edit: a focused text field turns the
        // shortcuts off, and every key test would fail.
        QVERIFY(showActiveWithFocus(window.get(), button));
    }
    // Goes in the reverse order of init(), so nothing is left pointing at a destroyed registry or
    // window. A reset() on something a test already destroyed does nothing.
    void cleanup() {
        shortcuts.reset();
        recorder.reset();
        operations.reset();
        window.reset();
        storeBindings({});
    }

    void returnAndEnterTakeOnAir() {
        press(button, Qt::Key_Return);
        QCOMPARE(recorder->takeCalls(), QStringList{"TakeSelectedOnAir Shortcut"});
        // The source is "Shortcut" only while the operation runs. Afterwards it must be back at
        // "UI", or later calls from the interface would carry the wrong source.
        QCOMPARE(QString::fromUtf8(ControllerOperations::inputSource()), QStringLiteral("UI"));
        // Return and the keypad's Enter are different keys in Qt, so each needs its own binding.
        // The single entry expected below also shows that takeCalls() empties the list.
        press(button, Qt::Key_Enter);
        QCOMPARE(recorder->takeCalls(), QStringList{"TakeSelectedOnAir Shortcut"});
    }

    // Each row gives a key, its modifiers and the one call expected. The enums travel as int and
    // are cast back in the test.
    void keysRunTheirActions_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("call");
        QTest::newRow("E") << int(Qt::Key_E) << 0 << "EditLoadSelected Shortcut";
        QTest::newRow("3") << int(Qt::Key_3) << 0 << "SelectItemNumber Shortcut int=3";
        QTest::newRow("Ctrl+9") << int(Qt::Key_9) << int(Qt::ControlModifier)
                                << "ActivatePlaylist Shortcut int=9";
        // The number is the enumerator's value, written out on purpose: 6 is Undo and 7 below is
        // DeletePlaylist. Renumbering the enum breaks these rows.
        QTest::newRow("Ctrl+Z") << int(Qt::Key_Z) << int(Qt::ControlModifier)
                                << "PlaylistBulk Shortcut PlaylistBulkOperation=6";
        QTest::newRow("Ctrl+Shift+Del")
            << int(Qt::Key_Delete) << int(Qt::ControlModifier | Qt::ShiftModifier)
            << "PlaylistBulk Shortcut PlaylistBulkOperation=7";
        QTest::newRow("Alt+R") << int(Qt::Key_R) << int(Qt::AltModifier)
                               << "EditEndMode Shortcut PlaylistEndMode=2";
        QTest::newRow("Alt+Shift+comma")
            << int(Qt::Key_Comma) << int(Qt::AltModifier | Qt::ShiftModifier)
            << "BgmFadeInConfigured Shortcut";
        QTest::newRow("PgUp") << int(Qt::Key_PageUp) << 0 << "DocumentNext Shortcut";
        QTest::newRow("Ctrl+Alt+S") << int(Qt::Key_S) << int(Qt::ControlModifier | Qt::AltModifier)
                                    << "OpenSettings Shortcut";
        QTest::newRow("Ctrl+Shift+Q")
            << int(Qt::Key_Q) << int(Qt::ControlModifier | Qt::ShiftModifier) << "Exit Shortcut";
    }
    void keysRunTheirActions() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, call);
        press(button, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // Compares the whole list, so a key that runs its action twice, or a second action as
        // well, fails too.
        QCOMPARE(recorder->takeCalls(), QStringList{call});
    }

    // Sends one real press, five auto-repeat presses and one release. Playback may toggle only
    // once; six toggles would leave it as it was before.
    void heldKeyFiresOnce() {
        // The last argument marks an auto-repeat event: false for the first press and true for the
        // five in the loop, as when a key is held down.
        QTest::simulateEvent(button, true, Qt::Key_Space, Qt::NoModifier, " ", false);
        for (int i = 0; i < 5; ++i)
            QTest::simulateEvent(button, true, Qt::Key_Space, Qt::NoModifier, " ", true);
        QTest::simulateEvent(button, false, Qt::Key_Space, Qt::NoModifier, " ", false);
        QCoreApplication::processEvents();
        QCOMPARE(recorder->takeCalls(), QStringList{"ProgramTogglePlayback Shortcut"});
    }

    // Typing in a field must not run actions, not even for a key with modifiers such as
    // Ctrl+Alt+S. Only the start of the text is compared, so it does not matter what the field
    // makes of that last key.
    void textFocusTurnsShortcutsOff() {
        lineEdit->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), lineEdit);
        press(lineEdit, Qt::Key_E);
        press(lineEdit, Qt::Key_Space);
        press(lineEdit, Qt::Key_3);
        press(lineEdit, Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(recorder->takeCalls(), QStringList());
        // The field got the keys instead.
        QVERIFY(lineEdit->text().startsWith(QLatin1String("e 3")));

        // MIDI keeps working meanwhile.
        QVERIFY(shortcuts->triggerAction("LoadEdit", "MIDI"));
        QCOMPARE(recorder->takeCalls(), QStringList{"EditLoadSelected MIDI"});

        // Moving the focus away is enough to turn the keys back on; no reload is needed.
        button->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), button);
        press(button, Qt::Key_E);
        QCOMPARE(recorder->takeCalls(), QStringList{"EditLoadSelected Shortcut"});
    }

    // Here "found" is the return value of triggerAction(). An empty call means that nothing may be
    // recorded.
    void triggerAction_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("call");
        QTest::newRow("settings") << "OpenSettings" << true << "OpenSettings MIDI";
        QTest::newRow("item 3") << "SelectItem3" << true << "SelectItemNumber MIDI int=3";
        // SelectItem3 exists but SelectItem10 does not, so an unknown number is refused and not
        // cut down to SelectItem1.
        QTest::newRow("item 10") << "SelectItem10" << false << "";
        QTest::newRow("empty") << "" << false << "";
        // The arguments belong to the definition, not to the caller: "previous" is sent as -1, and
        // a volume step as 10 or -10.
        QTest::newRow("above") << "SelectPreviousItem" << true << "SelectRelativeItem MIDI int=-1";
        QTest::newRow("master down")
            << "DecreaseMasterVolume" << true << "AdjustMasterVolume MIDI int=-10";
        QTest::newRow("item up") << "IncreaseItemVolume" << true << "AdjustItemVolume MIDI int=10";
        QTest::newRow("remove") << "RemoveSelectedItem" << true << "RemoveSelectedItem MIDI";
        QTest::newRow("play once")
            << "PlaylistPlayOnce" << true << "PlaylistBulk MIDI PlaylistBulkOperation=0";
        QTest::newRow("end stop") << "EditEndStop" << true << "EditEndMode MIDI PlaylistEndMode=0";
        QTest::newRow("bgm fade") << "BgmFadeOut" << true << "BgmFadeOutConfigured MIDI";
        QTest::newRow("add") << "AddFile" << true << "AddFilesDialog MIDI";
    }
    void triggerAction() {
        QFETCH(QString, key);
        QFETCH(bool, found);
        QFETCH(QString, call);
        // The second argument is the input source and turns up unchanged in the recorded call, so
        // "OpenSettings" from "MIDI" gives "OpenSettings MIDI".
        QCOMPARE(shortcuts->triggerAction(key, "MIDI"), found);
        QCOMPARE(recorder->takeCalls(), call.isEmpty() ? QStringList() : QStringList{call});
        QCOMPARE(QString::fromUtf8(ControllerOperations::inputSource()), QStringLiteral("UI"));
    }

    // The definitions carry the playlist library's own enumerators, under its meta types.
    void playlistDefinitionsSendPlaylistValues_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("call");
        // Builds the expected text from the enumerator itself. These rows follow a renumbering of
        // the enum, whereas the literal numbers in the other tests do not.
        const auto bulk = [](PlaylistBulkOperation operation) {
            return QStringLiteral("PlaylistBulk MIDI PlaylistBulkOperation=%1").arg(int(operation));
        };
        const auto end = [](PlaylistEndMode mode) {
            return QStringLiteral("EditEndMode MIDI PlaylistEndMode=%1").arg(int(mode));
        };
        using B = PlaylistBulkOperation;
        QTest::newRow("play once") << "PlaylistPlayOnce" << bulk(B::PlayOnce);
        QTest::newRow("repeat all") << "PlaylistRepeatAll" << bulk(B::RepeatAll);
        QTest::newRow("shuffle") << "PlaylistShuffle" << bulk(B::Shuffle);
        QTest::newRow("bgm mode") << "PlaylistBgmMode" << bulk(B::BgmMode);
        QTest::newRow("standard mode") << "PlaylistStandardMode" << bulk(B::StandardMode);
        QTest::newRow("clear") << "PlaylistClear" << bulk(B::ClearPlaylist);
        QTest::newRow("undo") << "PlaylistUndo" << bulk(B::Undo);
        QTest::newRow("delete") << "PlaylistDelete" << bulk(B::DeletePlaylist);
        QTest::newRow("end stop") << "EditEndStop" << end(PlaylistEndMode::Stop);
        QTest::newRow("end pause") << "EditEndPause" << end(PlaylistEndMode::Pause);
        QTest::newRow("end repeat") << "EditEndRepeat" << end(PlaylistEndMode::Repeat);
        QTest::newRow("end next") << "EditEndNext" << end(PlaylistEndMode::Next);
    }
    void playlistDefinitionsSendPlaylistValues() {
        QFETCH(QString, key);
        QFETCH(QString, call);
        QVERIFY(shortcuts->triggerAction(key, "MIDI"));
        // The type name in the text matters as much as the number: an argument sent as a plain int
        // would read "int=6" and not "PlaylistBulkOperation=6".
        QCOMPARE(recorder->takeCalls(), QStringList{call});
    }

    void menusAndTooltipsShowTheKeys() {
        QCOMPARE(playlistPanel->editLabel, QStringLiteral("E"));
        // Both keys are named, in binding order and joined by " / ". The expected text comes from
        // QKeySequence in native form, because key names differ between platforms.
        QCOMPARE(playlistPanel->onAirLabel,
                 QKeySequence(Qt::Key_Return).toString(QKeySequence::NativeText) + " / "
                     + QKeySequence(Qt::Key_Enter).toString(QKeySequence::NativeText));
        QCOMPARE(programPanel->playPauseLabel,
                 QKeySequence(Qt::Key_Space).toString(QKeySequence::NativeText));

        QCOMPARE(takeMenuAction->shortcuts(),
                 QList<QKeySequence>({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}));
        // With this context an entry's key counts only while its own widget has the focus. A wider
        // context would make each key ambiguous with the shortcut that really runs the action.
        QCOMPARE(takeMenuAction->shortcutContext(), Qt::WidgetShortcut);
        QVERIFY(!takeMenuAction->autoRepeat());
        QCOMPARE(setInMenuAction->shortcut(), QKeySequence("Alt+Shift+I"));
        QCOMPARE(settingsAction->shortcut(), QKeySequence("Ctrl+Alt+S"));
        QCOMPARE(addFiles->shortcut(), QKeySequence("Ctrl+F"));
        QCOMPARE(exitAction->shortcut(), QKeySequence("Ctrl+Shift+Q"));
        QCOMPARE(playlistPanel->copyState->shortcut(), QKeySequence(QKeySequence::Copy));
        QCOMPARE(playlistPanel->pasteState->shortcut(), QKeySequence(QKeySequence::Paste));
        QCOMPARE(playlistPanel->bulkAction(0)->shortcut(), QKeySequence("Ctrl+L"));
        QCOMPARE(playlistPanel->bulkAction(6)->shortcut(), QKeySequence("Ctrl+Z"));
        QCOMPARE(playlistPanel->bulkAction(7)->shortcut(), QKeySequence("Ctrl+Shift+Del"));
        // The last entry repeats the data value 6. Only the first entry with a value gets the
        // keys, so Ctrl+Z stands in the menu once.
        QVERIFY(playlistPanel->menu->actions().last()->shortcut().isEmpty());

        // Menu keys only show: choosing the ON AIR key runs the action once, by the shortcut.
        press(button, Qt::Key_Return);
        QCOMPARE(recorder->takeCalls(), QStringList{"TakeSelectedOnAir Shortcut"});
    }

    // A menu entry that shows a window shortcut's key is live too while the menu bar has the
    // focus (after Alt was pressed and let go): the key is then ambiguous, and still runs its
    // action once instead of being refused.
    void keysRunWhileTheMenuBarHasTheFocus_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("call");
        QTest::newRow("Ctrl+Alt+S") << int(Qt::Key_S) << int(Qt::ControlModifier | Qt::AltModifier)
                                    << "OpenSettings Shortcut";
        QTest::newRow("Alt+Shift+I")
            << int(Qt::Key_I) << int(Qt::AltModifier | Qt::ShiftModifier) << "EditSetIn Shortcut";
        QTest::newRow("Ctrl+F") << int(Qt::Key_F) << int(Qt::ControlModifier)
                                << "AddFilesDialog Shortcut";
    }
    // Runs with the focus really on the menu bar, since that is what makes the menu entries' own
    // keys live beside the shortcuts.
    void keysRunWhileTheMenuBarHasTheFocus() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, call);
        menuBar->setFocus(Qt::MenuBarFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), menuBar);
        // Qt prints this warning when an action receives an ambiguous key. Comparing the calls
        // alone would miss it, so the warning itself fails the test.
        QTest::failOnWarning(QRegularExpression("Ambiguous shortcut overload"));
        press(menuBar, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(recorder->takeCalls(), QStringList{call});
    }

    // Another action of the window holding a key that a definition has: the clash is logged,
    // once, and not again when the keys are reloaded. The menu entries that only show a
    // definition's key are that definition, not a clash.
    void clashIsLoggedOnce() {
        // Alt+S is the default key of EditToggleStartMode. The action has to be added to the
        // window, as it would otherwise not be one of the window's actions.
        auto* foreign = new QAction("Foreign", window.get());
        foreign->setObjectName("foreignAction");
        foreign->setShortcut(QKeySequence("Alt+S"));
        window->addAction(foreign);
        QStringList logged;
        // A Qt message handler is a plain function pointer, so the lambda cannot capture the list
        // and reaches it through this static pointer. It must be set before the handler is
        // installed.
        static QStringList* sink = nullptr;
        sink = &logged;
        const QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
                if (text.startsWith(QLatin1String("SHORTCUT clash")))
                    sink->append(text);
            });
        {
            // The fixture's own object was built before the foreign action existed, so a second
            // one is needed to meet the clash at construction. The reload then goes over the same
            // keys and must stay silent.
            ControllerShortcuts again(window.get(), playlistPanel, programPanel, operations.get(),
                                      addFiles, exitAction, nullptr);
            again.reloadSavedSettings();
        }
        // Restored before the comparison, because QCOMPARE returns from the function on failure
        // and would leave the handler installed for the following tests.
        qInstallMessageHandler(previous);
        QCOMPARE(logged, QStringList{"SHORTCUT clash Alt+S: EditToggleStartMode / foreignAction"});
    }

    void reloadAppliesStoredKeys() {
        // Covers three cases: a changed key, an empty list that takes all keys away, and two keys
        // for one definition. Definitions not named here keep their defaults, which is why
        // Ctrl+Alt+S still opens the settings below.
        storeBindings({{"LoadEdit", QStringList{"F2"}},
                       {"TakeOnAir", QStringList{}},
                       {"EditSetIn", QStringList{"Alt+I", "F9"}}});
        shortcuts->reloadSavedSettings();
        // The old keys must be gone as well: Return lost its binding and E was replaced by F2, so
        // neither may record a call.
        press(button, Qt::Key_Return);
        press(button, Qt::Key_E);
        QCOMPARE(recorder->takeCalls(), QStringList());
        press(button, Qt::Key_F2);
        press(button, Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(recorder->takeCalls(),
                 QStringList({"EditLoadSelected Shortcut", "OpenSettings Shortcut"}));
        // The tooltips and menus follow the reload too. A definition without keys gives an empty
        // label and an entry with no shortcut.
        QCOMPARE(playlistPanel->editLabel, QStringLiteral("F2"));
        QCOMPARE(playlistPanel->onAirLabel, QString());
        QVERIFY(takeMenuAction->shortcuts().isEmpty());
        QCOMPARE(setInMenuAction->shortcuts(),
                 QList<QKeySequence>({QKeySequence("Alt+I"), QKeySequence("F9")}));
        // A definition without keys can still be triggered.
        QVERIFY(shortcuts->triggerAction("TakeOnAir", "MIDI"));
        QCOMPARE(recorder->takeCalls(), QStringList{"TakeSelectedOnAir MIDI"});

        // An invalid stored value brings back every default.
        storeBindings({{"LoadEdit", QStringList{"Ctrl+Up"}}});
        shortcuts->reloadSavedSettings();
        press(button, Qt::Key_Return);
        QCOMPARE(recorder->takeCalls(), QStringList{"TakeSelectedOnAir Shortcut"});
        // The label is the real proof that the stored value was dropped: LoadEdit is the
        // definition it named, and it shows E again.
        QCOMPARE(playlistPanel->editLabel, QStringLiteral("E"));
    }

    // With no window and no panels there are no keys to install or show, but an action can still
    // be started by name.
    void withoutWindowOnlyTriggers() {
        ControllerShortcuts bare(nullptr, nullptr, nullptr, operations.get(), nullptr, nullptr,
                                 nullptr);
        QVERIFY(bare.triggerAction("TakeOnAir", "MIDI"));
        QVERIFY(bare.triggerAction("OpenSettings", "MIDI"));
        // The numbered actions are refused here, although SelectItem3 is found in the fixture,
        // which has a window and panels. A caller must be ready for false.
        QVERIFY(!bare.triggerAction("SelectItem1", "MIDI"));
        QVERIFY(!bare.triggerAction("ActivatePlaylist2", "MIDI"));
        QCOMPARE(recorder->takeCalls(),
                 QStringList({"TakeSelectedOnAir MIDI", "OpenSettings MIDI"}));
    }

    // The real playlist panel: its menu gets the keys, its tool tips name them, and its guard
    // decides whether a bulk key reaches the handler.
    void realPlaylistPanel() {
        // The tooltips are compared as English text, so the language is fixed before the panel is
        // created.
        tavrin::UiLanguageManager languages(QCoreApplication::instance());
        QVERIFY(languages.setLanguage(tavrin::UiLanguage::English));
        PlaylistModel model;
        // The order of these locals matters. They are destroyed from last to first, so the
        // shortcuts go before the host with its panel, and both go before the registry and the
        // model they point to.
        ControllerOperations registry;
        QList<PlaylistBulkOperation> bulk;
        // The handler only notes the operation and leaves the model alone, so the list shows
        // exactly what got past the panel.
        registry.bind(Action::PlaylistBulk, &model,
                      [&bulk](PlaylistBulkOperation operation) { bulk.append(operation); });
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* panel = new PlaylistPanel(&model, &host, false, nullptr, false, &registry);
        auto* focus = new QPushButton("focus");
        layout->addWidget(panel);
        layout->addWidget(focus);
        ControllerShortcuts keys(&host, panel, nullptr, &registry, nullptr, nullptr, nullptr);
        QVERIFY(showActiveWithFocus(&host, focus));

        const QString onAirKeys = QKeySequence(Qt::Key_Return).toString(QKeySequence::NativeText)
                                  + " / "
                                  + QKeySequence(Qt::Key_Enter).toString(QKeySequence::NativeText);
        QCOMPARE(panel->findChild<QPushButton*>("playlistEditButton")->toolTip(),
                 QStringLiteral("Load the selected item into EDIT (E)"));
        QCOMPARE(panel->findChild<QPushButton*>("playlistOnAirButton")->toolTip(),
                 "Take the selected item ON AIR (" + onAirKeys + ")");
        auto* menu = panel->findChild<QMenu*>("playlistMenu");
        QVERIFY(menu);
        QCOMPARE(menu->actions().at(0)->shortcut(), QKeySequence(QKeySequence::Copy));
        QCOMPARE(menu->actions().at(1)->shortcut(), QKeySequence(QKeySequence::Paste));
        // Finds the entry by its data value, 6 for Undo, so the test does not depend on where the
        // real menu places it.
        QAction* undo = nullptr;
        for (QAction* action : menu->actions())
            if (action->data().isValid() && action->data().toInt() == 6)
                undo = action;
        QVERIFY(undo);
        QCOMPARE(undo->shortcut(), QKeySequence("Ctrl+Z"));

        // No undo is available yet, so the key is pressed but the handler must not hear of it.
        press(focus, Qt::Key_Z, Qt::ControlModifier);
        QVERIFY(bulk.isEmpty());
        // The same key now gets through, exactly once. The shortcuts are not reloaded in between,
        // so the panel's state is looked at on each press.
        panel->setBulkUndoAvailable(true);
        press(focus, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(bulk, QList<PlaylistBulkOperation>{PlaylistBulkOperation::Undo});
    }

    // Destroys the registry while the shortcuts still live. Nothing is left to record calls, so
    // the test passes if the keys and the trigger return without a crash.
    void registryGoneRunsNothing() {
        // The recorder goes first because it was built on the registry.
        recorder.reset();
        operations.reset();
        // Still true: the result tells whether the name belongs to a definition, not whether an
        // operation ran.
        QVERIFY(shortcuts->triggerAction("TakeOnAir", "MIDI"));
        press(button, Qt::Key_Return);
        press(button, Qt::Key_Up, Qt::ControlModifier);
    }
};

// The Q_OBJECT classes are defined in this source file and not in a header, so their generated moc
// code has to be included after them.
TAVRIN_TEST(TestControllerShortcuts)
#include "tst_controller_shortcuts.moc"
