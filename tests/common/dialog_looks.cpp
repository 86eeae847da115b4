/*
 * Measures how clearly something is drawn in a part of a picture, without knowing what it is. Both
 * measures clip the area to the picture, take its commonest colour as the background and compare
 * each pixel with that. Contrast uses the luminance of WCAG, while the count of drawn pixels uses
 * Qt's grey value, so the two can rank colours differently.
 */
#include "common/dialog_looks.h"

#include "common/tavrin_test.h"

#include <QColor>
#include <QDir>
#include <QHash>

#include <algorithm>
#include <cmath>

namespace tavrin::test {
namespace {

double relativeLuminance(QRgb pixel) {
    const auto linear = [](int channel) {
        // Undoes the sRGB curve, since the weights below apply to linear light.
        const double c = channel / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(pixel)) + 0.7152 * linear(qGreen(pixel))
           + 0.0722 * linear(qBlue(pixel));
}

// The area must lie inside the picture; both callers clip it first. Between equally common colours
// the hash order decides.
QRgb commonestInside(const QImage& picture, const QRect& area) {
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        // Alpha is forced to opaque so that one colour is not counted apart by its alpha.
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[picture.pixel(x, y) | 0xff000000u];
    }
    QRgb commonest = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            commonest = it.key();
        }
    }
    return commonest;
}

}  // namespace

QString screenshotDirectory() {
    const QString directory = QDir::cleanPath(buildRoot() + QStringLiteral("/../screenshots"));
    QDir().mkpath(directory);
    return directory;
}

double contrastInside(const QImage& picture, const QRect& area) {
    const QRect inside = area.intersected(picture.rect());
    if (inside.isEmpty())
        return 1.0;
    const double background = relativeLuminance(commonestInside(picture, inside));
    // Starting at the background makes a plain area come out as 1.0.
    double farthest = background;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const double luminance = relativeLuminance(picture.pixel(x, y));
            if (std::abs(luminance - background) > std::abs(farthest - background))
                farthest = luminance;
        }
    }
    // The lighter one goes on top, so light on dark counts like dark on light. Black and white
    // give 1.05 / 0.05 = 21.
    return (std::max(background, farthest) + 0.05) / (std::min(background, farthest) + 0.05);
}

int drawnPixelsInside(const QImage& picture, const QRect& area) {
    const QRect inside = area.intersected(picture.rect());
    if (inside.isEmpty())
        return 0;
    const int background = qGray(commonestInside(picture, inside));
    int drawn = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            // On a white background (255) a pixel counts from grey 190 down. Two colours of nearly
            // the same grey do not count as different, however unlike their hues.
            if (std::abs(qGray(picture.pixel(x, y)) - background) > 64)
                ++drawn;
        }
    }
    return drawn;
}

}  // namespace tavrin::test
