/*
 * Turns one control message into the id of the action to run, or an empty string. A message with a
 * type first updates the set of held controls, bound or not, and is then compared with the
 * bindings, where the first match in key order decides. Volume actions go by the control's last
 * value, other actions by the press edge alone.
 */
#include "midi/router.h"

#include "midi/midi_control_settings.h"

namespace tavrin::midiControl {

QString Router::process(const Message& message, const QJsonObject& bindings, bool dispatch) {
    if (message.type.isEmpty())
        return QString();
    const QString key =
        QStringLiteral("%1/%2/%3").arg(message.type).arg(message.channel).arg(message.number);
    // Controllers count as pressed from 64 up: values 0, 64, 127 fire once, and the control must
    // fall to 63 or lower before it can fire again.
    const bool release =
        message.type == QLatin1String("note") ? !message.pressed : message.value < 64;
    bool newPress = false;
    if (release) {
        held.remove(key);
    } else if (!held.contains(key)) {
        held.insert(key);
        newPress = true;
    }

    // QJsonObject keeps its members in ascending key order.
    for (auto it = bindings.begin(); it != bindings.end(); ++it) {
        const QJsonObject binding = it.value().toObject();
        if (binding.value(QLatin1String("type")).toString() != message.type
            || binding.value(QLatin1String("channel")).toInt() != message.channel
            || binding.value(QLatin1String("number")).toInt() != message.number)
            continue;
        const QString action = it.key();
        if (!isVolume(action))
            return dispatch && newPress ? action : QString();

        const auto last = lastValues.constFind(key);
        bool changed = last == lastValues.constEnd() || *last != message.value;
        if (!changed && message.windowMinimum >= 0
            && message.windowMinimum != message.windowMaximum)
            changed = true;  // moved away and back within one poll
        lastValues.insert(key, message.value);
        if (!dispatch)
            return QString();
        if (changed)
            return action;
        const QString mode =
            binding.value(QLatin1String("mode")).toString(QStringLiteral("absolute"));
        // A relative encoder sends the same value for every tick, so an unchanged value is still a
        // new step.
        return mode == QLatin1String("absolute") ? QString() : action;
    }
    return QString();
}

void Router::resetButtons(const QString& type) {
    // The slash ends the type, so "cc" cannot match a longer type name that begins with it.
    const QString prefix = type + QLatin1Char('/');
    for (auto it = held.begin(); it != held.end();) {
        if (it->startsWith(prefix))
            it = held.erase(it);
        else
            ++it;
    }
}

void Router::restore(const QSet<QString>& heldKeys) {
    held = heldKeys;
    lastValues.clear();
}

void Router::reset() {
    held.clear();
    lastValues.clear();
}

}  // namespace tavrin::midiControl
