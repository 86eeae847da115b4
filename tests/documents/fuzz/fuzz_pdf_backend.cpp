// Loads each input as a PDF file and renders every page: documents are parsed in the controller
// process next to ON AIR, so the backend must survive any file.
#include "documents/pdf_document_backend.h"

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir directory;
    static const QString path = directory.filePath(QStringLiteral("input.pdf"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    PdfDocumentBackend backend;
    if (!backend.load(path))
        return 0;
    for (int page = 0; page < backend.pageCount(); ++page) {
        backend.pagePointSize(page);
        backend.pageLabel(page);
        // Small canvases keep the run fast; the fit and the painting are the same at any size.
        backend.renderPage(page, QSize(192, 108));
    }
    return 0;
}
