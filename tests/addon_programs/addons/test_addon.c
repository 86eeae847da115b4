/* A test add-on of one kind (TEST_KIND_ATEM, TEST_KIND_NETWORK_VIDEO or TEST_KIND_DECKLINK)
 * whose interface tables and runtime-status answer are shaped by the definitions below, so
 * that each library of the test set breaks exactly one rule. */

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

#ifndef TABLE_SIZE_DELTA
/* Shifts only the size the table reports, not the struct: with -8, the 96-byte switcher table
   claims 88. */
#define TABLE_SIZE_DELTA 0
#endif
#ifndef TABLE_VERSION_DELTA
#define TABLE_VERSION_DELTA 0
#endif
#ifndef TABLE_FLAGS
#define TABLE_FLAGS 0
#endif
#ifndef MEDIA_FLAGS
#define MEDIA_FLAGS 0
#endif
#ifndef STATUS_RESULT
#define STATUS_RESULT 0
#endif
#if defined(STATUS_TEXT_ESCAPES)
#define STATUS_TEXT "Runtime \"7.1\" failed:\nlibvendor.so \xe2\x80\x94 not found\t(\x01)"
#elif defined(STATUS_TEXT_MALFORMED)
/* The bytes 0xff and 0xfe cannot occur in UTF-8, so this text is invalid for a strict decoder. */
#define STATUS_TEXT "bad \xff\xfe bytes"
#else
#define STATUS_TEXT "runtime found"
#endif

static void function(void) {}

/* One do-nothing function supplies the address for each filled slot, so those entries are non-null
   but share a target. */
#define FN ((void*)&function)

#if defined(TABLE_NULL_ID)
#define ADDON_ID(text) NULL
#elif defined(TABLE_OTHER_ID)
#define ADDON_ID(text) "tavrin-other-addon"
#else
#define ADDON_ID(text) text
#endif

#ifdef UNDEFINED_REFERENCE
/* Left unresolved, so that loading the library fails. */
extern int tavrin_test_function_nobody_defines(void);
EXPORT int tavrin_test_use_undefined(void) { return tavrin_test_function_nobody_defines(); }
#endif

#if defined(TEST_KIND_ATEM)

struct SwitcherApi {
    uint32_t abiVersion;
    uint32_t size;
    const char* id;
    void* functions[10];
};
_Static_assert(sizeof(struct SwitcherApi) == 96, "switcher table size");
/* {FN} sets functions[0] only; the other nine entries are null by aggregate initialisation. */
static const struct SwitcherApi api = {1 + TABLE_VERSION_DELTA, 96 + TABLE_SIZE_DELTA,
                                       ADDON_ID("tavrin-atem-addon"), {FN}};
EXPORT const void* tavrin_switcher_addon_get_api(uint32_t version) {
    /* Compares with the literal 1, not the shifted abiVersion: with TABLE_VERSION_DELTA at 1, a
       request for 1 still gets a table that reports 2. */
    return version == 1 ? &api : NULL;
}

#elif defined(TEST_KIND_NETWORK_VIDEO)

struct NetworkVideoApi {
    uint32_t abiVersion;
    uint32_t size;
    const char* id;
    void* functions[11];
};
/* Two 4-byte words, an 8-byte id pointer and eleven 8-byte pointers make 104, so this compiles
   only where pointers take 8 bytes. */
_Static_assert(sizeof(struct NetworkVideoApi) == 104, "network video table size");
static const struct NetworkVideoApi api = {2 + TABLE_VERSION_DELTA, 104 + TABLE_SIZE_DELTA,
                                           ADDON_ID("tavrin-network-video-addon"), {FN}};
EXPORT const void* tavrin_network_video_get_api(uint32_t version) {
    return version == 2 ? &api : NULL;
}

#elif defined(TEST_KIND_DECKLINK)

struct DeckLinkApi {
    uint32_t abiVersion;
    uint32_t size;
    uint32_t flags;
    uint32_t reserved;
    const char* id;
    void* functions[4];
};
/* 96 bytes as declared: the nine functions sit at offsets 24 to 88, after a word the probe does
 * not read. */
struct DeckLinkMediaApi {
    uint32_t abiVersion;
    uint32_t size;
    uint32_t flags;
    uint32_t reserved;
    void* context;
    void* functions[9];
};
_Static_assert(sizeof(struct DeckLinkApi) == 56, "table size");
_Static_assert(sizeof(struct DeckLinkMediaApi) == 96, "media table size");
#ifndef MEDIA_NULL_POINTER
/* Index of the media function left null. The default 99 matches no index, so all nine are filled;
   3 would null the entry at offset 24 + 3 * 8 = 48. */
#define MEDIA_NULL_POINTER 99
#endif
static const struct DeckLinkApi api = {1 + TABLE_VERSION_DELTA, 56 + TABLE_SIZE_DELTA,
                                       TABLE_FLAGS, 0, ADDON_ID("tavrin-decklink-addon"),
                                       {FN, FN, FN, FN}};
/* With NO_MEDIA_API nothing refers to this table, and the attribute prevents an unused-variable
   warning. */
__attribute__((unused)) static const struct DeckLinkMediaApi media = {
    1, 96, MEDIA_FLAGS, 0, NULL,
    {MEDIA_NULL_POINTER == 0 ? NULL : FN, MEDIA_NULL_POINTER == 1 ? NULL : FN,
     MEDIA_NULL_POINTER == 2 ? NULL : FN, MEDIA_NULL_POINTER == 3 ? NULL : FN,
     MEDIA_NULL_POINTER == 4 ? NULL : FN, MEDIA_NULL_POINTER == 5 ? NULL : FN,
     MEDIA_NULL_POINTER == 6 ? NULL : FN, MEDIA_NULL_POINTER == 7 ? NULL : FN,
     MEDIA_NULL_POINTER == 8 ? NULL : FN}};
EXPORT const void* tavrin_decklink_get_api(uint32_t version) {
    return version == 1 ? &api : NULL;
}
#ifndef NO_MEDIA_API
EXPORT const void* tavrin_decklink_get_media_api(uint32_t version) {
    return version == 1 ? &media : NULL;
}
#endif

#else
#error "no add-on kind"
#endif

#ifndef NO_STATUS_ENTRY
/* The branches are tested in order, so STATUS_TEXT is used only when crash, hang and fill are all
   undefined. STATUS_RESULT is returned independently of the text. */
EXPORT int32_t tavrin_addon_runtime_status_v1(char* buffer, size_t size) {
    (void)buffer;
    (void)size;
#if defined(STATUS_CRASH)
    volatile int* nowhere = (volatile int*)(uintptr_t)(size - size);
    *nowhere = 1;
#elif defined(STATUS_HANG)
    /* The empty asm statement counts as a side effect, so the compiler cannot drop the endless
       loop. */
    for (;;)
        __asm__ volatile("" ::: "memory");
#elif defined(STATUS_FILL)
    /* Fills the whole buffer and leaves no terminating zero. */
    memset(buffer, 'x', size);
#else
    /* Writes at most size - 1 bytes, zero-padding shorter text; the last byte keeps what the
       caller put there. */
    strncpy(buffer, STATUS_TEXT, size - 1);
#endif
    return STATUS_RESULT;
}
#endif
