/* The table of the network-video add-on, ABI 2. Shared by the controller and add-ons written in
 * C, so both sides compile against the same layout. */
#ifndef TAVRIN_NETWORK_VIDEO_ADDON_API_H
#define TAVRIN_NETWORK_VIDEO_ADDON_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the binary contract between the program and the add-on: the identifying constants, the
   frame layouts, the callbacks and the function table. The program resolves the entry symbol,
   passes it the ABI number and gets the table; `create` then yields the context that the other
   functions take first. Senders and receivers are opaque pointers made and destroyed through that
   table. The assertions at the end stop the build when a layout shifts. */
#define TAVRIN_NETWORK_VIDEO_ABI 2u
#define TAVRIN_NETWORK_VIDEO_ADDON_ID "tavrin-network-video-addon"
#define TAVRIN_NETWORK_VIDEO_ENTRY "tavrin_network_video_get_api"
/* Size of the buffer the program passes to `create` for its error text. */
#define TAVRIN_NETWORK_VIDEO_ERROR_SIZE 1024u

/* Members may not be moved, resized or inserted without changing the layout asserted below. The
   program copies the pixels inside its frame callback and keeps no pointer to them. */
typedef struct TavrinNetworkVideoFrame {
    const uint8_t* data; /* BGRA rows, top to bottom */
    uint32_t width;
    uint32_t height;
    /* Bytes from one row to the next, which may exceed width * 4 when rows are padded. */
    uint32_t stride;
    /* The rate is a fraction, such as 30000/1001; the receiving side drops frames where either
       part is 0. */
    uint32_t frame_rate_n;
    uint32_t frame_rate_d;
    /* Nonzero makes the receiving side label the pixels BGRA, zero BGRx, where the fourth byte is
       ignored. */
    uint32_t has_alpha;
    int64_t timestamp; /* 100 ns units since the Unix epoch; 0, negative or INT64_MAX: none */
} TavrinNetworkVideoFrame;

/* Samples are 32-bit floats, and sample c of frame i sits at data[i * channels + c]. */
typedef struct TavrinNetworkAudioFrame {
    const float* data; /* interleaved */
    uint32_t sample_rate;
    uint32_t channels;
    /* Counted per channel: 480 frames of stereo are 960 floats. */
    uint32_t frames;
    /* Fills bytes 20 to 23, so the 8-byte timestamp starts at 24 without hidden padding. */
    uint32_t reserved;
    int64_t timestamp;
} TavrinNetworkAudioFrame;

/* `user` is the pointer given along with the callback, handed back so that a plain C function can
   find its object. */
typedef void (*TavrinNetworkVideoSourceCallback)(void* user, const char* name);
typedef void (*TavrinNetworkVideoFrameCallback)(void* user, const TavrinNetworkVideoFrame* frame);
typedef void (*TavrinNetworkAudioFrameCallback)(void* user, const TavrinNetworkAudioFrame* frame);

/* The order of the members is the contract, since both sides find a function by its offset. The
   program rejects a table in which one of the functions is null. */
typedef struct TavrinNetworkVideoApi {
    uint32_t abi_version;
    /* Lets the program refuse a table shorter than the one it was built with. */
    uint32_t struct_size;
    const char* addon_id;
    void* (*create)(char* error, unsigned error_size);
    void (*destroy)(void* context);
    int32_t (*list_sources)(void* context, TavrinNetworkVideoSourceCallback found, void* user);
    void* (*create_sender)(void* context, const char* name);
    void (*destroy_sender)(void* context, void* sender);
    const char* (*sender_source_name)(void* context, void* sender);
    void (*send_video)(void* context, void* sender, const TavrinNetworkVideoFrame* frame);
    void (*send_audio)(void* context, void* sender, const TavrinNetworkAudioFrame* frame);
    void* (*create_receiver)(void* context, const char* source_name, bool audio);
    void (*destroy_receiver)(void* context, void* receiver);
    /* The program treats a negative result as a lost receiver, destroys it and creates another;
       other results make it call again. */
    int32_t (*receive)(void* context, void* receiver, bool audio,
                       TavrinNetworkVideoFrameCallback video, TavrinNetworkAudioFrameCallback sound,
                       void* user, unsigned timeout_ms);
} TavrinNetworkVideoApi;

typedef const TavrinNetworkVideoApi* (*TavrinNetworkVideoGetApi)(unsigned abi_version);

#ifdef __cplusplus
/* C++ and C11 spell the compile-time check differently, and this header must build as both. */
#define TAVRIN_NV_ASSERT(condition, text) static_assert(condition, text)
#else
#define TAVRIN_NV_ASSERT(condition, text) _Static_assert(condition, text)
#endif

TAVRIN_NV_ASSERT(sizeof(void*) == 8, "64-bit pointers");
/* Two 4-byte numbers, the id pointer and eleven function pointers: 8 + 8 + 88 = 104. */
TAVRIN_NV_ASSERT(sizeof(TavrinNetworkVideoApi) == 104, "table size");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoApi, struct_size) == 4, "struct_size");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoApi, addon_id) == 8, "addon_id");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoApi, create) == 16, "create");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoApi, destroy) == 24, "destroy");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoApi, list_sources) == 32, "list_sources");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoApi, create_sender) == 40, "create_sender");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoApi, destroy_sender) == 48, "destroy_sender");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoApi, sender_source_name) == 56, "source name");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoApi, send_video) == 64, "send_video");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoApi, send_audio) == 72, "send_audio");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoApi, create_receiver) == 80, "create_receiver");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoApi, destroy_receiver) == 88, "destroy_receiver");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoApi, receive) == 96, "receive");
TAVRIN_NV_ASSERT(sizeof(TavrinNetworkVideoFrame) == 40, "video frame size");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoFrame, width) == 8, "width");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoFrame, height) == 12, "height");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoFrame, stride) == 16, "stride");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoFrame, frame_rate_n) == 20, "frame_rate_n");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoFrame, frame_rate_d) == 24, "frame_rate_d");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoFrame, has_alpha) == 28, "has_alpha");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkVideoFrame, timestamp) == 32, "video timestamp");
TAVRIN_NV_ASSERT(sizeof(TavrinNetworkAudioFrame) == 32, "audio frame size");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkAudioFrame, sample_rate) == 8, "sample_rate");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkAudioFrame, channels) == 12, "channels");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkAudioFrame, frames) == 16, "frames");
TAVRIN_NV_ASSERT(offsetof(TavrinNetworkAudioFrame, timestamp) == 24, "audio timestamp");

#undef TAVRIN_NV_ASSERT

#ifdef __cplusplus
}
#endif

#endif
