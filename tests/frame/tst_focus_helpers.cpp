#include "common/tavrin_test.h"

#include "frame/focus_helpers.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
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
        tool->setFocusPolicy(Qt::StrongFocus);
        auto* unfocused = new QPushButton(QStringLiteral("Lamp"), &window);
        unfocused->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(edit);
        layout->addWidget(button);
        layout->addWidget(tool);
        layout->addWidget(unfocused);
        tavrin::preserveFocusOnButtonClick(&window);
        QCOMPARE(button->focusPolicy(), Qt::TabFocus);
        QCOMPARE(tool->focusPolicy(), Qt::TabFocus);
        QCOMPARE(unfocused->focusPolicy(), Qt::NoFocus);

        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        edit->setFocus();
        QTRY_VERIFY(edit->hasFocus());
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::mouseClick(tool, Qt::LeftButton);
        QVERIFY(edit->hasFocus());
        QTest::keyClick(edit, Qt::Key_Tab);
        QTRY_VERIFY(button->hasFocus());
    }

    void onlyTheRootsWindowIsCovered() {
        QWidget window;
        auto* inside = new QPushButton(&window);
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
        const Qt::FocusPolicy typedPolicy = typed->focusPolicy();
        tavrin::preserveFocusOnComboBoxClick(&window);
        QCOMPARE(choice->focusPolicy(), Qt::TabFocus);
        QCOMPARE(typed->focusPolicy(), typedPolicy);

        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        edit->setFocus();
        QTRY_VERIFY(edit->hasFocus());
        QTest::mouseClick(typed, Qt::LeftButton);
        QTRY_VERIFY(typed->hasFocus());
    }
};

TAVRIN_TEST(TestFocusHelpers)
#include "tst_focus_helpers.moc"
