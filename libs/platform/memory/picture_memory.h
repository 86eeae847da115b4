#pragma once

#include <cstddef>

namespace tavrin::platform {

// Blocks of this size and larger get a mapping of their own from the allocator: every picture,
// and the compressed frames and decoder state that a player allocates and frees by the hundred
// while it plays, which would otherwise stay scattered over the streaming threads' pools.
inline constexpr std::size_t kOwnMappingBytes = 64 * 1024;

// True in a build whose allocator is a sanitizer's: glibc's heap then serves only what glibc
// allocates for itself, and the calls below leave it alone.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizerAllocator = true;
#else
inline constexpr bool kSanitizerAllocator = false;
#endif
#else
inline constexpr bool kSanitizerAllocator = false;
#endif

// Makes the allocator give picture-sized blocks back to the system as soon as they are freed,
// on whichever thread frees them. Left to itself, the allocator keeps such blocks in the freeing
// thread's pool once the first one has been freed, so a player that is emptied leaves its
// pictures resident until the process ends. Pools of pictures (decoders', converters', the
// compositor's) keep theirs while they run, so nothing is mapped again per frame. Called once,
// first thing in main, before any streaming thread; false when the allocator does not take the
// setting (a sanitizer's allocator), which then keeps its own policy.
bool returnPictureMemoryOnFree();

// Gives back to the system the free memory that the allocator still holds inside its pools:
// the small blocks (buffer records, events, caps, decoder state) that a player's streaming
// threads allocated and freed, which stay resident while a live block sits above them. Called
// once a player has let its media go; it walks every pool, so it belongs on a worker thread,
// not on the GUI thread, and several workers may call it at once. False when nothing could be
// given back, and always under a sanitizer's allocator.
bool returnFreedMemory();

}  // namespace tavrin::platform
