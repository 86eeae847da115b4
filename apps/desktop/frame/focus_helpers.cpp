#include "frame/focus_helpers.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QWidget>

namespace tavrin {

namespace {

template <typename Widget, typename Predicate>
void keepTabFocusOnly(QWidget* root, Predicate accept) {
    const QWidget* window = root->window();
    for (Widget* widget : root->findChildren<Widget*>()) {
        if (widget->window() == window && widget->focusPolicy() != Qt::NoFocus && accept(widget))
            widget->setFocusPolicy(Qt::TabFocus);
    }
}

// The same test that switches the window's shortcuts off while a widget takes text.
bool takesText(const QWidget* widget) {
    return widget->testAttribute(Qt::WA_InputMethodEnabled)
           || widget->inputMethodQuery(Qt::ImEnabled).toBool();
}

class EmptyClickFocusRelease final : public QObject {
public:
    explicit EmptyClickFocusRelease(QWidget* window) : QObject(window), m_window(window) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonPress || watched != m_window)
            return false;
        // The window itself takes the keyboard: cleared instead, the focus would go back to
        // the first field in the tab chain when the window is next activated. Leaving the field
        // commits what was typed, as Tab would.
        QWidget* focus = QApplication::focusWidget();
        if (focus && focus != m_window && focus->window() == m_window && takesText(focus))
            m_window->setFocus(Qt::MouseFocusReason);
        return false;
    }

private:
    QPointer<QWidget> m_window;
};

// Combo boxes, spin boxes and sliders change their value with the wheel; scroll bars scroll.
bool changesWithWheel(const QObject* object) {
    return qobject_cast<const QComboBox*>(object) || qobject_cast<const QAbstractSpinBox*>(object)
           || (qobject_cast<const QAbstractSlider*>(object)
               && !qobject_cast<const QScrollBar*>(object));
}

class WheelPastUnfocusedControls final : public QObject {
public:
    explicit WheelPastUnfocusedControls(QWidget* window) : QObject(window), m_window(window) {
        for (QWidget* widget : window->findChildren<QWidget*>())
            keepWheelFromFocus(widget);
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::Wheel && type != QEvent::Polish)
            return false;
        if (!m_window || !watched->isWidgetType() || !changesWithWheel(watched))
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->window() != m_window)
            return false;
        if (type == QEvent::Polish) {
            keepWheelFromFocus(widget);
            return false;
        }
        if (widget->hasFocus())
            return false;
        // Ignored and held back from the control, the event goes on to its parents, up to the
        // scroll area that holds the page.
        event->ignore();
        return true;
    }

private:
    // Qt gives the focus to a wheel-focus widget under the wheel before any filter sees the
    // event, and the control would then take the wheel as the operator's choice.
    static void keepWheelFromFocus(QWidget* widget) {
        if (changesWithWheel(widget) && widget->focusPolicy() == Qt::WheelFocus)
            widget->setFocusPolicy(Qt::StrongFocus);
    }

    QPointer<QWidget> m_window;
};

}  // namespace

void releaseFieldFocusOnEmptyClick(QWidget* window) {
    if (window)
        new EmptyClickFocusRelease(window);
}

void scrollPastUnfocusedControls(QWidget* window) {
    if (window)
        new WheelPastUnfocusedControls(window);
}

void preserveFocusOnButtonClick(QWidget* root) {
    if (!root)
        return;
    keepTabFocusOnly<QPushButton>(root, [](QPushButton*) { return true; });
    keepTabFocusOnly<QToolButton>(root, [](QToolButton*) { return true; });
}

void preserveFocusOnComboBoxClick(QWidget* root) {
    if (!root)
        return;
    keepTabFocusOnly<QComboBox>(root, [](QComboBox* box) { return !box->isEditable(); });
}

void showFullScreenWithoutFocusRequest(QWidget* window) {
    if (!window)
        return;
    if (!window->testAttribute(Qt::WA_ShowWithoutActivating)
        && !(window->windowFlags() & Qt::WindowDoesNotAcceptFocus)) {
        window->showFullScreen();
        return;
    }
    window->ensurePolished();
    window->setWindowState((window->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized))
                           | Qt::WindowFullScreen);
    window->setVisible(true);
}

}  // namespace tavrin
