#include "pdf_fixtures.h"

#include "common/tavrin_test.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cmath>

namespace tavrin::test::documents {

namespace {

bool runGhostscript(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("gs"), arguments);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit
           && process.exitCode() == 0;
}

}  // namespace

QString makePdf(const QString& name, const QString& postscript, const QStringList& extraArguments) {
    const QDir scratch(scratchDirectory());
    const QString source = scratch.filePath(name + QStringLiteral(".ps"));
    const QString target = scratch.filePath(name);
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(postscript.toLatin1()) < 0)
        return {};
    file.close();
    QStringList arguments{QStringLiteral("-q"),
                          QStringLiteral("-dNOPAUSE"),
                          QStringLiteral("-dBATCH"),
                          QStringLiteral("-dSAFER"),
                          QStringLiteral("-sDEVICE=pdfwrite"),
                          QStringLiteral("-sOutputFile=%1").arg(target)};
    arguments << extraArguments << source;
    return runGhostscript(arguments) && QFile::exists(target) ? target : QString();
}

QString makeColourPdf(const QString& name, const std::vector<QColor>& colours, QSizeF points) {
    QString postscript = QStringLiteral("%!PS\n<< /PageSize [%1 %2] >> setpagedevice\n")
                             .arg(points.width())
                             .arg(points.height());
    for (const QColor& colour : colours)
        postscript += QStringLiteral("%1 %2 %3 setrgbcolor 0 0 %4 %5 rectfill showpage\n")
                          .arg(colour.redF())
                          .arg(colour.greenF())
                          .arg(colour.blueF())
                          .arg(points.width())
                          .arg(points.height());
    return makePdf(name, postscript);
}

QString makeBlankPdf(const QString& name, int pages, QSizeF points) {
    return makePdf(name, QStringLiteral("%!PS\n<< /PageSize [%1 %2] >> setpagedevice\n"
                                        "1 1 %3 { pop newpath 0 0 moveto 1 1 lineto stroke "
                                        "showpage } for\n")
                             .arg(points.width())
                             .arg(points.height())
                             .arg(pages));
}

QString makeEmptyPdf(const QString& name) {
    QByteArray body("%PDF-1.4\n");
    const QByteArray objects[] = {"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n",
                                  "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"};
    QList<qsizetype> offsets;
    for (const QByteArray& object : objects) {
        offsets << body.size();
        body += object;
    }
    const qsizetype xref = body.size();
    body += "xref\n0 3\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        body += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    body +=
        "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    const QString target = QDir(scratchDirectory()).filePath(name);
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(body) != body.size())
        return {};
    return target;
}

QImage ghostscriptRaster(const QString& pdf, int page, const QSize& size) {
    const QString target = QDir(scratchDirectory())
                               .filePath(QStringLiteral("raster-%1-%2x%3.png")
                                             .arg(page)
                                             .arg(size.width())
                                             .arg(size.height()));
    const QStringList arguments{QStringLiteral("-q"),
                                QStringLiteral("-dNOPAUSE"),
                                QStringLiteral("-dBATCH"),
                                QStringLiteral("-dSAFER"),
                                QStringLiteral("-sDEVICE=png16m"),
                                QStringLiteral("-dTextAlphaBits=4"),
                                QStringLiteral("-dGraphicsAlphaBits=4"),
                                QStringLiteral("-dFIXEDMEDIA"),
                                QStringLiteral("-dPDFFitPage"),
                                QStringLiteral("-g%1x%2").arg(size.width()).arg(size.height()),
                                QStringLiteral("-dFirstPage=%1").arg(page + 1),
                                QStringLiteral("-dLastPage=%1").arg(page + 1),
                                QStringLiteral("-sOutputFile=%1").arg(target),
                                pdf};
    if (!runGhostscript(arguments))
        return {};
    return QImage(target);
}

double psnr(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull())
        return 0.0;
    const QImage left = a.convertToFormat(QImage::Format_RGB32);
    const QImage right = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0.0;
    for (int y = 0; y < left.height(); ++y) {
        const auto* l = reinterpret_cast<const QRgb*>(left.constScanLine(y));
        const auto* r = reinterpret_cast<const QRgb*>(right.constScanLine(y));
        for (int x = 0; x < left.width(); ++x) {
            const double dr = qRed(l[x]) - qRed(r[x]);
            const double dg = qGreen(l[x]) - qGreen(r[x]);
            const double db = qBlue(l[x]) - qBlue(r[x]);
            sum += dr * dr + dg * dg + db * db;
        }
    }
    const double mse = sum / (3.0 * left.width() * left.height());
    if (mse <= 0.0)
        return 100.0;
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace tavrin::test::documents
