#pragma once

// A small value that one thread at a time writes and any thread reads without waiting: readers
// run on the real-time audio threads and the compositor's render thread, which must never wait
// for a writer the scheduler has put aside. The value is kept twice: a writer fills the copy that
// readers are not pointed at and then points them at it, so a writer stopped halfway leaves the
// last whole value to read. A reader tries again only when two writes complete during its own
// copy (it then finds the newer whole value), never because a writer is stopped.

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
            const Slot& slot = slots_[published_.load(std::memory_order_acquire) & 1u];
            const uint32_t before = slot.sequence.load(std::memory_order_acquire);
            if (before & 1u)
                continue;  // overwritten since it was published: a newer copy is complete
            for (std::size_t i = 0; i < kWords; ++i)
                copy[i] = slot.words[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (slot.sequence.load(std::memory_order_relaxed) == before)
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
    struct Slot {
        std::atomic<uint32_t> sequence{0};
        std::array<std::atomic<uint64_t>, kWords> words{};
    };

    T loadLocked() const {
        const Slot& slot = slots_[published_.load(std::memory_order_relaxed) & 1u];
        std::array<uint64_t, kWords> copy{};
        for (std::size_t i = 0; i < kWords; ++i)
            copy[i] = slot.words[i].load(std::memory_order_relaxed);
        T value;
        std::memcpy(static_cast<void*>(&value), copy.data(), sizeof(T));
        return value;
    }

    void storeLocked(const T& value) {
        std::array<uint64_t, kWords> copy{};
        std::memcpy(copy.data(), &value, sizeof(T));
        const uint32_t next = published_.load(std::memory_order_relaxed) + 1;
        Slot& slot = slots_[next & 1u];
        const uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
        slot.sequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < kWords; ++i)
            slot.words[i].store(copy[i], std::memory_order_relaxed);
        slot.sequence.store(sequence + 2, std::memory_order_release);
        published_.store(next, std::memory_order_release);
    }

    std::mutex writer_;
    std::atomic<uint32_t> published_{0};
    std::array<Slot, 2> slots_{};
};

}  // namespace tavrin::levels
