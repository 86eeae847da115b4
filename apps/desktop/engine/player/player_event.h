#pragma once

#include <QString>

// The code of a polled player event. Each player layer keeps one pending event, not a queue.
enum class PlayerEvent : int { None = 0, EndOfStream = 1, Error = 2, OnAirError = 3 };

// One layer's pending event; take() hands it out and clears it.
struct PendingPlayerEvent {
    PlayerEvent kind = PlayerEvent::None;
    QString text;

    void raise(PlayerEvent eventKind, const QString& eventText) {
        kind = eventKind;
        text = eventText;
    }
    void drop() {
        kind = PlayerEvent::None;
        text.clear();
    }
    PlayerEvent take(QString& eventText) {
        const PlayerEvent taken = kind;
        eventText = text;
        drop();
        return taken;
    }
};
