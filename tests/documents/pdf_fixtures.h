#pragma once

// PDF fixtures made with ghostscript at test time, and ghostscript's own raster of a page.

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

#include <vector>

namespace tavrin::test::documents {

// Writes `postscript` through ghostscript's pdfwrite to `name` in the scratch directory; extra
// arguments go before the input (passwords). Empty when ghostscript failed.
QString makePdf(const QString& name, const QString& postscript,
                const QStringList& extraArguments = {});

// A document of one full-page colour per entry on pages of `points`.
QString makeColourPdf(const QString& name, const std::vector<QColor>& colours,
                      QSizeF points = QSizeF(960, 540));

// A document of `pages` blank pages.
QString makeBlankPdf(const QString& name, int pages, QSizeF points = QSizeF(595, 842));

// A well-formed document whose page tree has no pages (ghostscript always writes one).
QString makeEmptyPdf(const QString& name);

// Page `page` (0-based) rasterised by ghostscript fitted into exactly `size`; null on failure.
QImage ghostscriptRaster(const QString& pdf, int page, const QSize& size);

// Peak signal-to-noise ratio of two images of one size over RGB, in dB.
double psnr(const QImage& a, const QImage& b);

}  // namespace tavrin::test::documents
