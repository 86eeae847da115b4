#include "playlist/thumbnail_pdf.h"

#include <QPainter>
#include <QPdfDocument>

namespace {

constexpr int kMaxCanvasWidth = 1920;
constexpr int kMaxCanvasHeight = 1080;

QString loadErrorText(QPdfDocument::Error error) {
    switch (error) {
        case QPdfDocument::Error::FileNotFound:
            return QStringLiteral("The PDF file was not found.");
        case QPdfDocument::Error::InvalidFileFormat:
            return QStringLiteral("The file is not a valid PDF document.");
        case QPdfDocument::Error::IncorrectPassword:
        case QPdfDocument::Error::UnsupportedSecurityScheme:
            return QStringLiteral("The PDF document is protected.");
        case QPdfDocument::Error::DataNotYetAvailable:
            return QStringLiteral("The PDF document could not be read completely.");
        default:
            return QStringLiteral("The PDF document could not be opened.");
    }
}

void setError(QString* errorText, const QString& text) {
    if (errorText) {
        *errorText = text;
    }
}

}  // namespace

QImage generatePdfThumbnail(const QString& path, const QSize& size, QString* errorText) {
    setError(errorText, QString());
    if (size.width() < 1 || size.height() < 1) {
        setError(errorText, QStringLiteral("The PDF thumbnail size is invalid."));
        return {};
    }
    QPdfDocument document;
    const QPdfDocument::Error loaded = document.load(path);
    if (loaded != QPdfDocument::Error::None) {
        setError(errorText, loadErrorText(loaded));
        return {};
    }
    if (size.width() > kMaxCanvasWidth || size.height() > kMaxCanvasHeight) {
        setError(errorText, QStringLiteral("The PDF page canvas may not exceed 1920×1080."));
        return {};
    }
    const QSizeF pagePoints = document.pagePointSize(0);
    if (document.pageCount() < 1 || pagePoints.width() <= 0 || pagePoints.height() <= 0) {
        setError(errorText, QStringLiteral("The first PDF page could not be rendered."));
        return {};
    }
    QSize pageSize = pagePoints.scaled(QSizeF(size), Qt::KeepAspectRatio).toSize();
    pageSize = pageSize.expandedTo(QSize(1, 1)).boundedTo(size);
    const QImage page = document.render(0, pageSize);
    if (page.isNull()) {
        setError(errorText, QStringLiteral("The first PDF page could not be rendered."));
        return {};
    }
    QImage canvas(size, QImage::Format_RGBA8888);
    canvas.fill(Qt::black);
    QPainter painter(&canvas);
    const QRect pageArea(
        QPoint((size.width() - pageSize.width()) / 2, (size.height() - pageSize.height()) / 2),
        pageSize);
    painter.fillRect(pageArea, Qt::white);
    painter.drawImage(pageArea.topLeft(), page);
    painter.end();
    return canvas;
}
