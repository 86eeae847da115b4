/*
 * Checks the helpers that decide whether a mouse click may move the keyboard focus. Each test
 * builds its own window, fills it with widgets and then calls the helper, which works on the
 * widgets it finds there. Where real clicks follow, the window is shown and waited for first,
 * because a widget has focus only in an active window. Gained focus is polled for with
 * QTRY_VERIFY, while focus that must stay put is checked straight after the click.
 */
#include "common/tavrin_test.h"

#include "frame/focus_helpers.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

class TestFocusHelpers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void clickLeavesFocusWhereItWas() {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* edit = new QLineEdit(&window);
        auto* button = new QPushButton(QStringLiteral("Play"), &window);
        auto* tool = new QToolButton(&window);
        // A tool button starts out with TabFocus; StrongFocus gives the helper something to
        // change.
        tool->setFocusPolicy(Qt::StrongFocus);
        auto* unfocused = new QPushButton(QStringLiteral("Lamp"), &window);
        unfocused->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(edit);
        layout->addWidget(button);
        layout->addWidget(tool);
        layout->addWidget(unfocused);
        tavrin::preserveFocusOnButtonClick(&window);
        // StrongFocus is tab and click together. Taking the click away leaves TabFocus, so the
        // button is still reachable from the keyboard.
        QCOMPARE(button->focusPolicy(), Qt::TabFocus);
        QCOMPARE(tool->focusPolicy(), Qt::TabFocus);
        // A widget that refused focus must not become a tab stop through the helper.
        QCOMPARE(unfocused->focusPolicy(), Qt::NoFocus);

        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        edit->setFocus();
        QTRY_VERIFY(edit->hasFocus());
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::mouseClick(tool, Qt::LeftButton);
        QVERIFY(edit->hasFocus());
        // The line edit was created just before the button, so Tab goes from one to the other and
        // proves that the button still takes focus by key.
        QTest::keyClick(edit, Qt::Key_Tab);
        QTRY_VERIFY(button->hasFocus());
    }

    void onlyTheRootsWindowIsCovered() {
        QWidget window;
        auto* inside = new QPushButton(&window);
        // A child of the window by ownership but, through Qt::Window, a window of its own. A plain
        // walk over the children would reach its button as well, so the helper has to tell the two
        // apart.
        auto* dialog = new QWidget(&window, Qt::Window);
        auto* elsewhere = new QPushButton(dialog);
        tavrin::preserveFocusOnButtonClick(&window);
        QCOMPARE(inside->focusPolicy(), Qt::TabFocus);
        QCOMPARE(elsewhere->focusPolicy(), Qt::StrongFocus);
    }

    void editableComboBoxesStillTakeFocus() {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* edit = new QLineEdit(&window);
        auto* choice = new QComboBox(&window);
        choice->addItems({QStringLiteral("a"), QStringLiteral("b")});
        auto* typed = new QComboBox(&window);
        typed->setEditable(true);
        layout->addWidget(edit);
        layout->addWidget(choice);
        layout->addWidget(typed);
        // Noted before the call, so the comparison does not depend on the style's or platform's
        // default policy.
        const Qt::FocusPolicy typedPolicy = typed->focusPolicy();
        tavrin::preserveFocusOnComboBoxClick(&window);
        // A list to pick from can do without click focus, but an editable box needs it for typing.
        QCOMPARE(choice->focusPolicy(), Qt::TabFocus);
        QCOMPARE(typed->focusPolicy(), typedPolicy);

        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        edit->setFocus();
        QTRY_VERIFY(edit->hasFocus());
        QTest::mouseClick(typed, Qt::LeftButton);
        QTRY_VERIFY(typed->hasFocus());
    }

    // A press that reaches the window (nothing under it took it) takes the keyboard from a text
    // field, committing the entry; a control's press leaves it there, and focus elsewhere than
    // a field stays.
    void emptyClickReleasesAField_data() {
        // The first two columns are keys into the widget table the test builds. The third says
        // whether the focused widget must lose the keyboard to the window.
        QTest::addColumn<QString>("focused");
        QTest::addColumn<QString>("clicked");
        QTest::addColumn<bool>("released");
        QTest::newRow("spin box, label") << "spin"
                                         << "label" << true;
        QTest::newRow("spin box, group box") << "spin"
                                             << "group" << true;
        QTest::newRow("line edit, window margin") << "edit"
                                                  << "window" << true;
        QTest::newRow("spin box, button") << "spin"
                                          << "button" << false;
        // Not released to the window, yet the spin box does lose focus: the check box takes it by
        // its own click policy, which the button helper leaves alone.
        QTest::newRow("spin box, check box") << "spin"
                                             << "check" << false;
        QTest::newRow("spin box, the field itself") << "spin"
                                                    << "spin" << false;
        // The check box is not a text field, so a click on the label beside it changes nothing.
        QTest::newRow("check box, label") << "check"
                                          << "label" << false;
    }
    void emptyClickReleasesAField() {
        QFETCH(QString, focused);
        QFETCH(QString, clicked);
        QFETCH(bool, released);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        // The margin leaves bare window at the top left, where the point (5, 5) used below lies.
        layout->setContentsMargins(20, 20, 20, 20);
        auto* group = new QGroupBox(QStringLiteral("START MODE"), &window);
        auto* groupLayout = new QVBoxLayout(group);
        // The margins keep the spin box away from the lower left corner, so a press there lands on
        // the group box itself.
        groupLayout->setContentsMargins(10, 30, 10, 30);
        auto* spin = new QDoubleSpinBox(group);
        // Without keyboard tracking valueChanged waits for the entry to be committed instead of
        // following the keystrokes, which lets the spy tell typing from committing.
        spin->setKeyboardTracking(false);
        spin->setValue(1.0);
        groupLayout->addWidget(spin);
        layout->addWidget(group);
        auto* edit = new QLineEdit(&window);
        auto* label = new QLabel(QStringLiteral("Fade In"), &window);
        auto* button = new QPushButton(QStringLiteral("Play"), &window);
        auto* check = new QCheckBox(QStringLiteral("Crossfade"), &window);
        for (QWidget* widget : {static_cast<QWidget*>(edit), static_cast<QWidget*>(label),
                                static_cast<QWidget*>(button), static_cast<QWidget*>(check)})
            layout->addWidget(widget);
        tavrin::preserveFocusOnButtonClick(&window);
        tavrin::releaseFieldFocusOnEmptyClick(&window);
        const QHash<QString, QWidget*> widgets{
            {"spin", spin},     {"edit", edit},   {"label", label},   {"group", group},
            {"button", button}, {"check", check}, {"window", &window}};
        // Created after the starting value is set, so that change is not counted.
        QSignalSpy committed(spin, &QDoubleSpinBox::valueChanged);

        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QWidget* field = widgets.value(focused);
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        if (field == spin) {
            // Selects the old text, so the typed digits replace it instead of joining it.
            QTest::keyClick(spin, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(spin, QStringLiteral("2.5"));
            // The entry is still pending: whatever commits it must come from the click.
            QCOMPARE(committed.count(), 0);
        }
        QWidget* target = widgets.value(clicked);
        // Window and group box are pressed 5 pixels in from a corner, clear of their contents;
        // other widgets in the middle.
        QPoint at = target == &window ? QPoint(5, 5)
                    : target == group ? QPoint(5, group->height() - 5)
                                      : target->rect().center();
        // The press goes to the innermost widget there, as the window system's would.
        for (QWidget* inner = target->childAt(at); inner; inner = target->childAt(at)) {
            // The point is converted while target is still the outer widget; the other way round
            // it would be mapped from the wrong one. A press on the spin box can thus end on the
            // line edit inside it.
            at = inner->mapFrom(target, at);
            target = inner;
        }
        QTest::mouseClick(target, Qt::LeftButton, {}, at);
        if (released) {
            QVERIFY(!field->hasFocus());
            // Focus goes to the window itself, not to the next field in the tab order and not to
            // nothing.
            QCOMPARE(QApplication::focusWidget(), &window);
            if (field == spin) {
                // One commit for the whole entry, made by the loss of focus.
                QCOMPARE(committed.count(), 1);
                QCOMPARE(spin->value(), 2.5);
            }
        } else if (clicked == "check" && field == spin) {
            QVERIFY(check->hasFocus());
        } else {
            QVERIFY(field->hasFocus());
        }
    }
};

TAVRIN_TEST(TestFocusHelpers)
#include "tst_focus_helpers.moc"
