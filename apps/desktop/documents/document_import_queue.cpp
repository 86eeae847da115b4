#include "documents/document_import_queue.h"

#include "frame/application_log.h"
#include "frame/background_io_queue.h"
#include "frame/controller_settings_location.h"
#include "frame/localized_text.h"
#include "frame/user_info_center.h"
#include "playlist/playlist_model.h"
#include "settings/file_management_settings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QThread>

namespace tavrin {

QString savedMediaDirectory(const char* key, const QString& fallback) {
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    const QString value = settings.value(QLatin1String(key)).toString().trimmed();
    return value.isEmpty() ? fallback : QDir::cleanPath(value);
}

QString documentConversionDirectory(const QString& subfolder) {
    const QString base =
        savedMediaDirectory("files/documentConversionDirectory", defaultGeneratedMediaDirectory());
    return base.isEmpty() ? QString() : QDir(base).filePath(subfolder);
}

}  // namespace tavrin

namespace {

const QString kSource = QStringLiteral("PLAYLIST");

bool isConversion(const PdfAddSettings& settings) {
    return settings.method == 1 || settings.method == 2;
}

}  // namespace

DocumentImportQueue::DocumentImportQueue(PlaylistModel* model, ProgramPlayoutController* playout,
                                         UserInfoCenter* userInfo, BackgroundIoQueue* backgroundIo,
                                         QObject* parent)
    : QObject(parent),
      model_(model),
      playout_(playout),
      userInfo_(userInfo),
      backgroundIo_(backgroundIo) {}

DocumentImportQueue::~DocumentImportQueue() {
    shuttingDown_ = true;
    cancelAll(true);
    waitForActiveImport();
}

bool DocumentImportQueue::enqueuePdf(const QString& path, const PdfAddSettings& settings,
                                     int playlistNumber, QString* errorText) {
    if (shuttingDown_) {
        if (errorText != nullptr)
            *errorText = QStringLiteral("Document import is shutting down.");
        return false;
    }
    QList<quint64> ids;
    if (model_ != nullptr) {
        if (isConversion(settings)) {
            PlaylistItemRegistration registration;
            registration.filePath = path;
            registration.displayName = QFileInfo(path).completeBaseName();
            registration.sourceType = PlaylistSourceType::Pdf;
            registration.mediaType = PlaylistMediaType::Pdf;
            registration.settings.startMode = PlaylistStartMode::Play;
            registration.playlistNumber = playlistNumber;
            registration.conversionState =
                PlaylistItemConversionState{PlaylistItemConversionStage::Waiting, 0};
            ids = model_->addItemsAtomically({registration});
        } else {
            const quint64 id =
                model_->addPendingMediaItem(path, playlistNumber, PlaylistSourceType::Pdf);
            if (id != 0)
                ids.append(id);
        }
    }
    if (ids.size() != 1) {
        if (errorText != nullptr)
            *errorText = QStringLiteral("The PDF conversion item could not be registered.");
        return false;
    }
    auto import = std::make_shared<PendingDocumentImport>();
    import->itemId = ids.first();
    import->filePath = QFileInfo(path).absoluteFilePath();
    import->settings = settings;
    waiting_.append(import);
    pending_.insert(import->itemId, import);
    if (errorText != nullptr)
        errorText->clear();
    return true;
}

void DocumentImportQueue::startNext() {
    if (shuttingDown_ || running_ != nullptr)
        return;
    Pending next;
    while (!waiting_.isEmpty()) {
        Pending candidate = waiting_.takeFirst();
        if (pending_.value(candidate->itemId) == candidate && model_ != nullptr
            && model_->itemState(candidate->itemId)) {
            next = candidate;
            break;
        }
        // The item went without a cancel: forget the import too, or hasPendingImports would
        // report it until shutdown.
        if (pending_.value(candidate->itemId) == candidate)
            pending_.remove(candidate->itemId);
    }
    if (next == nullptr)
        return;

    running_ = next;
    const bool conversion = isConversion(next->settings);
    model_->setItemConversionProgress(next->itemId,
                                      conversion ? PlaylistItemConversionStage::Preparing
                                                 : PlaylistItemConversionStage::Analyzing,
                                      0);
    next->outputRoot = tavrin::documentConversionDirectory(QStringLiteral("PDF"));

    PdfImportService::Progress progress;
    if (conversion) {
        const quint64 itemId = next->itemId;
        progress = [this, itemId](PdfImportPhase phase, int value) {
            const PlaylistItemConversionStage stage =
                phase == PdfImportPhase::Rendering  ? PlaylistItemConversionStage::Rendering
                : phase == PdfImportPhase::Encoding ? PlaylistItemConversionStage::Encoding
                                                    : PlaylistItemConversionStage::Preparing;
            QMetaObject::invokeMethod(
                this, [this, itemId, stage, value] { updateProgress(itemId, stage, value); },
                Qt::QueuedConnection);
        };
    }
    const QString outputRoot = conversion ? next->outputRoot : QString();
    Pending import = next;
    QThread* thread = QThread::create([import, progress, outputRoot] {
        import->result =
            PdfImportService::importFile(import->filePath, import->settings, 1, nullptr,
                                         import->cancelRequested.get(), progress, outputRoot);
    });
    thread->setObjectName(QStringLiteral("DocumentImport"));
    thread->setParent(this);
    next->thread = thread;
    connect(thread, &QThread::finished, this, [this, import, thread] {
        import->thread = nullptr;
        finishImport(import);
        thread->deleteLater();
    });
    thread->start(QThread::InheritPriority);
}

void DocumentImportQueue::updateProgress(quint64 itemId, PlaylistItemConversionStage stage,
                                         int progress) {
    if (!pending_.contains(itemId) || model_ == nullptr)
        return;
    model_->setItemConversionProgress(itemId, stage, progress);
}

void DocumentImportQueue::finishImport(const Pending& import) {
    if (running_ == import)
        running_.reset();
    if (pending_.value(import->itemId) == import)
        pending_.remove(import->itemId);
    const PdfImportResult& result = import->result;
    const bool succeeded = result.succeeded;
    const bool canceled = import->cancelRequested->load() || result.canceled;

    if (model_ == nullptr || !model_->itemState(import->itemId)) {
        discardGeneratedFolder(result);
    } else if (succeeded && !canceled) {
        int count = 0;
        if (isConversion(import->settings)) {
            count = int(model_->replaceItemAtomically(import->itemId, result.registrations).size());
        } else if (result.registrations.size() == 1) {
            count = model_->completePendingNativeDocument(import->itemId) ? 1 : 0;
        }
        if (count == result.registrations.size()) {
            if (userInfo_ != nullptr)
                userInfo_->showSuccess(
                    kSource, tavrin::LocalizedText("pdf.import.succeeded").arg(count), QString());
        } else {
            discardGeneratedFolder(result);
            model_->removeItem(import->itemId);
            if (userInfo_ != nullptr)
                userInfo_->showWarning(
                    kSource, tavrin::LocalizedText("playlist.conversion.failed"),
                    QStringLiteral("The converted items could not replace the pending playlist "
                                   "item."));
        }
    } else {
        model_->removeItem(import->itemId);
        discardGeneratedFolder(result);
        if (!import->canceledByOperator && userInfo_ != nullptr)
            userInfo_->showWarning(kSource,
                                   tavrin::LocalizedText(canceled ? "playlist.conversion.canceled"
                                                                  : "playlist.conversion.failed"),
                                   result.errorText);
    }
    startNext();
}

void DocumentImportQueue::discardGeneratedFolder(const PdfImportResult& result) {
    if (result.outputDirectory.isEmpty())
        return;
    const QString folder = result.outputDirectory;
    const QString root = result.outputRoot;
    auto removed = std::make_shared<bool>(false);
    QPointer<UserInfoCenter> userInfo = userInfo_;
    const auto completion = [folder, removed, userInfo](const QString& error) {
        if (*removed && error.isEmpty())
            return;
        QString text = QStringLiteral("Generated conversion artifacts could not be removed: %1")
                           .arg(QDir::toNativeSeparators(folder));
        if (!error.isEmpty())
            text += QLatin1Char(' ') + error;
        tavrin::writeApplicationLog(QStringLiteral("WARN"), kSource, text);
        if (userInfo != nullptr)
            userInfo->showWarning(kSource, tavrin::LocalizedText("playlist.conversion.failed"),
                                  text);
    };
    const bool queued = backgroundIo_ != nullptr
                        && backgroundIo_->enqueue(
                            [folder, root, removed] {
                                *removed =
                                    PdfImportService::discardGeneratedArtifacts(folder, root);
                            },
                            completion);
    if (!queued)
        completion(QStringLiteral("The background file queue is unavailable."));
}

void DocumentImportQueue::cancel(quint64 itemId, bool removeItem) {
    const Pending import = pending_.value(itemId);
    if (import == nullptr)
        return;
    import->canceledByOperator = true;
    import->cancelRequested->store(true);
    if (import != running_) {
        waiting_.removeAll(import);
        pending_.remove(itemId);
    }
    if (removeItem && model_ != nullptr)
        model_->removeItem(itemId);
}

void DocumentImportQueue::cancelAll(bool removeItems) {
    const QList<quint64> ids = pending_.keys();
    for (const quint64 id : ids)
        cancel(id, removeItems);
}

void DocumentImportQueue::requestShutdown() {
    shuttingDown_ = true;
    cancelAll(true);
}

bool DocumentImportQueue::shutdownComplete() const {
    return running_ == nullptr && waiting_.isEmpty() && pending_.isEmpty();
}

void DocumentImportQueue::waitForActiveImport() {
    if (running_ != nullptr && running_->thread != nullptr)
        running_->thread->wait();
}

bool DocumentImportQueue::hasPendingImports() const {
    return !pending_.isEmpty();
}

bool DocumentImportQueue::contains(quint64 itemId) const {
    return pending_.contains(itemId);
}
