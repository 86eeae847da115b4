#pragma once

#include "player/dual_deck_player.h"

#include <QString>

#include <functional>
#include <memory>

typedef struct _GstContext GstContext;

// PDF documents ON AIR: one session per program deck renders the current page on a worker
// thread and feeds it at 30 fps through a small pipeline whose sink the program compositor
// reads. Adjacent pages are rendered ahead, so NEXT and PREV only swap the frame. Every facade
// call is made on the GUI thread and returns at once; only shutdown() and the destructor wait.
class PdfSourceSessionManager : public ProgramPdfSourceManager {
public:
    PdfSourceSessionManager(int width, int height);
    // Waits up to 20 s for the worker; a worker whose pipelines never stopped is kept alive
    // rather than torn down under them.
    ~PdfSourceSessionManager() override;
    PdfSourceSessionManager(const PdfSourceSessionManager&) = delete;
    PdfSourceSessionManager& operator=(const PdfSourceSessionManager&) = delete;

    // Applied to the pipelines of sessions bound afterwards; may be null.
    void setProgramContext(GstContext* context);

    bool bindProgramDeck(int deck, const QString& path, ProgramSource& source,
                         QString* error) override;
    ProgramSource programSource(int deck) const override;
    bool sourceIsPlaying(int deck) const override;
    void suspendProgramDeck(int deck) override;
    bool releaseProgramDeck(int deck) override;
    bool tryReleaseProgramDeck(int deck) { return releaseProgramDeck(deck); }
    bool sourceErrorAfter(int deck, quint64 lastSeen, quint64& sequence, QString& text) override;
    PdfNavigationState navigationState(int deck) const override;
    DocumentNavigationResult next(int deck) override;
    DocumentNavigationResult previous(int deck) override;
    void cancelNavigation(int deck) override;

    void requestShutdown() override;
    bool shutdownComplete() const override;
    // Waits up to 20 s for the worker unless a shutdown was already requested.
    bool shutdown();

    // Test hooks: ends the deck's frame pump without suspending the deck, as a pump that stops
    // on its own would; and the count of finished worker passes.
    void stopFramePumpForTesting(int deck);
    quint64 workerPassesForTesting() const;
    // When the deck last sent a frame, in ms of GLib's monotonic clock; 0 before its first.
    quint64 lastFrameMsForTesting(int deck) const;
    // Called on the worker once a page change has its image, before it is committed. Set it
    // before binding.
    void setBeforePageCommitForTesting(std::function<void()> hook);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// The PDF manager for the program player's factory.
std::unique_ptr<ProgramPdfSourceManager> makePdfSourceManager(int width, int height);

// Empty when the file opens as a PDF without a password, otherwise the reason.
QString validatePdfSource(const QString& path);
