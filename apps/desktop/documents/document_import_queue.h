#pragma once

#include "documents/pdf_add_settings.h"
#include "documents/pdf_import_service.h"
#include "playlist/playlist_types.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>

class BackgroundIoQueue;
class PlaylistModel;
class ProgramPlayoutController;
class QThread;
class UserInfoCenter;

namespace tavrin {

// The trimmed and cleaned folder stored under `key` in the settings file, else `fallback`.
QString savedMediaDirectory(const char* key, const QString& fallback);
// `subfolder` of the configured document conversion folder (default: the generated-media
// folder); empty when neither is known.
QString documentConversionDirectory(const QString& subfolder);

}  // namespace tavrin

// Turns the PDFs the operator adds into playlist items without blocking the GUI thread: a
// placeholder item appears at once, the imports run one at a time in adding order on a worker
// thread, and the placeholder is replaced by the real items or removed with a message. Every
// function is called on the GUI thread.
class DocumentImportQueue : public QObject {
public:
    struct PendingDocumentImport {
        quint64 itemId = 0;
        QString filePath;
        QString outputRoot;
        PdfAddSettings settings;
        std::shared_ptr<std::atomic_bool> cancelRequested =
            std::make_shared<std::atomic_bool>(false);
        QPointer<QThread> thread;
        bool canceledByOperator = false;
        PdfImportResult result;
    };
    using Pending = std::shared_ptr<PendingDocumentImport>;

    // The playout controller is kept, not used; nothing is owned.
    DocumentImportQueue(PlaylistModel* model, ProgramPlayoutController* playout,
                        UserInfoCenter* userInfo, BackgroundIoQueue* backgroundIo,
                        QObject* parent = nullptr);
    // Cancels everything and waits for the running import's thread.
    ~DocumentImportQueue() override;

    // Registers the placeholder and queues the import; does not start it.
    bool enqueuePdf(const QString& path, const PdfAddSettings& settings, int playlistNumber,
                    QString* errorText = nullptr);
    void startNext();
    void cancel(quint64 itemId, bool removeItem);
    void cancelAll(bool removeItems);
    void requestShutdown();
    bool shutdownComplete() const;
    void waitForActiveImport();
    bool hasPendingImports() const;
    bool contains(quint64 itemId) const;
    void updateProgress(quint64 itemId, PlaylistItemConversionStage stage, int progress);

private:
    void finishImport(const Pending& import);
    void discardGeneratedFolder(const PdfImportResult& result);

    QPointer<PlaylistModel> model_;
    [[maybe_unused]] ProgramPlayoutController* playout_ = nullptr;
    QPointer<UserInfoCenter> userInfo_;
    QPointer<BackgroundIoQueue> backgroundIo_;
    QList<Pending> waiting_;
    QHash<quint64, Pending> pending_;
    Pending running_;
    bool shuttingDown_ = false;
};
