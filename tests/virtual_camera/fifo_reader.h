#pragma once

#include "camera-service/camera_protocol.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

// Reads everything written into a FIFO, the way a v4l2loopback device takes the exporter's
// frames, and keeps the first and the latest whole frame.
class FifoReader {
public:
    explicit FifoReader(const QString& path) {
        descriptor_ = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
        if (descriptor_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~FifoReader() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (descriptor_ >= 0)
            ::close(descriptor_);
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    bool open() const { return descriptor_ >= 0; }
    qint64 bytes() const { return bytes_.load(); }
    // The FIFO had no writer and nothing left in it at the reader's last look.
    bool drainedWithoutWriter() const { return drained_.load(); }
    QByteArray firstFrame() {
        std::lock_guard lock(mutex_);
        return first_;
    }
    QByteArray latestFrame() {
        std::lock_guard lock(mutex_);
        return latest_;
    }

private:
    void run() {
        constexpr qsizetype kFrame = qsizetype(tavrin::camera::kFrameBytes);
        std::vector<char> buffer(1 << 20);
        while (!stop_) {
            const ssize_t got = ::read(descriptor_, buffer.data(), buffer.size());
            if (got > 0) {
                std::lock_guard lock(mutex_);
                for (qsizetype used = 0; used < got;) {
                    const qsizetype take =
                        std::min<qsizetype>(kFrame - current_.size(), got - used);
                    current_.append(buffer.data() + used, take);
                    used += take;
                    if (current_.size() == kFrame) {
                        if (first_.isEmpty())
                            first_ = current_;
                        latest_ = current_;
                        current_.clear();
                    }
                }
                bytes_ += got;
                drained_ = false;
            } else if (got == 0) {
                drained_ = true;
                // No writer (yet, or any more).
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else {
                drained_ = false;
                pollfd wait{descriptor_, POLLIN, 0};
                ::poll(&wait, 1, 50);
            }
        }
    }

    int descriptor_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<qint64> bytes_{0};
    std::atomic<bool> drained_{false};
    std::mutex mutex_;
    QByteArray current_;
    QByteArray first_;
    QByteArray latest_;
    std::thread thread_;
};
