#pragma once

#include "documents/pdf_add_settings.h"
#include "playlist/playlist_types.h"

#include <QList>
#include <QString>

#include <atomic>
#include <functional>

class QWidget;

enum class PdfImportPhase : int { Preparing = 0, Rendering = 1, Encoding = 2 };

struct PdfImportResult {
    // True only when at least one registration is returned.
    bool succeeded = false;
    bool canceled = false;
    QList<PlaylistItemRegistration> registrations;
    // The committed folder after success, or a generated folder that could not be removed.
    QString outputDirectory;
    QString outputRoot;
    // A PdfDocumentError of a load, render or save failure; 0 otherwise.
    int documentError = 0;
    QString errorText;
};

// Turns one PDF into playlist registrations: natively (nothing written), as one converted video
// or as a PNG sequence. Generated media of one conversion live in one folder directly inside the
// output root; it is written as "<name>.staging" and renamed when complete, so a folder without
// the suffix is always whole.
class PdfImportService {
public:
    using Progress = std::function<void(PdfImportPhase phase, int perMille)>;

    // Blocking, on the caller's thread; progress is called there too. `parent` is not used.
    static PdfImportResult importFile(const QString& path, const PdfAddSettings& settings,
                                      int playlistNumber, QWidget* parent,
                                      const std::atomic_bool* cancelRequested,
                                      const Progress& progress, const QString& outputRoot);

    // Removes one generated (or staging) folder directly inside `outputRoot` (empty: the default
    // root); never the root itself, nothing outside it, no symbolic link. True when it is gone.
    // Blocking, up to about 2 s.
    static bool discardGeneratedArtifacts(const QString& folder, const QString& outputRoot);

    // <documents>/<profile>/Generated/PDF; empty when the documents folder is unknown.
    static QString generatedRootDirectory();

    // A file-name part safe on every file system this product's media travel to.
    static QString safeFileNameComponent(const QString& text, const QString& fallback,
                                         int maximumLength);
};
