#pragma once

// Cameras of this machine behind one small interface: the list of attached cameras, and a
// session that opens one camera by its id and hands its frames (BGRA, with their row stride)
// to a callback. The process uses one backend; v4l2 unless a test installed another.

#include <QList>
#include <QString>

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
