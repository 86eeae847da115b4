#pragma once

// The hand-off points between the program compositor and the program outputs it feeds (return
// monitor, virtual camera, DeckLink outputs), so that the compositor knows none of them: the
// outputs connect their functions here at start-up (tavrin::connectProgramOutputs), and until
// they have, no output wants a picture and nothing is sent. The network-video outputs sit below
// the engine and are called directly (network_video/network_video_runtime.h).
//
// The functions in `programOutputs` carry the names of the output functions they reach, so the
// compositor's code reads the same whoever is connected. Any thread; none of them waits.

#include "network_video/media_timecode.h"
#include "network_video/network_video_runtime.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>

namespace tavrin {

struct ProgramPictureOutputs {
    bool (*operatorMonitorEnabled)() = nullptr;
    bool (*publishOperatorMonitorFrame)(const QImage& image, quint64 sourceSequence) = nullptr;
    bool (*virtualCameraFrameDemand)() = nullptr;
    bool (*publishVirtualCameraFrame)(const QImage& image, quint64 sourceSequence) = nullptr;
    std::uint64_t (*deckLinkOutputGeneration)() = nullptr;
    std::uint32_t (*deckLinkOutputMask)() = nullptr;
    void (*publishDeckLinkVideo)(QByteArray composite, QByteArray keyable, int width, int height,
                                 std::uint64_t generation, std::int64_t time) = nullptr;
    void (*reportDeckLinkOutputError)(const QString& text) = nullptr;
};

// Replaces the connected outputs; the table is kept for the life of the process.
void connectProgramPictureOutputs(const ProgramPictureOutputs& outputs);

namespace programOutputs {

bool operatorMonitorEnabled();
bool publishOperatorMonitorFrame(const QImage& image, quint64 sourceSequence);
bool virtualCameraFrameDemand();
bool publishVirtualCameraFrame(const QImage& image, quint64 sourceSequence);
// 0 while no DeckLink output accepts frames.
std::uint64_t deckLinkOutputGeneration();
std::uint32_t deckLinkOutputMask();
void publishDeckLinkVideo(QByteArray composite, QByteArray keyable, int width, int height,
                          std::uint64_t generation, std::int64_t time);
void reportDeckLinkOutputError(const QString& text);

}  // namespace programOutputs
}  // namespace tavrin
