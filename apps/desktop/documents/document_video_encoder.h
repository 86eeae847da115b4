#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

// Turns the rendered 1920×1080 pages of a document into one H.264/MP4 video at 30 fps, each page
// shown for the same time, optionally dissolving into the next. Blocking; never on the GUI
// thread.

struct DocumentVideoSettings {
    double pageDurationSeconds = 5.0;
    bool crossDissolve = false;
    // Read only when crossDissolve is set.
    double crossDissolveSeconds = 1.0;
};

struct DocumentVideoFramePlan {
    int framesPerSecond = 30;
    int framesPerPage = 1;
    // Frames at the end of a page's slot that blend into the next page.
    int dissolveFrames = 0;
    quint64 totalFrames = 0;
    qint64 durationMs = 0;
};

struct DocumentVideoEncodeResult {
    bool succeeded = false;
    bool canceled = false;
    qint64 durationMs = 0;
    QString outputPath;
    QString errorText;
};

// Empty on refusal, with the refusal text in *errorText when given.
std::optional<DocumentVideoFramePlan> makeDocumentVideoFramePlan(
    int pageCount, const DocumentVideoSettings& settings, QString* errorText = nullptr);

// Page i of the video is pageImagePaths[i]. The output is created or overwritten; after a failure
// or cancel it does not exist. Progress gets (frames pushed, total frames) after every frame.
DocumentVideoEncodeResult encodeDocumentVideo(
    const QStringList& pageImagePaths, const QString& outputPath,
    const DocumentVideoSettings& settings, const std::atomic_bool* cancelRequested,
    const std::function<void(qint64 framesPushed, qint64 totalFrames)>& progress);
