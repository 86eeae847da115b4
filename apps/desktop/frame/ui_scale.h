#pragma once

#include <QSize>
#include <QSizeF>
#include <QString>

// The controller is laid out for a 1920x1080 desktop. The UI scale shrinks or grows every fixed
// pixel length widget code writes; the UI text size is an accessibility step that enlarges text
// only. Both are process-wide and belong to the GUI thread.

namespace tavrin {

// The scale that fits the controller's design onto a screen: the smallest of screen width / 1920,
// screen height / 1080, available width / 1886 and available height / 805; 1.0 when any
// dimension is 0 or less.
double controllerScaleForGeometry(const QSizeF& screenSize, const QSizeF& availableSize);

// Stores a finite value greater than 0, otherwise 1.0.
void setUiScale(double scale);
double uiScale();

// A length at the UI scale, rounded half away from zero; a non-zero length keeps its sign and
// at least one pixel.
int scalePx(int px);
QSize scaleSize(int width, int height);

// The text size step, clamped to 0...2, and its factor 1.0, 1.2 or 1.4.
void setUiTextSize(int step);
int uiTextSize();
double uiTextScale();

// A text pixel size at the UI scale and the text scale; at least 1.
int scaleTextPx(int px);

// Every "px" and "pt" length of the sheet multiplied by `factor`; a factor of 1 returns the
// sheet unchanged.
QString scaledStyleSheet(const QString& styleSheet, double factor);

// Font sizes multiplied by the text scale (except in the blocks of the compact read-outs that
// must keep their size), then every length by the UI scale.
QString scaledStyleSheet(const QString& styleSheet);

}  // namespace tavrin
