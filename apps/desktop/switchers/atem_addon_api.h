/* The table of the ATEM switcher add-on, ABI 1. Shared by the controller and add-ons written in
 * C, so both sides compile against the same layout. */
#ifndef TAVRIN_ATEM_ADDON_API_H
#define TAVRIN_ATEM_ADDON_API_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVRIN_SWITCHER_ADDON_ABI 1u
#define TAVRIN_ATEM_ADDON_ID "tavrin-atem-addon"
#define TAVRIN_SWITCHER_ADDON_ENTRY "tavrin_switcher_addon_get_api"
#define TAVRIN_SWITCHER_ADDON_BUFFER_SIZE 1024u

/* Every int result is non-zero on success. Message buffers are zeroed by the caller; the add-on
 * writes NUL-terminated UTF-8 into them. */
typedef struct TavrinSwitcherAddonApi {
    uint32_t abi_version;
    uint32_t struct_size;
    const char* addon_id;
    void* reserved;
    void* (*create)(void);
    void (*destroy)(void* handle);
    int (*connect)(void* handle, const char* target, char* error, uint32_t error_size);
    void (*disconnect)(void* handle);
    int (*info)(void* handle, char* text, uint32_t text_size, char* error, uint32_t error_size);
    int (*poll_program)(void* handle, int64_t* input, char* error, uint32_t error_size);
    int (*set_program)(void* handle, int64_t input, char* error, uint32_t error_size);
    int (*set_fade_to_black)(void* handle, bool on, char* error, uint32_t error_size);
} TavrinSwitcherAddonApi;

typedef const TavrinSwitcherAddonApi* (*TavrinSwitcherAddonGetApi)(uint32_t abi_version);

#ifdef __cplusplus
}
#endif

#endif
