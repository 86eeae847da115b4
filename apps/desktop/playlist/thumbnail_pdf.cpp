#include "playlist/thumbnail_pdf.h"

#include "documents/pdf_document_backend.h"

QImage generatePdfThumbnail(const QString& path, const QSize& size, QString* errorText) {
    auto report = [errorText](const QString& text) {
        if (errorText)
            *errorText = text;
    };
    report(QString());
    if (size.width() < 1 || size.height() < 1) {
        report(QStringLiteral("The PDF thumbnail size is invalid."));
        return {};
    }
    PdfDocumentBackend backend;
    if (!backend.load(path)) {
        report(backend.errorDetail());
        return {};
    }
    QImage page = backend.renderPage(0, size);
    if (page.isNull()) {
        report(backend.errorDetail().isEmpty()
                   ? QStringLiteral("The first PDF page could not be rendered.")
                   : backend.errorDetail());
        return {};
    }
    return page;
}
