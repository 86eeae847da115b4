// The return monitor's reader over any block content: the input's first 32 bytes give the
// frame and control fields (sequences, stamp age, size, control length), the rest is the
// control document and the start of the pixels. A tick takes what it accepts, then the window
// paints it; neither may crash or read outside the block.

#include "operator_monitor_reader.h"
#include "shared/operator_monitor_frame.h"

#include <QApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

namespace monitor = tavrin::monitor;

// What survives from one input to the next: the application, the block and the widget are made
// once, while the reader is new for each input.
struct World {
    std::unique_ptr<QApplication> app;
    tavrin::OperatorMonitorSharedFrame* block = nullptr;
    std::unique_ptr<OperatorMonitorWidget> widget;
    std::FILE* sink = nullptr;
};

// Builds the world on the first call and leaves it allocated, so no destructor runs at exit. The
// platform variable has to be set before QApplication is constructed, because the platform plugin
// is chosen there.
World& world() {
    static World* made = [] {
        auto* w = new World;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps a reference to argc and uses argv for its whole life, so these must
        // outlive the lambda.
        static int argc = 1;
        static char name[] = "fuzz_operator_monitor";
        static char* argv[] = {name, nullptr};
        w->app = std::make_unique<QApplication>(argc, argv);
        w->block = static_cast<tavrin::OperatorMonitorSharedFrame*>(
            ::operator new(monitor::kBlockBytes, std::align_val_t(64)));
        // Zeroing comes before the mutexes are initialised; done later it would wipe them.
        std::memset(static_cast<void*>(w->block), 0, monitor::kBlockBytes);
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&w->block->frameMutex.mutex, &attributes);
        pthread_mutex_init(&w->block->controlMutex.mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
        w->widget = std::make_unique<OperatorMonitorWidget>();
        w->widget->resize(480, 270);
        w->sink = std::fopen("/dev/null", "w");
        return w;
    }();
    return *made;
}

// Bytes past the end of the input read as zero. A four-byte value at offset 3 of a five-byte input
// takes two bytes and leaves the other two zero.
template <typename T>
T read(const uint8_t* data, size_t size, size_t offset) {
    T value{};
    if (offset < size)
        std::memcpy(&value, data + offset, std::min(sizeof(T), size - offset));
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    tavrin::OperatorMonitorSharedFrame* block = w.block;
    const std::int64_t now = 1'000'000;
    // Magic and version stay valid for each input, so the variation goes into the other fields.
    block->magic = monitor::kMagic;
    block->version = monitor::kVersion;
    block->frameSequence = read<std::uint8_t>(data, size, 0);
    // The offset is signed: the stamp lies between 32,767 ms before now and 32,768 ms after it.
    block->frameTimeMs = now - read<std::int16_t>(data, size, 1);
    // The ranges reach 2047 by 1199, past the 1920 by 1080 that the publisher accepts, so
    // oversized frames occur too.
    block->width = read<std::uint32_t>(data, size, 3) % 2048;
    block->height = read<std::uint32_t>(data, size, 7) % 1200;
    block->controlSequence = read<std::uint8_t>(data, size, 11);
    // Reaches 19,999, so lengths above the 16,384-byte document limit are tried as well.
    block->controlLength = read<std::uint32_t>(data, size, 12) % 20'000;
    const size_t rest = size > 32 ? size - 32 : 0;
    const uint8_t* tail = data + (size > 32 ? 32 : size);
    // The block is reused, so a longer document from an earlier input has to be cleared first.
    std::memset(block->controlJson, 0, sizeof block->controlJson);
    std::memcpy(block->controlJson, tail, std::min(rest, sizeof block->controlJson));
    std::memcpy(block->pixels, tail, std::min(rest, monitor::kPixelBytes));

    OperatorMonitorReader reader;
    reader.block = block;
    reader.widget = w.widget.get();
    reader.title = QStringLiteral("t");
    reader.output = w.sink;
    reader.diagnostics = true;
    // The start lies 0 to 65,535 ms before now.
    reader.start(now - read<std::uint16_t>(data, size, 16));
    reader.tick(now);
    (void)w.widget->grab();
    // The widget is shared, so this frame must not stay in it for the next input.
    w.widget->clearFrame();
    return 0;
}
