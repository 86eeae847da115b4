/* The three tables of the DeckLink add-on, ABI 1, and the records they exchange. Shared by the
 * controller and add-ons written in C, so both sides compile against the same layout. */
#ifndef TAVRIN_DECKLINK_ADDON_API_H
#define TAVRIN_DECKLINK_ADDON_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Passed to each getter and compared for equality with the abi_version of each table, so raising
   it shuts out add-ons built for the old number. */
#define TAVRIN_DECKLINK_ABI 1u
/* Both required tables must report this id, or the test id below when the test flag is set; the
   output table must repeat the id of the media table. */
#define TAVRIN_DECKLINK_ADDON_ID "tavrin-decklink-addon"
#define TAVRIN_DECKLINK_TEST_ADDON_ID "tavrin-decklink-test-addon"
/* Names of the exported getter functions, looked up in the loaded library. The first two must
   exist; without the third the add-on works, but has no output table. */
#define TAVRIN_DECKLINK_ENTRY "tavrin_decklink_get_api"
#define TAVRIN_DECKLINK_MEDIA_ENTRY "tavrin_decklink_get_media_api"
#define TAVRIN_DECKLINK_OUTPUT_ENTRY "tavrin_decklink_get_output_api"
/* Size in bytes of the error buffers the controller passes along. Text that fills the buffer
   completely needs no terminating NUL, as the reader stops at this length. */
#define TAVRIN_DECKLINK_ERROR_SIZE 1024u
/* The controller refuses an add-on whose main table has this bit set. */
#define TAVRIN_DECKLINK_FLAG_RESERVED 1u
/* A table with this bit is accepted only while TAVRIN_DECKLINK_ALLOW_TEST_ADDON is 1. */
#define TAVRIN_DECKLINK_FLAG_TEST 2u
/* Result of preroll_output and start_outputs: no synchronised start on this hardware. */
#define TAVRIN_DECKLINK_NOT_SYNCHRONIZABLE 6
#define TAVRIN_DECKLINK_DIRECTION_INPUT 1u
#define TAVRIN_DECKLINK_PIXEL_BGRA 1u
#define TAVRIN_DECKLINK_PIXEL_UYVY 2u
#define TAVRIN_DECKLINK_FIELD_UPPER 0x75707072u
#define TAVRIN_DECKLINK_FIELD_LOWER 0x6C6F7772u

/* One physical input or output stream; the same four numbers as a "decklink://" path. */
typedef struct TavrinDeckLinkStreamOptions {
    uint32_t struct_size; /* 32 */
    uint32_t connection;  /* one connector bit: 1 SDI, 2 HDMI, 4 optical SDI, ... */
    uint32_t channel;     /* zero-based channel index of the device */
    uint32_t mode;        /* mode id; 0 = detect the input format */
    int64_t device;       /* the device's identity */
    int64_t start_time;   /* media timecode at which an output starts; 0 for inputs */
} TavrinDeckLinkStreamOptions;

/* The fields add up to 4 + 4 + 4 + 4 + 20 + 128 + 4 = 168 with no hidden padding. Discovery drops
   a mode whose struct_size differs, so the add-on has to fill it in for each record. */
typedef struct TavrinDeckLinkMode {
    uint32_t struct_size; /* 168 */
    uint32_t id;
    int32_t width;
    int32_t height;
    /* Bytes 16 to 35, copied along with the record; discovery does not interpret them. */
    uint8_t addon_data[20];
    char name[128];
    uint8_t addon_tail[4];
} TavrinDeckLinkMode;

/* A device as list_devices reports it; its layout is the add-on's. */
typedef struct TavrinDeckLinkDevice {
    /* The controller only allocates and zeroes these records. The size still matters, because it
       is the step from one record to the next in the array the add-on fills. */
    uint8_t addon_data[280];
} TavrinDeckLinkDevice;

/* 32 bytes of numbers followed by the name, 288 in all. A record with another struct_size is
   skipped. */
typedef struct TavrinDeckLinkChannelInfo {
    uint32_t struct_size; /* 288 */
    /* Handed back to list_modes to say which device is meant, while the device field below goes
       into the stream path. */
    uint32_t device_slot;
    uint32_t direction; /* 1 input, anything else output */
    uint32_t connection;
    /* Four 32-bit fields come before it, so it falls on offset 16 and is aligned to 8 bytes
       without padding. */
    int64_t device;
    uint32_t channel;
    /* Zero keeps the channel out of the discovered list. */
    uint32_t available;
    char name[256];
} TavrinDeckLinkChannelInfo;

/* One call can bring video, audio or both. The fields are arranged so that each 8-byte member
   starts on a multiple of 8: six 32-bit fields put video_data at 24, and the pair after audio_data
   puts audio_time at 64. */
typedef struct TavrinDeckLinkCaptureFrame {
    uint32_t addon_data;
    uint32_t pixel_format; /* 1 BGRA, 2 UYVY */
    uint32_t width;
    uint32_t height;
    uint32_t row_bytes;
    uint32_t video_bytes; /* 0: no video in this call */
    const void* video_data;
    int64_t video_time;
    int64_t video_duration;
    const void* audio_data; /* S32LE, 2 channels, 48 kHz */
    uint32_t audio_frames;  /* 0: no audio in this call */
    uint32_t no_signal;
    int64_t audio_time;
    uint32_t field_dominance;
    /* The denominator stands before the numerator, at offsets 76 and 80. Swapping them would keep
       the size at 88, and only the offset checks would notice. */
    uint32_t frame_rate_den;
    uint32_t frame_rate_num;
    /* Fills the last 4 bytes, so that 84 becomes 88, a multiple of 8. */
    uint32_t addon_tail;
} TavrinDeckLinkCaptureFrame;

/* The three tables begin with the same 24 bytes: four 32-bit numbers and the id pointer. Four
   function pointers of 8 bytes follow here, which gives 24 + 32 = 56. */
typedef struct TavrinDeckLinkApi {
    uint32_t abi_version;
    uint32_t struct_size;
    uint32_t flags;
    /* Spells out the gap that would otherwise arise before the 8-byte pointer at offset 16. */
    uint32_t padding;
    const char* addon_id;
    /* Success is a result of 0 together with a handle that is not null. That handle goes into the
       other calls and is given back through close. */
    int (*open)(void** handle, char* error, uint32_t error_size);
    void (*close)(void* handle, char* error, uint32_t error_size);
    /* The caller owns the array and passes its length as capacity; the number of records comes
       back through count, and 0 means success. */
    int (*list_devices)(void* handle, TavrinDeckLinkDevice* records, uint32_t capacity,
                        uint32_t* count, char* error, uint32_t error_size);
    /* device_slot and direction are taken from a channel record, so list_channels comes before it. */
    int (*list_modes)(void* handle, uint32_t device_slot, uint32_t direction,
                      TavrinDeckLinkMode* modes, uint32_t capacity, uint32_t* count, char* error,
                      uint32_t error_size);
} TavrinDeckLinkApi;

/* Nine function pointers after the common 24 bytes: 24 + 72 = 96. The controller refuses the
   add-on if one of them is null. */
typedef struct TavrinDeckLinkMediaApi {
    uint32_t abi_version;
    uint32_t struct_size;
    uint32_t flags;
    uint32_t padding;
    const char* addon_id;
    int (*list_channels)(void* handle, TavrinDeckLinkChannelInfo* records, uint32_t capacity,
                         uint32_t* count, char* error, uint32_t error_size);
    int (*start_capture)(void* handle, const TavrinDeckLinkStreamOptions* options, char* error,
                         uint32_t error_size);
    int (*read_capture)(void* handle, TavrinDeckLinkCaptureFrame* frame, uint32_t wait_ms,
                        char* error, uint32_t error_size);
    void (*stop_capture)(void* handle, char* error, uint32_t error_size);
    int (*open_output)(void* handle, const TavrinDeckLinkStreamOptions* options, char* error,
                       uint32_t error_size);
    int (*send_video)(void* handle, const void* pixels, uint32_t width, uint32_t height,
                      int64_t time, char* error, uint32_t error_size);
    int (*send_audio)(void* handle, const float* samples, uint64_t frames, int64_t time,
                      char* error, uint32_t error_size);
    int (*finish_audio)(void* handle, char* error, uint32_t error_size);
    void (*close_output)(void* handle, char* error, uint32_t error_size);
} TavrinDeckLinkMediaApi;

/* Two function pointers after the common part: 24 + 16 = 40. The flags must equal those of the
   media table, or this table is ignored. */
typedef struct TavrinDeckLinkOutputApi {
    uint32_t abi_version;
    uint32_t struct_size;
    uint32_t flags;
    uint32_t padding;
    const char* addon_id;
    int (*preroll_output)(void* handle, const TavrinDeckLinkStreamOptions* options,
                          int64_t start_time, char* error, uint32_t error_size);
    /* Takes an array of handles, so one call can start several outputs. */
    int (*start_outputs)(void* const* handles, uint32_t count, char* error, uint32_t error_size);
} TavrinDeckLinkOutputApi;

/* The exported symbols are cast to these types, so their signatures must match exactly. A getter
   may return null, which the controller treats as a refused table. */
typedef const TavrinDeckLinkApi* (*TavrinDeckLinkGetApi)(uint32_t abi_version);
typedef const TavrinDeckLinkMediaApi* (*TavrinDeckLinkGetMediaApi)(uint32_t abi_version);
typedef const TavrinDeckLinkOutputApi* (*TavrinDeckLinkGetOutputApi)(uint32_t abi_version);

#ifdef __cplusplus
/* C++ and C11 spell the compile-time check differently. The expression doubles as the message, so
   a failed build shows which size or offset moved. */
#define TAVRIN_DECKLINK_CHECK(expression) static_assert(expression, #expression)
#else
#define TAVRIN_DECKLINK_CHECK(expression) _Static_assert(expression, #expression)
#endif

/* The layout is the contract: every offset is checked on both sides. */
TAVRIN_DECKLINK_CHECK(sizeof(TavrinDeckLinkStreamOptions) == 32);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkStreamOptions, connection) == 4);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkStreamOptions, channel) == 8);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkStreamOptions, mode) == 12);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkStreamOptions, device) == 16);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkStreamOptions, start_time) == 24);
/* A size check alone would miss two fields of equal width changing places, hence the offsets as
   well. */
TAVRIN_DECKLINK_CHECK(sizeof(TavrinDeckLinkMode) == 168);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkMode, width) == 8);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkMode, height) == 12);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkMode, name) == 36);
TAVRIN_DECKLINK_CHECK(sizeof(TavrinDeckLinkDevice) == 280);
TAVRIN_DECKLINK_CHECK(sizeof(TavrinDeckLinkChannelInfo) == 288);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkChannelInfo, connection) == 12);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkChannelInfo, device) == 16);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkChannelInfo, channel) == 24);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkChannelInfo, available) == 28);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkChannelInfo, name) == 32);
TAVRIN_DECKLINK_CHECK(sizeof(TavrinDeckLinkCaptureFrame) == 88);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkCaptureFrame, video_bytes) == 20);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkCaptureFrame, video_data) == 24);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkCaptureFrame, video_time) == 32);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkCaptureFrame, video_duration) == 40);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkCaptureFrame, audio_data) == 48);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkCaptureFrame, audio_frames) == 56);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkCaptureFrame, no_signal) == 60);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkCaptureFrame, audio_time) == 64);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkCaptureFrame, field_dominance) == 72);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkCaptureFrame, frame_rate_den) == 76);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkCaptureFrame, frame_rate_num) == 80);
/* The table sizes assume 8-byte pointers, so a 32-bit build stops here. The same 56, 96 and 40 are
   the minimum sizes the controller tests when it loads an add-on, so they have to change together. */
TAVRIN_DECKLINK_CHECK(sizeof(TavrinDeckLinkApi) == 56);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkApi, addon_id) == 16);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkApi, list_modes) == 48);
TAVRIN_DECKLINK_CHECK(sizeof(TavrinDeckLinkMediaApi) == 96);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkMediaApi, list_channels) == 24);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkMediaApi, close_output) == 88);
TAVRIN_DECKLINK_CHECK(sizeof(TavrinDeckLinkOutputApi) == 40);
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkOutputApi, preroll_output) == 24);
/* The last pointer starts at 32 and ends at 40, the end of the table. */
TAVRIN_DECKLINK_CHECK(offsetof(TavrinDeckLinkOutputApi, start_outputs) == 32);

#ifdef __cplusplus
}
#endif

#endif
