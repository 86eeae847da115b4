// tavrin-camera-v4l2: hands the virtual camera's picture to a v4l2loopback device labelled
// "Tavrin Virtual Camera", so that programs that only know video devices can open it. The camera
// service starts it while such a device exists, and ends it with itself. While it runs it is one
// viewer of the camera.
//   tavrin-camera-v4l2 [/dev/videoN]
//   tavrin-camera-v4l2 --stand-in FILE   raw 1920x1080 BGRA frames into FILE instead of a video
//                                        device (a FIFO gets every frame, a plain file the
//                                        latest); for tests
// Exit status: 0 after SIGTERM/SIGINT or the service's end, 1 no such device, no service or a
// failed write, 2 command line.

#include "camera-service/camera_client.h"
#include "camera-service/loopback_device.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace camera = tavrin::camera;

namespace {

volatile sig_atomic_t running = 1;

void stop(int) {
    running = 0;
}

// An output-capable device whose card name is the camera's; -1 when none.
int openDevice(const std::string& path) {
    const int device = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (device < 0)
        return -1;
    v4l2_capability capability{};
    const bool ours = ioctl(device, VIDIOC_QUERYCAP, &capability) == 0
                      && std::strncmp(reinterpret_cast<const char*>(capability.card),
                                      camera::kDeviceName, sizeof capability.card)
                             == 0
                      && (capability.capabilities & V4L2_CAP_VIDEO_OUTPUT);
    if (!ours) {
        close(device);
        return -1;
    }
    return device;
}

bool setFormat(int device) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = camera::kWidth;
    format.fmt.pix.height = camera::kHeight;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_ABGR32;  // B, G, R, A in memory
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = std::uint32_t(camera::kStride);
    format.fmt.pix.sizeimage = std::uint32_t(camera::kFrameBytes);
    format.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
    return ioctl(device, VIDIOC_S_FMT, &format) == 0;
}

// One whole frame; a plain file holds only the latest.
bool writeFrame(int output, bool plainFile, const unsigned char* pixels) {
    std::size_t done = 0;
    while (done < camera::kFrameBytes) {
        const ssize_t wrote =
            plainFile ? pwrite(output, pixels + done, camera::kFrameBytes - done, off_t(done))
                      : write(output, pixels + done, camera::kFrameBytes - done);
        if (wrote < 0 && errno == EINTR && running)
            continue;
        if (wrote <= 0)
            return false;
        done += std::size_t(wrote);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool standIn = argc == 3 && std::strcmp(argv[1], "--stand-in") == 0;
    if (argc > 2 && !standIn)
        return 2;
    // No restart of interrupted calls: a termination while the output is opened or written
    // ends the program.
    struct sigaction action {};
    action.sa_handler = stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int output = -1;
    bool plainFile = false;
    std::string target;
    if (standIn) {
        target = argv[2];
        output = open(target.c_str(), O_WRONLY | O_CLOEXEC);
        struct stat status {};
        plainFile = output >= 0 && fstat(output, &status) == 0 && S_ISREG(status.st_mode);
        if (output < 0) {
            std::fprintf(stderr, "Cannot open %s: %s\n", target.c_str(), std::strerror(errno));
            return running ? 1 : 0;
        }
    } else {
        target = argc == 2 ? std::string(argv[1]) : camera::findLoopbackDevice();
        output = target.empty() ? -1 : openDevice(target);
        if (output < 0) {
            std::fprintf(stderr,
                         "No v4l2loopback device labelled \"%s\" can be written (is the module "
                         "loaded with card_label=\"%s\"?)\n",
                         camera::kDeviceName, camera::kDeviceName);
            return 1;
        }
        if (!setFormat(output)) {
            std::fprintf(stderr, "%s refused 1920x1080 BGRA: %s\n", target.c_str(),
                         std::strerror(errno));
            close(output);
            return 1;
        }
    }
    camera::CameraClient client;
    if (!client.connect() || !client.start(camera::Stream::Source).ok) {
        std::fprintf(stderr, "The camera service is not running\n");
        close(output);
        return 1;
    }
    int status = 0;
    while (running) {
        if (!client.pump(200))
            break;
        // Only the newest frame matters to a device that shows one picture at a time.
        std::optional<camera::ServedFrame> newest;
        while (std::optional<camera::ServedFrame> frame = client.takeFrame())
            newest = std::move(frame);
        if (newest && !writeFrame(output, plainFile, newest->memory->pixels) && running) {
            std::fprintf(stderr, "Writing to %s failed: %s\n", target.c_str(),
                         std::strerror(errno));
            status = 1;
            break;
        }
    }
    client.disconnect();
    close(output);
    return status;
}
