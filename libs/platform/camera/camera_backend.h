#pragma once

// Cameras of this machine behind one small interface: the list of attached cameras, and a
// session that opens one camera by its id and hands its frames (BGRA, with their row stride)
// to a callback. The process uses one backend; v4l2 unless a test installed another.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QSize>
#include <QString>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace tavrin::platform {

// Device UID under which the camera service publishes the program's own virtual camera. The
// camera service and the controller's capture guard use this same value.
inline constexpr char kVirtualCameraDeviceUid[] = "BAC4B305-4C38-44BE-A1D3-DA855F14415D";

struct CameraInfo {
    QString uniqueId;  // stable across runs; empty when the camera reports none
    QString name;
    bool connected = true;
    bool accessDenied = false;  // the device node refuses this user (EACCES/EPERM)

    bool operator==(const CameraInfo&) const = default;
};

// The size a camera is captured at, from the caps it offers (GStreamer caps text): 1920x1080
// when it offers that, else its largest size; invalid when the caps name no size.
QSize preferredCaptureSize(const QString& offeredCaps);
// The offered caps narrowed to that size, the ways with the highest frame rate first (a camera
// may give 1080p faster as MJPEG than raw); empty when there is nothing to narrow.
QString captureCapsFilter(const QString& offeredCaps);

// Which video device nodes refuse this user (EACCES or EPERM when opened for reading and
// writing). A node is opened once to find out, and again only when it changed (another node,
// owner, group, mode or permissions), not at every listing: opening a camera can wake it.
class NodeAccessProbe {
public:
    // Opens the node for reading and writing, closes it again; 0 or the errno.
    using Opener = std::function<int(const QByteArray& path)>;
    explicit NodeAccessProbe(Opener open = {});

    bool refuses(const QString& path);
    // Forgets the nodes not in `paths`: they went away.
    void keepOnly(const QSet<QString>& paths);

private:
    struct Known {
        dev_t device = 0;
        ino_t inode = 0;
        dev_t node = 0;
        mode_t mode = 0;
        uid_t owner = 0;
        gid_t group = 0;
        timespec changed{};
        bool refused = false;
    };

    Opener open_;
    QHash<QString, Known> known_;
};

// Called on a streaming thread with one frame: 32-bit BGRA, `stride` bytes per row.
using CameraFrameHandler =
    std::function<void(const std::uint8_t* data, int width, int height, int stride)>;

class CameraSession {
public:
    virtual ~CameraSession() = default;
    // Starts delivering frames; false with a text when the camera cannot start.
    virtual bool start(QString* error) = 0;
    // Stops delivering frames; no frame handler runs once this returns.
    virtual void stop() = 0;
};

class CameraBackend {
public:
    virtual ~CameraBackend() = default;
    virtual QList<CameraInfo> cameras() = 0;
    // Prepares a session for the camera with this unique id; null with a text on failure.
    virtual std::unique_ptr<CameraSession> open(const QString& uniqueId, CameraFrameHandler handler,
                                                QString* error) = 0;
};

// The backend in use: the v4l2 one unless setCameraBackend installed another.
std::shared_ptr<CameraBackend> cameraBackend();
// Null restores the v4l2 backend.
void setCameraBackend(std::shared_ptr<CameraBackend> backend);

std::shared_ptr<CameraBackend> makeV4l2CameraBackend();

// Cameras made of videotestsrc, for tests: each listed camera delivers a pattern of its
// current size, with `rowPadding` spare bytes after every row.
class TestPatternCameraBackend : public CameraBackend {
public:
    TestPatternCameraBackend();
    ~TestPatternCameraBackend() override;

    void setCameras(const QList<CameraInfo>& cameras);
    void setFrameFormat(int width, int height, int rowPadding);
    // Successful opens so far.
    int openCount() const;
    int framesDelivered() const;

    QList<CameraInfo> cameras() override;
    std::unique_ptr<CameraSession> open(const QString& uniqueId, CameraFrameHandler handler,
                                        QString* error) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace tavrin::platform
