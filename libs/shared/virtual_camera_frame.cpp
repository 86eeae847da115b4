/*
 * Builds the shared memory block that carries camera frames between processes and guards it with a
 * robust, process-shared mutex. createChannel opens an object under a random name, removes the
 * name, sizes and maps the memory, and fills in the header before it publishes the address in the
 * Mapping. After that, tryLockFrame and unlockFrame bracket access to the guarded fields, and the
 * Mapping destructor releases whatever part of the setup was reached.
 */
#include "shared/virtual_camera_frame.h"

#include "shared/shared_memory_name.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tavrin::vcam {

std::uint64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

Mapping::~Mapping() {
    if (frame)
        munmap(frame, kBlockBytes);
    if (descriptor >= 0)
        close(descriptor);
}

std::string newObjectName() {
    return randomSharedMemoryName(kObjectPrefix, 18);
}

namespace {

std::string withError(const char* text, int error) {
    return std::string(text) + " " + std::to_string(error);
}

}  // namespace

std::shared_ptr<Mapping> createChannel(std::string* warning) {
    auto mapping = std::make_shared<Mapping>();
    const std::string name = newObjectName();
    mapping->descriptor = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (mapping->descriptor < 0) {
        *warning = withError("Virtual camera shm_open failed", errno);
        return mapping;
    }
    // Once the name is unlinked, a later failure leaves nothing behind in the shared memory
    // namespace; the open descriptor keeps the object alive.
    if (shm_unlink(name.c_str()) != 0 || fcntl(mapping->descriptor, F_SETFD, FD_CLOEXEC) != 0
        || ftruncate(mapping->descriptor, off_t(kBlockBytes)) != 0) {
        *warning = withError("Virtual camera mapping setup failed", errno);
        return mapping;
    }
    void* address =
        mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, mapping->descriptor, 0);
    if (address == MAP_FAILED) {
        *warning = withError("Virtual camera mmap failed", errno);
        return mapping;
    }
    auto* frame = static_cast<SharedFrame*>(address);
    frame->magic = kMagic;
    frame->version = kVersion;
    std::memset(frame->frameMutex.bytes, 0, sizeof frame->frameMutex.bytes);
    frame->active.store(1);
    frame->viewers.store(0);
    frame->senderState.store(std::uint32_t(SenderState::Connecting));
    // Offset 88 is senderHeartbeatNs, so this clears the remaining 8,294,440 bytes and leaves the
    // control words set above alone.
    std::memset(reinterpret_cast<unsigned char*>(frame) + 88, 0, kBlockBytes - 88);

    pthread_mutexattr_t attributes;
    bool made = pthread_mutexattr_init(&attributes) == 0;
    const bool initialised =
        made && pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0
        && pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0
        && pthread_mutex_init(&frame->frameMutex.mutex, &attributes) == 0;
    if (made)
        pthread_mutexattr_destroy(&attributes);
    if (!initialised) {
        *warning = "Virtual camera mutex initialization failed";
        // mapping->frame is still null, so the destructor will close the descriptor but not unmap
        // this address.
        munmap(address, kBlockBytes);
        return mapping;
    }
    mapping->frame = frame;
    return mapping;
}

bool tryLockFrame(SharedFrame* frame) {
    const int result = pthread_mutex_trylock(&frame->frameMutex.mutex);
    if (result == 0)
        return true;
    if (result == EOWNERDEAD) {
        // The trylock did acquire the mutex here. Marking it consistent must precede the unlock,
        // or later lock attempts would fail with ENOTRECOVERABLE.
        pthread_mutex_consistent(&frame->frameMutex.mutex);
        pthread_mutex_unlock(&frame->frameMutex.mutex);
    }
    return false;
}

void unlockFrame(SharedFrame* frame) {
    pthread_mutex_unlock(&frame->frameMutex.mutex);
}

}  // namespace tavrin::vcam
