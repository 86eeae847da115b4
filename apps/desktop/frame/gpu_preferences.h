#pragma once

#include <QString>

class QSettings;

// The operator's GPU choice: the adapter the program compositor should use and whether video
// is decoded in software. Stored in the settings file, taken over once at start-up; a change
// takes effect at the next start.

namespace tavrin {

struct GpuPreferences {
    QString adapterId;  // empty: automatic choice
    bool softwareDecoding = false;

    friend bool operator==(const GpuPreferences&, const GpuPreferences&) = default;
};

inline constexpr char kGpuAdapterIdKey[] = "video/gpuAdapterId";
inline constexpr char kSoftwareDecodingKey[] = "video/softwareDecoding";

// The stored values.
GpuPreferences readGpuPreferences(const QSettings& settings);

// Writes both keys, all or nothing: false, with the stored values unchanged, when the settings
// cannot be synchronised or written.
bool saveGpuPreferences(QSettings& settings, const GpuPreferences& preferences);

// Takes the stored values over into the application properties "gpu.startupAdapterId" and
// "gpu.startupSoftwareDecoding" once per process ("gpu.preferencesFrozen"). Start-up calls it
// right after the GStreamer registry location, before the application log starts.
void freezeGpuPreferences();

// The values frozen at start-up (freezing them first if needed); empty and false without an
// application object.
GpuPreferences startupGpuPreferences();

}  // namespace tavrin
