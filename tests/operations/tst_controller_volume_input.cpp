/*
 * Feeds synthetic key presses and wheel events to a ControllerVolumeInput and compares the
 * operations that come out with expected text lines. Keys go through Qt's event delivery to a
 * widget, while wheel events are handed straight to the filter so that its return value can be
 * checked too. The recorder listens on the same ControllerOperations the filter was given, and the
 * expected lists count on takeCalls returning just what came since the previous call. The window,
 * operations, recorder and filter are built anew before a test function or data row, so no wheel
 * remainder passes from one row to the next.
 */
#include "common/tavrin_test.h"
#include "operation_recorder.h"
#include "operations/controller_volume_input.h"

#include <QApplication>
#include <QDialog>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

class TestControllerVolumeInput : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QWidget> window;
    // The window owns these three: adding them to its layout makes them its children. They dangle
    // once cleanup has dropped the window, until init sets them again.
    QPushButton* button = nullptr;
    QLineEdit* lineEdit = nullptr;
    QKeySequenceEdit* keyEdit = nullptr;
    std::unique_ptr<ControllerOperations> operations;
    std::unique_ptr<OperationRecorder> recorder;
    std::unique_ptr<ControllerVolumeInput> input;

    // Returns whether the event was consumed by the filter.
    bool wheel(QWidget* target, int delta, Qt::KeyboardModifiers modifiers,
               bool horizontal = false) {
        // Some platforms report a wheel turned with Shift as horizontal scrolling, so a test can
        // put the delta on either axis.
        const QPoint angle = horizontal ? QPoint(delta, 0) : QPoint(0, delta);
        // The pixel delta stays empty, which leaves the angle delta as the one measure of
        // movement.
        QWheelEvent event(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), angle,
                          Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
        // Qt creates events accepted; clearing the flag presents an event nobody has claimed yet.
        event.ignore();
        return input->eventFilter(target, &event);
    }

private Q_SLOTS:
    void init() {
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        button = new QPushButton("button");
        lineEdit = new QLineEdit;
        keyEdit = new QKeySequenceEdit;
        layout->addWidget(button);
        layout->addWidget(lineEdit);
        layout->addWidget(keyEdit);
        operations = std::make_unique<ControllerOperations>();
        recorder = std::make_unique<OperationRecorder>(operations.get());
        input = std::make_unique<ControllerVolumeInput>(operations.get(), window.get(), nullptr);
        // The focus must sit on a widget that takes no text, because a focused text input switches
        // the volume keys and the wheel off.
        QVERIFY(showActiveWithFocus(window.get(), button));
    }
    void cleanup() {
        // The filter and the recorder were both built on a pointer to the operations, so they go
        // first.
        input.reset();
        recorder.reset();
        operations.reset();
        window.reset();
    }

    // An empty call means that the key must trigger nothing.
    void keys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("call");
        QTest::newRow("Ctrl+Up") << int(Qt::Key_Up) << int(Qt::ControlModifier)
                                 << "AdjustItemVolume Shortcut int=10";
        QTest::newRow("Ctrl+Down")
            << int(Qt::Key_Down) << int(Qt::ControlModifier) << "AdjustItemVolume Shortcut int=-10";
        QTest::newRow("Shift+Up") << int(Qt::Key_Up) << int(Qt::ShiftModifier)
                                  << "AdjustMasterVolume Shortcut int=10";
        QTest::newRow("Shift+Down")
            << int(Qt::Key_Down) << int(Qt::ShiftModifier) << "AdjustMasterVolume Shortcut int=-10";
        // Exactly one of the two modifiers selects a volume; both together select neither.
        QTest::newRow("Ctrl+Shift+Up")
            << int(Qt::Key_Up) << int(Qt::ControlModifier | Qt::ShiftModifier) << "";
        QTest::newRow("Alt+Up") << int(Qt::Key_Up) << int(Qt::AltModifier) << "";
        QTest::newRow("Up") << int(Qt::Key_Up) << 0 << "";
        // Differs from the first row just by the keypad flag: modifiers are matched exactly, not
        // tested bit by bit.
        QTest::newRow("keypad Ctrl+Up")
            << int(Qt::Key_Up) << int(Qt::ControlModifier | Qt::KeypadModifier) << "";
        QTest::newRow("Ctrl+Left") << int(Qt::Key_Left) << int(Qt::ControlModifier) << "";
    }
    void keys() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, call);
        QTest::keyClick(button, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // An empty text has to become an empty list, not a list holding one empty string.
        QCOMPARE(recorder->takeCalls(), call.isEmpty() ? QStringList() : QStringList{call});
        // The recorded call carries the source Shortcut, yet afterwards the source reads UI again:
        // it holds for the call alone.
        QCOMPARE(QString::fromUtf8(ControllerOperations::inputSource()), QStringLiteral("UI"));
    }

    // One press and two auto-repeats without a release give three steps; the last argument marks a
    // repeat.
    void heldKeyRepeats() {
        QTest::simulateEvent(button, true, Qt::Key_Up, Qt::ControlModifier, QString(), false);
        QTest::simulateEvent(button, true, Qt::Key_Up, Qt::ControlModifier, QString(), true);
        QTest::simulateEvent(button, true, Qt::Key_Up, Qt::ControlModifier, QString(), true);
        QCOMPARE(recorder->takeCalls().size(), 3);
    }

    void wheelSteps_data() {
        QTest::addColumn<QList<int>>("deltas");
        QTest::addColumn<QStringList>("calls");
        const QString up = "AdjustItemVolume Shortcut int=10";
        // Qt counts 120 per wheel notch, and a notch is worth 10.
        QTest::newRow("one notch") << QList<int>{120} << QStringList{up};
        // Two notches in one event make a single call of 20, not two calls of 10.
        QTest::newRow("two notches at once")
            << QList<int>{240} << QStringList{"AdjustItemVolume Shortcut int=20"};
        QTest::newRow("notch down")
            << QList<int>{-120} << QStringList{"AdjustItemVolume Shortcut int=-10"};
        // 12 times 10 reaches 120 on the last event; the next row stops at 110 and stays silent.
        QTest::newRow("twelve small") << QList<int>(12, 10) << QStringList{up};
        QTest::newRow("eleven small") << QList<int>(11, 10) << QStringList();
        // 100 then -30 leaves 70; another 50 makes 120.
        QTest::newRow("remainder falls") << QList<int>{100, -30} << QStringList();
        QTest::newRow("remainder then notch") << QList<int>{100, -30, 50} << QStringList{up};
        // -100 then -50: one step down, -30 left; -90 more completes another.
        QTest::newRow("negative remainder") << QList<int>{-100, -50, -90}
                                            << QStringList{"AdjustItemVolume Shortcut int=-10",
                                                           "AdjustItemVolume Shortcut int=-10"};
        // 170 gives a step and leaves 50; 50 + 70 = 120 gives the second.
        QTest::newRow("leftover carries") << QList<int>{170, 70} << QStringList{up, up};
    }
    void wheelSteps() {
        QFETCH(QList<int>, deltas);
        QFETCH(QStringList, calls);
        // An event that merely adds to the remainder is consumed as well, or the widget would
        // scroll in between steps.
        for (int delta : deltas)
            QVERIFY(wheel(button, delta, Qt::ControlModifier));
        QCOMPARE(recorder->takeCalls(), calls);
    }

    void wheelRemaindersAreSeparate() {
        // With one shared remainder these two events would add up to 200 and trigger a step.
        QVERIFY(wheel(button, 100, Qt::ControlModifier));
        QVERIFY(wheel(button, 100, Qt::ShiftModifier));
        QCOMPARE(recorder->takeCalls(), QStringList());
        // Only a horizontal delta with Shift counts toward the master volume.
        QVERIFY(wheel(button, 20, Qt::ShiftModifier, true));
        QCOMPARE(recorder->takeCalls(), QStringList{"AdjustMasterVolume Shortcut int=10"});
        // The 100 gathered with Ctrl has survived the master step, so 20 more completes the notch.
        QVERIFY(wheel(button, 20, Qt::ControlModifier));
        QCOMPARE(recorder->takeCalls(), QStringList{"AdjustItemVolume Shortcut int=10"});
        // Without the modifier the wheel is left to the widget.
        QVERIFY(!wheel(button, 120, Qt::NoModifier));
        QVERIFY(!wheel(button, 120, Qt::ControlModifier | Qt::ShiftModifier));
        QCOMPARE(recorder->takeCalls(), QStringList());
    }

    void textInputKeepsItsKeys_data() {
        QTest::addColumn<QString>("focus");
        QTest::newRow("line edit") << "lineEdit";
        QTest::newRow("key sequence editor") << "keyEdit";
    }
    void textInputKeepsItsKeys() {
        QFETCH(QString, focus);
        // The cast gives both branches a common type.
        QWidget* target =
            focus == QLatin1String("lineEdit") ? static_cast<QWidget*>(lineEdit) : keyEdit;
        target->setFocus();
        // A key sequence editor can pass the focus on to a line edit inside it, so a child of the
        // target counts too.
        QTRY_VERIFY(QApplication::focusWidget() == target
                    || QApplication::focusWidget()->parentWidget() == target);
        QWidget* focused = QApplication::focusWidget();
        QTest::keyClick(focused, Qt::Key_Up, Qt::ControlModifier);
        QVERIFY(!wheel(focused, 120, Qt::ControlModifier));
        // Also for events of other widgets while the text input has the focus.
        QVERIFY(!wheel(button, 120, Qt::ShiftModifier));
        QCOMPARE(recorder->takeCalls(), QStringList());
    }

    void modalDialogAndOtherWindowsBlock() {
        {
            // The block ends the dialog's life, so that the second half runs with no modal widget
            // active.
            QDialog dialog(window.get());
            dialog.setModal(true);
            dialog.show();
            QTRY_VERIFY(QApplication::activeModalWidget() == &dialog);
            QVERIFY(!wheel(button, 120, Qt::ControlModifier));
            QTest::keyClick(button, Qt::Key_Up, Qt::ShiftModifier);
            QCOMPARE(recorder->takeCalls(), QStringList());
        }
        // The operations still exist here, so the refusal comes from the button being in a window
        // the filter was not built for.
        QWidget other;
        auto* otherButton = new QPushButton(&other);
        other.show();
        QVERIFY(!wheel(otherButton, 120, Qt::ControlModifier));
        QCOMPARE(recorder->takeCalls(), QStringList());

        // And with the registry gone nothing is consumed.
        recorder.reset();
        // The filter outlives the operations here and must notice that they are gone; the same
        // event would otherwise be a full notch.
        operations.reset();
        QVERIFY(!wheel(button, 120, Qt::ControlModifier));
    }
};

TAVRIN_TEST(TestControllerVolumeInput)
#include "tst_controller_volume_input.moc"
