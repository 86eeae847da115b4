/* The test DeckLink add-on: two fake devices whose outputs are dumped to files and whose inputs
 * capture a moving pattern with a 1 kHz tone. Its device table is longer than the controller
 * reads; the extra slots let a test steer failures and read the call log. */
#ifndef DLTEST_ADDON_H
#define DLTEST_ADDON_H

#include "outputs/decklink_addon_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Device identities of the two fake devices. */
#define DLTEST_DEVICE_A 7
#define DLTEST_DEVICE_B (-5)
/* Mode ids every channel offers. */
#define DLTEST_MODE_1080 1u
#define DLTEST_MODE_720 2u
/* Captured frames: 64 × 36 at 25 frames/s, 1,920 tone samples with each. */
#define DLTEST_CAPTURE_WIDTH 64
#define DLTEST_CAPTURE_HEIGHT 36

typedef struct DlTestApi {
    TavrinDeckLinkApi base;
    /* Switches, by key:
     *   "table"        0 as is, 1 device size 55, 2 media size 95, 3 ABI 2, 4 test id without
     *                  bit 1, 5 real id with bit 1, 6 output table with other flags, 7 no output
     *                  table
     *   "open"         1 open fails without a message, 2 with a message, 3 with 1,024 bytes and
     *                  no NUL
     *   "channels"     1 no channels, 2 device A's output channel 0 vanished
     *   "open_output"  n > 0: the next n open_output calls fail with a message
     *   "send_video"   n > 0: the next n send_video calls on device B channel 1 fail
     *   "preroll"      6: preroll_output answers 6 (no synchronised start)
     *   "read"         n > 0: the next n read_capture calls fail without a message
     *   "no_signal"    nonzero: captures report no signal
     *   "audio_only"   nonzero: captures deliver audio only
     *   "clock_back"   nonzero: every capture's clock steps back 10 s after its 5th frame
     *   "bad_uyvy"     nonzero: captured frames are UYVY whose size does not match
     *   "hold_listing" nonzero: list_devices waits until the switch is cleared */
    void (*control)(const char* key, int64_t value);
    /* The calls so far, one a line; valid until the next call. */
    const char* (*call_log)(void);
    void (*clear_log)(void);
    /* Where outputs are dumped: "<dir>/out_<device>_<channel>.bgra" (the last frame) and
     * ".f32" (all audio, appended). NULL: nothing is dumped. */
    void (*set_dump_dir)(const char* directory);
} DlTestApi;

#ifdef __cplusplus
}
#endif

#endif
