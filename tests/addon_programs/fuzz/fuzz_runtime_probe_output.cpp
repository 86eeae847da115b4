#include "addons/runtime_probe_output.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray output(reinterpret_cast<const char*>(data), qsizetype(size));
    const tavrin::addons::RuntimeProbeOutcome outcome =
        tavrin::addons::readRuntimeProbeOutput(output, 0, true);
    if (outcome.detail.size() > 2048 || outcome.state.isEmpty())
        __builtin_trap();
    if (outcome.state == QLatin1String("error") && !outcome.detail.isEmpty()
        && !output.contains("error"))
        __builtin_trap();
    return 0;
}
