#pragma once

// Keys that more than one action of a window answers to. Two actions sharing a key make the
// toolkit refuse the key as ambiguous, so the key does nothing at all.

#include <QKeySequence>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

class QObject;
class QWidget;

namespace tavrin {

// The dynamic property that names the action a shortcut or menu entry stands for. Bindings with
// the same owner are one action: a menu entry that shows the key of a window shortcut, say.
inline constexpr char kShortcutOwnerProperty[] = "shortcutOwner";

struct ShortcutClash {
    QString key;         // portable text, e.g. "Ctrl+Alt+S"
    QStringList owners;  // the actions, in the order first met
};

// Every key of `window` held by more than one action: the shortcuts and the actions (menu
// entries included) that live in the window itself, not in a window of their own such as a
// dialog, and `servedKeys`, the keys the window handles without a shortcut object, each with its
// owner. Sorted by key.
QList<ShortcutClash> shortcutClashes(const QWidget* window,
                                     const QList<std::pair<QKeySequence, QString>>& servedKeys);

// "Ctrl+Alt+S: OpenSettings / settingsAction".
QString describeShortcutClash(const ShortcutClash& clash);

}  // namespace tavrin
