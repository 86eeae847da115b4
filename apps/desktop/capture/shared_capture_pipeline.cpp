// The capture pipeline of one live source path: the source, a tee, two program branches and the
// EDIT branch behind valves, and the always-running thumbnail branch that doubles as the
// session's heartbeat.

#include "capture/capture_sources.h"
#include "capture/live_source_inputs.h"
#include "capture/uvc_source_session_impl.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <chrono>
#include <cstring>
#include <vector>

using Impl = UvcSourceSessionManager::Impl;

namespace tavrin::capture {

// Read from steady_clock, so a change of the wall clock cannot stretch or shorten the limits
// worked out from differences of these values.
qint64 monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace tavrin::capture

namespace {

using tavrin::capture::monotonicMs;

constexpr int kThumbnailWidth = 120;
constexpr int kThumbnailHeight = 68;
constexpr int kThumbnailRate = 10;
constexpr int kEditWidth = 640;
constexpr int kEditHeight = 360;
constexpr int kEditRate = 15;
// Counted from the last thumbnail frame or, before the first one, from installedMs.
constexpr qint64 kNoFrameLimitMs = 5000;
constexpr qint64 kOpenLimitMs = 10000;

// Appsinks drop with `drop=true` and a buffer limit: GStreamer 1.22's appsink has no
// "leaky-type".
constexpr char kReceivedSourcePart[] =
    "appsrc name=%1-source is-live=true format=time do-timestamp=true block=false max-buffers=2 "
    "max-bytes=0 max-time=0 leaky-type=downstream ! ";
// The program valves start closed, so those branches get no frames until updateProgramValves opens
// them. Each leaky queue throws away its oldest buffers when full, so a slow branch cannot hold up
// the tee and with it the thumbnail heartbeat.
constexpr char kTeePart[] =
    "tee name=%1-tee %1-tee. ! valve name=%1-program-a-valve drop=true ! queue "
    "max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream ! videoconvert ! ";
// Used once for each program branch. The borders keep the picture's shape when the source's aspect
// ratio differs from the requested size.
constexpr char kScalePart[] =
    "videoscale add-borders=true ! videoconvert ! "
    "video/x-raw,format=BGRA,width=%2,height=%3,pixel-aspect-ratio=1/1 ! ";
// Ends program branch A and opens branch B up to its scaler. With async=false the sink does not
// hold up the pipeline's state change waiting for a first buffer, which a closed valve would never
// let through.
constexpr char kPartA[] =
    "appsink name=%1-program-a-sink max-buffers=2 drop=true wait-on-eos=false sync=true "
    "qos=false async=false enable-last-sample=false %1-tee. ! valve name=%1-program-b-valve "
    "drop=true ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream ! "
    "videoconvert ! ";
// Ends program branch B, then adds the thumbnail branch, which has no valve, and the EDIT branch,
// which has one. Both preview sinks use sync=false and hand frames over as they arrive.
constexpr char kPartB[] =
    "appsink name=%1-program-b-sink max-buffers=2 drop=true wait-on-eos=false sync=true "
    "qos=false async=false enable-last-sample=false %1-tee. ! queue max-size-buffers=1 "
    "max-size-bytes=0 max-size-time=0 leaky=downstream ! videorate name=%1-thumbnail-rate "
    "drop-only=true ! "
    "videoscale add-borders=true ! videoconvert ! "
    "video/x-raw,format=RGBA,width=%4,height=%5,pixel-aspect-ratio=1/1,framerate=%6/1 ! appsink "
    "name=%1-thumbnail-sink max-buffers=1 drop=true wait-on-eos=false sync=false "
    "enable-last-sample=false %1-tee. ! valve name=%1-edit-valve drop=true ! queue "
    "max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream ! videorate "
    "name=%1-edit-rate drop-only=true ! videoscale add-borders=true ! videoconvert ! "
    "video/x-raw,format=RGBA,width=%7,height=%8,pixel-aspect-ratio=1/1,framerate=%9/1 ! appsink "
    "name=%1-edit-sink max-buffers=1 drop=true async=false wait-on-eos=false sync=false "
    "enable-last-sample=false";

// True for paths whose frames a receiver pushes into an appsrc; other paths get a camera element.
bool receivedSource(const QString& path) {
    return tavrin::isDeckLinkSource(path) || tavrin::isNetworkVideoSource(path);
}

// Returns a new reference that the caller must drop, or null when the pipeline has no element of
// that name.
GstElement* child(GstElement* pipeline, const QString& name) {
    return gst_bin_get_by_name(GST_BIN(pipeline), name.toUtf8().constData());
}

// Makes a deep copy, so the image outlives the mapped buffer. Rows are copied one at a time
// because the stride can exceed the pixel bytes: a 120-pixel row holds 480 bytes, whatever the
// stride is. Samples that are not RGBA or cannot be mapped give a null image.
QImage sampleImage(GstSample* sample) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)
        || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_RGBA)
        return QImage();
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
        return QImage();
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const auto* data = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    QImage image;
    if (data && stride > 0 && width > 0 && height > 0) {
        image = QImage(width, height, QImage::Format_RGBA8888);
        if (!image.isNull()) {
            for (int row = 0; row < height; ++row)
                std::memcpy(image.scanLine(row), data + qsizetype(row) * stride,
                            std::size_t(width) * 4);
        }
    }
    gst_video_frame_unmap(&frame);
    return image;
}

}  // namespace

// Copies the frame into the branch's mailbox and queues at most one deliverPreview for it. The
// callback counts itself in callbacksInFlight for its whole run, which is what releaseSession
// waits on before it drops the elements.
GstFlowReturn Impl::storePreview(GstAppSink* sink, Session* session, bool preroll, bool edit) {
    using tavrin::capture::monotonicMs;
    // Must be declared before the locks below: its destructor takes session->mutex, and locals are
    // destroyed in reverse order, so the lock taken near the end is released first. The other way
    // round would deadlock.
    Impl::CallbackScope scope;
    {
        // Checking the flag and raising the count under one lock means that once releaseSession
        // has cleared the flag, the count can only fall.
        std::lock_guard lock(session->mutex);
        if (!session->callbacksEnabled)
            return GST_FLOW_FLUSHING;
        ++session->callbacksInFlight;
        scope.session = session;
        scope.armed = true;
    }
    GstSample* sample = preroll ? gst_app_sink_pull_preroll(sink) : gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    const QImage image = sampleImage(sample);
    gst_sample_unref(sample);
    // An unreadable frame is skipped without stopping the stream, and it does not count as a
    // heartbeat.
    if (image.isNull())
        return GST_FLOW_OK;

    std::shared_ptr<UvcThumbnailMailbox> mailbox;
    if (edit) {
        mailbox = session->editMailbox;
    } else {
        // Only the thumbnail branch stamps the time, since the EDIT branch falls silent whenever
        // its valve is closed.
        session->lastThumbnailFrameMs.store(monotonicMs());
        mailbox = session->thumbnailMailbox;
    }
    bool alreadyPending = false;
    {
        // If three frames arrive while the GUI thread is busy, the first queues a delivery and the
        // other two only replace the image, so that one delivery shows the third.
        std::lock_guard lock(mailbox->mutex);
        mailbox->image = image;
        alreadyPending = mailbox->notifyPending;
        mailbox->notifyPending = true;
    }
    if (alreadyPending)
        return GST_FLOW_OK;  // the queued delivery takes the newest image

    // Checked again because the session may have been shut off while the frame was being copied.
    // Holding the lock over invokeMethod is possible because a queued call only posts an event and
    // does not run the delivery here.
    std::lock_guard lock(session->mutex);
    UvcSourceSessionManager* manager = session->manager.data();
    if (!session->callbacksEnabled || !manager)
        return GST_FLOW_FLUSHING;
    // The queued call carries the path and the mailbox instead of the session, so a waiting
    // delivery does not keep a session alive; deliverPreview looks the session up again.
    QPointer<UvcSourceSessionManager> guard = session->manager;
    const QString path = session->path;
    const bool queued = QMetaObject::invokeMethod(
        manager,
        [guard, path, mailbox, edit] {
            if (guard)
                guard->d->deliverPreview(path, mailbox, edit);
        },
        Qt::QueuedConnection);
    // Clears notifyPending again; otherwise later frames would wait for a delivery that was never
    // queued.
    if (!queued)
        mailbox->consume();
    return GST_FLOW_OK;
}

namespace {

// The four callbacks differ only in the last two arguments: whether to pull the preroll or a
// sample, and whether the frame is for EDIT.
GstFlowReturn onNewThumbnailPreroll(GstAppSink* sink, gpointer data) {
    return Impl::storePreview(sink, static_cast<Impl::Session*>(data), true, false);
}
GstFlowReturn onNewThumbnailSample(GstAppSink* sink, gpointer data) {
    return Impl::storePreview(sink, static_cast<Impl::Session*>(data), false, false);
}
GstFlowReturn onNewEditPreroll(GstAppSink* sink, gpointer data) {
    return Impl::storePreview(sink, static_cast<Impl::Session*>(data), true, true);
}
GstFlowReturn onNewEditSample(GstAppSink* sink, gpointer data) {
    return Impl::storePreview(sink, static_cast<Impl::Session*>(data), false, true);
}

// The camera element announces a variable frame rate (0/1): the camera layer hands over frames
// without their rate. GStreamer 1.22's drop-only videorate cannot follow a variable rate (it
// aborts on frames without a duration), so the branches see camera frames at a nominal rate;
// the rate branches still drop by the frames' timestamps.
constexpr int kNominalCameraRate = 30;

// Replaces a caps event only when its rate numerator is 0: 0/1 becomes 30/1, while 60/1 passes
// unchanged. Other events and caps without a rate pass too.
GstPadProbeReturn announceCameraRate(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure* structure = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    gint numerator = 0;
    gint denominator = 0;
    if (!structure || !gst_structure_get_fraction(structure, "framerate", &numerator, &denominator)
        || numerator != 0)
        return GST_PAD_PROBE_OK;
    // The parsed caps still belong to the event and may be shared, so the change goes into a copy.
    GstCaps* nominal = gst_caps_copy(caps);
    gst_caps_set_simple(nominal, "framerate", GST_TYPE_FRACTION, kNominalCameraRate, 1, nullptr);
    GstEvent* replacement = gst_event_new_caps(nominal);
    gst_caps_unref(nominal);
    // The probe swaps the event in place, so it drops the old event's reference and hands the new
    // one over through the probe info.
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = replacement;
    return GST_PAD_PROBE_OK;
}

// A drop-only videorate counts its next slot from the frames it has passed, so after a stall
// it passes every frame until its count catches up with the source: the branch then runs at the
// source's rate exactly while the machine is busiest. Behind it, a frame passes only once
// three quarters of the branch's period have gone by on the timestamps since the last one; the
// slack keeps a jittery source at the branch's rate. A timestamp going back starts afresh.
struct BranchLimit {
    // In nanoseconds, like the buffer timestamps it is compared with.
    GstClockTime minimumGap = 0;
    GstClockTime last = GST_CLOCK_TIME_NONE;
};

// `last` moves only when a frame passes, so dropped frames do not extend the wait. With a 75 ms
// gap, frames at 0, 33, 67 and 100 ms pass at 0 and 100. Buffers without a timestamp pass
// unmeasured, and the pts >= last test keeps the unsigned subtraction from wrapping.
GstPadProbeReturn limitBranch(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* limit = static_cast<BranchLimit*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
        return GST_PAD_PROBE_OK;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(limit->last) && pts >= limit->last
        && pts - limit->last < limit->minimumGap)
        return GST_PAD_PROBE_DROP;
    limit->last = pts;
    return GST_PAD_PROBE_OK;
}

// Puts limitBranch on the output of the named videorate. Returns false when the element or its pad
// is missing, which createSession treats as a failed session.
bool limitBranchRate(GstElement* pipeline, const QString& rateName, int rate) {
    GstElement* element = child(pipeline, rateName);
    if (!element)
        return false;
    GstPad* pad = gst_element_get_static_pad(element, "src");
    gst_object_unref(element);
    if (!pad)
        return false;
    // The probe owns this object and deletes it through the destroy callback when the probe goes
    // away, so each branch keeps its own state.
    auto* limit = new BranchLimit;
    // Three quarters of a period: 75 ms for a rate of 10 and 50 ms for 15.
    limit->minimumGap = gst_util_uint64_scale_int(GST_SECOND, 3, 4 * rate);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, limitBranch, limit,
                      [](gpointer data) { delete static_cast<BranchLimit*>(data); });
    gst_object_unref(pad);
    return true;
}

// The cast matters because g_object_set is variadic and reads a boolean property as a gboolean. A
// null valve is ignored.
void setDrop(GstElement* valve, bool drop) {
    if (valve)
        g_object_set(valve, "drop", gboolean(drop), nullptr);
}

// Takes the pointer by reference and nulls it, so a repeated release does nothing.
void releaseElement(GstElement*& element) {
    if (element)
        gst_object_unref(element);
    element = nullptr;
}

// This mutex and the list below are allocated once and never deleted, so static destruction at
// exit cannot free a session whose pipeline may still be running.
std::mutex& quarantineMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::vector<Impl::SessionPtr>& quarantine() {
    static auto* sessions = new std::vector<Impl::SessionPtr>;
    return *sessions;
}

}  // namespace

// Clears the flag and reads the image under one lock, so a frame stored afterwards queues a
// delivery of its own. The image stays in the mailbox.
QImage UvcThumbnailMailbox::consume() {
    std::lock_guard lock(mutex);
    notifyPending = false;
    return image;
}

// Notifies while holding the mutex, so the waiter in releaseSession cannot go on before the
// condition variable has been used. An unarmed scope was never counted and must not lower the
// count.
Impl::CallbackScope::~CallbackScope() {
    if (!armed)
        return;
    std::lock_guard lock(session->mutex);
    --session->callbacksInFlight;
    session->callbacksIdle.notify_all();
}

// %1 is the element name prefix, %2 and %3 the program size, %4 to %6 the thumbnail size and rate,
// %7 to %9 those of EDIT. All are filled in by one call, so text inside one value is not taken for
// a placeholder.
QString Impl::launchDescription(const QString& path, const QString& name, int width, int height) {
    QString description = QLatin1String(kReceivedSourcePart);
    if (!receivedSource(path))
        description =
            QLatin1String(tavrin::kCameraSourceFactory) + QStringLiteral(" name=%1-source ! ");
    description += QLatin1String(kTeePart) + QLatin1String(kScalePart) + QLatin1String(kPartA)
                   + QLatin1String(kScalePart) + QLatin1String(kPartB);
    return description.arg(name, QString::number(width), QString::number(height),
                           QString::number(kThumbnailWidth), QString::number(kThumbnailHeight),
                           QString::number(kThumbnailRate), QString::number(kEditWidth),
                           QString::number(kEditHeight), QString::number(kEditRate));
}

// The probe sits on the source's own pad, ahead of the tee, so one replacement reaches all
// branches.
void Impl::prepareCameraSource(GstElement* source, const QString& path) {
    g_object_set(source, "device", path.toUtf8().constData(), nullptr);
    if (GstPad* pad = gst_element_get_static_pad(source, "src")) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, announceCameraRate, nullptr,
                          nullptr);
        gst_object_unref(pad);
    }
}

// Builds, wires and starts the pipeline. Every false return leaves a text in failureDetail and
// keeps the elements stored so far, so the bus can still be read and releaseSession can drop the
// references.
bool Impl::createSession(const SessionPtr& session, const QString& name, int width, int height,
                         GstContext* context) {
    const QString& path = session->path;
    const bool received = receivedSource(path);
    if (!received && !tavrin::registerCaptureSources()) {
        session->failureDetail =
            QStringLiteral("The selected input backend is unavailable on Linux.");
        return false;
    }
    const QString description = launchDescription(path, name, width, height);

    GError* error = nullptr;
    GstElement* parsed = gst_parse_launch(description.toUtf8().constData(), &error);
    // The parser can report an error and still return an element, so the text is kept but only a
    // missing pipeline ends the attempt here.
    if (error) {
        session->failureDetail = QString::fromUtf8(error->message);
        qWarning("Failed to create shared UVC session: %s", error->message);
        g_error_free(error);
    }
    // Turns the floating reference into one the session owns and releaseSession drops.
    if (parsed)
        gst_object_ref_sink(parsed);
    if (parsed && !GST_IS_PIPELINE(parsed)) {
        gst_object_unref(parsed);
        parsed = nullptr;
    }
    if (!parsed) {
        if (session->failureDetail.isEmpty())
            session->failureDetail = QStringLiteral("Could not create the shared UVC session.");
        return false;
    }

    session->pipeline = parsed;
    gst_object_set_name(GST_OBJECT(parsed), name.toUtf8().constData());
    session->source = child(parsed, name + QLatin1String("-source"));
    session->programValves[0] = child(parsed, name + QLatin1String("-program-a-valve"));
    session->programSinks[0] = child(parsed, name + QLatin1String("-program-a-sink"));
    session->programValves[1] = child(parsed, name + QLatin1String("-program-b-valve"));
    session->programSinks[1] = child(parsed, name + QLatin1String("-program-b-sink"));
    session->thumbnailSink = child(parsed, name + QLatin1String("-thumbnail-sink"));
    session->editValve = child(parsed, name + QLatin1String("-edit-valve"));
    session->editSink = child(parsed, name + QLatin1String("-edit-sink"));
    session->bus = gst_element_get_bus(parsed);
    const auto isAppSink = [](GstElement* element) { return element && GST_IS_APP_SINK(element); };
    if (!session->source || !session->programValves[0] || !session->programValves[1]
        || !session->editValve || !session->bus || !isAppSink(session->programSinks[0])
        || !isAppSink(session->programSinks[1]) || !isAppSink(session->thumbnailSink)
        || !isAppSink(session->editSink)) {
        if (session->failureDetail.isEmpty())
            session->failureDetail =
                QStringLiteral("Could not create the shared UVC session elements.");
        return false;
    }
    // Both limits, like the camera's caps probe below, go in before the pipeline starts, so the
    // first caps and frames already pass through them.
    if (!limitBranchRate(parsed, name + QLatin1String("-thumbnail-rate"), kThumbnailRate)
        || !limitBranchRate(parsed, name + QLatin1String("-edit-rate"), kEditRate)) {
        session->failureDetail =
            QStringLiteral("Could not create the shared UVC session elements.");
        return false;
    }
    if (!received)
        prepareCameraSource(session->source, path);
    // Set before the state change, so the elements can find the shared context as they start.
    if (context)
        gst_element_set_context(parsed, context);
    {
        // Must come before the pipeline runs: storePreview would otherwise answer the first frame
        // with FLUSHING, which stops the stream.
        std::lock_guard lock(session->mutex);
        session->callbacksEnabled = true;
    }
    // The sinks get a raw session pointer and hold no reference, so the session must stay alive
    // until releaseSession has removed the callbacks and waited for running ones.
    GstAppSinkCallbacks thumbnail = {};
    thumbnail.new_preroll = onNewThumbnailPreroll;
    thumbnail.new_sample = onNewThumbnailSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(session->thumbnailSink), &thumbnail, session.get(),
                               nullptr);
    GstAppSinkCallbacks edit = {};
    edit.new_preroll = onNewEditPreroll;
    edit.new_sample = onNewEditSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(session->editSink), &edit, session.get(), nullptr);

    // Only FAILURE counts as an error; a live source normally answers NO_PREROLL, and ASYNC means
    // the change is still under way.
    if (gst_element_set_state(parsed, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        if (session->failureDetail.isEmpty())
            session->failureDetail = QStringLiteral("Could not start the UVC device.");
        return false;
    }
    // The receiver is made after the start, because an appsrc that is not yet running refuses
    // buffers. A null receiver is not an error here: once installed, the session gets no frames
    // and pollBuses fails it at the no-frame limit.
    if (received) {
        const tavrin::LiveSourceInputs inputs = tavrin::liveSourceInputs();
        if (tavrin::isDeckLinkSource(path))
            session->deckLinkReceiver = inputs.deckLinkReceiver(path, session->source, false);
        else
            session->networkVideoReceiver =
                inputs.networkVideoReceiver(path, session->source, false);
    }
    return true;
}

// Stops what feeds the pipeline, shuts off the callbacks, stops the pipeline, waits for running
// callbacks and only then drops references. It can block, and false means the session went into
// quarantine with its references intact.
bool Impl::releaseSession(const SessionPtr& session) {
    // The receivers push into the session's appsrc, so they go before the pipeline is stopped.
    session->networkVideoReceiver.reset();
    session->deckLinkReceiver.reset();
    {
        std::lock_guard lock(session->mutex);
        session->callbacksEnabled = false;
    }
    GstAppSinkCallbacks none = {};
    for (GstElement* sink : {session->thumbnailSink, session->editSink}) {
        if (sink && GST_IS_APP_SINK(sink))
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &none, nullptr, nullptr);
    }
    // A session that never got a pipeline has nothing to stop and counts as clean.
    bool clean = true;
    if (session->pipeline) {
        clean = false;
        if (gst_element_set_state(session->pipeline, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE) {
            GstState current = GST_STATE_VOID_PENDING;
            GstState pending = GST_STATE_VOID_PENDING;
            // Waits up to two seconds. A wait that times out still reports a pending state, so the
            // result, the current state and the pending state must all agree before the stop
            // counts as confirmed.
            const GstStateChangeReturn result =
                gst_element_get_state(session->pipeline, &current, &pending, 2 * GST_SECOND);
            clean = result != GST_STATE_CHANGE_FAILURE && current == GST_STATE_NULL
                    && pending == GST_STATE_VOID_PENDING;
        }
    }
    {
        // A callback that entered before the flag was cleared may still be using the session and
        // its sink.
        std::unique_lock lock(session->mutex);
        session->callbacksIdle.wait(lock, [&] { return session->callbacksInFlight == 0; });
    }
    if (!clean) {
        qCritical(
            "Shared UVC session did not confirm NULL state; retaining it to avoid freeing a "
            "live GStreamer backend: %s",
            qPrintable(session->path));
        quarantineSession(session);
        return false;
    }
    // From here each reference taken in createSession is dropped once, the pipeline's last.
    if (session->bus)
        gst_object_unref(session->bus);
    session->bus = nullptr;
    releaseElement(session->thumbnailSink);
    releaseElement(session->editSink);
    releaseElement(session->editValve);
    releaseElement(session->programSinks[0]);
    releaseElement(session->programSinks[1]);
    releaseElement(session->programValves[0]);
    releaseElement(session->programValves[1]);
    releaseElement(session->source);
    releaseElement(session->pipeline);
    return true;
}

// Entries are only added, so a quarantined session and its elements stay until the process ends.
void Impl::quarantineSession(const SessionPtr& session) {
    std::lock_guard lock(quarantineMutex());
    quarantine().push_back(session);
}

// Empties the bus without waiting and returns one text, empty if nothing went wrong. The last
// error wins over earlier ones and over end of stream: an end followed by errors A and B gives B.
QString Impl::pollBus(Session& session) {
    QString text;
    if (!session.bus)
        return text;
    while (GstMessage* message = gst_bus_pop(session.bus)) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
            if (text.isEmpty())
                text = QStringLiteral("The UVC input stream ended.");
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(message, &error, &debug);
            const QString errorText =
                error && error->message ? QString::fromUtf8(error->message) : QString();
            qWarning("GST_BUS %s %s", errorText.isEmpty() ? "Unknown error" : qPrintable(errorText),
                     debug ? debug : "");
            text = errorText.isEmpty() ? QStringLiteral("Unknown UVC GStreamer error") : errorText;
            if (error)
                g_error_free(error);
            g_free(debug);
        }
        gst_message_unref(message);
    }
    return text;
}

// Opens a deck's valve only when that deck shows this path; a deck without an entry yields an
// empty string and stays closed. Both valves may be open at once.
void Impl::updateProgramValves(const QString& path) {
    const SessionPtr session = sessions.value(path);
    if (!session)
        return;
    for (int deck = 0; deck < 2; ++deck)
        setDrop(session->programValves[deck], programDeckPaths.value(deck) != path);
}

// Changes only the session of `path`, so when editPreviewPath moves, the path left behind needs a
// call as well as the new one.
void Impl::updateEditValve(const QString& path) {
    const SessionPtr session = sessions.value(path);
    if (session)
        setDrop(session->editValve, path != editPreviewPath);
}

void Impl::deliverPreview(const QString& path, const std::shared_ptr<UvcThumbnailMailbox>& mailbox,
                          bool edit) {
    // Consumed before any early return, so that a dropped delivery still lets the next frame queue
    // one.
    const QImage image = mailbox->consume();
    if (shutdownRequested)
        return;
    const SessionPtr session = sessions.value(path);
    if (!session || session->failureSequence != 0)
        return;
    if (edit) {
        // Comparing mailboxes drops a delivery queued by an earlier session of the same path.
        if (session->editMailbox == mailbox && path == editPreviewPath)
            Q_EMIT manager->editPreviewReady(path, image);
    } else if (session->thumbnailMailbox == mailbox) {
        Q_EMIT manager->thumbnailReady(path, image);
    }
}

// keys() is a copy, so the loop survives changes made while a failure is reported; the fresh
// lookup and null check cover entries that have gone. A start-up at exactly 10000 ms is still in
// time.
void Impl::checkOpenTimeLimit(qint64 now) {
    // Start-ups that take too long to open.
    for (const QString& path : startups.keys()) {
        const std::shared_ptr<Startup> startup = startups.value(path);
        if (!startup || startup->finished.load(std::memory_order_acquire) || startup->superseded)
            continue;
        if (now - startup->session->createdMs > kOpenLimitMs)
            reportSourceFailure(path, QStringLiteral("The UVC device did not finish opening."));
    }
}

// Every 100 ms: hands finished start-ups over, fails slow opens, reports stuck retirements,
// checks the running sessions (bus errors, end of stream, no frames, first frame) and retries
// the paths that are wanted but not running.
void UvcSourceSessionManager::Impl::pollBuses() {
    const qint64 now = tavrin::capture::monotonicMs();

    for (const QString& path : startups.keys()) {
        const std::shared_ptr<Startup> startup = startups.value(path);
        // `opened` is a plain bool, so it is read only after this acquire load has seen
        // `finished`.
        if (!startup || !startup->finished.load(std::memory_order_acquire))
            continue;
        startups.remove(path);
        const SessionPtr session = startup->session;
        // A session no longer wanted is retired without ever entering `sessions`.
        if (shutdownRequested || startup->superseded) {
            retireSession(session);
            continue;
        }
        session->installedMs = now;
        // Inserted before the valve updates, which look the session up by path and would otherwise
        // do nothing.
        sessions.insert(path, session);
        updateProgramValves(path);
        updateEditValve(path);
        if (!startup->opened) {
            // A message on the bus takes precedence over the text left by createSession.
            QString text = pollBus(*session);
            if (text.isEmpty())
                text = session->failureDetail;
            reportSourceFailure(path, text);
        }
    }
    if (!shutdownRequested)
        checkOpenTimeLimit(now);

    // Finished start-ups are still collected above during shutdown, and the timer keeps running
    // until shutdownComplete agrees.
    if (shutdownRequested) {
        if (shutdownComplete())
            healthTimer.stop();
        return;
    }

    for (const QString& path : retirements.keys()) {
        const std::shared_ptr<Retirement> retirement = retirements.value(path);
        if (!retirement || !retirement->finished.load(std::memory_order_acquire))
            continue;
        // A clean retirement frees its path's entry; a failed one stays listed and is reported
        // once.
        if (retirement->stoppedCleanly) {
            retirements.remove(path);
        } else if (!retirement->warned) {
            retirement->warned = true;
            reportSourceFailure(
                path, QStringLiteral("The previous UVC session could not be stopped safely."));
        }
    }

    for (const QString& path : sessions.keys()) {
        const SessionPtr session = sessions.value(path);
        if (!session || session->failureSequence != 0)
            continue;
        QString text = pollBus(*session);
        const qint64 lastFrame = session->lastThumbnailFrameMs.load();
        const bool delivered = lastFrame != 0;
        // A network-video source that has delivered a frame may fall silent without failing;
        // others fail once the gap exceeds the limit. With the last frame at 20000, 25000 still
        // passes and 25001 does not.
        if (text.isEmpty() && !(tavrin::isNetworkVideoSource(path) && delivered)) {
            const qint64 since = delivered ? lastFrame : session->installedMs;
            if (now - since > kNoFrameLimitMs)
                text = tavrin::isNetworkVideoSource(path)
                           ? QStringLiteral(
                               "No video frames have arrived from the NDI input for 5 seconds.")
                           : QStringLiteral(
                               "No video frames have arrived from the UVC input for 5 seconds.");
        }
        if (!text.isEmpty()) {
            reportSourceFailure(path, text);
            continue;
        }
        // The rest runs once, on the first frame, until the path leaves healthyPaths.
        if (!delivered || healthyPaths.contains(path))
            continue;
        healthyPaths.insert(path);
        offlinePaths.remove(path);
        retryAfterMs.remove(path);
        Q_EMIT manager->sourceAvailabilityChanged(path, true);
        QImage image;
        {
            // Read without consume(), so notifyPending stays set for a delivery that is still
            // queued.
            std::lock_guard lock(session->thumbnailMailbox->mutex);
            image = session->thumbnailMailbox->image;
        }
        Q_EMIT manager->thumbnailReady(path, image);
        // A slot run by the signals above may have asked for shutdown.
        if (shutdownRequested)
            return;
        // A path that is registered but not previewed was opened to see whether it works; now that
        // it does, its session may go. The healthyPaths check below keeps it from being reopened.
        if (registeredPaths.contains(path) && !previewPaths.contains(path))
            releaseUnusedSessions();
    }

    // The union is a set, so a path in both is tried once.
    for (const QString& path : registeredPaths + previewPaths) {
        if (shutdownRequested)
            return;
        if (sessions.contains(path) || startups.contains(path))
            continue;
        if (healthyPaths.contains(path) && !previewPaths.contains(path))
            continue;
        // The list of available paths filters only once it is known.
        if (availableKnown && !availablePaths.contains(path))
            continue;
        if (retryAfterMs.value(path, 0) > now)
            continue;
        QString error;
        // A refusal without a text is not a failure; the path is simply tried again on a later
        // pass.
        if (!ensureSource(path, &error, 0) && !error.isEmpty())
            reportSourceFailure(path, error);
    }
}
