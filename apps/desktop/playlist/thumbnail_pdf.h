#pragma once

#include <QImage>
#include <QSize>
#include <QString>

// The first page of a PDF fitted into exactly `size` (a white page area centred on black), or a
// null image with the reason. Sizes above 1920×1080 are refused. Blocking; any thread, one
// document per call.
QImage generatePdfThumbnail(const QString& path, const QSize& size, QString* errorText = nullptr);
