#include "frame/focus_helpers.h"

#include <QComboBox>
#include <QPushButton>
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

}  // namespace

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
