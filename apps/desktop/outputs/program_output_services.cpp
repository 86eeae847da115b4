/*
 * Passes program pictures to a registered DeckLink handler and keeps the last reported error. The
 * configuration sets handler, output mask and generation together; publishers read the two numbers
 * without a lock and send the generation back with each picture, so one made for an earlier
 * configuration is discarded. Handing over a picture and storing an error give up when the lock is
 * busy, while configuring and reading the error wait for it.
 */
#include "outputs/program_output_services.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace tavrin {

namespace {

struct ExternalOutputs {
    std::mutex lock;
    std::atomic<quint64> generation{0};
    std::atomic<quint32> mask{0};
    ExternalVideoHandler handler;
    QString error;
};
ExternalOutputs deckLink;

void configure(ExternalOutputs& outputs, quint64 generation, quint32 mask,
               ExternalVideoHandler handler) {
    std::lock_guard lock(outputs.lock);
    outputs.handler = std::move(handler);
    outputs.mask = mask;
    // Set last, so a thread that reads the new generation without the lock also finds the new
    // mask.
    outputs.generation = generation;
}

void handOver(ExternalOutputs& outputs, ExternalVideoPicture picture) {
    std::unique_lock lock(outputs.lock, std::try_to_lock);
    if (!lock.owns_lock() || picture.generation != outputs.generation || !outputs.handler)
        return;
    // Runs with the lock held, so no call to the old handler is still going on once configure
    // returns. The handler must not call back into the functions here that take this lock, as it
    // is not recursive.
    outputs.handler(std::move(picture));
}

void storeError(ExternalOutputs& outputs, const QString& text) {
    std::unique_lock lock(outputs.lock, std::try_to_lock);
    if (lock.owns_lock())
        outputs.error = text;
}

QString readError(ExternalOutputs& outputs) {
    std::lock_guard lock(outputs.lock);
    return outputs.error;
}

bool holdsPicture(const QByteArray& bytes, int width, int height) {
    // The size must match exactly, with four bytes a pixel and no row padding: 1920 × 1080 needs
    // 8,294,400 bytes.
    return bytes.size() == qsizetype(width) * height * 4;
}

}  // namespace

// No DeckLink sender exists in this build yet, so there is never anyone to hand the audio to.
void publishDeckLinkAudio(GstBuffer*, std::int64_t) {}

quint64 deckLinkOutputGeneration() {
    return deckLink.generation.load();
}
quint32 deckLinkOutputMask() {
    return deckLink.mask.load();
}

void setDeckLinkOutputConfiguration(quint64 generation, quint32 mask,
                                    ExternalVideoHandler handler) {
    configure(deckLink, generation, mask, std::move(handler));
}

void publishDeckLinkVideo(QByteArray fill, QByteArray alpha, int width, int height,
                          quint64 generation, qint64 timecode) {
    // Generation 0 is the value before any configuration, so it is refused even though it would
    // match then.
    if (generation == 0 || width < 1 || width > 4096 || height < 1 || height > 2160)
        return;
    const quint32 mask = deckLinkOutputMask();
    // Only pictures the mask asks for are checked: bit 0 needs the first array, bit 1 or 2 the
    // second. With mask 2 the first may be empty.
    if (((mask & 1) && !holdsPicture(fill, width, height))
        || ((mask & 6) && !holdsPicture(alpha, width, height)))
        return;
    handOver(deckLink, {std::move(fill), std::move(alpha), width, height, generation,
                        timecode == 0 ? mediaTimecode100ns() : timecode});
}

void reportDeckLinkOutputError(const QString& text) {
    storeError(deckLink, text);
}
QString deckLinkOutputError() {
    return readError(deckLink);
}

}  // namespace tavrin
