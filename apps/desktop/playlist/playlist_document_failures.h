#pragma once

// How the playlist document's reader, writer and files report a failure and a cancellation.

#include <QString>

#include <atomic>

namespace tavrin::playlist::document {

inline bool fail(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
    return false;
}

// True, with the cancellation message, once the other thread has set the flag.
inline bool cancelled(const std::atomic<bool>* cancel, QString* error) {
    if (cancel && cancel->load(std::memory_order_acquire)) {
        fail(error, QStringLiteral("Playlist import was cancelled."));
        return true;
    }
    return false;
}

}  // namespace tavrin::playlist::document
