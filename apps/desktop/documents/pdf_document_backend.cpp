/*
 * Wraps one QPdfDocument and turns its pages into opaque images of the exact canvas size. Loading
 * starts from a fresh document, probes the file, parses it and checks the page count; the path is
 * stored only once all of that has passed. Rendering computes the fitted size, lets Qt rasterise
 * the page at that size and composes it onto a black canvas. A failed load or render leaves its
 * reason in the shared error fields, and the next successful one clears them, so read them right
 * after the failing call.
 */
#include "documents/pdf_document_backend.h"

#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPdfDocument>

#include <cmath>

namespace {

QString pageDoesNotExist() {
    return QStringLiteral("The requested PDF page does not exist.");
}

// An error without a case of its own, None included, becomes LoadFailed. load() relies on this
// when the document is not ready yet reports no error.
std::pair<PdfDocumentError, QString> mapLoadError(QPdfDocument::Error error) {
    switch (error) {
        case QPdfDocument::Error::DataNotYetAvailable:
            return {PdfDocumentError::LoadFailed,
                    QStringLiteral("The PDF document did not finish loading.")};
        case QPdfDocument::Error::FileNotFound:
            return {PdfDocumentError::FileNotFound,
                    QStringLiteral("The PDF file could not be found.")};
        case QPdfDocument::Error::InvalidFileFormat:
            return {PdfDocumentError::InvalidDocument,
                    QStringLiteral("The selected file is not a valid PDF document.")};
        case QPdfDocument::Error::IncorrectPassword:
            return {PdfDocumentError::PasswordRequired,
                    QStringLiteral("The PDF document requires the correct password.")};
        case QPdfDocument::Error::UnsupportedSecurityScheme:
            return {PdfDocumentError::UnsupportedSecurity,
                    QStringLiteral("The PDF document uses an unsupported security scheme.")};
        default:
            return {PdfDocumentError::LoadFailed,
                    QStringLiteral("The PDF document could not be loaded.")};
    }
}

}  // namespace

PdfDocumentBackend::PdfDocumentBackend() : document_(std::make_unique<QPdfDocument>()) {}

// Defined here because the unique_ptr needs the complete QPdfDocument type, which the header only
// forward-declares.
PdfDocumentBackend::~PdfDocumentBackend() = default;

// Always returns false, so load() can record the reason and leave in one statement.
bool PdfDocumentBackend::fail(PdfDocumentError error, const QString& detail) {
    setError(error, detail);
    return false;
}

void PdfDocumentBackend::setError(PdfDocumentError error, const QString& detail) {
    error_ = error;
    errorDetail_ = detail;
}

// Replaces the whole QPdfDocument, so no password or status of the previous document carries over
// into the next load.
void PdfDocumentBackend::close() {
    document_ = std::make_unique<QPdfDocument>();
    filePath_.clear();
    setError(PdfDocumentError::None, QString());
}

// Whatever was open before is gone even when the new load fails; after a failure filePath() is
// empty and isLoaded() is false.
bool PdfDocumentBackend::load(const QString& path, const QString& password) {
    close();
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || !info.isFile())
        return fail(PdfDocumentError::FileNotFound,
                    QStringLiteral("The PDF file could not be found."));
    const QString absolute = info.absoluteFilePath();
    {
        // The probe reports an unreadable file with the system's reason instead of a generic load
        // error. Its scope closes the handle before Qt opens the file.
        QFile probe(absolute);
        if (!probe.open(QIODevice::ReadOnly))
            return fail(PdfDocumentError::LoadFailed,
                        QStringLiteral("The PDF file could not be opened for reading: %1")
                            .arg(probe.errorString()));
    }
    // The password has to be in place before load(), which uses it to open the file.
    document_->setPassword(password);
    const QPdfDocument::Error loaded = document_->load(absolute);
    // Takes the error by value, so closing the document first cannot change what gets mapped.
    auto failLoaded = [this](QPdfDocument::Error error) {
        document_->close();
        const auto [kind, text] = mapLoadError(error);
        return fail(kind, text);
    };
    if (loaded != QPdfDocument::Error::None)
        return failLoaded(loaded);
    const int pages = document_->pageCount();
    // Qt 6.4 refuses a document without pages with status Error but no error of its own.
    const bool pageless = document_->error() == QPdfDocument::Error::None && pages < 1;
    // A pageless document is let through here so that the next test can report it as
    // InvalidDocument with its own text.
    if (document_->status() != QPdfDocument::Status::Ready && !pageless)
        return failLoaded(document_->error());
    if (pages < 1) {
        document_->close();
        return fail(PdfDocumentError::InvalidDocument,
                    QStringLiteral("The PDF document contains no pages."));
    }
    // A document of exactly 1000 pages passes, one of 1001 is refused.
    if (pages > kMaxPages) {
        document_->close();
        return fail(PdfDocumentError::PageLimitExceeded,
                    QStringLiteral("The PDF document exceeds the %1-page limit.").arg(kMaxPages));
    }
    filePath_ = absolute;
    setError(PdfDocumentError::None, QString());
    return true;
}

bool PdfDocumentBackend::isLoaded() const {
    if (!document_ || document_->status() != QPdfDocument::Status::Ready)
        return false;
    const int pages = document_->pageCount();
    return pages >= 1 && pages <= kMaxPages;
}

int PdfDocumentBackend::pageCount() const {
    return isLoaded() ? document_->pageCount() : 0;
}

// Page numbers are zero-based: with 3 pages, 0 to 2 are valid. An unready document has no valid
// page.
bool PdfDocumentBackend::pageIsValid(int page) const {
    return document_ && document_->status() == QPdfDocument::Status::Ready && page >= 0
           && page < document_->pageCount();
}

// An invalid page is answered by the return value alone; the stored error stays as it was.
// pageLabel() behaves the same way.
QSizeF PdfDocumentBackend::pagePointSize(int page) const {
    if (!pageIsValid(page))
        return QSizeF(-1, -1);
    return document_->pagePointSize(page);
}

QString PdfDocumentBackend::pageLabel(int page) const {
    if (!pageIsValid(page))
        return {};
    return document_->pageLabel(page);
}

// The smaller of the two scales wins, so neither side exceeds the canvas. A 595×842 page on
// 1920×1080 has scales of about 3.227 and 1.283; the height decides, and 595 × 1.283 rounds down
// to 763, giving 763×1080.
QSize PdfDocumentBackend::containedRenderSize(const QSizeF& page, const QSize& canvas) {
    const QSize invalid(-1, -1);
    const double pw = page.width();
    const double ph = page.height();
    if (!std::isfinite(pw) || !std::isfinite(ph) || !(pw > 0) || !(ph > 0) || canvas.width() <= 0
        || canvas.height() <= 0)
        return invalid;
    const double scaleX = canvas.width() / pw;
    const double scaleY = canvas.height() / ph;
    const double scale = std::min(scaleX, scaleY);
    // Dividing by a minute page side can overflow to infinity even though the side itself is
    // finite and positive.
    if (!std::isfinite(scale) || !(scale > 0))
        return invalid;
    // The side that sets the scale is the canvas side; flooring its product could lose a pixel
    // (1079 for 1080) to rounding.
    auto side = [](double length) {
        // The floor of 1 keeps a very thin page visible, and the upper cap keeps the cast to int
        // in range before the result is limited to the canvas.
        const double floored = std::floor(length);
        return floored < 1.0 ? 1 : static_cast<int>(std::min(floored, 1.0e9));
    };
    if (scaleX <= scaleY)
        return QSize(canvas.width(), std::min(side(ph * scale), canvas.height()));
    return QSize(std::min(side(pw * scale), canvas.width()), canvas.height());
}

QImage PdfDocumentBackend::renderPage(int page, const QSize& canvas) {
    if (!pageIsValid(page)) {
        setError(PdfDocumentError::PageOutOfRange, pageDoesNotExist());
        return {};
    }
    if (canvas.width() < 1 || canvas.width() > kMaxCanvasWidth || canvas.height() < 1
        || canvas.height() > kMaxCanvasHeight) {
        setError(PdfDocumentError::RenderFailed,
                 QStringLiteral("The PDF render canvas must not exceed 1920x1080."));
        return {};
    }
    const QSize fitted = containedRenderSize(document_->pagePointSize(page), canvas);
    if (!fitted.isValid()) {
        setError(PdfDocumentError::RenderFailed, QStringLiteral("The PDF page size is invalid."));
        return {};
    }
    const QImage rendered = document_->render(page, fitted);
    // The white area and the centring are computed from the fitted size, so a render of another
    // size would not line up with them.
    if (rendered.isNull() || rendered.size() != fitted) {
        setError(PdfDocumentError::RenderFailed,
                 QStringLiteral("The PDF page could not be rendered."));
        return {};
    }
    QImage result(canvas, QImage::Format_ARGB32);
    if (result.isNull()) {
        setError(PdfDocumentError::RenderFailed,
                 QStringLiteral("The PDF render canvas could not be allocated."));
        return {};
    }
    // A new QImage holds uninitialised pixels; the opaque black fill also forms the bars beside or
    // above the page.
    result.fill(QColor(0, 0, 0, 255));
    QPainter painter(&result);
    if (!painter.isActive()) {
        setError(PdfDocumentError::RenderFailed,
                 QStringLiteral("The PDF render canvas could not be painted."));
        return {};
    }
    // Integer division puts an odd spare pixel on the right or bottom: a 763-pixel-wide page on
    // 1920 starts at x = 578, leaving 579 on the right.
    const QPoint origin((canvas.width() - fitted.width()) / 2,
                        (canvas.height() - fitted.height()) / 2);
    // White goes down before the page so that transparent parts of the render show as paper and
    // not as the black canvas.
    painter.fillRect(QRect(origin, fitted), QColor(255, 255, 255, 255));
    painter.drawImage(origin, rendered);
    painter.end();
    setError(PdfDocumentError::None, QString());
    return result;
}
