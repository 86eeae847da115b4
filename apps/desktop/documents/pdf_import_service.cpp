/*
 * Imports one PDF into a playlist as native pages, as a converted video or as one still image per
 * page. The native method only registers the PDF itself; the other two render each page to PNG in
 * a staging folder below the output root, and the video method then encodes and probes an MP4
 * there. Only a finished staging folder is renamed to its final name, and the registrations are
 * built from the final paths. Failures and cancels after the folder exists go through one cleanup
 * path, which deletes it or reports it as left behind. The call blocks and polls the cancel flag
 * between pages.
 */
#include "documents/pdf_import_service.h"

#include "documents/document_video_encoder.h"
#include "documents/pdf_document_backend.h"
#include "playlist/media_duration_probe.h"
#include "settings/file_management_settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QThread>
#include <QUuid>

#include <cmath>

namespace {

// Matches the page size the video encoder expects and is also the largest canvas renderPage()
// accepts.
constexpr int kCanvasWidth = 1920;
constexpr int kCanvasHeight = 1080;

// A null flag means the import cannot be canceled.
bool cancelSet(const std::atomic_bool* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_acquire);
}

// Outcome of the page loop. pageFiles is in page order and may be partly filled after a failure or
// cancel, so succeeded has to be checked first.
struct PdfPageRenderResult {
    bool succeeded = false;
    bool canceled = false;
    QStringList pageFiles;
    int documentError = 0;
    QString errorText;
};

// Discards `folder` after a failure; when it stays, the text says so and the folder is handed
// to the caller for a later attempt.
void discardAfterFailure(PdfImportResult& result, const QString& folder) {
    // Needs result.outputRoot to be set already, since deletion is allowed only directly below
    // that root.
    if (PdfImportService::discardGeneratedArtifacts(folder, result.outputRoot))
        return;
    const QString absolute = QFileInfo(folder).absoluteFilePath();
    if (!result.errorText.isEmpty())
        result.errorText += QLatin1Char(' ');
    result.errorText += QStringLiteral("Generated PDF artifacts could not be removed: %1")
                            .arg(QDir::toNativeSeparators(absolute));
    // Besides naming the leftover folder, a non-empty path tells the cancel branch of importFile()
    // that the cleanup failed.
    result.outputDirectory = absolute;
}

PlaylistItemRegistration baseRegistration(int playlistNumber) {
    PlaylistItemRegistration registration;
    registration.playlistNumber = playlistNumber;
    return registration;
}

}  // namespace

// An unavailable base directory stays an empty string instead of turning into "/PDF" at the top of
// the file system.
QString PdfImportService::generatedRootDirectory() {
    const QString generated = tavrin::defaultGeneratedMediaDirectory();
    return generated.isEmpty() ? QString() : generated + QStringLiteral("/PDF");
}

// Makes text usable as part of a Windows file name. A run of forbidden characters, and then a run
// of blanks, becomes one underscore each: "Q1: Plan/Draft." turns into "Q1__Plan_Draft". The
// fallback stands in when nothing remains.
QString PdfImportService::safeFileNameComponent(const QString& text, const QString& fallback,
                                                int maximumLength) {
    static const QRegularExpression forbidden(QStringLiteral("[<>:\"/\\\\|?*\\x00-\\x1F]+"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    static const QRegularExpression trailing(QStringLiteral("[. ]+$"));
    static const QRegularExpression reserved(
        QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$"));
    QString value = text.trimmed();
    value.replace(forbidden, QStringLiteral("_"));
    value.replace(blanks, QStringLiteral("_"));
    value.remove(trailing);
    if (value.isEmpty())
        value = fallback;
    if (value.size() > maximumLength)
        value.truncate(maximumLength);
    // Cutting the text can leave a dot at the new end, which Windows does not keep in file names,
    // so the ending is stripped again.
    value.remove(trailing);
    if (value.isEmpty())
        value = fallback;
    // Windows reserves device names even with an extension, so only the part before the first dot
    // is compared: "con.report" becomes "_con.report".
    if (reserved.match(value.section(QLatin1Char('.'), 0, 0).toUpper()).hasMatch())
        value.prepend(QLatin1Char('_'));
    return value;
}

// Deletes a generated folder recursively, but only when it is a direct child of the root: for root
// /m/PDF, /m/PDF/a qualifies, while /m/PDF itself and /m/PDF/a/b are refused. True means the
// folder no longer exists, including when it never did.
bool PdfImportService::discardGeneratedArtifacts(const QString& folder, const QString& outputRoot) {
    const QString root = outputRoot.isEmpty() ? generatedRootDirectory() : outputRoot;
    if (QFileInfo(folder).isSymLink())
        return false;
    if (root.isEmpty() || folder.isEmpty())
        return false;
    const QString rootAbsolute = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    // The canonical path is empty when the root does not exist, and the test below then refuses
    // the deletion.
    const QString rootCanonical = QFileInfo(root).canonicalFilePath().isEmpty()
                                      ? QString()
                                      : QDir::cleanPath(QFileInfo(root).canonicalFilePath());
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (rootAbsolute.isEmpty() || rootCanonical.isEmpty() || absolute.isEmpty())
        return false;
    if (absolute == rootAbsolute)
        return false;
    if (QDir::cleanPath(QFileInfo(absolute).absolutePath()) != rootAbsolute)
        return false;
    const QFileInfo info(absolute);
    // Comes after the parent check, so a missing path outside the root still returns false.
    if (!info.exists())
        return true;
    if (!info.isDir())
        return false;
    // The earlier comparison was on the path as written; this one resolves links and requires the
    // real folder to sit directly in the real root.
    const QString canonical = QDir::cleanPath(info.canonicalFilePath());
    if (QDir::cleanPath(QFileInfo(canonical).absolutePath()) != rootCanonical)
        return false;
    // Another process may hold a file open for a moment, so removal is retried up to 40 times with
    // 50 ms between tries, blocking the caller for about two seconds at worst.
    for (int attempt = 0; attempt < 40; ++attempt) {
        QDir dir(absolute);
        if (!dir.exists() || dir.removeRecursively())
            return true;
        // Covers the case where the contents are gone but the folder itself remains.
        if (dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                .isEmpty()
            && QDir().rmdir(absolute))
            return true;
        QThread::msleep(50);
    }
    return !QFileInfo::exists(absolute);
}

// Blocking. Progress values run from 0 to 1000, and an empty outputRoot selects the default
// generated-media directory. Nothing is written to disk until the settings, the document and, for
// video, the frame plan have been accepted.
PdfImportResult PdfImportService::importFile(const QString& path, const PdfAddSettings& settings,
                                             int playlistNumber, QWidget* /*parent*/,
                                             const std::atomic_bool* cancelRequested,
                                             const Progress& progress, const QString& outputRoot) {
    PdfImportResult result;
    // Calling an empty std::function would throw, so callers without a progress handler are caught
    // here.
    const auto report = [&progress](PdfImportPhase phase, int value) {
        if (progress)
            progress(phase, value);
    };
    if (settings.method < 0 || settings.method > 2) {
        result.errorText = QStringLiteral("The PDF add method is invalid.");
        return result;
    }
    const bool video = settings.method == 1;
    const bool pngSequence = settings.method == 2;
    // The PNG method never builds a frame plan, so its page duration is checked here. Both limits
    // are included, and the finite test keeps NaN out, which would pass both comparisons.
    if (pngSequence) {
        const double page = settings.pageDurationSeconds;
        if (!std::isfinite(page) || page < 0.1 || page > 600.0) {
            result.errorText = QStringLiteral(
                "The PDF PNG-sequence page duration must be between 0.1 and 600.0 seconds.");
            return result;
        }
    }
    if (cancelSet(cancelRequested)) {
        result.canceled = true;
        return result;
    }

    QString documentPath;
    int pageCount = 0;
    {
        // The first load only validates the PDF and fetches its absolute path and page count; the
        // scope closes it again before any other work.
        PdfDocumentBackend backend;
        if (!backend.load(path)) {
            result.documentError = int(backend.error());
            result.errorText = backend.errorDetail();
            return result;
        }
        documentPath = backend.filePath();
        pageCount = backend.pageCount();
    }
    const QFileInfo documentInfo(documentPath);

    // Native pages need no generated files: a single item refers to the PDF where it lies, and
    // outputDirectory stays empty.
    if (!video && !pngSequence) {
        if (cancelSet(cancelRequested)) {
            result.canceled = true;
            return result;
        }
        PlaylistItemRegistration registration = baseRegistration(playlistNumber);
        registration.filePath = documentPath;
        registration.displayName = documentInfo.completeBaseName();
        registration.sourceType = PlaylistSourceType::Pdf;
        registration.mediaType = PlaylistMediaType::Pdf;
        registration.settings.startMode = PlaylistStartMode::Play;
        result.registrations.append(registration);
        result.succeeded = true;
        return result;
    }

    DocumentVideoSettings videoSettings;
    videoSettings.pageDurationSeconds = settings.pageDurationSeconds;
    videoSettings.crossDissolve = settings.crossDissolve;
    videoSettings.crossDissolveSeconds = settings.crossDissolveSeconds;
    // The plan itself is dropped. The call only lets bad durations or page counts fail before any
    // page is rendered; the encoder later receives the same settings.
    if (video && !makeDocumentVideoFramePlan(pageCount, videoSettings, &result.errorText))
        return result;

    // Has to be stored before the first cleanup can run, because discardAfterFailure() reads it
    // from the result.
    result.outputRoot = outputRoot.isEmpty() ? generatedRootDirectory() : outputRoot;
    if (result.outputRoot.isEmpty() || !QDir().mkpath(result.outputRoot)) {
        result.errorText = QStringLiteral("The PDF generated-media directory is unavailable.");
        return result;
    }
    const QString baseName =
        safeFileNameComponent(documentInfo.completeBaseName(), QStringLiteral("pdf"), 72);
    // The UTC time in milliseconds and eight UUID digits keep repeated imports of one PDF apart.
    // The three-argument arg() substitutes in a single pass, so a "%2" inside the base name is not
    // taken for a placeholder.
    const QString folderName =
        QStringLiteral("%1-%2-%3")
            .arg(baseName,
                 QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmsszzz")),
                 QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
    const QDir rootDir(result.outputRoot);
    // Staging and final folder are siblings directly below the root: the final rename stays within
    // one directory, and discardGeneratedArtifacts() accepts either of them.
    const QString stagingPath = rootDir.filePath(folderName + QStringLiteral(".staging"));
    const QString finalPath = rootDir.filePath(folderName);
    if (!QDir().mkpath(stagingPath)) {
        result.errorText = QStringLiteral("Could not create the PDF staging directory.");
        return result;
    }
    report(PdfImportPhase::Preparing, 0);

    PdfPageRenderResult render;
    {
        PdfDocumentBackend backend;
        if (!backend.load(documentPath)) {
            render.documentError = int(backend.error());
            render.errorText = backend.errorDetail();
        } else {
            // Zero padding makes the files sort by name in page order: a 12-page document gives
            // 001 to 012, a 1000-page one 0001 to 1000.
            const int digits = std::max(3, int(QString::number(pageCount).size()));
            const QDir staging(stagingPath);
            for (int page = 0; page < pageCount; ++page) {
                if (cancelSet(cancelRequested)) {
                    render.canceled = true;
                    break;
                }
                // A page without a label gets its one-based number. Labels may repeat within a
                // document; the page number ahead of them keeps the file names distinct.
                const QString label =
                    safeFileNameComponent(backend.pageLabel(page), QString::number(page + 1), 56);
                const QImage image = backend.renderPage(page, QSize(kCanvasWidth, kCanvasHeight));
                if (image.isNull()) {
                    render.documentError = int(backend.error());
                    render.errorText = backend.errorDetail();
                    break;
                }
                const QString file = staging.filePath(
                    QStringLiteral("%1-page-%2-%3.png")
                        .arg(baseName,
                             QStringLiteral("%1").arg(page + 1, digits, 10, QLatin1Char('0')),
                             label));
                if (!image.save(file, "PNG")) {
                    render.documentError = int(PdfDocumentError::RenderFailed);
                    render.errorText =
                        QStringLiteral("A rendered PDF page could not be saved as PNG.");
                    break;
                }
                // Appended only after a successful save, in page order, because the encoder takes
                // entry i as page i of the video.
                render.pageFiles.append(QFileInfo(file).absoluteFilePath());
                const int saved = int(render.pageFiles.size());
                // Rendering fills the first 400 of 1000 steps for a video and the whole range for
                // PNGs: 5 of 20 pages report 100 or 250.
                report(PdfImportPhase::Rendering,
                       video ? 400 * saved / pageCount : 1000 * saved / pageCount);
            }
        }
        // The flag is read once more so that a cancel arriving after the last page still keeps the
        // encoding from starting.
        render.succeeded = !render.canceled && render.errorText.isEmpty()
                           && render.documentError == 0 && !cancelSet(cancelRequested)
                           && !render.pageFiles.isEmpty();
    }

    DocumentVideoEncodeResult encoded;
    const QString videoPath =
        QDir(stagingPath).filePath(baseName + QStringLiteral("-converted.mp4"));
    if (video && render.succeeded) {
        encoded = encodeDocumentVideo(render.pageFiles, videoPath, videoSettings, cancelRequested,
                                      [&report](qint64 pushed, qint64 total) {
                                          // Encoding covers 400 to 1000: 450 of 900 frames report
                                          // 700. The test on total avoids a division by zero.
                                          report(PdfImportPhase::Encoding,
                                                 total < 1 ? 400 : int(400 + 600 * pushed / total));
                                      });
    }

    // Checked before the failures, so a cancel takes precedence over an error from rendering or
    // encoding. This is the last look at the flag; a later cancel no longer stops the import.
    if (cancelSet(cancelRequested) || render.canceled || encoded.canceled) {
        result.canceled = true;
        discardAfterFailure(result, stagingPath);
        // The staging folder could not be removed, so the run is reported as a failure with text
        // and path instead of a plain cancel.
        if (!result.outputDirectory.isEmpty())
            result.canceled = false;
        return result;
    }
    // Has to precede the encoder check: after a failed render the encoder never ran, and its
    // default result carries no error text.
    if (!render.succeeded) {
        result.documentError = render.documentError;
        result.errorText = render.errorText.isEmpty()
                               ? QStringLiteral("PDF conversion produced no rendered pages.")
                               : render.errorText;
        discardAfterFailure(result, stagingPath);
        return result;
    }

    qint64 videoDurationMs = 0;
    if (video) {
        if (!encoded.succeeded) {
            result.errorText = encoded.errorText;
            discardAfterFailure(result, stagingPath);
            return result;
        }
        // The finished file is measured instead of relying on the planned length; the probed
        // duration becomes the item's out point.
        const MediaDurationProbeResult probe = probeMediaDuration(videoPath);
        if (!probe.succeeded || probe.mediaType != PlaylistMediaType::Video || !probe.durationMs
            || *probe.durationMs <= 0) {
            result.errorText =
                probe.errorDetail.isEmpty()
                    ? QStringLiteral("The generated PDF video could not be validated.")
                    : probe.errorDetail;
            discardAfterFailure(result, stagingPath);
            return result;
        }
        videoDurationMs = *probe.durationMs;
        // The page images served only as encoder input and must not be committed with the video.
        // One that is already missing is no error.
        for (const QString& file : std::as_const(render.pageFiles)) {
            if (QFileInfo::exists(file) && !QFile::remove(file)) {
                result.errorText = QStringLiteral("Could not remove a temporary PDF page image.");
                discardAfterFailure(result, stagingPath);
                return result;
            }
        }
    }

    // Until this rename the output exists only under the .staging name, so a folder with the final
    // name holds a completed conversion. If it fails, the files are still in staging and are
    // discarded there.
    if (!QDir().rename(stagingPath, finalPath)) {
        result.errorText = QStringLiteral("Could not commit the generated PDF media directory.");
        discardAfterFailure(result, stagingPath);
        return result;
    }
    result.outputDirectory = QFileInfo(finalPath).absoluteFilePath();

    const QDir finalDir(finalPath);
    if (video) {
        // videoPath still points into the staging folder, which no longer exists under that name,
        // so only its file name is carried over. The page images below are treated the same way.
        const QFileInfo mp4(finalDir.filePath(QFileInfo(videoPath).fileName()));
        PlaylistItemRegistration registration = baseRegistration(playlistNumber);
        registration.filePath = mp4.absoluteFilePath();
        registration.displayName = mp4.completeBaseName();
        registration.sourceType = PlaylistSourceType::File;
        registration.mediaType = PlaylistMediaType::Video;
        registration.settings.outPointMs = videoDurationMs;
        result.registrations.append(registration);
    } else {
        // Rounds to the nearest millisecond, so a product just below a whole number is not cut
        // down; 2.5 seconds give 2500.
        const qint64 outMs = std::llround(settings.pageDurationSeconds * 1000.0);
        for (const QString& file : std::as_const(render.pageFiles)) {
            const QFileInfo png(finalDir.filePath(QFileInfo(file).fileName()));
            PlaylistItemRegistration registration = baseRegistration(playlistNumber);
            registration.filePath = png.absoluteFilePath();
            registration.displayName = png.completeBaseName();
            registration.sourceType = PlaylistSourceType::File;
            registration.mediaType = PlaylistMediaType::StillImage;
            registration.settings.outPointMs = outMs;
            result.registrations.append(registration);
        }
    }
    result.succeeded = !result.registrations.isEmpty();
    if (!result.succeeded) {
        result.errorText = QStringLiteral("PDF conversion produced no playlist items.");
        // The path is copied and cleared first because discardAfterFailure() sets it only when the
        // folder stays; otherwise the result would name a deleted folder.
        const QString committed = result.outputDirectory;
        result.outputDirectory.clear();
        discardAfterFailure(result, committed);
    }
    return result;
}
