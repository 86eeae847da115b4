/*
 * Puts one deck's stereo float audio into a ring of packets in anonymous shared memory, for
 * another process to play. The constructor either completes the block or leaves the feed
 * unavailable. A tap then claims the producer token, reads the generation and passes its buffers
 * to writeBuffer, which publishes each packet by advancing writeIndex. Packets carry the
 * generation they were written for, so raising the block's generation makes everything still
 * queued stale.
 */
#include "audio_routing/edit_pfl_feed.h"

#include <QUuid>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavrin {

struct EditPflFeed::Impl {
    QString mappingName;
    pfl::SharedAudio* block = nullptr;
    int descriptor = -1;
    std::atomic<const void*> producer{nullptr};
};

namespace {

// The generation starts at 1, so a fresh block differs from the 0 that generation() returns
// without one. It is stored last, with release, so whoever loads it with acquire also sees the
// cleared block and its version.
void initialise(pfl::SharedAudio* block) {
    auto* bytes = reinterpret_cast<unsigned char*>(block);
    std::memset(bytes, 0, pfl::kSharedAudioBytes);
    block->version = pfl::kSharedAudioVersion;
    block->writeIndex.store(0, std::memory_order_relaxed);
    block->readIndex.store(0, std::memory_order_relaxed);
    block->generation.store(1, std::memory_order_release);
}

}  // namespace

EditPflFeed::EditPflFeed() : d(std::make_unique<Impl>()) {
    const QByteArray name = "/tavpfl-" + QUuid::createUuid().toRfc4122().toHex().left(20);
    d->descriptor = shm_open(name.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (d->descriptor < 0)
        return;
    // Nobody else may ever open it by name; the reader inherits the descriptor.
    if (shm_unlink(name.constData()) != 0)
        return;
    const int flags = fcntl(d->descriptor, F_GETFD);
    if (flags < 0 || fcntl(d->descriptor, F_SETFD, flags | FD_CLOEXEC) != 0)
        return;
    // A new shared-memory object has length zero; touching the mapping before it is sized would
    // raise SIGBUS.
    if (ftruncate(d->descriptor, off_t(pfl::kSharedAudioBytes)) != 0)
        return;
    void* mapped =
        mmap(nullptr, pfl::kSharedAudioBytes, PROT_READ | PROT_WRITE, MAP_SHARED, d->descriptor, 0);
    if (mapped == MAP_FAILED)
        return;
    // Set only after every step has succeeded, so a non-null block is the one test of
    // availability. After an earlier failure the descriptor may still be open, and the destructor
    // closes it.
    d->block = static_cast<pfl::SharedAudio*>(mapped);
    initialise(d->block);
    d->mappingName = QStringLiteral("fd:0");
}

EditPflFeed::~EditPflFeed() {
    if (d->block)
        munmap(d->block, pfl::kSharedAudioBytes);
    if (d->descriptor >= 0)
        close(d->descriptor);
}

bool EditPflFeed::available() const {
    return d->block != nullptr;
}

QString EditPflFeed::mappingName() const {
    return d->mappingName;
}

int EditPflFeed::sharedDescriptor() const {
    return d->descriptor;
}

pfl::SharedAudio* EditPflFeed::audio() const {
    return d->block;
}

void EditPflFeed::flush() {
    if (d->block)
        d->block->generation.fetch_add(1, std::memory_order_acq_rel);
}

void EditPflFeed::setPlaying(bool playing) {
    if (!d->block)
        return;
    const std::uint32_t old =
        d->block->playing.exchange(playing ? 1 : 0, std::memory_order_acq_rel);
    // Only a real change flushes; repeating the current state leaves the queued packets valid.
    if (old != (playing ? 1u : 0u))
        flush();
}

std::int64_t EditPflFeed::nowNs() {
    return pfl::monotonicNowNs();
}

bool EditPflFeed::claimProducer(const void* tap) {
    if (!tap)
        return false;
    const void* expected = nullptr;
    // A failed exchange puts the current holder into `expected`, so the second test accepts a tap
    // that already holds the token.
    return d->producer.compare_exchange_strong(expected, tap, std::memory_order_acq_rel)
           || expected == tap;
}

void EditPflFeed::releaseProducer(const void* tap) {
    const void* expected = tap;
    d->producer.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

std::uint32_t EditPflFeed::generation() const {
    return d->block ? d->block->generation.load(std::memory_order_acquire) : 0;
}

int EditPflFeed::writeBuffer(const void* tap, const void* samples, std::size_t bytes,
                             std::uint32_t generation, std::int64_t hostTimeNs,
                             const std::atomic<bool>* active) {
    pfl::SharedAudio* block = d->block;
    if (!block || !tap || d->producer.load(std::memory_order_acquire) != tap)
        return 0;
    if (block->enabled.load(std::memory_order_acquire) == 0
        || block->playing.load(std::memory_order_acquire) == 0)
        return 0;
    if (!samples || bytes == 0 || bytes > pfl::kMaxBufferBytes || bytes % pfl::kBytesPerFrame != 0)
        return 0;

    const auto* frames = static_cast<const unsigned char*>(samples);
    std::size_t remaining = bytes / pfl::kBytesPerFrame;
    int written = 0;
    for (std::int64_t k = 0; remaining > 0; ++k) {
        if (active && !active->load(std::memory_order_acquire))
            break;
        // Relaxed is enough for writeIndex, because only the token holder advances it. The acquire
        // on readIndex makes sure the reader is done with a slot before it is filled again.
        const std::uint32_t writeIndex = block->writeIndex.load(std::memory_order_relaxed);
        const std::uint32_t readIndex = block->readIndex.load(std::memory_order_acquire);
        // The unsigned difference stays right when the counters wrap: writeIndex 2 and readIndex
        // 4294967295 give 3 packets waiting.
        if (writeIndex - readIndex >= pfl::kRingPackets) {
            block->overflowCount.fetch_add(1, std::memory_order_acq_rel);
            break;
        }
        pfl::AudioPacket& packet = block->packets[writeIndex % pfl::kRingPackets];
        const auto count = std::uint32_t(std::min<std::size_t>(remaining, pfl::kPacketFrames));
        packet.generation = generation;
        packet.frameCount = count;
        // Each packet is due one packet duration after the one before, so the third (k = 2) is due
        // two durations after hostTimeNs.
        packet.hostTimeNs = hostTimeNs + k * pfl::kPacketDurationNs;
        std::memcpy(packet.samples, frames, count * pfl::kBytesPerFrame);
        // The release store publishes the packet and must follow the writes to its fields and
        // samples, or the reader could take a half-filled slot.
        block->writeIndex.store(writeIndex + 1, std::memory_order_release);
        frames += count * pfl::kBytesPerFrame;
        remaining -= count;
        ++written;
    }
    return written;
}

}  // namespace tavrin
