#pragma once

// Measures of what a dialog shows, for the tests that look at dialogs under every skin, and the
// folder their pictures go to.

#include <QImage>
#include <QRect>
#include <QString>

namespace tavrin::test {

// build/screenshots beside the build trees, made when missing: pictures for a person to look
// at, never read by a test.
QString screenshotDirectory();

// The contrast ratio (1 to 21, as WCAG counts it) between the commonest colour inside `area` of
// `picture`, its background, and the colour inside it that differs most from that: how well a
// text or an icon drawn there stands out.
double contrastInside(const QImage& picture, const QRect& area);

// How many pixels inside `area` differ clearly (by more than a quarter of the grey scale) from
// the commonest colour there: the size of what is drawn on a background.
int drawnPixelsInside(const QImage& picture, const QRect& area);

}  // namespace tavrin::test
