/*
 * Implements the network-video add-on interface as a loopback inside one process: what a sender
 * sends is copied into the queue of every receiver whose source name and kind match. Senders,
 * receivers, switches and the call log are static, so all contexts share them under one lock. A
 * receive call waits for a delivery, empties the queue and hands the frames to its callbacks after
 * unlocking. Tests use control() to make chosen calls fail or hang, and the log to see which calls
 * were made.
 */
#define _GNU_SOURCE
#include "nvtest_addon.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_SENDERS 32
#define MAX_RECEIVERS 32
/* When this many items wait in a receiver, the oldest is dropped for a new one. */
#define QUEUE_LENGTH 64

/* One queued frame. The bytes member owns the copied data; the data pointer inside video or sound
   still refers to the sender's memory until receive points it at the copy. */
typedef struct Item {
    int audio;
    TavrinNetworkVideoFrame video;
    TavrinNetworkAudioFrame sound;
    void* bytes;
} Item;

typedef struct Sender {
    int used;
    void* context;
    char name[512];
    char full[768];
} Sender;

typedef struct Receiver {
    int used;
    void* context;
    int audio;
    char source[768];
    Item queue[QUEUE_LENGTH];
    /* The queue is a ring: head is the oldest item, and the next one goes to (head + count) % 64. */
    int head, count;
} Receiver;

/* Guards the tables, switches and log. It is not recursive, so helpers such as logLine run with it
   already held, and callbacks run only after it is released. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static Sender senders[MAX_SENDERS];
static Receiver receivers[MAX_RECEIVERS];
static int64_t switchTable, switchCreate, switchSender, switchDiscovery, switchReceive, switchHang;
static char* logText;
static size_t logSize;
static char* logCopy;
static int contexts;

/* The caller holds the lock. The 2 stands for the space and the newline: "create" with an empty
   name adds 6 + 0 + 2 = 8 characters. One more byte is allocated for the terminator, which logSize
   does not count, so the next line overwrites it. */
static void logLine(const char* verb, const char* name) {
    size_t add = strlen(verb) + strlen(name) + 2;
    logText = realloc(logText, logSize + add + 1);
    snprintf(logText + logSize, add + 1, "%s %s\n", verb, name);
    logSize += add;
}

static void* create(char* error, unsigned errorSize) {
    pthread_mutex_lock(&lock);
    const int64_t how = switchCreate;
    logLine("create", "");
    pthread_mutex_unlock(&lock);
    if (how == 1)
        return NULL;
    /* Fills the whole error buffer without a terminator, so the host must limit its reading to the
       size it passed. */
    if (how == 2) {
        memset(error, 'x', errorSize);
        return NULL;
    }
    pthread_mutex_lock(&lock);
    /* A context is just a number, compared and never dereferenced. Counting up first makes the
       earliest one 1, because 0 would look like a failure. */
    void* context = (void*)(intptr_t)(++contexts);
    pthread_mutex_unlock(&lock);
    return context;
}

/* The caller holds the lock. Copies still waiting are freed from the head onward, wrapping at the
   end: head 62 with three items frees 62, 63 and 0. */
static void destroyReceiverLocked(Receiver* receiver) {
    while (receiver->count > 0) {
        free(receiver->queue[receiver->head].bytes);
        receiver->head = (receiver->head + 1) % QUEUE_LENGTH;
        --receiver->count;
    }
    receiver->used = 0;
}

static void destroy(void* context) {
    pthread_mutex_lock(&lock);
    /* Senders and receivers the host left open go with their context. Frames they already sent
       stay with receivers of other contexts, which own their copies. */
    for (int i = 0; i < MAX_SENDERS; ++i)
        if (senders[i].used && senders[i].context == context)
            senders[i].used = 0;
    for (int i = 0; i < MAX_RECEIVERS; ++i)
        if (receivers[i].used && receivers[i].context == context)
            destroyReceiverLocked(&receivers[i]);
    logLine("destroy", "");
    pthread_mutex_unlock(&lock);
}

static int32_t listSources(void* context, TavrinNetworkVideoSourceCallback found, void* user) {
    (void)context;
    char names[MAX_SENDERS][768];
    int count = 0;
    pthread_mutex_lock(&lock);
    const int working = switchDiscovery == 0;
    for (int i = 0; i < MAX_SENDERS; ++i)
        if (senders[i].used)
            memcpy(names[count++], senders[i].full, sizeof names[0]);
    pthread_mutex_unlock(&lock);
    if (!working)
        return 0;
    /* The null and the empty name come first on purpose of testing: a host has to cope with both
       before the real names. The lock is already released, so the callback may call back into the
       add-on. */
    found(user, NULL);
    found(user, "");
    for (int i = 0; i < count; ++i)
        found(user, names[i]);
    return 1;
}

static void* createSender(void* context, const char* name) {
    pthread_mutex_lock(&lock);
    logLine("create_sender", name);
    Sender* made = NULL;
    /* With the switch set the call is logged but returns null, the same result as when all 32
       slots are taken. */
    if (!switchSender) {
        for (int i = 0; i < MAX_SENDERS && !made; ++i) {
            if (senders[i].used)
                continue;
            made = &senders[i];
            made->used = 1;
            made->context = context;
            snprintf(made->name, sizeof made->name, "%s", name);
            /* The zeroed buffer and the size less one keep the host name terminated even if it is
               cut. The name "Out" on host "studio" becomes "studio (Out)", which is what receivers
               must ask for. */
            char host[256] = "";
            gethostname(host, sizeof host - 1);
            snprintf(made->full, sizeof made->full, "%s (%s)", host, name);
        }
    }
    pthread_mutex_unlock(&lock);
    return made;
}

static void destroySender(void* context, void* sender) {
    (void)context;
    pthread_mutex_lock(&lock);
    Sender* s = sender;
    logLine("destroy_sender", s->name);
    s->used = 0;
    pthread_mutex_unlock(&lock);
}

static const char* senderSourceName(void* context, void* sender) {
    (void)context;
    /* Points into the sender's slot, so the text changes once the slot is given to another sender. */
    return ((Sender*)sender)->full;
}

static void deliver(Sender* sender, const Item* item, size_t bytes) {
    pthread_mutex_lock(&lock);
    for (int i = 0; i < MAX_RECEIVERS; ++i) {
        Receiver* r = &receivers[i];
        if (!r->used || r->audio != item->audio || strcmp(r->source, sender->full) != 0)
            continue;
        /* With head 5 and 64 items, slot 5 is freed, head becomes 6 and count 63, and the new item
           goes to (6 + 63) % 64 = 5. */
        if (r->count == QUEUE_LENGTH) {
            free(r->queue[r->head].bytes);
            r->head = (r->head + 1) % QUEUE_LENGTH;
            --r->count;
        }
        Item* slot = &r->queue[(r->head + r->count) % QUEUE_LENGTH];
        *slot = *item;
        /* Each receiver gets its own copy, so the sender may reuse its buffer at once. An empty
           frame still asks for one byte, as malloc(0) may return null. */
        slot->bytes = malloc(bytes ? bytes : 1);
        memcpy(slot->bytes,
               item->audio ? (const void*)item->sound.data : (const void*)item->video.data, bytes);
        ++r->count;
    }
    /* All receivers wait on one condition, so all are woken and each looks at its own queue again. */
    pthread_cond_broadcast(&arrived);
    pthread_mutex_unlock(&lock);
}

static void sendVideo(void* context, void* sender, const TavrinNetworkVideoFrame* frame) {
    (void)context;
    char line[600];
    snprintf(line, sizeof line, "%s %u %lld", ((Sender*)sender)->name, frame->has_alpha,
             (long long)frame->timestamp);
    /* Logged before delivery, so whoever receives the frame already finds its line in the log. */
    pthread_mutex_lock(&lock);
    logLine("send_video", line);
    pthread_mutex_unlock(&lock);
    Item item = {0};
    item.video = *frame;
    /* The cast comes first so that the product is formed in size_t; a stride of 7680 and 1080 rows
       make 8,294,400 bytes. */
    deliver(sender, &item, (size_t)frame->stride * frame->height);
}

static void sendAudio(void* context, void* sender, const TavrinNetworkAudioFrame* frame) {
    (void)context;
    pthread_mutex_lock(&lock);
    logLine("send_audio", ((Sender*)sender)->name);
    pthread_mutex_unlock(&lock);
    Item item = {0};
    item.audio = 1;
    item.sound = *frame;
    /* Counts the samples of all channels: 480 frames of 2 channels are 480 * 2 * 4 = 3840 bytes. */
    deliver(sender, &item, (size_t)frame->frames * frame->channels * sizeof(float));
}

static void* createReceiver(void* context, const char* source, bool audio) {
    pthread_mutex_lock(&lock);
    logLine(audio ? "create_receiver audio" : "create_receiver video", source);
    Receiver* made = NULL;
    for (int i = 0; i < MAX_RECEIVERS && !made; ++i) {
        if (receivers[i].used)
            continue;
        made = &receivers[i];
        /* Clears the head and count left by the slot's last user. The source need not exist yet,
           since names are compared only when something is sent. */
        memset(made, 0, sizeof *made);
        made->used = 1;
        made->context = context;
        made->audio = audio;
        snprintf(made->source, sizeof made->source, "%s", source);
    }
    pthread_mutex_unlock(&lock);
    return made;
}

static void destroyReceiver(void* context, void* receiver) {
    (void)context;
    pthread_mutex_lock(&lock);
    destroyReceiverLocked(receiver);
    pthread_mutex_unlock(&lock);
}

static int32_t receive(void* context, void* receiver, bool audio,
                       TavrinNetworkVideoFrameCallback video, TavrinNetworkAudioFrameCallback sound,
                       void* user, unsigned timeoutMs) {
    (void)context;
    (void)audio;
    Receiver* r = receiver;
    pthread_mutex_lock(&lock);
    /* Blocks past any timeout until control() sets hang back to 0 and broadcasts. */
    while (switchHang)
        pthread_cond_wait(&arrived, &lock);
    /* The switch holds the number of failures left, shared by all receivers: after 2, the next two
       calls return -1 and the third works. */
    if (switchReceive > 0) {
        --switchReceive;
        pthread_mutex_unlock(&lock);
        return -1;
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    /* The wait takes an absolute time with less than a full second in tv_nsec. 1500 ms added to
       700,000,000 ns gives 2,200,000,000, carried over as 2 seconds and 200,000,000 ns. */
    until.tv_nsec += (long)timeoutMs * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    /* A wake-up may be meant for another receiver, so the queue is checked again against the same
       deadline. Running out of time is no error: the call returns 0 without a callback. */
    while (r->count == 0 && pthread_cond_timedwait(&arrived, &lock, &until) == 0) {
    }
    Item taken[QUEUE_LENGTH];
    int count = r->count;
    for (int i = 0; i < count; ++i) {
        taken[i] = r->queue[r->head];
        r->head = (r->head + 1) % QUEUE_LENGTH;
    }
    /* From here the local array owns the bytes, so destroying the receiver can't free them a
       second time. */
    r->count = 0;
    pthread_mutex_unlock(&lock);
    for (int i = 0; i < count; ++i) {
        if (taken[i].audio) {
            taken[i].sound.data = taken[i].bytes;
            sound(user, &taken[i].sound);
        } else {
            taken[i].video.data = taken[i].bytes;
            video(user, &taken[i].video);
        }
        /* The data is valid only during the callback; a host that needs it longer has to copy it. */
        free(taken[i].bytes);
    }
    return 0;
}

static void control(const char* key, int64_t value) {
    pthread_mutex_lock(&lock);
    if (!strcmp(key, "table"))
        switchTable = value;
    else if (!strcmp(key, "create"))
        switchCreate = value;
    else if (!strcmp(key, "sender"))
        switchSender = value;
    else if (!strcmp(key, "discovery"))
        switchDiscovery = value;
    else if (!strcmp(key, "receive"))
        switchReceive = value;
    else if (!strcmp(key, "hang"))
        switchHang = value;
    /* Wakes calls waiting in receive so that they read the hang switch again. An unknown key
       changes nothing. */
    pthread_cond_broadcast(&arrived);
    pthread_mutex_unlock(&lock);
}

static const char* callLog(void) {
    pthread_mutex_lock(&lock);
    free(logCopy);
    /* Returns a copy because the next logged line may move the buffer. The text stays valid until
       the next call. The length limit matters after clearLog, which leaves the old characters in
       place. */
    logCopy = strndup(logText ? logText : "", logSize);
    pthread_mutex_unlock(&lock);
    return logCopy;
}

static void clearLog(void) {
    pthread_mutex_lock(&lock);
    logSize = 0;
    pthread_mutex_unlock(&lock);
}

static NvTestApi table = {
    {TAVRIN_NETWORK_VIDEO_ABI, sizeof(NvTestApi), TAVRIN_NETWORK_VIDEO_ADDON_ID, create, destroy,
     listSources, createSender, destroySender, senderSourceName, sendVideo, sendAudio,
     createReceiver, destroyReceiver, receive},
    control,
    callLog,
    clearLog,
};
/* Static because the host keeps the pointer that the entry function returns. */
static NvTestApi variant;

/* Writes one line to the file the test names, so a test sees whether this code ever ran. */
__attribute__((constructor)) static void loaded(void) {
    /* Runs as soon as the library is loaded, before the entry function can be looked up. Each load
       appends a line, so a test can count them. */
    const char* marker = getenv("NVTEST_LOAD_MARKER");
    if (!marker)
        return;
    FILE* file = fopen(marker, "a");
    if (file) {
        fputs("loaded\n", file);
        fclose(file);
    }
}

#ifndef NVTEST_NO_ENTRY
__attribute__((visibility("default"))) const TavrinNetworkVideoApi* tavrin_network_video_get_api(
    unsigned abi) {
    if (abi != TAVRIN_NETWORK_VIDEO_ABI)
        return NULL;
    pthread_mutex_lock(&lock);
    const int64_t how = switchTable;
    pthread_mutex_unlock(&lock);
    if (how == 0)
        return &table.base;
    /* Starts from the working table and spoils one field by the switch: 1 the struct size, 2 the
       add-on id, 3 a missing function, 4 the ABI version. Any other value leaves the copy intact. */
    variant = table;
    if (how == 1)
        variant.base.struct_size = 100;
    else if (how == 2)
        variant.base.addon_id = "tavrin-decklink-addon";
    else if (how == 3)
        variant.base.send_audio = NULL;
    else if (how == 4)
        variant.base.abi_version = 3;
    return &variant.base;
}
#else
/* The build without an entry still loads and runs its constructor, but looking up the usual entry
   name in it fails. */
__attribute__((visibility("default"))) int tavrin_network_video_other_entry(void) {
    return 0;
}
#endif
