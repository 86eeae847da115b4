/*
 * Models the element's queue by counting frames, without touching any audio. configure() must size
 * the queue first; setRate() then sets the slide factor, and feed() fills the queue, notes a
 * stride start each time it is full and slides it on. The next start follows from fed_, queued_
 * and toSlide_, while strideError_ carries the fraction of a frame between strides.
 * strideStartAtOrAfter() runs the same slide arithmetic ahead on local copies, so asking moves
 * nothing.
 */
#include "decks/deck_tempo_queue.h"

#include <gst/gst.h>

#include <algorithm>
#include <cmath>

namespace tavrin::decks {
namespace {

// Below this distance from 1 the element takes the rate as 1 and passes its input on.
constexpr double kUnityTolerance = 1e-10;

}  // namespace

// The element's own arithmetic, in its own types, so that every stride lands where its does.
bool DeckTempoQueue::configure(GstElement* tempo, int sampleRate) {
    if (!tempo || sampleRate <= 0)
        return false;
    guint strideMs = 0;
    guint searchMs = 0;
    gdouble overlap = 0.0;
    g_object_get(tempo, "stride", &strideMs, "overlap", &overlap, "search", &searchMs, nullptr);
    const guint stride = guint(strideMs * sampleRate / 1000.0);
    const guint overlapFrames = guint(stride * overlap);
    const guint search = overlapFrames <= 1 ? 0 : guint(searchMs * sampleRate / 1000.0);
    strideFrames_ = stride;
    overlapFrames_ = overlapFrames < 1 ? 0 : overlapFrames;
    // At 48 kHz, a 30 ms stride, 0.2 overlap and 14 ms search give 672 + 1440 + 288 = 2400 frames.
    queueFrames_ = quint64(search) + stride + overlapFrames_;
    return stride > 0;
}

void DeckTempoQueue::setRate(double rate) {
    const bool reverse = rate < 0.0;
    if (scale_ == std::abs(rate) && reverse_ == reverse)
        return;
    if (std::abs(rate - 1.0) < kUnityTolerance) {
        scale_ = 1.0;
        passthrough_ = true;
        return;
    }
    passthrough_ = false;
    used_ = true;
    scale_ = std::abs(rate);
    reverse_ = reverse;
    // Drops any slide still owed, which pulls nextStrideStart() back by that much; under
    // betweenStrides() nothing is owed.
    toSlide_ = 0;
}

quint64 DeckTempoQueue::slideFor(double scale, double& error) const {
    // The element works in bytes of 48 kHz stereo float frames; the stride scales the same way.
    constexpr guint kBytesPerFrame = 2 * sizeof(float);
    const gdouble bytesStrideScaled = gdouble(guint(strideFrames_ * kBytesPerFrame)) * scale;
    const gdouble framesStrideScaled = bytesStrideScaled / kBytesPerFrame;
    const gdouble framesToSlide = framesStrideScaled + error;
    const gint whole = gint(framesToSlide);
    // With 1440 frames at 1.0003, slides run 1440, 1440, 1441 as the remainder grows from 0.432 to
    // 0.864 and wraps.
    error = framesToSlide - whole;
    return quint64(std::max(whole, 0));
}

quint64 DeckTempoQueue::fill(quint64 frames) {
    quint64 taken = 0;
    if (toSlide_ > 0) {
        if (toSlide_ < queued_) {
            queued_ -= toSlide_;
            toSlide_ = 0;
        } else {
            toSlide_ -= queued_;
            queued_ = 0;
            // A slide longer than the queue eats fresh input: 2880 against 2400 queued skips 480,
            // counted in fed_ but never queued.
            const quint64 skipped = std::min(toSlide_, frames);
            toSlide_ -= skipped;
            taken += skipped;
        }
    }
    const quint64 copied = std::min(queueFrames_ - queued_, frames - taken);
    queued_ += copied;
    taken += copied;
    fed_ += taken;
    return taken;
}

void DeckTempoQueue::feed(quint64 frames, std::vector<quint64>* strideStarts) {
    if (passthrough_)
        return;
    quint64 taken = fill(frames);
    while (queued_ >= queueFrames_) {
        if (strideStarts)
            strideStarts->push_back(fed_ - queued_);
        toSlide_ = slideFor(scale_, strideError_);
        // Runs even with no input left, so that the slide reaches the queue and ends the loop.
        taken += fill(frames - taken);
    }
}

quint64 DeckTempoQueue::strideStartAtOrAfter(quint64 frame,
                                             const std::vector<quint64>& changeStarts,
                                             const std::vector<double>& rates) const {
    quint64 start = nextStrideStart();
    double scale = scale_;
    double error = strideError_;
    while (start < frame) {
        // A change applies only if its start equals a stride start exactly, and then holds for
        // later strides.
        for (std::size_t i = 0; i < changeStarts.size() && i < rates.size(); ++i)
            if (changeStarts[i] == start)
                scale = std::abs(rates[i]);
        const quint64 slide = slideFor(scale, error);
        // Without progress the loop would never end; the result may then lie before `frame`.
        if (slide == 0)
            break;
        start += slide;
    }
    return start;
}

}  // namespace tavrin::decks
