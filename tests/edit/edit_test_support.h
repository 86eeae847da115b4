#pragma once

// Media made at test time and the polling an owner of the EDIT player does, for the EDIT tests.

#include "edit/edit_player.h"

#include <gst/gst.h>

#include <QColor>
#include <QString>

#include <functional>

namespace tavrin::test::edit {

// GStreamer initialised; the engine's audio elements registered by the player itself.
void initialize();

// 3 s of 320x180 red H.264 at 60 fps with a 1 kHz stereo tone at -6 dBFS (AAC), key frames
// every 10 frames.
QString redClip60();
// 2 s of a 320x240 test pattern, VP8 at 25 fps in WebM, no sound.
QString vp8Clip25();
// 3 s of a 1 kHz stereo tone at -6 dBFS, 48 kHz 16-bit WAV.
QString toneWav();
// A 64x48 red PNG.
QString redPng();
// 2 s of H.264 at 25 fps, `width` x `height`, each quarter of the picture in its own colour:
// red top left, green top right, blue bottom left, yellow bottom right.
QString cornersClip(int width, int height);

// The colour a pixel of the corners clip shows: "red", "green", "blue", "yellow", "black" or
// "other".
QString cornerColour(const QColor& colour);

// The duration GstDiscoverer (the library behind gst-discoverer-1.0) reports, -1 when none.
qint64 discovererDurationMs(const QString& path);

// "tavrinedittestgate": an identity bin whose way down to NULL the test controls. With
// holdReady its PAUSED -> READY change waits until releaseGate(); with refuseNull its way down
// fails (at PAUSED -> READY, after the hold). reachedHold() tells that a stop has arrived at the
// hold.
GstElement* makeGate(bool holdReady, bool refuseNull);
void releaseGate(GstElement* gate);
bool reachedHold(GstElement* gate);

// The named element inside the player's video or audio sink bin (a new reference), or null.
GstElement* sinkElement(EditPlayer& player, const char* name);

// Runs the owner's UI tick (processBusMessages every 10 ms) until `done` or the time is up.
bool tickUntil(EditPlayer& player, const std::function<bool()>& done, int timeoutMs = 20'000);
// Loads and ticks until the media is ready; false on a failure or the time running out.
bool loadAndWait(EditPlayer& player, const QString& path);
// Waits until the pipeline has no state change pending.
bool settled(EditPlayer& player, int timeoutMs = 10'000);
// Requests the shutdown and waits for its stop, so the player releases its pipeline.
bool shutDown(EditPlayer& player);

}  // namespace tavrin::test::edit
