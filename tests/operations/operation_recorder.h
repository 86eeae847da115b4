/*
 * Gives tests a way to see which controller operations were requested, and to bring a window into
 * a state where keyboard input reaches a chosen widget. The recorder binds empty handlers and
 * listens to the signal sent ahead of execution, turning each request into one line of text that
 * tests can compare.
 */
#pragma once

#include "operations/action_catalogue.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_types.h"

#include <QApplication>
#include <QObject>
#include <QStringList>
#include <QTest>
#include <QWidget>

// Binds a do-nothing handler for every action whose arguments the tests send and records each
// request that reaches a handler as "<action> <source> <arguments>".
class OperationRecorder : public QObject {
public:
    explicit OperationRecorder(ControllerOperations* operations) {
        using A = ControllerOperations::Action;
        // Walks the whole Action enum, so a new action without arguments is covered with no change
        // here. Actions with arguments need a handler of the matching signature and are bound one
        // by one below.
        for (int i = 0; i < int(A::Count); ++i)
            if (tavrin::actionArgumentTypeNames(A(i)).isEmpty())
                operations->bind(A(i), this, [] {});
        for (A action : {A::SelectItemNumber, A::ActivatePlaylist, A::SelectRelativeItem,
                         A::AdjustItemVolume, A::AdjustMasterVolume})
            operations->bind(action, this, [](int) {});
        operations->bind(A::PlaylistBulk, this, [](PlaylistBulkOperation) {});
        operations->bind(A::EditEndMode, this, [](PlaylistEndMode) {});
        connect(operations, &ControllerOperations::operationAboutToExecute, this,
                [this](A action, const QVariantList& arguments, const QString& source) {
                    QStringList values;
                    // Each argument becomes type=number, so an int 3 reads "int=3"; enums are
                    // written as their numeric value, and several arguments are joined by commas.
                    for (const QVariant& value : arguments)
                        values << QString::fromLatin1(value.metaType().name()) + '='
                                      + QString::number(value.toInt());
                    // Without arguments the text would end in a space, which trimmed() removes.
                    m_calls << (ControllerOperations::actionName(action) + ' ' + source + ' '
                                + values.join(','))
                                   .trimmed();
                });
    }

    // Hands over the list and leaves it empty, so the next check sees only newer requests; calls()
    // leaves the record as it is.
    QStringList takeCalls() { return std::exchange(m_calls, {}); }
    const QStringList& calls() const { return m_calls; }

private:
    QStringList m_calls;
};

// Shows the controller window as the active window with the keyboard focus on `focus`.
inline bool showActiveWithFocus(QWidget* window, QWidget* focus) {
    window->show();
    QApplication::setActiveWindow(window);
    // The window has to be active first, since a widget in an inactive window does not become the
    // application's focus widget.
    if (!QTest::qWaitForWindowActive(window))
        return false;
    focus->setFocus();
    // Focus may arrive only after further events, so this keeps the event loop running for up to
    // 30 seconds and returns false if the focus never gets there.
    return QTest::qWaitFor([focus] { return QApplication::focusWidget() == focus; }, 30000);
}
