#pragma once

#include "midi/message_queue.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

namespace tavrin::midiControl {

// Picks the action to run now for one message: a button or note once per press, an absolute
// fader only when its value moved, a relative encoder on every tick. GUI thread; executes
// nothing itself.
class Router {
public:
    // The action id to run, or empty. With dispatch off the held set and the last values still
    // follow the messages, so nothing fires later for what happened meanwhile.
    QString process(const Message& message, const QJsonObject& bindings, bool dispatch);
    // Forgets the held controls of one type ("note" or "cc").
    void resetButtons(const QString& type);

    QSet<QString> heldKeys() const { return held; }
    // Held set back, last values empty: a held button does not fire again and the next fader
    // message always passes.
    void restore(const QSet<QString>& heldKeys);
    void reset();

private:
    QSet<QString> held;
    QHash<QString, int> lastValues;
};

}  // namespace tavrin::midiControl
