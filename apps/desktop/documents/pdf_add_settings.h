#pragma once

#include <QtGlobal>

// How a PDF is added to a playlist; travels with the document from the add dialog through the
// import queue to the import service.
struct PdfAddSettings {
    // 0 native pages, 1 converted video, 2 PNG sequence.
    qint32 method = 0;
    double pageDurationSeconds = 5.0;
    bool crossDissolve = true;
    double crossDissolveSeconds = 1.0;
    bool rememberForSession = false;
};

// How long a still image added to a playlist is shown.
struct ImageAddSettings {
    qint64 displayDurationMs = 5000;
    bool rememberForSession = false;
};
