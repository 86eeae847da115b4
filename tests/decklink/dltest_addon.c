/* The test DeckLink add-on (see dltest_addon.h). Every instance of one load shares the
 * switches and the call log. */
#include "dltest_addon.h"

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int64_t sw_table, sw_open, sw_channels, sw_open_output, sw_send_video, sw_preroll, sw_read,
    sw_no_signal, sw_audio_only, sw_clock_back, sw_bad_uyvy, sw_hold_listing;
static char* call_log_text;
static size_t call_log_size;
static char* call_log_copy;
static char dump_dir[512];

static void log_call(const char* format, ...) __attribute__((format(printf, 1, 2)));
#include <stdarg.h>
static void log_call(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    pthread_mutex_lock(&lock);
    size_t length = strlen(line);
    char* grown = realloc(call_log_text, call_log_size + length + 2);
    if (grown) {
        call_log_text = grown;
        memcpy(call_log_text + call_log_size, line, length);
        call_log_text[call_log_size + length] = '\n';
        call_log_size += length + 1;
        call_log_text[call_log_size] = 0;
    }
    pthread_mutex_unlock(&lock);
}

static int64_t take(int64_t* counter) {
    pthread_mutex_lock(&lock);
    int64_t value = *counter;
    if (value > 0)
        --*counter;
    pthread_mutex_unlock(&lock);
    return value;
}

static int64_t get(const int64_t* value) {
    pthread_mutex_lock(&lock);
    int64_t result = *value;
    pthread_mutex_unlock(&lock);
    return result;
}

static int64_t now_100ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 10000000 + now.tv_nsec / 100;
}

static void message(char* error, uint32_t size, const char* text) {
    if (error && size)
        snprintf(error, size, "%s", text);
}

typedef struct Handle {
    int capturing;
    TavrinDeckLinkStreamOptions options;
    int output_open;
    int64_t frame_index;
    int64_t origin;
    int64_t clock_shift;
    uint8_t* pixels;
    int32_t* samples;
} Handle;

static int dl_open(void** handle, char* error, uint32_t error_size) {
    int64_t mode = get(&sw_open);
    if (mode != 0)
        log_call("open_failed");
    if (mode == 1)
        return 1;
    if (mode == 2) {
        message(error, error_size, "Test add-on: no driver.");
        return 1;
    }
    if (mode == 3) {
        memset(error, 'x', error_size);
        return 1;
    }
    *handle = calloc(1, sizeof(Handle));
    log_call("open");
    return *handle ? 0 : 1;
}

static void dl_close(void* handle, char* error, uint32_t error_size) {
    (void)error;
    (void)error_size;
    Handle* h = handle;
    free(h->pixels);
    free(h->samples);
    free(h);
    log_call("close");
}

static int dl_list_devices(void* handle, TavrinDeckLinkDevice* records, uint32_t capacity,
                           uint32_t* count, char* error, uint32_t error_size) {
    (void)handle;
    (void)records;
    (void)error;
    (void)error_size;
    while (get(&sw_hold_listing)) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    *count = capacity < 2 ? capacity : 2;
    return 0;
}

static void set_mode(TavrinDeckLinkMode* mode, uint32_t id, int width, int height,
                     const char* name) {
    mode->struct_size = sizeof(TavrinDeckLinkMode);
    mode->id = id;
    mode->width = width;
    mode->height = height;
    snprintf(mode->name, sizeof mode->name, "%s", name);
}

static int dl_list_modes(void* handle, uint32_t slot, uint32_t direction, TavrinDeckLinkMode* modes,
                         uint32_t capacity, uint32_t* count, char* error, uint32_t error_size) {
    (void)handle;
    (void)slot;
    (void)direction;
    (void)error;
    (void)error_size;
    if (capacity < 3)
        return 1;
    set_mode(&modes[0], DLTEST_MODE_1080, 1920, 1080, "1080p25");
    set_mode(&modes[1], DLTEST_MODE_720, 1280, 720, "720p50");
    /* Too wide for the controller: never listed. */
    set_mode(&modes[2], 99, 4097, 2160, "too wide");
    *count = 3;
    return 0;
}

typedef struct ChannelSpec {
    int64_t device;
    uint32_t channel;
    uint32_t connection;
    uint32_t direction;
    const char* name;
} ChannelSpec;

static const ChannelSpec channel_specs[] = {
    {DLTEST_DEVICE_A, 0, 1, 2, "Test Card A"}, {DLTEST_DEVICE_A, 1, 1, 2, "Test Card A"},
    {DLTEST_DEVICE_A, 0, 1, 1, "Test Card A"}, {DLTEST_DEVICE_A, 0, 2, 1, "Test Card A"},
    {DLTEST_DEVICE_B, 0, 1, 2, "Test Card B"}, {DLTEST_DEVICE_B, 1, 1, 2, "Test Card B"},
    {DLTEST_DEVICE_B, 1, 2, 2, "Test Card B"}, {DLTEST_DEVICE_B, 0, 1, 1, "Test Card B"},
};

static int dl_list_channels(void* handle, TavrinDeckLinkChannelInfo* records, uint32_t capacity,
                            uint32_t* count, char* error, uint32_t error_size) {
    (void)handle;
    (void)error;
    (void)error_size;
    int64_t mode = get(&sw_channels);
    uint32_t n = 0;
    if (mode != 1) {
        for (uint32_t i = 0; i < sizeof channel_specs / sizeof channel_specs[0] && n < capacity;
             ++i) {
            const ChannelSpec* spec = &channel_specs[i];
            TavrinDeckLinkChannelInfo* record = &records[n++];
            record->struct_size = sizeof *record;
            record->device_slot = i;
            record->direction = spec->direction;
            record->connection = spec->connection;
            record->device = spec->device;
            record->channel = spec->channel;
            record->available = !(mode == 2 && i == 0);
            snprintf(record->name, sizeof record->name, "%s", spec->name);
        }
    }
    *count = n;
    return 0;
}

static int dl_start_capture(void* handle, const TavrinDeckLinkStreamOptions* options, char* error,
                            uint32_t error_size) {
    (void)error;
    (void)error_size;
    Handle* h = handle;
    h->options = *options;
    h->capturing = 1;
    h->origin = now_100ns();
    h->pixels = calloc(DLTEST_CAPTURE_WIDTH * 4 * DLTEST_CAPTURE_HEIGHT, 1);
    h->samples = calloc(1920 * 2, sizeof(int32_t));
    log_call("start_capture %lld/%u/%u/%u", (long long)options->device, options->channel,
             options->connection, options->mode);
    return h->pixels && h->samples ? 0 : 1;
}

static int dl_read_capture(void* handle, TavrinDeckLinkCaptureFrame* frame, uint32_t wait_ms,
                           char* error, uint32_t error_size) {
    (void)error;
    (void)error_size;
    Handle* h = handle;
    if (take(&sw_read) > 0)
        return 1;
    /* Frame k is due 40 ms after frame k - 1. */
    int64_t due = h->origin + h->frame_index * 400000;
    int64_t wait = due - now_100ns();
    if (wait > 0) {
        int64_t limit = (int64_t)wait_ms * 10000;
        struct timespec pause = {0, (long)((wait < limit ? wait : limit) * 100)};
        nanosleep(&pause, NULL);
        if (wait > limit)
            return 0;
    }
    if (get(&sw_no_signal)) {
        frame->no_signal = 1;
        h->frame_index++;
        return 0;
    }
    int64_t k = h->frame_index++;
    if (get(&sw_clock_back) && k == 5)
        h->clock_shift -= 100000000;
    int64_t time = h->origin + k * 400000 + h->clock_shift;
    for (int i = 0; i < 1920; ++i) {
        double phase = 2.0 * M_PI * 1000.0 * (double)(k * 1920 + i) / 48000.0;
        int32_t value = (int32_t)(sin(phase) * 0.5 * 2147483647.0);
        h->samples[2 * i] = value;
        h->samples[2 * i + 1] = value;
    }
    frame->audio_data = h->samples;
    frame->audio_frames = 1920;
    frame->audio_time = time;
    if (get(&sw_audio_only))
        return 0;
    /* A pattern whose blue byte is the frame number. */
    for (int i = 0; i < DLTEST_CAPTURE_WIDTH * DLTEST_CAPTURE_HEIGHT; ++i) {
        h->pixels[4 * i] = (uint8_t)k;
        h->pixels[4 * i + 1] = (uint8_t)(i % DLTEST_CAPTURE_WIDTH);
        h->pixels[4 * i + 2] = (uint8_t)(i / DLTEST_CAPTURE_WIDTH);
        h->pixels[4 * i + 3] = 255;
    }
    frame->width = DLTEST_CAPTURE_WIDTH;
    frame->height = DLTEST_CAPTURE_HEIGHT;
    frame->video_data = h->pixels;
    frame->video_time = time;
    frame->video_duration = 400000;
    frame->frame_rate_num = 25;
    frame->frame_rate_den = 1;
    if (get(&sw_bad_uyvy)) {
        frame->pixel_format = TAVRIN_DECKLINK_PIXEL_UYVY;
        frame->row_bytes = DLTEST_CAPTURE_WIDTH * 2;
        frame->video_bytes = frame->row_bytes * DLTEST_CAPTURE_HEIGHT - 2;
    } else {
        frame->pixel_format = TAVRIN_DECKLINK_PIXEL_BGRA;
        frame->row_bytes = DLTEST_CAPTURE_WIDTH * 4;
        frame->video_bytes = frame->row_bytes * DLTEST_CAPTURE_HEIGHT;
    }
    return 0;
}

static void dl_stop_capture(void* handle, char* error, uint32_t error_size) {
    (void)error;
    (void)error_size;
    Handle* h = handle;
    h->capturing = 0;
    log_call("stop_capture");
}

static int dl_open_output(void* handle, const TavrinDeckLinkStreamOptions* options, char* error,
                          uint32_t error_size) {
    Handle* h = handle;
    if (take(&sw_open_output) > 0) {
        log_call("open_output_busy %lld/%u", (long long)options->device, options->channel);
        message(error, error_size, "Test add-on: output busy.");
        return 1;
    }
    h->options = *options;
    h->output_open = 1;
    log_call("open_output %lld/%u/%u/%u", (long long)options->device, options->channel,
             options->connection, options->mode);
    return 0;
}

static void dump_path(const Handle* h, const char* suffix, char* path, size_t size) {
    snprintf(path, size, "%s/out_%lld_%u.%s", dump_dir, (long long)h->options.device,
             h->options.channel, suffix);
}

static int dl_send_video(void* handle, const void* pixels, uint32_t width, uint32_t height,
                         int64_t time, char* error, uint32_t error_size) {
    (void)time;
    Handle* h = handle;
    if (h->options.device == DLTEST_DEVICE_B && h->options.channel == 1
        && take(&sw_send_video) > 0) {
        message(error, error_size, "Test add-on: video link lost.");
        return 1;
    }
    pthread_mutex_lock(&lock);
    int dumping = dump_dir[0] != 0;
    char path[700];
    if (dumping)
        dump_path(h, "bgra", path, sizeof path);
    pthread_mutex_unlock(&lock);
    if (dumping) {
        char partial[720];
        snprintf(partial, sizeof partial, "%s.part", path);
        FILE* file = fopen(partial, "wb");
        if (file) {
            fwrite(&width, 4, 1, file);
            fwrite(&height, 4, 1, file);
            fwrite(pixels, 4, (size_t)width * height, file);
            fclose(file);
            rename(partial, path);
        }
    }
    log_call("send_video %lld/%u %ux%u", (long long)h->options.device, h->options.channel, width,
             height);
    return 0;
}

static int dl_send_audio(void* handle, const float* samples, uint64_t frames, int64_t time,
                         char* error, uint32_t error_size) {
    (void)time;
    (void)error;
    (void)error_size;
    Handle* h = handle;
    pthread_mutex_lock(&lock);
    int dumping = dump_dir[0] != 0;
    char path[700];
    if (dumping)
        dump_path(h, "f32", path, sizeof path);
    pthread_mutex_unlock(&lock);
    if (dumping) {
        FILE* file = fopen(path, "ab");
        if (file) {
            fwrite(samples, 8, frames, file);
            fclose(file);
        }
    }
    return 0;
}

static int dl_finish_audio(void* handle, char* error, uint32_t error_size) {
    (void)handle;
    (void)error;
    (void)error_size;
    return 0;
}

static void dl_close_output(void* handle, char* error, uint32_t error_size) {
    (void)error;
    (void)error_size;
    Handle* h = handle;
    h->output_open = 0;
    log_call("close_output %lld/%u", (long long)h->options.device, h->options.channel);
}

static int dl_preroll(void* handle, const TavrinDeckLinkStreamOptions* options, int64_t start,
                      char* error, uint32_t error_size) {
    (void)start;
    Handle* h = handle;
    if (get(&sw_preroll) == 6) {
        message(error, error_size, "Test add-on: no common reference.");
        return TAVRIN_DECKLINK_NOT_SYNCHRONIZABLE;
    }
    h->options = *options;
    h->output_open = 1;
    log_call("preroll_output %lld/%u", (long long)options->device, options->channel);
    return 0;
}

static int dl_start_outputs(void* const* handles, uint32_t count, char* error,
                            uint32_t error_size) {
    (void)handles;
    (void)error;
    (void)error_size;
    log_call("start_outputs %u", count);
    return 0;
}

static void control(const char* key, int64_t value) {
    static const struct {
        const char* key;
        int64_t* target;
    } switches[] = {{"table", &sw_table},
                    {"open", &sw_open},
                    {"channels", &sw_channels},
                    {"open_output", &sw_open_output},
                    {"send_video", &sw_send_video},
                    {"preroll", &sw_preroll},
                    {"read", &sw_read},
                    {"no_signal", &sw_no_signal},
                    {"audio_only", &sw_audio_only},
                    {"clock_back", &sw_clock_back},
                    {"bad_uyvy", &sw_bad_uyvy},
                    {"hold_listing", &sw_hold_listing}};
    pthread_mutex_lock(&lock);
    for (size_t i = 0; i < sizeof switches / sizeof switches[0]; ++i) {
        if (strcmp(switches[i].key, key) == 0)
            *switches[i].target = value;
    }
    pthread_mutex_unlock(&lock);
}

static const char* call_log(void) {
    pthread_mutex_lock(&lock);
    free(call_log_copy);
    call_log_copy = strdup(call_log_text ? call_log_text : "");
    pthread_mutex_unlock(&lock);
    return call_log_copy;
}

static void clear_log(void) {
    pthread_mutex_lock(&lock);
    call_log_size = 0;
    if (call_log_text)
        call_log_text[0] = 0;
    pthread_mutex_unlock(&lock);
}

static void set_dump_dir(const char* directory) {
    pthread_mutex_lock(&lock);
    snprintf(dump_dir, sizeof dump_dir, "%s", directory ? directory : "");
    pthread_mutex_unlock(&lock);
}

static DlTestApi device_table;
static TavrinDeckLinkMediaApi media_table;
static TavrinDeckLinkOutputApi output_table;

static void fill_tables(void) {
    int64_t table = get(&sw_table);
    const char* id = (table == 5) ? TAVRIN_DECKLINK_ADDON_ID : TAVRIN_DECKLINK_TEST_ADDON_ID;
    uint32_t flags = (table == 4) ? 0 : TAVRIN_DECKLINK_FLAG_TEST;
    device_table.base.abi_version = table == 3 ? 2 : TAVRIN_DECKLINK_ABI;
    device_table.base.struct_size = table == 1 ? 55 : (uint32_t)sizeof device_table;
    device_table.base.flags = flags;
    device_table.base.addon_id = id;
    device_table.base.open = dl_open;
    device_table.base.close = dl_close;
    device_table.base.list_devices = dl_list_devices;
    device_table.base.list_modes = dl_list_modes;
    device_table.control = control;
    device_table.call_log = call_log;
    device_table.clear_log = clear_log;
    device_table.set_dump_dir = set_dump_dir;

    media_table.abi_version = TAVRIN_DECKLINK_ABI;
    media_table.struct_size = table == 2 ? 95 : (uint32_t)sizeof media_table;
    media_table.flags = flags;
    media_table.addon_id = id;
    media_table.list_channels = dl_list_channels;
    media_table.start_capture = dl_start_capture;
    media_table.read_capture = dl_read_capture;
    media_table.stop_capture = dl_stop_capture;
    media_table.open_output = dl_open_output;
    media_table.send_video = dl_send_video;
    media_table.send_audio = dl_send_audio;
    media_table.finish_audio = dl_finish_audio;
    media_table.close_output = dl_close_output;

    output_table.abi_version = TAVRIN_DECKLINK_ABI;
    output_table.struct_size = sizeof output_table;
    output_table.flags = table == 6 ? (flags | 4u) : flags;
    output_table.addon_id = id;
    output_table.preroll_output = dl_preroll;
    output_table.start_outputs = dl_start_outputs;
}

EXPORT const TavrinDeckLinkApi* tavrin_decklink_get_api(uint32_t abi_version) {
    if (abi_version != TAVRIN_DECKLINK_ABI)
        return NULL;
    fill_tables();
    return &device_table.base;
}

EXPORT const TavrinDeckLinkMediaApi* tavrin_decklink_get_media_api(uint32_t abi_version) {
    if (abi_version != TAVRIN_DECKLINK_ABI)
        return NULL;
    fill_tables();
    return &media_table;
}

EXPORT const TavrinDeckLinkOutputApi* tavrin_decklink_get_output_api(uint32_t abi_version) {
    if (abi_version != TAVRIN_DECKLINK_ABI || get(&sw_table) == 7)
        return NULL;
    fill_tables();
    return &output_table;
}
