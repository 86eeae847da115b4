#include "audio_routing/audio_routing_services.h"

#include <atomic>

namespace tavrin {
namespace {

std::atomic<bool> vstMode{false};

}  // namespace

bool vstModeEnabled() {
    return vstMode.load();
}

void setVstModeEnabled(bool enabled) {
    vstMode.store(enabled);
}

void processVst(VstSlot, float*, std::size_t) {
    // No plug-in process runs in this build: every slot passes its audio dry.
}

}  // namespace tavrin
