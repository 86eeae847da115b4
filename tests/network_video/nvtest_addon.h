/* The loopback test add-on: senders of any context are listed and received by every other
 * context of the process. Its table is longer than the controller reads; the extra slots let a
 * test steer failures and read the call log. */
#ifndef NVTEST_ADDON_H
#define NVTEST_ADDON_H

#include "network_video/network_video_addon_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NvTestApi {
    TavrinNetworkVideoApi base;
    /* Switches, by key:
     *   "table"     0 served as is, 1 struct_size 100, 2 another add-on's id, 3 a null
     *               operation, 4 ABI 3
     *   "create"    0 works, 1 fails without a message, 2 fails with 1,024 bytes and no NUL
     *   "sender"    nonzero: create_sender fails
     *   "discovery" nonzero: list_sources reports discovery as not working
     *   "receive"   n > 0: the next n receive calls fail
     *   "hang"      nonzero: receive blocks until the switch is cleared */
    void (*control)(const char* key, int64_t value);
    /* The calls so far, one a line ("create_sender NAME", "destroy_sender NAME", ...); the
     * text stays valid until the next call. */
    const char* (*call_log)(void);
    void (*clear_log)(void);
} NvTestApi;

#ifdef __cplusplus
}
#endif

#endif
