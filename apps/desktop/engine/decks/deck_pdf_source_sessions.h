#pragma once

#include <QString>

typedef struct _GstElement GstElement;

// The navigation state of a deck's PDF; all zero and false for a deck without a PDF session.
struct PdfNavigationState {
    bool available = false;
    bool busy = false;
    bool canGoPrevious = false;
    bool canGoNext = false;
    // 1-based.
    int currentPage = 0;
    int pageCount = 0;
    QString pageLabel;
    QString errorText;
};

// The outcome of a page change: 0 completed, 1 pending, 2 out of range, 3 failed.
struct DocumentNavigationResult {
    enum Status { Completed = 0, Pending = 1, OutOfRange = 2, Failed = 3 };
    int status = Failed;
    QString message;
};

// What a program deck uses of the PDF live sources: one rendering session per deck whose
// pipeline ends in a sink the program compositor reads. The PDF source manager implements it.
class DeckPdfSourceSessions {
public:
    struct ProgramSource {
        GstElement* pipeline = nullptr;
        GstElement* sink = nullptr;
    };

    virtual ~DeckPdfSourceSessions() = default;

    // Opens the PDF as the deck's page source; rendering starts later, programSource() tells.
    virtual bool bindProgramDeck(int deck, const QString& path, ProgramSource& source,
                                 QString* error) = 0;
    // Both empty until the session runs.
    virtual ProgramSource programSource(int deck) const = 0;
    virtual bool sourceIsPlaying(int deck) const = 0;
    virtual void suspendProgramDeck(int deck) = 0;
    virtual bool releaseProgramDeck(int deck) = 0;
    virtual bool sourceErrorAfter(int deck, quint64 lastSeen, quint64& sequence, QString& text) = 0;
    virtual PdfNavigationState navigationState(int deck) const = 0;
    virtual DocumentNavigationResult next(int deck) = 0;
    virtual DocumentNavigationResult previous(int deck) = 0;
};
