// tavrin-camera-v4l2: hands the virtual camera's picture to a v4l2loopback device labelled
// "Tavrin Virtual Camera", so that programs that only know video devices can open it. While it
// runs it is one viewer of the camera.
//   tavrin-camera-v4l2 [/dev/videoN]
// Exit status: 0 after SIGTERM/SIGINT or the service's end, 1 no such device or no service,
// 2 command line.

#include "camera-service/camera_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <sys/ioctl.h>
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

int findDevice() {
    DIR* folder = opendir("/dev");
    if (!folder)
        return -1;
    int device = -1;
    while (dirent* entry = readdir(folder)) {
        if (std::strncmp(entry->d_name, "video", 5) == 0
            && (device = openDevice(std::string("/dev/") + entry->d_name)) >= 0)
            break;
    }
    closedir(folder);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2)
        return 2;
    struct sigaction action {};
    action.sa_handler = stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const int device = argc == 2 ? openDevice(argv[1]) : findDevice();
    if (device < 0) {
        std::fprintf(stderr, "No v4l2loopback device labelled \"%s\" (is the module loaded?)\n",
                     camera::kDeviceName);
        return 1;
    }
    if (!setFormat(device)) {
        std::fprintf(stderr, "The video device refused 1920x1080 BGRA: %s\n", std::strerror(errno));
        return 1;
    }
    camera::CameraClient client;
    if (!client.connect() || !client.start(camera::Stream::Source).ok) {
        std::fprintf(stderr, "The camera service is not running\n");
        return 1;
    }
    while (running) {
        if (!client.pump(200))
            break;
        // Only the newest frame matters to a device that shows one picture at a time.
        std::optional<camera::ServedFrame> newest;
        while (std::optional<camera::ServedFrame> frame = client.takeFrame())
            newest = std::move(frame);
        if (newest && write(device, newest->memory->pixels, camera::kFrameBytes) < 0
            && errno != EINTR && errno != EAGAIN) {
            std::fprintf(stderr, "Writing to the video device failed: %s\n", std::strerror(errno));
            break;
        }
    }
    client.disconnect();
    close(device);
    return 0;
}
