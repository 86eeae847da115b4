/*
 * Paints a picture of eight vertical bars in memory, so that tests can publish a known frame and
 * check its colours afterwards.
 */
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>

// Eight vertical bars, the order of the usual test pattern.
inline const QColor kBarColours[8] = {Qt::white,   Qt::yellow, Qt::cyan, Qt::green,
                                      Qt::magenta, Qt::red,    Qt::blue, Qt::black};

inline QImage colourBars(int width = 1920, int height = 1080) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    // The width is the difference of two rounded-down edges, so the bars meet without gaps: at
    // width 10, bar 3 covers columns 3 and 4.
    for (int k = 0; k < 8; ++k)
        painter.fillRect(QRect(k * width / 8, 0, (k + 1) * width / 8 - k * width / 8, height),
                         kBarColours[k]);
    return image;
}
