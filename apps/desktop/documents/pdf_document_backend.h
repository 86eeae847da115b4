#pragma once

#include <QImage>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <memory>

class QPdfDocument;

// Kind of the last failure of a PDF backend; stored as an int in import results.
enum class PdfDocumentError : int {
    None = 0,
    FileNotFound = 1,
    InvalidDocument = 2,
    PasswordRequired = 3,
    UnsupportedSecurity = 4,
    PageLimitExceeded = 5,
    LoadFailed = 6,
    PageOutOfRange = 7,
    RenderFailed = 8
};

// One PDF document opened through Qt's PDF module: the only reader of PDF files in the
// controller. Pages render fitted and centred into a canvas of at most 1920×1080, black around a
// white page area. Failures leave a kind and a fixed English text that callers pass on. No
// locking: each user owns its backend and uses it from one thread.
class PdfDocumentBackend {
public:
    static constexpr int kMaxPages = 1000;
    static constexpr int kMaxCanvasWidth = 1920;
    static constexpr int kMaxCanvasHeight = 1080;

    PdfDocumentBackend();
    ~PdfDocumentBackend();
    PdfDocumentBackend(const PdfDocumentBackend&) = delete;
    PdfDocumentBackend& operator=(const PdfDocumentBackend&) = delete;

    bool load(const QString& path, const QString& password = QString());
    void close();
    bool isLoaded() const;
    QString filePath() const { return filePath_; }
    int pageCount() const;
    // (-1 × -1) for a page that is not valid.
    QSizeF pagePointSize(int page) const;
    QString pageLabel(int page) const;
    // The canvas in ARGB32, or a null image with the error set.
    QImage renderPage(int page, const QSize& canvas);

    PdfDocumentError error() const { return error_; }
    QString errorDetail() const { return errorDetail_; }
    void setError(PdfDocumentError error, const QString& detail);

    // The page fitted into the canvas keeping its aspect: the side that sets the scale is the
    // canvas side exactly, the other is rounded down (at least 1). Invalid (-1 × -1) for empty
    // or non-finite sizes.
    static QSize containedRenderSize(const QSizeF& pagePoints, const QSize& canvas);

private:
    bool pageIsValid(int page) const;
    bool fail(PdfDocumentError error, const QString& detail);

    std::unique_ptr<QPdfDocument> document_;
    QString filePath_;
    PdfDocumentError error_ = PdfDocumentError::None;
    QString errorDetail_;
};
