#pragma once

#include <QtGlobal>

#include <vector>

typedef struct _GstElement GstElement;

namespace tavrin::decks {

// Where the deck's tempo change ("scaletempo") stands, kept in step with it from what it is given,
// since it tells nothing of it. The element queues its input and gives out strides of a fixed
// length, each read from where its queue starts, then slides the queue on by the stride times the
// rate. Knowing where in the input each stride starts is what lets the deck stamp a stride with
// the time its sound belongs to, and change the rate between two strides without moving anything
// the element still holds. Frames are counted from the element's first queued input on. One
// streaming thread; the owner locks.
class DeckTempoQueue {
public:
    // Reads the element's stride, overlap and search lengths for audio of `sampleRate`.
    bool configure(GstElement* tempo, int sampleRate);

    // A segment of `rate` has reached the element. At a rate of 1 it passes its input on as it
    // comes and leaves its queue alone; at any other rate it changes the tempo, and a new rate
    // takes effect from the next stride on.
    void setRate(double rate);
    bool passthrough() const { return passthrough_; }
    // Whether the element has ever changed the tempo, so that its queue holds sound.
    bool used() const { return used_; }
    double scale() const { return scale_; }

    // Input frames the element has taken into its queue so far.
    quint64 fed() const { return fed_; }
    // Takes `frames` of input as the element does (nothing while it passes its input on), and
    // appends where in the input each stride given out starts.
    void feed(quint64 frames, std::vector<quint64>* strideStarts);
    // Where the next stride will start, once the queue has slid on.
    quint64 nextStrideStart() const { return fed_ - queued_ + toSlide_; }
    // A rate set now would take effect from the stride starting at nextStrideStart(): that stride
    // has not been given out, and nothing of the last stride's slide is left to skip.
    bool betweenStrides() const { return !passthrough_ && toSlide_ == 0 && queued_ < queueFrames_; }
    // The start of the first stride at or after `frame`, with the rate changing to rates[i] from
    // the stride that starts at changeStarts[i] on.
    quint64 strideStartAtOrAfter(quint64 frame, const std::vector<quint64>& changeStarts,
                                 const std::vector<double>& rates) const;

    quint64 strideFrames() const { return strideFrames_; }
    quint64 overlapFrames() const { return overlapFrames_; }

private:
    quint64 fill(quint64 frames);
    quint64 slideFor(double scale, double& error) const;

    quint64 strideFrames_ = 0;
    quint64 overlapFrames_ = 0;
    quint64 queueFrames_ = 0;
    double scale_ = 0.0;
    bool passthrough_ = true;
    bool reverse_ = false;
    bool used_ = false;
    double strideError_ = 0.0;
    quint64 fed_ = 0;
    quint64 queued_ = 0;
    quint64 toSlide_ = 0;
};

}  // namespace tavrin::decks
