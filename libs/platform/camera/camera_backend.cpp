/*
 * Finds V4L2 cameras, picks a capture size for each and turns a chosen camera into a GStreamer
 * pipeline that hands BGRA frames to a callback on a streaming thread. A backend lists cameras,
 * and its open() builds a session that delivers nothing until start(). In V4l2Backend both go
 * through nodes(), which runs the device monitor, captureCapsFilter() and the access probe under
 * one mutex. The test backend builds the same kind of session around a generated picture and
 * shares mutex-guarded state with its sessions. cameraBackend() returns the installed backend and
 * makes the V4L2 one when there is none.
 */
#include "platform/camera/camera_backend.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace tavrin::platform {
namespace {

// How long start() waits for the pipeline to reach PLAYING before it counts as failed.
constexpr GstClockTime kStartLimit = 5 * GST_SECOND;

// Empties the bus of error messages but keeps only the first text, since later errors are often
// just consequences of it. Empty when no error was posted.
QString firstBusError(GstElement* pipeline) {
    GstBus* bus = gst_element_get_bus(pipeline);
    QString text;
    while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        if (text.isEmpty()) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            if (error) {
                text = QString::fromUtf8(error->message);
                g_error_free(error);
            }
        }
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    return text;
}

// One GStreamer pipeline ending in an appsink named "sink" that delivers BGRA samples.
class PipelineSession : public CameraSession {
public:
    using Deliver = std::function<void(const std::uint8_t*, int, int, int)>;

    // Takes over the caller's reference to the pipeline, which must contain an appsink named
    // "sink". The callback keeps a plain pointer to this object, so the session must stay at one
    // address while the pipeline can run.
    PipelineSession(GstElement* pipeline, Deliver deliver)
        : pipeline_(pipeline), deliver_(std::move(deliver)) {
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &PipelineSession::onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
        gst_object_unref(sink);
    }

    ~PipelineSession() override {
        stop();
        gst_object_unref(pipeline_);
    }

    GstElement* pipeline() const { return pipeline_; }

    bool start(QString* error) override {
        // The state change may go on in the background, so its end is awaited. Running out of time
        // returns GST_STATE_CHANGE_ASYNC, which is not SUCCESS and therefore a failed start too.
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE
            && gst_element_get_state(pipeline_, nullptr, nullptr, kStartLimit)
                   == GST_STATE_CHANGE_SUCCESS)
            return true;
        // Read before stop(): a pipeline that goes to NULL flushes its bus, and the message would
        // be lost.
        if (error) {
            *error = firstBusError(pipeline_);
            if (error->isEmpty())
                *error = QStringLiteral("The camera did not start.");
        }
        stop();
        return false;
    }

    void stop() override {
        // Setting NULL joins the streaming thread, so no sample callback outlives this.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
    }

private:
    // Runs on the pipeline's streaming thread. The handler must not stop its own session from
    // here, because stop() waits for this very thread.
    static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<PipelineSession*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        GstVideoInfo info;
        GstVideoFrame frame;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        // A sample that is not BGRA or cannot be mapped is skipped, and the stream goes on. The
        // pixels stay valid only until the unmap below, so a handler that needs them longer has to
        // copy them.
        if (buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
            && GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGRA
            && gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
            self->deliver_(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                           GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame),
                           GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
            gst_video_frame_unmap(&frame);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    GstElement* pipeline_;
    Deliver deliver_;
};

// Returns a pipeline whose one reference belongs to the caller, or null with the reason in error.
// gst_parse_launch() hands out a floating reference, which is sunk here so that a plain unref
// releases it on every path.
GstElement* parsePipeline(const QString& description, QString* error) {
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &parseError);
    if (pipeline)
        gst_object_ref_sink(pipeline);
    // The parser can return a partly built pipeline together with an error; that counts as a
    // failure and the pipeline is released.
    if (parseError || !pipeline) {
        if (error)
            *error = parseError ? QString::fromUtf8(parseError->message)
                                : QStringLiteral("Could not build the camera pipeline.");
        if (parseError)
            g_error_free(parseError);
        if (pipeline)
            gst_object_unref(pipeline);
        return nullptr;
    }
    return pipeline;
}

// --- v4l2 -----------------------------------------------------------------------------------

struct V4l2Node {
    CameraInfo info;
    QString devicePath;
    QString captureCaps;  // what the capture asks of the camera; empty: whatever it gives
};

// The /dev/v4l/by-id name that links to a device node, empty when there is none.
QString byIdName(const QString& devicePath) {
    // Both sides are resolved to their final path before comparing. A node that has gone resolves
    // to an empty path, as does a dangling link, so an empty target must not be compared.
    const QString target = QFileInfo(devicePath).canonicalFilePath();
    const QFileInfoList links =
        QDir(QStringLiteral("/dev/v4l/by-id")).entryInfoList(QDir::System | QDir::Files);
    for (const QFileInfo& link : links)
        if (!target.isEmpty() && link.canonicalFilePath() == target)
            return link.fileName();
    return {};
}

// Returns 0 when the node opens, else the errno of the attempt. It really opens the node, because
// permission bits alone do not show access granted or refused by other means.
int openForReadingAndWriting(const QByteArray& path) {
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// Camera ids come from the by-id link where there is one, so they do not depend on the order in
// which the kernel numbered the /dev/video nodes.
class V4l2Backend : public CameraBackend {
public:
    ~V4l2Backend() override {
        if (monitor_) {
            // Only a monitor that started may be stopped.
            if (started_)
                gst_device_monitor_stop(monitor_);
            gst_object_unref(monitor_);
        }
    }

    QList<CameraInfo> cameras() override {
        QList<CameraInfo> result;
        for (const V4l2Node& node : nodes())
            result.append(node.info);
        return result;
    }

    std::unique_ptr<CameraSession> open(const QString& uniqueId, CameraFrameHandler handler,
                                        QString* error) override {
        QString devicePath;
        QString captureCaps;
        // The nodes are listed afresh, as the device path behind an id can change when the camera
        // is attached again.
        for (const V4l2Node& node : nodes())
            if (node.info.uniqueId == uniqueId && node.info.connected) {
                devicePath = node.devicePath;
                captureCaps = node.captureCaps;
            }
        if (devicePath.isEmpty()) {
            if (error)
                *error = QStringLiteral("The camera is not attached.");
            return nullptr;
        }
        // decodebin adds jpegdec for cameras that deliver MJPEG.
        const QString description =
            QStringLiteral(
                "v4l2src device=\"%1\" ! capsfilter name=size ! decodebin ! videoconvert ! "
                "video/x-raw,format=BGRA ! appsink name=sink sync=false max-buffers=2 drop=true")
                .arg(devicePath);
        GstElement* pipeline = parsePipeline(description, error);
        if (!pipeline)
            return nullptr;
        // Set as a property and not written into the description, so the quotes and semicolons of
        // the caps text never pass through the launch parser. Without caps the filter named "size"
        // lets everything through.
        if (!captureCaps.isEmpty()) {
            GstElement* size = gst_bin_get_by_name(GST_BIN(pipeline), "size");
            GstCaps* caps = gst_caps_from_string(captureCaps.toUtf8().constData());
            if (size && caps)
                g_object_set(size, "caps", caps, nullptr);
            if (caps)
                gst_caps_unref(caps);
            if (size)
                gst_object_unref(size);
        }
        return std::make_unique<PipelineSession>(pipeline, std::move(handler));
    }

private:
    // The device monitor lives as long as the backend, so a poll does not probe from scratch.
    QList<V4l2Node> nodes() {
        // Held for the whole listing, as cameras() and open() may run on different threads and
        // share the monitor and the probe's memory.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!monitor_) {
            monitor_ = gst_device_monitor_new();
            gst_device_monitor_add_filter(monitor_, "Video/Source", nullptr);
            started_ = gst_device_monitor_start(monitor_);
        }
        QList<V4l2Node> result;
        // Canonical paths the monitor reported, so the /dev scan below does not list them twice.
        // The set after it collects the paths as they were given to the probe, which remembers
        // them under that spelling.
        std::set<QString> seen;
        QSet<QString> probed;
        GList* devices = started_ ? gst_device_monitor_get_devices(monitor_) : nullptr;
        for (GList* it = devices; it; it = it->next) {
            GstDevice* device = GST_DEVICE(it->data);
            GstStructure* props = gst_device_get_properties(device);
            const gchar* path = props ? gst_structure_get_string(props, "device.path") : nullptr;
            const gchar* api = props ? gst_structure_get_string(props, "device.api") : nullptr;
            // A device that names no api is accepted; one that names another is left out, because
            // open() hands the path to v4l2src.
            if (path && (!api || std::strcmp(api, "v4l2") == 0)) {
                V4l2Node node;
                node.devicePath = QString::fromUtf8(path);
                if (GstCaps* offered = gst_device_get_caps(device)) {
                    gchar* text = gst_caps_to_string(offered);
                    node.captureCaps = captureCapsFilter(QString::fromUtf8(text));
                    g_free(text);
                    gst_caps_unref(offered);
                }
                QString id = byIdName(node.devicePath);
                if (id.isEmpty()) {
                    // Without a by-id link the id is built from the bus position and the card
                    // name, so it changes when the camera moves to another port.
                    const gchar* bus = gst_structure_get_string(props, "v4l2.device.bus_info");
                    const gchar* card = gst_structure_get_string(props, "v4l2.device.card");
                    id = QString::fromUtf8(bus ? bus : "") + QLatin1Char('/')
                         + QString::fromUtf8(card ? card : "");
                }
                gchar* name = gst_device_get_display_name(device);
                node.info.uniqueId = id;
                node.info.name = QString::fromUtf8(name ? name : "");
                g_free(name);
                node.info.accessDenied = probe_.refuses(node.devicePath);
                probed.insert(node.devicePath);
                seen.insert(QFileInfo(node.devicePath).canonicalFilePath());
                result.append(node);
            }
            if (props)
                gst_structure_free(props);
        }
        g_list_free_full(devices, gst_object_unref);
        // The device provider cannot probe a node it may not open; such cameras are still
        // listed, so that opening one reports the denial.
        const QFileInfoList denied =
            QDir(QStringLiteral("/dev"))
                .entryInfoList({QStringLiteral("video*")}, QDir::System | QDir::Files);
        for (const QFileInfo& file : denied) {
            if (seen.count(file.canonicalFilePath()))
                continue;
            // Noted before the check, so that a node which opens is remembered as well. Otherwise
            // keepOnly() would forget it and the next listing would open it again.
            probed.insert(file.filePath());
            if (!probe_.refuses(file.filePath()))
                continue;
            V4l2Node node;
            node.devicePath = file.filePath();
            node.info.uniqueId = byIdName(node.devicePath);
            // With no link the node's own name, such as "video0", serves as the id.
            if (node.info.uniqueId.isEmpty())
                node.info.uniqueId = file.fileName();
            QFile sysName(QStringLiteral("/sys/class/video4linux/%1/name").arg(file.fileName()));
            if (sysName.open(QIODevice::ReadOnly))
                node.info.name = QString::fromUtf8(sysName.readAll()).trimmed();
            node.info.accessDenied = true;
            result.append(node);
        }
        // Forgets nodes that have disappeared, so the probe's memory does not grow as cameras come
        // and go.
        probe_.keepOnly(probed);
        return result;
    }

    std::mutex mutex_;
    NodeAccessProbe probe_;
    GstDeviceMonitor* monitor_ = nullptr;
    bool started_ = false;
};

std::mutex& backendMutex() {
    static std::mutex mutex;
    return mutex;
}

// Access only with backendMutex() held.
std::shared_ptr<CameraBackend>& installedBackend() {
    static std::shared_ptr<CameraBackend> backend;
    return backend;
}

}  // namespace

// --- capture size ---------------------------------------------------------------------------

namespace {

// The size chosen whenever a camera offers it, even if it offers larger ones too.
constexpr int kPreferredWidth = 1920;
constexpr int kPreferredHeight = 1080;

// The largest value an integer field allows (a number, a range or a list); 0 when none.
int largest(const GValue* value) {
    if (!value)
        return 0;
    if (G_VALUE_HOLDS_INT(value))
        return g_value_get_int(value);
    if (GST_VALUE_HOLDS_INT_RANGE(value))
        return gst_value_get_int_range_max(value);
    int result = 0;
    if (GST_VALUE_HOLDS_LIST(value))
        for (guint i = 0; i < gst_value_list_get_size(value); ++i)
            result = std::max(result, largest(gst_value_list_get_value(value, i)));
    return result;
}

// The highest frame rate a field allows, in frames per second: 30000/1001 gives about 29.97, a
// range its upper end, a list its highest entry. A missing field gives 0 and so sorts last.
double fastest(const GValue* value) {
    if (!value)
        return 0;
    if (GST_VALUE_HOLDS_FRACTION(value)) {
        const int denominator = gst_value_get_fraction_denominator(value);
        return denominator == 0 ? 0 : double(gst_value_get_fraction_numerator(value)) / denominator;
    }
    if (GST_VALUE_HOLDS_FRACTION_RANGE(value))
        return fastest(gst_value_get_fraction_range_max(value));
    double result = 0;
    if (GST_VALUE_HOLDS_LIST(value))
        for (guint i = 0; i < gst_value_list_get_size(value); ++i)
            result = std::max(result, fastest(gst_value_list_get_value(value, i)));
    return result;
}

// Intersecting with a fixed size treats single numbers, ranges and lists alike: a width range of
// 640 to 1920 accepts 1280. A field the structure leaves out does not rule a size out.
bool offersSize(const GstStructure* structure, QSize size) {
    GstStructure* fixed =
        gst_structure_new(gst_structure_get_name(structure), "width", G_TYPE_INT, size.width(),
                          "height", G_TYPE_INT, size.height(), nullptr);
    const bool offered = gst_structure_can_intersect(structure, fixed);
    gst_structure_free(fixed);
    return offered;
}

// Takes the preferred size if any structure offers it, else the largest area, and at equal area
// the wider one. 1280x960 (1,228,800 pixels) beats 1280x720 (921,600), while 1280x720 beats
// 960x960, which has the same area. Returns an invalid size when no structure names both
// dimensions.
QSize preferredSize(const GstCaps* caps) {
    const QSize preferred(kPreferredWidth, kPreferredHeight);
    QSize best;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* structure = gst_caps_get_structure(caps, i);
        if (offersSize(structure, preferred))
            return preferred;
        const QSize size(largest(gst_structure_get_value(structure, "width")),
                         largest(gst_structure_get_value(structure, "height")));
        if (size.isEmpty())
            continue;
        // Computed in 64 bits, since the upper ends of two ranges can multiply past the range of
        // int.
        const qint64 area = qint64(size.width()) * size.height();
        const qint64 bestArea = best.isValid() ? qint64(best.width()) * best.height() : 0;
        if (area > bestArea || (area == bestArea && size.width() > best.width()))
            best = size;
    }
    return best;
}

// Null for text that is empty or does not parse, and for caps that allow anything or nothing, as
// no size can be read from those. The caller releases the result.
GstCaps* offeredCaps(const QString& text) {
    GstCaps* caps = text.isEmpty() ? nullptr : gst_caps_from_string(text.toUtf8().constData());
    if (caps && (gst_caps_is_any(caps) || gst_caps_is_empty(caps))) {
        gst_caps_unref(caps);
        return nullptr;
    }
    return caps;
}

}  // namespace

QSize preferredCaptureSize(const QString& offeredCapsText) {
    GstCaps* caps = offeredCaps(offeredCapsText);
    if (!caps)
        return QSize();
    const QSize size = preferredSize(caps);
    gst_caps_unref(caps);
    return size;
}

// Builds the caps the capture asks for: each offered structure that can deliver the chosen size,
// pinned to that size, fastest first. Empty text means no restriction. For example, raw video at
// 1920x1080 with 5/1 and JPEG at 1920x1080 with 30/1 give the JPEG structure first and the raw one
// second.
QString captureCapsFilter(const QString& offeredCapsText) {
    GstCaps* caps = offeredCaps(offeredCapsText);
    if (!caps)
        return QString();
    const QSize size = preferredSize(caps);
    // Owns the copied structures until they are appended to the filter, which takes them over.
    std::vector<std::pair<double, GstStructure*>> ways;
    for (guint i = 0; size.isValid() && i < gst_caps_get_size(caps); ++i) {
        const GstStructure* structure = gst_caps_get_structure(caps, i);
        if (!offersSize(structure, size))
            continue;
        // Copied, because the offered caps are released before the filter is built and their
        // structures cannot be changed in place.
        GstStructure* way = gst_structure_copy(structure);
        gst_structure_set(way, "width", G_TYPE_INT, size.width(), "height", G_TYPE_INT,
                          size.height(), nullptr);
        ways.emplace_back(fastest(gst_structure_get_value(way, "framerate")), way);
    }
    gst_caps_unref(caps);
    if (ways.empty())
        return QString();
    // Negotiation prefers earlier structures, hence the fastest go first. The stable sort keeps
    // the camera's own order among equal rates.
    std::stable_sort(ways.begin(), ways.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    GstCaps* filter = gst_caps_new_empty();
    for (const auto& way : ways)
        gst_caps_append_structure(filter, way.second);
    gchar* text = gst_caps_to_string(filter);
    const QString result = QString::fromUtf8(text);
    g_free(text);
    gst_caps_unref(filter);
    return result;
}

// --- refused nodes ----------------------------------------------------------------------------

NodeAccessProbe::NodeAccessProbe(Opener open)
    : open_(open ? std::move(open) : Opener(&openForReadingAndWriting)) {}

// Tells whether opening the node is denied, and opens it only when something about it changed
// since the last look. Repeated listings thus cost one stat() per node and do not keep opening a
// camera another program may be using.
bool NodeAccessProbe::refuses(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        // A node that is gone is not refused, and forgetting it makes a later node of that name be
        // tried afresh.
        known_.remove(path);
        return false;
    }
    Known now;
    now.device = status.st_dev;
    now.inode = status.st_ino;
    now.node = status.st_rdev;
    now.mode = status.st_mode;
    now.owner = status.st_uid;
    now.group = status.st_gid;
    now.changed = status.st_ctim;
    const auto found = known_.constFind(path);
    // Device and inode notice a node that was replaced, mode and owner a change of permissions.
    // The change time also catches what the other fields do not show, such as an edited access
    // list.
    if (found != known_.cend() && found->device == now.device && found->inode == now.inode
        && found->node == now.node && found->mode == now.mode && found->owner == now.owner
        && found->group == now.group && found->changed.tv_sec == now.changed.tv_sec
        && found->changed.tv_nsec == now.changed.tv_nsec)
        return found->refused;
    const int error = open_(QFile::encodeName(path));
    // Only a denial counts. A camera that is busy (EBUSY) or fails in another way is still
    // reported as accessible.
    now.refused = error == EACCES || error == EPERM;
    known_.insert(path, now);
    return now.refused;
}

void NodeAccessProbe::keepOnly(const QSet<QString>& paths) {
    // erase() returns the next entry, so the iterator is advanced in exactly one of the two
    // branches.
    for (auto it = known_.begin(); it != known_.end();)
        it = paths.contains(it.key()) ? std::next(it) : known_.erase(it);
}

// The caller shares ownership, so a backend replaced by setCameraBackend() lives on until its last
// user lets go.
std::shared_ptr<CameraBackend> cameraBackend() {
    std::lock_guard<std::mutex> lock(backendMutex());
    if (!installedBackend())
        installedBackend() = makeV4l2CameraBackend();
    return installedBackend();
}

// Installing null makes the next cameraBackend() call create the V4L2 backend again.
void setCameraBackend(std::shared_ptr<CameraBackend> backend) {
    std::lock_guard<std::mutex> lock(backendMutex());
    installedBackend() = std::move(backend);
}

std::shared_ptr<CameraBackend> makeV4l2CameraBackend() {
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    return std::make_shared<V4l2Backend>();
}

// --- test pattern ---------------------------------------------------------------------------

struct TestPatternCameraBackend::Shared {
    // Guards the fields below except the two atomic counters. It is not recursive, so code that
    // holds it must not create or destroy a test session, which locks it too.
    std::mutex mutex;
    QList<CameraInfo> cameras;
    int width = 64;
    int height = 48;
    int rowPadding = 0;
    std::atomic<int> opens{0};
    std::atomic<int> frames{0};
    std::vector<GstElement*> capsFilters;  // of the sessions alive, unowned

    // Call with the mutex held, as it reads the size. The caller releases the result.
    GstCaps* caps() const {
        return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width",
                                   G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate",
                                   GST_TYPE_FRACTION, 30, 1, nullptr);
    }
};

namespace {

// Registers its size filter in the shared state for as long as it lives, so that setFrameFormat()
// can reach running sessions.
class TestPatternSession : public PipelineSession {
public:
    TestPatternSession(GstElement* pipeline, Deliver deliver,
                       std::shared_ptr<TestPatternCameraBackend::Shared> shared)
        : PipelineSession(pipeline, std::move(deliver)), shared_(std::move(shared)) {
        // This returns a reference of its own, which keeps the filter valid while the shared list
        // holds it unowned.
        filter_ = gst_bin_get_by_name(GST_BIN(pipeline), "size");
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->capsFilters.push_back(filter_);
    }
    ~TestPatternSession() override {
        {
            // Taken off the list under the lock before the reference is given up, so
            // setFrameFormat() never sees a released filter. The base class stops the pipeline
            // only afterwards.
            std::lock_guard<std::mutex> lock(shared_->mutex);
            auto& filters = shared_->capsFilters;
            filters.erase(std::remove(filters.begin(), filters.end(), filter_), filters.end());
        }
        gst_object_unref(filter_);
    }

private:
    std::shared_ptr<TestPatternCameraBackend::Shared> shared_;
    GstElement* filter_;
};

}  // namespace

TestPatternCameraBackend::TestPatternCameraBackend() : shared_(std::make_shared<Shared>()) {
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
}

TestPatternCameraBackend::~TestPatternCameraBackend() = default;

void TestPatternCameraBackend::setCameras(const QList<CameraInfo>& cameras) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->cameras = cameras;
}

void TestPatternCameraBackend::setFrameFormat(int width, int height, int rowPadding) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->width = width;
    shared_->height = height;
    shared_->rowPadding = rowPadding;
    GstCaps* caps = shared_->caps();
    // New caps on the filter make a running pipeline negotiate again, so the size changes in
    // mid-stream without a new session.
    for (GstElement* filter : shared_->capsFilters)
        g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

int TestPatternCameraBackend::openCount() const {
    return shared_->opens.load();
}

int TestPatternCameraBackend::framesDelivered() const {
    return shared_->frames.load();
}

QList<CameraInfo> TestPatternCameraBackend::cameras() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->cameras;
}

std::unique_ptr<CameraSession> TestPatternCameraBackend::open(const QString& uniqueId,
                                                              CameraFrameHandler handler,
                                                              QString* error) {
    GstCaps* caps = nullptr;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        const auto found = std::find_if(
            shared_->cameras.cbegin(), shared_->cameras.cend(), [&](const CameraInfo& camera) {
                // A camera marked as denied is refused here already, with the same text as one
                // that is not attached.
                return camera.uniqueId == uniqueId && camera.connected && !camera.accessDenied;
            });
        if (found == shared_->cameras.cend()) {
            if (error)
                *error = QStringLiteral("The camera is not attached.");
            return nullptr;
        }
        caps = shared_->caps();
    }
    gchar* capsText = gst_caps_to_string(caps);
    gst_caps_unref(caps);
    const QString description =
        QStringLiteral(
            "videotestsrc is-live=true pattern=ball ! capsfilter name=size caps=\"%1\" "
            "! appsink name=sink sync=false max-buffers=2 drop=true")
            .arg(QString::fromUtf8(capsText));
    g_free(capsText);
    GstElement* pipeline = parsePipeline(description, error);
    if (!pipeline)
        return nullptr;
    // Captured by the callback, so the state outlives the backend if a session does.
    std::shared_ptr<Shared> shared = shared_;
    // Re-lays each frame with the configured spare bytes after every row, as a camera whose
    // driver pads its rows would deliver it.
    auto deliver = [shared, handler = std::move(handler), padded = std::vector<std::uint8_t>()](
                       const std::uint8_t* data, int width, int height, int stride) mutable {
        int padding = 0;
        {
            // Locked only to read the padding and released before the handler runs, so the handler
            // may call back into the backend.
            std::lock_guard<std::mutex> lock(shared->mutex);
            padding = shared->rowPadding;
        }
        // BGRA takes 4 bytes per pixel. At 64x48 with a padding of 16, a row has 256 bytes, the
        // stride is 272 and the buffer 13,056 bytes; the last 16 bytes of each row keep the fill
        // value.
        const int rowBytes = width * 4;
        const int paddedStride = rowBytes + padding;
        padded.assign(std::size_t(paddedStride) * height, 0xEE);
        for (int row = 0; row < height; ++row)
            std::memcpy(padded.data() + std::size_t(row) * paddedStride,
                        data + std::size_t(row) * stride, rowBytes);
        // Counted before the handler runs, so a handler that reads framesDelivered() finds its own
        // frame included.
        shared->frames.fetch_add(1);
        handler(padded.data(), width, height, paddedStride);
    };
    // Counts sessions built, whether or not they are started; an open() that failed above does not
    // count.
    shared_->opens.fetch_add(1);
    return std::make_unique<TestPatternSession>(pipeline, std::move(deliver), shared_);
}

}  // namespace tavrin::platform
