#pragma once

// The EDIT deck's PFL channel: creates and owns the shared block that tavrin-pfl-output reads,
// and writes the deck's audio into it under the one-producer rule. Shared by the EDIT deck's
// player, its live audio tap and the PFL output supervisor.

#include "shared/pfl_shared_audio.h"

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrin {

class EditPflFeed {
public:
    // Creates and maps a fresh anonymous block; on any failure the feed is simply unavailable.
    EditPflFeed();
    ~EditPflFeed();
    EditPflFeed(const EditPflFeed&) = delete;
    EditPflFeed& operator=(const EditPflFeed&) = delete;

    bool available() const;
    // "fd:0" while mapped (the reader receives the block as its standard input), else empty.
    QString mappingName() const;
    // The shared-memory object's descriptor (close-on-exec), -1 when none.
    int sharedDescriptor() const;
    pfl::SharedAudio* audio() const;

    // Invalidates every packet written so far.
    void flush();
    // Follows the EDIT deck's transport; a change flushes.
    void setPlaying(bool playing);

    static std::int64_t nowNs();

    // One producer at a time: a tap writes only while it holds the producer token, so two taps
    // never race on `writeIndex`. `tap` is any address unique to the tap. Claiming a token the
    // tap already holds succeeds; another tap's claim is refused until the holder releases it.
    bool claimProducer(const void* tap);
    void releaseProducer(const void* tap);

    // The block's generation (acquire), for a producer to read once per buffer.
    std::uint32_t generation() const;

    // Writes one buffer of interleaved stereo float frames, due at the output at `hostTimeNs`,
    // as packets of `generation`. Writes nothing unless `tap` holds the producer token, the
    // output is enabled and the deck is playing, and the size is 8 to 384,000 bytes in whole
    // frames. A full ring counts one overflow and drops the rest of the buffer. `active`, when
    // given, is checked between packets; the buffer stops as soon as it reads false. Returns the
    // packets written. Never blocks and never allocates.
    int writeBuffer(const void* tap, const void* samples, std::size_t bytes,
                    std::uint32_t generation, std::int64_t hostTimeNs,
                    const std::atomic<bool>* active = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace tavrin
