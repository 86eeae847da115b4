#pragma once

#include <QString>

#include <cstdint>

// What a program deck is asked to prepare. The program player names it DualDeckPlayer::DeckSource.
struct DeckSource {
    enum class Kind : int32_t { File = 0, LiveInput = 1, Presentation = 2, Pdf = 3 };

    Kind kind = Kind::File;
    // A media file, a live source path or a PDF file.
    QString path;
    // For a live input: the id or path of the audio input mapped to it.
    QString audioDeviceId;
    qint64 inPointMs = 0;
    // Negative: none (play to the end).
    qint64 outPointMs = -1;
    double rate = 1.0;
};
