/* A stand-in for the ATEM add-on. A test steers it through a control file ("key=value" lines,
 * read again at every call, named by TAVRIN_TEST_ATEM_CONTROL) and reads every call in a log file
 * (TAVRIN_TEST_ATEM_LOG), one line per call ending with the calling thread:
 *   "get_api 1", "create 1", "connect 1", "info 1", "poll 1 3", "set_program 1 3", "fade 1 on",
 *   "disconnect 1", "destroy 1"   (the number after the call is the device handle)
 * Keys:
 *   table       0 served as is, 1 struct_size 87, 2 ABI 2, 3 id with one more character,
 *               4 a null set_fade_to_black slot
 *   program     the input the switcher shows (1 unless set)
 *   create      nonzero: create fails
 *   connect, poll, set_program, fade
 *               0 works, 1 fails without a message, 2 fails with a message padded by blanks
 *   info        0 "Test ATEM Mini", 1 fails, 2 a text of blanks */
#define _GNU_SOURCE
#include "switchers/atem_addon_api.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int handles;

static long long control(const char* key, long long fallback) {
    const char* path = getenv("TAVRIN_TEST_ATEM_CONTROL");
    FILE* file = path ? fopen(path, "r") : NULL;
    if (!file)
        return fallback;
    char line[256];
    const size_t length = strlen(key);
    long long value = fallback;
    while (fgets(line, sizeof line, file))
        if (strncmp(line, key, length) == 0 && line[length] == '=')
            value = strtoll(line + length + 1, NULL, 10);
    fclose(file);
    return value;
}

static void logCall(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void logCall(const char* format, ...) {
    const char* path = getenv("TAVRIN_TEST_ATEM_LOG");
    if (!path)
        return;
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    int used = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (used < 0 || used > 400)
        return;
    used +=
        snprintf(line + used, sizeof line - (size_t)used, " @%lu\n", (unsigned long)pthread_self());
    pthread_mutex_lock(&lock);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t written = write(fd, line, (size_t)used);
        (void)written;
        close(fd);
    }
    pthread_mutex_unlock(&lock);
}

static int number(void* handle) {
    return (int)(intptr_t)handle;
}

static int fail(long long how, const char* message, char* error, uint32_t size) {
    if (how == 2)
        snprintf(error, size, "  %s  ", message);
    return 0;
}

static void* create(void) {
    pthread_mutex_lock(&lock);
    const int id = ++handles;
    pthread_mutex_unlock(&lock);
    logCall("create %d", id);
    return control("create", 0) ? NULL : (void*)(intptr_t)id;
}

static void destroy(void* handle) {
    logCall("destroy %d", number(handle));
}

static int connectSwitcher(void* handle, const char* target, char* error, uint32_t size) {
    logCall("connect %d%s", number(handle), target && *target ? " with a target" : "");
    const long long how = control("connect", 0);
    return how ? fail(how, "USB device busy", error, size) : 1;
}

static void disconnectSwitcher(void* handle) {
    logCall("disconnect %d", number(handle));
}

static int info(void* handle, char* text, uint32_t textSize, char* error, uint32_t errorSize) {
    (void)error;
    (void)errorSize;
    logCall("info %d", number(handle));
    const long long how = control("info", 0);
    if (how == 1)
        return 0;
    snprintf(text, textSize, "%s", how == 2 ? "    " : "Test ATEM Mini");
    return 1;
}

static int pollProgram(void* handle, int64_t* input, char* error, uint32_t size) {
    const long long how = control("poll", 0);
    const long long program = control("program", 1);
    logCall("poll %d %lld", number(handle), how ? -1 : program);
    if (how)
        return fail(how, "Program input unreadable", error, size);
    *input = program;
    return 1;
}

static int setProgram(void* handle, int64_t input, char* error, uint32_t size) {
    logCall("set_program %d %lld", number(handle), (long long)input);
    const long long how = control("set_program", 0);
    return how ? fail(how, "Program bus locked", error, size) : 1;
}

static int setFadeToBlack(void* handle, bool on, char* error, uint32_t size) {
    logCall("fade %d %s", number(handle), on ? "on" : "off");
    const long long how = control("fade", 0);
    return how ? fail(how, "Fade refused", error, size) : 1;
}

static TavrinSwitcherAddonApi table;

__attribute__((visibility("default"))) const TavrinSwitcherAddonApi* tavrin_switcher_addon_get_api(
    uint32_t abi_version) {
    logCall("get_api %u", abi_version);
    const long long how = control("table", 0);
    TavrinSwitcherAddonApi served = {
        TAVRIN_SWITCHER_ADDON_ABI,
        (uint32_t)sizeof(TavrinSwitcherAddonApi),
        TAVRIN_ATEM_ADDON_ID,
        NULL,
        create,
        destroy,
        connectSwitcher,
        disconnectSwitcher,
        info,
        pollProgram,
        setProgram,
        setFadeToBlack,
    };
    if (how == 1)
        served.struct_size = 87;
    else if (how == 2)
        served.abi_version = 2;
    else if (how == 3)
        served.addon_id = TAVRIN_ATEM_ADDON_ID "x";
    else if (how == 4)
        served.set_fade_to_black = NULL;
    pthread_mutex_lock(&lock);
    table = served;
    pthread_mutex_unlock(&lock);
    return &table;
}
