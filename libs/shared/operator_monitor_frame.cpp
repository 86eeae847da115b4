/*
 * Sets up the shared block and wraps its locks. createBlock removes the object's name right after
 * opening it, so the memory lives on only through descriptors and mappings. The locks are robust
 * and shared between processes, and tryLock recovers one whose holder died.
 */
#include "shared/operator_monitor_frame.h"

#include "shared/pfl_shared_audio.h"
#include "shared/shared_memory_name.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin {

std::int64_t operatorMonitorNowMs() {
    return pfl::monotonicNowNs() / 1'000'000;
}

namespace monitor {

std::string newObjectName() {
    return randomSharedMemoryName(kObjectPrefix, 20);
}

int createBlock(OperatorMonitorSharedFrame** block) {
    *block = nullptr;
    const std::string name = newObjectName();
    // O_EXCL makes a name already in use fail instead of opening someone else's object.
    const int descriptor = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (descriptor < 0)
        return -1;
    // Unlinking comes first, so a later failure leaves no name behind. The new object has no bytes
    // until ftruncate, and touching the mapping before that would raise SIGBUS.
    if (shm_unlink(name.c_str()) != 0 || fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0
        || ftruncate(descriptor, off_t(kBlockBytes)) != 0)
        return descriptor;
    void* address = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (address == MAP_FAILED)
        return descriptor;
    auto* frame = static_cast<OperatorMonitorSharedFrame*>(address);
    frame->magic = kMagic;
    frame->version = kVersion;
    // Clears all but magic and version, the first 8 bytes. It covers the mutex slots too, so it
    // must run before they are initialised.
    std::memset(reinterpret_cast<unsigned char*>(frame) + 8, 0, kBlockBytes - 8);

    // Robust, so that a monitor killed while it holds a lock cannot stop the frames.
    pthread_mutexattr_t attributes;
    const bool made = pthread_mutexattr_init(&attributes) == 0;
    const bool initialised =
        made && pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0
        && pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0
        && pthread_mutex_init(&frame->frameMutex.mutex, &attributes) == 0
        && pthread_mutex_init(&frame->controlMutex.mutex, &attributes) == 0;
    if (made)
        pthread_mutexattr_destroy(&attributes);
    if (!initialised) {
        munmap(address, kBlockBytes);
        return descriptor;
    }
    *block = frame;
    return descriptor;
}

bool tryLock(MutexSlot& slot, bool* ownerDied) {
    if (ownerDied)
        *ownerDied = false;
    const int result = pthread_mutex_trylock(&slot.mutex);
    if (result == 0)
        return true;
    // EOWNERDEAD already hands over the lock. Unlocking without marking the mutex consistent would
    // make it unusable for good.
    if (result == EOWNERDEAD && pthread_mutex_consistent(&slot.mutex) == 0) {
        if (ownerDied)
            *ownerDied = true;
        return true;
    }
    // Nothing is held here, whether the mutex is busy or failed, so the caller must not unlock.
    return false;
}

void unlock(MutexSlot& slot) {
    pthread_mutex_unlock(&slot.mutex);
}

}  // namespace monitor
}  // namespace tavrin
