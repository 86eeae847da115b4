#pragma once

// A clip whose every picture tells which frame it is, for the tests that check which frame a
// deck shows: made with ffmpeg in the scratch directory on first use.

#include <QImage>
#include <QString>
#include <QtGlobal>

namespace tavrin::test {

// 6 s of 352x198 H.264 at `numerator`/`denominator` frames per second, no sound, key frames
// every 12 frames. The top third holds eleven upright bars: bar i below 10 is white when bit i of
// the frame number is set, bar 10 is always white. The rest of the picture is one colour of
// full red, green and blue parts that tells the frame number modulo 7 (counterColourCode).
// Empty when ffmpeg failed.
QString counterClip(int numerator, int denominator);

// The frame number the bars of such a picture (or of the whole of it scaled) give; -1 when it
// shows none: too small, a bar neither clearly white nor clearly black, or the last bar not
// white.
int counterFrameNumber(const QImage& picture);

// The colour code of a frame, 1 to 7: bit 0 red, bit 1 green, bit 2 blue.
int counterColourCode(int frameNumber);
// The colour code a pixel of the coloured part shows; 0 for black or a colour in between.
int counterColourCodeOf(QRgb pixel);

// Where frame `number` begins, in ms rounded up: the point a seek shows it from.
qint64 counterFrameStartMs(int number, int numerator, int denominator);

}  // namespace tavrin::test
