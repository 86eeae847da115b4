#pragma once

#include <gst/gst.h>

#include <memory>

namespace tavrin::decks {

// A playback-rate change of a deck while it plays: from media position `position` on, the deck
// plays at `rate`, its running time going on from `base` there. The deck's picture and its sound
// both read the one record and switch at that position, each as its own stream reaches it, so
// that neither stops and they stay together.
struct DeckRateChange {
    GstClockTime position = GST_CLOCK_TIME_NONE;
    GstClockTime base = GST_CLOCK_TIME_NONE;
    double rate = 1.0;
};

// The rate changes of one deck pipeline: the picture's sink and the sound's tempo change
// ("scaletempo") take them on their running streams, with no flush. The sound changes between
// two of the tempo change's strides, the one whose sound starts at the change's position, and
// the strides it gives out are stamped with the time their sound belongs to, so that the sound
// goes on sample for sample and in step with the picture. Created on the GUI thread; the
// streaming threads read it.
class DeckRateChanges {
public:
    // Reads the changes on `pictureSink` (the deck's video sink) and `tempo` (its tempo change,
    // fed 48 kHz stereo float audio). Either may be absent.
    static std::shared_ptr<DeckRateChanges> install(GstElement* pictureSink, GstElement* tempo);

    // GUI thread, while the pipeline plays forwards: `rate` from the first position that each of
    // the paths in use (picture, sound) has still to reach. False when the running streams cannot
    // take it: nothing has played since the last flush, play runs backwards, the position would
    // lie past the segment's end, or the tempo change is not where it is expected to be. A flush
    // drops what is scheduled: the seek that flushes sets its own rate.
    bool schedule(double rate, bool picture, bool sound);
    // A change that the picture (or, without it, the sound) has not reached yet: the deck's end
    // as its sinks give it is not the one it will have.
    bool pending(bool picture) const;
    // The running time at which the picture reaches media position `stop` once every scheduled
    // change has been taken; none while no change waits (the sink's own segment says it then).
    GstClockTime pictureRunningTimeAfterChanges(GstClockTime stop) const;
    // The same for the sound through `tempo` (the tempo change it reads): where the sound of
    // media position `stop` plays, the centring of its strides at the rate it will have
    // included, as audioEndRunningTime will tell it once the changes are taken.
    GstClockTime soundRunningTimeAfterChanges(GstClockTime stop, GstElement* tempo) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The tempo change's strides are stamped so that their middles, not their starts, play with the
// picture: at a rate other than 1 the sound of a media position (an end, say) plays this much
// later than the segment the tempo change takes in puts it (half a stride times 1 - 1/rate, so
// earlier below normal speed). Zero for a tempo change without the rate changes installed.
GstClockTimeDiff strideCentringLag(GstElement* tempo, double rate);

}  // namespace tavrin::decks
