#pragma once

#include <QString>

// The GStreamer runtime the controller runs on. A development build uses the machine's
// GStreamer; an installation whose "share/tavrin/tavrin-runtime.json" says "selfContained"
// uses only its own plug-ins ("lib/tavrin/gstreamer-1.0") and scanner
// ("libexec/tavrin/gst-plugin-scanner"). Everything here changes the process environment, so
// it runs on the main thread before GStreamer is initialised and before other threads exist.

namespace tavrin {

inline constexpr char kRuntimeMarkerFile[] = "tavrin-runtime.json";
inline constexpr char kPluginScannerFile[] = "gst-plugin-scanner";
inline constexpr char kDevelopmentRegistryFile[] = "gstreamer-registry.bin";
inline constexpr char kBundledRegistryFile[] = "gstreamer-bundled-registry.bin";

// Operator message shown alone in the bare error window when the runtime check fails
// (source "SYSTEM", empty detail).
inline constexpr char kMediaRuntimeMissingTextId[] = "startup.gstreamer_runtime_missing";
inline constexpr char kMediaRuntimeMissingText[] = "The GStreamer runtime could not be found.";

// Points "GST_REGISTRY_1_0" at "gstreamer-registry.bin" (development) or
// "gstreamer-bundled-registry.bin" (an installation with a runtime marker) in the
// per-application cache directory, creating that directory; leaves the variable alone when the
// directory cannot be created. Start-up step after the settings location. An empty
// `programDirectory` stands for the running program's directory.
void configureGStreamerRegistryLocation(const QString& programDirectory = QString());

// Without a runtime marker: true, nothing changed. With one: false (and a critical
// "BUNDLED_RUNTIME ..." log line, nothing changed) when the marker does not say
// {"selfContained": true} or the plug-in folder or an executable scanner is missing; otherwise
// the plug-in path, an empty system path and the scanner are set and the result is true.
// On false, start-up shows only the bare error window with kMediaRuntimeMissingTextId and never
// initialises GStreamer.
bool configureBundledMediaRuntime(const QString& programDirectory = QString());

}  // namespace tavrin
