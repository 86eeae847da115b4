#include "common/tavrin_test.h"
#include "operations/shortcut_clashes.h"

#include <QAction>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

// Which keys of a window more than one action holds.
class TestShortcutClashes : public QObject {
    Q_OBJECT

    static QStringList described(const QWidget& window,
                                 const QList<std::pair<QKeySequence, QString>>& served = {}) {
        QStringList lines;
        for (const tavrin::ShortcutClash& clash : tavrin::shortcutClashes(&window, served))
            lines << tavrin::describeShortcutClash(clash);
        return lines;
    }

private Q_SLOTS:
    void keysHeldTwice() {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* bar = new QMenuBar(&window);
        layout->setMenuBar(bar);
        QMenu* file = bar->addMenu("File");

        // A window shortcut and the menu entry that shows its key stand for one action.
        auto* settings = new QShortcut(QKeySequence("Ctrl+Alt+S"), &window);
        settings->setProperty(tavrin::kShortcutOwnerProperty, "OpenSettings");
        QAction* settingsEntry = file->addAction("Settings");
        settingsEntry->setShortcut(QKeySequence("Ctrl+Alt+S"));
        settingsEntry->setProperty(tavrin::kShortcutOwnerProperty, "OpenSettings");
        // A dialog is a window of its own: its keys are not the controller window's.
        auto* dialog = new QDialog(&window);
        new QShortcut(QKeySequence("Ctrl+F"), dialog);
        auto* add = new QShortcut(QKeySequence("Ctrl+F"), &window);
        add->setProperty(tavrin::kShortcutOwnerProperty, "AddFile");
        QCOMPARE(described(window), QStringList());

        // Another entry of the menu with the settings key, unnamed: named by where it is.
        file->setObjectName("fileMenu");
        file->addAction("Other")->setShortcut(QKeySequence("Ctrl+Alt+S"));
        // A key the window serves without a shortcut object, taken by a named entry.
        QAction* volume = file->addAction("Louder");
        volume->setObjectName("louderAction");
        volume->setShortcuts({QKeySequence("Ctrl+Up"), QKeySequence("F5")});
        QCOMPARE(described(window, {{QKeySequence("Ctrl+Up"), "IncreaseItemVolume"}}),
                 QStringList({"Ctrl+Alt+S: OpenSettings / QAction in fileMenu",
                              "Ctrl+Up: IncreaseItemVolume / louderAction"}));
    }
};

TAVRIN_TEST(TestShortcutClashes)
#include "tst_shortcut_clashes.moc"
