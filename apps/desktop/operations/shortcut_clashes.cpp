/*
 * Gathers key and owner pairs from the served keys, then the shortcuts, then the actions under a
 * window, into one map keyed by portable text. Keys left with two or more different owners are the
 * clashes. Owners are compared as plain strings, so the name that ownerOf() settles on decides
 * what counts as one action.
 */
#include "operations/shortcut_clashes.h"

#include <QAction>
#include <QMap>
#include <QMenu>
#include <QShortcut>
#include <QWidget>

namespace tavrin {
namespace {

// The window a binding belongs to: a menu entry belongs to the window that holds its menu.
const QWidget* windowOf(const QObject* object) {
    for (const QObject* each = object; each; each = each->parent()) {
        const auto* widget = qobject_cast<const QWidget*>(each);
        // A QMenu is a top-level widget whose window() is itself, so the walk passes over it to
        // reach the window that holds it.
        if (widget && !qobject_cast<const QMenu*>(widget))
            return widget->window();
    }
    return nullptr;
}

QString ownerOf(const QObject* object) {
    const QString owner = object->property(kShortcutOwnerProperty).toString();
    if (!owner.isEmpty())
        return owner;
    if (!object->objectName().isEmpty())
        return object->objectName();
    // The nearest named ancestor gives a text such as "QAction in fileMenu".
    for (const QObject* each = object->parent(); each; each = each->parent()) {
        if (!each->objectName().isEmpty())
            return QStringLiteral("%1 in %2")
                .arg(QLatin1String(object->metaObject()->className()), each->objectName());
    }
    return QLatin1String(object->metaObject()->className());
}

}  // namespace

QList<ShortcutClash> shortcutClashes(const QWidget* window,
                                     const QList<std::pair<QKeySequence, QString>>& servedKeys) {
    QMap<QString, QStringList> owners;
    const auto add = [&owners](const QKeySequence& key, const QString& owner) {
        if (key.isEmpty())
            return;
        QStringList& held = owners[key.toString(QKeySequence::PortableText)];
        // One owner listing the same key twice is no clash.
        if (!held.contains(owner))
            held.append(owner);
    };
    for (const auto& [key, owner] : servedKeys)
        add(key, owner);
    if (window) {
        for (const QShortcut* shortcut : window->findChildren<QShortcut*>()) {
            // findChildren() is recursive, so it also returns what lives in dialogs parented to
            // this window.
            if (windowOf(shortcut) != window)
                continue;
            for (const QKeySequence& key : shortcut->keys())
                add(key, ownerOf(shortcut));
        }
        for (const QAction* action : window->findChildren<QAction*>()) {
            if (windowOf(action) != window)
                continue;
            for (const QKeySequence& key : action->shortcuts())
                add(key, ownerOf(action));
        }
    }
    QList<ShortcutClash> clashes;
    // QMap iterates in ascending key order, which gives the sorted result.
    for (auto it = owners.cbegin(); it != owners.cend(); ++it) {
        if (it.value().size() > 1)
            clashes.append({it.key(), it.value()});
    }
    return clashes;
}

QString describeShortcutClash(const ShortcutClash& clash) {
    return clash.key + QStringLiteral(": ") + clash.owners.join(QStringLiteral(" / "));
}

}  // namespace tavrin
