#pragma once

#include <QString>

// The video sink a preview surface uses on this system, chosen by the Qt platform plug-in that
// runs the UI. autovideosink is never used: its probe of the display devices costs more than a
// second and may pick a sink that shows nothing in a widget.

namespace tavrin::platform {

struct PreviewVideoSink {
    // GStreamer factory name of the sink.
    const char* factory;
    // Launch-text properties of the sink (may be empty).
    const char* properties;
    // The sink takes only a few raw formats, so a converter goes in front of it.
    bool needsConverter;
    // The sink draws into a native window given through the video overlay interface.
    bool embedsInWindow;
};

// `platformName` is QGuiApplication::platformName(): "xcb" embeds ximagesink in the widget's X
// window, "offscreen" and "minimal" keep the frames in a fakesink that holds the last one, so
// still capture and the frame cadence work without a display.
PreviewVideoSink previewVideoSink(const QString& platformName);

// "<converter> ! <factory> name=<name> <properties>", ready to end a launch text.
QString previewVideoSinkDescription(const QString& platformName, const QString& name);

}  // namespace tavrin::platform
