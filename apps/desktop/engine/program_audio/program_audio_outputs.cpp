/*
 * Keeps one atomic function pointer, which connecting replaces and publishing calls on the
 * publisher's own thread.
 */
#include "program_audio/program_audio_outputs.h"

#include <atomic>

namespace tavrin {
namespace {

std::atomic<ProgramAudioPublisher> deckLinkAudio{nullptr};

}  // namespace

void connectDeckLinkProgramAudio(ProgramAudioPublisher publish) {
    deckLinkAudio.store(publish, std::memory_order_release);
}

namespace programOutputs {

void publishDeckLinkAudio(GstBuffer* buffer, std::int64_t time) {
    // A single load serves both test and call, so a concurrent store of null cannot slip between
    // them.
    if (const ProgramAudioPublisher publish = deckLinkAudio.load(std::memory_order_acquire))
        publish(buffer, time);
}

}  // namespace programOutputs
}  // namespace tavrin
