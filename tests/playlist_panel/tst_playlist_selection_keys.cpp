#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QSlider>
#include <QVBoxLayout>

#include "frame/ui_language_manager.h"
#include "operations/controller_operations.h"
#include "playlist_panel/playlist_input_widgets.h"
#include "playlist_panel/playlist_panel.h"
#include "playlist_panel_test_support.h"

using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;
using namespace panel_test;

// The panel in a window beside a slider and two combo boxes, with a registry that also removes
// items (the controller window binds RemoveItem).
class Desk {
public:
    explicit Desk(int items) {
        ids = playlist_test::addFiles(model, items);
        other = playlist_test::addFiles(model, 1, model.createPlaylist(), QStringLiteral("b"));
        registry.bind(Action::RemoveItem, &model,
                      [this](quint64 itemId) { return model.removeItem(itemId); });
        registry.bind(Action::PlaylistBulk, &model,
                      [this](PlaylistBulkOperation operation) { bulkCalls.append(operation); });
        auto* layout = new QVBoxLayout(&window);
        panel = new PlaylistPanel(&model, &window, false, nullptr, false, &registry);
        slider = new QSlider(Qt::Horizontal);
        plainCombo = new QComboBox;
        plainCombo->addItems({QStringLiteral("a"), QStringLiteral("b")});
        editableCombo = new QComboBox;
        editableCombo->setEditable(true);
        layout->addWidget(panel);
        layout->addWidget(slider);
        layout->addWidget(plainCombo);
        layout->addWidget(editableCombo);
        list = panel->findChild<QListWidget*>(QStringLiteral("playlistList"));
    }

    bool showWithFocus(QWidget* focus) {
        window.show();
        QApplication::setActiveWindow(&window);
        if (!QTest::qWaitForWindowActive(&window))
            return false;
        focus->setFocus();
        return QTest::qWaitFor([focus] { return QApplication::focusWidget() == focus; });
    }
    int selectedRow() const { return model.indexOf(panel->selectedItemId()); }

    PlaylistModel model;
    ControllerOperations registry;
    QList<quint64> ids;
    QList<quint64> other;
    QList<PlaylistBulkOperation> bulkCalls;
    QWidget window;
    PlaylistPanel* panel = nullptr;
    QSlider* slider = nullptr;
    QComboBox* plainCombo = nullptr;
    QComboBox* editableCombo = nullptr;
    QListWidget* list = nullptr;
};

class TestPlaylistSelectionKeys : public QObject {
    Q_OBJECT

    tavrin::UiLanguageManager m_languages{QCoreApplication::instance()};

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::English));
        tavrin::startApplicationLog(tavrin::test::scratchDirectory() + QStringLiteral("/logs"));
        tavrin::setDiagnosticLogging(false);
        qApp->setProperty("tavrin.settingsFile",
                          tavrin::test::scratchDirectory() + QStringLiteral("/user.ini"));
    }
    void cleanupTestCase() { tavrin::stopApplicationLog(); }

    void selectItemNumber_data() {
        QTest::addColumn<int>("number");
        QTest::addColumn<Status>("status");
        QTest::addColumn<int>("row");  // selected afterwards, -1 for none
        QTest::newRow("zero") << 0 << Status::Rejected << 1;
        QTest::newRow("negative") << -1 << Status::Rejected << 1;
        QTest::newRow("count + 1") << 4 << Status::Rejected << 1;
        QTest::newRow("count") << 3 << Status::Invoked << 2;
        QTest::newRow("first") << 1 << Status::Invoked << 0;
    }
    void selectItemNumber() {
        QFETCH(int, number);
        QFETCH(Status, status);
        QFETCH(int, row);
        Desk desk(3);
        QCOMPARE(desk.registry.execute(Action::SelectItemNumber, 2).status(), Status::Invoked);
        QSignalSpy changed(desk.panel, &PlaylistPanel::selectionChanged);
        QCOMPARE(desk.registry.execute(Action::SelectItemNumber, number).status(), status);
        QCOMPARE(desk.selectedRow(), row);
        QCOMPARE(changed.count(), row == 1 ? 0 : 1);
    }

    void selectItemOfAnotherPlaylist() {
        Desk desk(2);
        QCOMPARE(desk.registry.execute(Action::SelectItem, desk.other.first()).status(),
                 Status::Rejected);
        QCOMPARE(desk.model.activePlaylistNumber(), 1);
        QCOMPARE(desk.panel->selectedItemId(), quint64(0));
    }

    void relativeSelection_data() {
        QTest::addColumn<int>("start");  // row selected first, -1 for none
        QTest::addColumn<int>("offset");
        QTest::addColumn<Status>("status");
        QTest::addColumn<int>("row");
        QTest::newRow("none, down") << -1 << 1 << Status::Invoked << 0;
        QTest::newRow("none, up") << -1 << -1 << Status::Invoked << 0;
        QTest::newRow("down") << 0 << 1 << Status::Invoked << 1;
        QTest::newRow("last, down") << 2 << 1 << Status::Rejected << 2;
        QTest::newRow("first, up") << 0 << -1 << Status::Rejected << 0;
        QTest::newRow("offset 2") << 0 << 2 << Status::Rejected << 0;
    }
    void relativeSelection() {
        QFETCH(int, start);
        QFETCH(int, offset);
        QFETCH(Status, status);
        QFETCH(int, row);
        Desk desk(3);
        if (start >= 0)
            desk.list->setCurrentRow(start);
        QCOMPARE(desk.registry.execute(Action::SelectRelativeItem, offset).status(), status);
        QCOMPARE(desk.selectedRow(), row);
    }

    // The arrow keys step through the list from anywhere in the window except where text is
    // typed, and win over a shortcut on the same key.
    void arrowKeys() {
        Desk desk(3);
        int shortcutFired = 0;
        auto* competing = new QShortcut(QKeySequence(Qt::Key_Down), &desk.window);
        competing->setContext(Qt::WindowShortcut);
        QObject::connect(competing, &QShortcut::activated, [&] { ++shortcutFired; });
        QVERIFY(desk.showWithFocus(desk.slider));

        QTest::keyClick(desk.slider, Qt::Key_Down);
        QCOMPARE(desk.selectedRow(), 0);
        QCOMPARE(QApplication::focusWidget(), desk.list);
        QCOMPARE(desk.slider->value(), 0);

        desk.plainCombo->setFocus();
        QTest::keyClick(desk.plainCombo, Qt::Key_Down);
        QCOMPARE(desk.selectedRow(), 1);
        QCOMPARE(desk.plainCombo->currentIndex(), 0);
        QCOMPARE(shortcutFired, 0);

        desk.slider->setFocus();
        QTest::keyClick(desk.slider, Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(desk.selectedRow(), 1);

        QLineEdit* name = desk.panel->findChild<QLineEdit*>(QStringLiteral("playlistNameEdit"));
        name->setFocus();
        QTest::keyClick(name, Qt::Key_Up);
        QCOMPARE(desk.selectedRow(), 1);
        desk.editableCombo->setFocus();
        QTest::keyClick(desk.editableCombo, Qt::Key_Up);
        QCOMPARE(desk.selectedRow(), 1);

        desk.list->setFocus();
        const QString marker = markLog();
        QTest::keyClick(desk.list, Qt::Key_Up);
        QTest::keyClick(desk.list, Qt::Key_Up);
        QCOMPARE(desk.selectedRow(), 0);
        QCOMPARE(operationsSince(marker),
                 QStringList({"SelectRelativeItem Invoked", "SelectItem Invoked",
                              "SelectRelativeItem Rejected"}));
    }

    void deleteKeys_data() {
        QTest::addColumn<Qt::Key>("key");
        QTest::newRow("delete") << Qt::Key_Delete;
        QTest::newRow("backspace") << Qt::Key_Backspace;
    }
    void deleteKeys() {
        QFETCH(Qt::Key, key);
        Desk desk(3);
        QVERIFY(desk.showWithFocus(desk.list));
        desk.list->setCurrentRow(0);
        // A click on a panel button leaves the focus in the list.
        QPushButton* down =
            desk.panel->findChild<QPushButton*>(QStringLiteral("playlistMoveDownButton"));
        QTest::mouseClick(down, Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), desk.list);

        const QString marker = markLog();
        QTest::keyClick(QApplication::focusWidget(), key);
        QCOMPARE(operationsSince(marker),
                 QStringList({"RemoveSelectedItem Invoked", "RemoveItem Invoked"}));
        QCOMPARE(desk.model.itemCount(), 2);
        QVERIFY(!desk.model.itemState(desk.ids[0]));

        desk.model.setOnAirItemId(desk.panel->selectedItemId());
        const QString onAir = markLog();
        QTest::keyClick(QApplication::focusWidget(), key);
        QCOMPARE(operationsSince(onAir), QStringList({"RemoveSelectedItem Rejected"}));
        QCOMPARE(desk.model.itemCount(), 2);
    }

    void bulkGuard() {
        Desk desk(0);
        QCOMPARE(
            desk.registry.execute(Action::PlaylistBulk, PlaylistBulkOperation::Shuffle).status(),
            Status::Rejected);
        QCOMPARE(desk.registry.execute(Action::PlaylistBulk, PlaylistBulkOperation::Undo).status(),
                 Status::Rejected);
        QVERIFY(desk.bulkCalls.isEmpty());
        desk.panel->setBulkUndoAvailable(true);
        QCOMPARE(desk.registry.execute(Action::PlaylistBulk, PlaylistBulkOperation::Undo).status(),
                 Status::Invoked);
        QCOMPARE(desk.bulkCalls, QList<PlaylistBulkOperation>{PlaylistBulkOperation::Undo});
    }

    void selectNextItemAfter() {
        Desk desk(2);
        QVERIFY(desk.panel->selectNextItemAfter(desk.ids[0]));
        QCOMPARE(desk.panel->selectedItemId(), desk.ids[1]);
        QVERIFY(!desk.panel->selectNextItemAfter(0));
    }
};

TAVRIN_TEST(TestPlaylistSelectionKeys)
#include "tst_playlist_selection_keys.moc"
