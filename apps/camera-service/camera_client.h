#pragma once

// A client of the camera service: the frame feeder (producer on the sink stream), viewers of
// the source stream (the tests, the v4l2loopback exporter). One thread; requests wait for
// their answer, and notices that arrive meanwhile are kept for `takeFrame` and the property
// cache. No Qt.

#include "camera-service/camera_protocol.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::camera {

struct ClientStatus {
    bool ok = false;
    std::string domain;  // the service's error domain; "" with ok false: the connection failed
    int code = 0;
    std::string text;
};

// A frame served on the source stream, mapped read-only.
struct ServedFrame {
    std::int64_t ptsNs = 0;
    int width = 0;
    int height = 0;
    std::shared_ptr<FrameMemory> memory;
};

class CameraClient {
public:
    CameraClient() = default;
    ~CameraClient();
    CameraClient(const CameraClient&) = delete;
    CameraClient& operator=(const CameraClient&) = delete;

    // Connects to the service's socket (`path` empty: the usual one). False when no service
    // answers there.
    bool connect(const std::string& path = {});
    bool connected() const { return socket_ >= 0; }
    void disconnect();

    ClientStatus list();
    ClientStatus getProperties(Scope scope, const std::vector<std::string>& names,
                               std::map<std::string, std::string>* values);
    ClientStatus setProperties(Scope scope, const std::string& lines);
    ClientStatus authorize(Stream stream);
    ClientStatus start(Stream stream);
    ClientStatus stop(Stream stream);

    // Producer side: a pool of memfd slots. `acquireSlot` gives a slot the service does not
    // hold (-1: none free); `enqueue` hands it over until the service releases it.
    bool createPool(int slots = kProducerPoolSize);
    int acquireSlot();
    unsigned char* slotPixels(int slot);
    void returnSlot(int slot);
    ClientStatus enqueue(int slot, std::int64_t ptsNs, std::uint64_t sequence, int width = kWidth,
                         int height = kHeight, std::uint32_t fourcc = kFourccBgra);
    // Frames enqueued that the sink has not yet taken.
    int queued() const { return queued_; }

    // Reads the notices waiting, up to `timeoutMs` for the first (0: only what is there).
    // False when the connection is gone.
    bool pump(int timeoutMs);
    // The oldest served frame not yet taken (the source stream must be started).
    std::optional<ServedFrame> takeFrame();
    std::size_t pendingFrames() const { return frames_.size(); }
    // The latest value of a property seen in a change notice ("" when none came).
    std::string notifiedProperty(const std::string& name) const;

private:
    ClientStatus request(Message message, int descriptor = -1);
    void keepNotice(const Message& message, int descriptor);

    int socket_ = -1;
    std::uint64_t nextRequest_ = 1;
    std::deque<ServedFrame> frames_;
    std::map<std::string, std::string> notified_;
    struct Slot {
        FrameMemory memory;
        bool held = false;   // handed out or held by the service
        bool known = false;  // the service has its descriptor
    };
    std::vector<std::unique_ptr<Slot>> slots_;
    int queued_ = 0;
};

}  // namespace tavrin::camera
