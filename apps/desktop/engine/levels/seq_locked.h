#pragma once

// A small value that one thread at a time writes and any thread reads without waiting: readers
// run on the real-time audio threads and the compositor's render thread, which must never wait
// for a writer the scheduler has put aside. A reader copies the value and tries again when a
// write overlapped its copy.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace tavrin::levels {

template <typename T>
class SeqLocked {
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr std::size_t kWords = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);

public:
    explicit SeqLocked(const T& value = T()) { store(value); }
    SeqLocked(const SeqLocked&) = delete;
    SeqLocked& operator=(const SeqLocked&) = delete;

    T load() const {
        std::array<uint64_t, kWords> copy{};
        for (;;) {
            const uint32_t before = sequence_.load(std::memory_order_acquire);
            if (before & 1u)
                continue;
            for (std::size_t i = 0; i < kWords; ++i)
                copy[i] = words_[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before)
                break;
        }
        T value;
        std::memcpy(static_cast<void*>(&value), copy.data(), sizeof(T));
        return value;
    }

    void store(const T& value) {
        std::lock_guard guard(writer_);
        storeLocked(value);
    }

    // Reads, changes and writes back as one step among writers (readers never wait).
    template <typename Change>
    auto update(Change&& change) {
        std::lock_guard guard(writer_);
        T value = loadLocked();
        if constexpr (std::is_void_v<decltype(change(value))>) {
            change(value);
            storeLocked(value);
        } else {
            auto result = change(value);
            storeLocked(value);
            return result;
        }
    }

private:
    T loadLocked() const {
        std::array<uint64_t, kWords> copy{};
        for (std::size_t i = 0; i < kWords; ++i)
            copy[i] = words_[i].load(std::memory_order_relaxed);
        T value;
        std::memcpy(static_cast<void*>(&value), copy.data(), sizeof(T));
        return value;
    }

    void storeLocked(const T& value) {
        std::array<uint64_t, kWords> copy{};
        std::memcpy(copy.data(), &value, sizeof(T));
        const uint32_t sequence = sequence_.load(std::memory_order_relaxed);
        sequence_.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < kWords; ++i)
            words_[i].store(copy[i], std::memory_order_relaxed);
        sequence_.store(sequence + 2, std::memory_order_release);
    }

    std::mutex writer_;
    std::atomic<uint32_t> sequence_{0};
    std::array<std::atomic<uint64_t>, kWords> words_{};
};

}  // namespace tavrin::levels
