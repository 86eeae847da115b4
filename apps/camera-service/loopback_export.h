#pragma once

// The camera service's export to the v4l2loopback device labelled as the camera: while such a
// device exists the service runs tavrin-camera-v4l2 for it, starts it again when it ends (after
// 2 s, waiting longer while it keeps failing at once), and ends it with itself. Without such a
// device other programs cannot see the camera, and the service says so in its log.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tavrin::camera {

class LoopbackExport {
public:
    // `exporter`: the exporter program. `standIn`: a file the exporter writes raw frames to in
    // place of the device (tests); empty: the device labelled as the camera. `log` takes one
    // line at a time.
    LoopbackExport(std::string exporter, std::string standIn,
                   std::function<void(const std::string&)> log);
    ~LoopbackExport();
    LoopbackExport(const LoopbackExport&) = delete;
    LoopbackExport& operator=(const LoopbackExport&) = delete;

    // Called about once a second: collects an ended exporter, and starts one when a device is
    // there, none runs and the wait after the last end is over.
    void check(std::uint64_t nowNs);
    // Ends the exporter: terminate, kill when it is still there after 1 s.
    void stop();

private:
    bool start(const std::string& target, std::uint64_t nowNs);

    std::string exporter_;
    std::string standIn_;
    std::function<void(const std::string&)> log_;
    pid_t child_ = -1;
    std::string target_;
    std::uint64_t startedNs_ = 0;
    std::uint64_t nextStartNs_ = 0;
    // Doubled at each end that came soon after the start, so the first wait is 2 s.
    std::uint64_t retryNs_ = 1'000'000'000;
    int lastStatus_ = -1;
    bool absenceTold_ = false;
};

}  // namespace tavrin::camera
