#pragma once

// A media check for the availability tests: answers from a set of missing paths, counts the
// calls per path, and can hold a path's check until the test releases it (a dead network
// mount). Shared with the worker threads, which may outlive a test.

#include <QHash>
#include <QSet>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class ControlledMediaCheck {
public:
    static std::shared_ptr<ControlledMediaCheck> create() {
        return std::make_shared<ControlledMediaCheck>();
    }

    std::function<bool(const QString&)> function(
        const std::shared_ptr<ControlledMediaCheck>& self) {
        return [self](const QString& path) { return self->check(path); };
    }

    void setMissing(const QString& path, bool missing) {
        std::lock_guard lock(m_mutex);
        if (missing) {
            m_missing.insert(path);
        } else {
            m_missing.remove(path);
        }
    }

    void hold(const QString& path) {
        std::lock_guard lock(m_mutex);
        m_held.insert(path);
    }

    void release(const QString& path) {
        {
            std::lock_guard lock(m_mutex);
            m_held.remove(path);
        }
        m_released.notify_all();
    }

    int calls(const QString& path) const {
        std::lock_guard lock(m_mutex);
        return m_calls.value(path);
    }

    int waiting() const {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

private:
    bool check(const QString& path) {
        std::unique_lock lock(m_mutex);
        ++m_calls[path];
        ++m_waiting;
        m_released.wait(lock, [&] { return !m_held.contains(path); });
        --m_waiting;
        return !m_missing.contains(path);
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    QSet<QString> m_missing;
    QSet<QString> m_held;
    QHash<QString, int> m_calls;
    int m_waiting = 0;
};
