#include "main_window/previous_session_record.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Input: the content of the note a failed close leaves for the next start, as that start reads
// it. Whatever it accepts has a valid time and a reason to show.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<tavrin::UnsavedSessionRecord> record =
        tavrin::parseUnsavedSessionRecord(bytes);
    if (!record)
        return 0;
    if (!record->failedAt.isValid() || record->reason.trimmed().isEmpty())
        std::abort();
    return 0;
}
