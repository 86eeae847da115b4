#include "compositor/program_output_services.h"

#include <atomic>

namespace tavrin {
namespace {

// Readers on the compositor's threads never wait: they load the table that was connected last.
std::atomic<const ProgramPictureOutputs*>& connected() {
    static std::atomic<const ProgramPictureOutputs*> table{new ProgramPictureOutputs};
    return table;
}

const ProgramPictureOutputs& outputs() {
    return *connected().load(std::memory_order_acquire);
}

}  // namespace

void connectProgramPictureOutputs(const ProgramPictureOutputs& table) {
    // An earlier table may still be read; it is left in place.
    connected().store(new ProgramPictureOutputs(table), std::memory_order_release);
}

namespace programOutputs {

bool operatorMonitorEnabled() {
    const auto call = outputs().operatorMonitorEnabled;
    return call && call();
}

bool publishOperatorMonitorFrame(const QImage& image, quint64 sourceSequence) {
    const auto call = outputs().publishOperatorMonitorFrame;
    return call && call(image, sourceSequence);
}

bool virtualCameraFrameDemand() {
    const auto call = outputs().virtualCameraFrameDemand;
    return call && call();
}

bool publishVirtualCameraFrame(const QImage& image, quint64 sourceSequence) {
    const auto call = outputs().publishVirtualCameraFrame;
    return call && call(image, sourceSequence);
}

std::uint64_t deckLinkOutputGeneration() {
    const auto call = outputs().deckLinkOutputGeneration;
    return call ? call() : 0;
}

std::uint32_t deckLinkOutputMask() {
    const auto call = outputs().deckLinkOutputMask;
    return call ? call() : 0;
}

void publishDeckLinkVideo(QByteArray composite, QByteArray keyable, int width, int height,
                          std::uint64_t generation, std::int64_t time) {
    if (const auto call = outputs().publishDeckLinkVideo)
        call(std::move(composite), std::move(keyable), width, height, generation, time);
}

void reportDeckLinkOutputError(const QString& text) {
    if (const auto call = outputs().reportDeckLinkOutputError)
        call(text);
}

}  // namespace programOutputs
}  // namespace tavrin
