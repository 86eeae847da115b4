#include "platform/video/preview_video_sink.h"

namespace tavrin::platform {

namespace {

struct Entry {
    const char* platform;
    PreviewVideoSink sink;
};

constexpr Entry kSinks[] = {
    // No UI platform at all: nothing to show in, the frames are still kept.
    {"", {"fakesink", "enable-last-sample=true sync=true", false, false}},
    {"xcb", {"ximagesink", "", true, true}},
    {"offscreen", {"fakesink", "enable-last-sample=true sync=true", false, false}},
    {"minimal", {"fakesink", "enable-last-sample=true sync=true", false, false}},
};

// Any other platform (a Wayland session, say) still gets a picture through the generic sink.
constexpr PreviewVideoSink kFallback{"autovideosink", "", true, true};

}  // namespace

PreviewVideoSink previewVideoSink(const QString& platformName) {
    for (const Entry& entry : kSinks) {
        if (platformName == QLatin1String(entry.platform))
            return entry.sink;
    }
    return kFallback;
}

QString previewVideoSinkDescription(const QString& platformName, const QString& name) {
    const PreviewVideoSink sink = previewVideoSink(platformName);
    QString description;
    if (sink.needsConverter)
        description += QStringLiteral("videoconvert ! ");
    description += QLatin1String(sink.factory) + QStringLiteral(" name=") + name;
    if (*sink.properties)
        description += QLatin1Char(' ') + QLatin1String(sink.properties);
    return description;
}

}  // namespace tavrin::platform
