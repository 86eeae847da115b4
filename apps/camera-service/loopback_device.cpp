/*
 * Scans the kernel's video device folder, reads the label of each videoN entry and turns the
 * lowest matching number into a /dev path, or gives an empty string.
 */
#include "camera-service/loopback_device.h"

#include "camera-service/camera_protocol.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tavrin::camera {

std::string findLoopbackDevice(const std::string& classFolder) {
    DIR* folder = opendir(classFolder.c_str());
    if (!folder)
        return {};
    long found = -1;
    while (dirent* entry = readdir(folder)) {
        if (std::strncmp(entry->d_name, "video", 5) != 0)
            continue;
        char* end = nullptr;
        const long number = std::strtol(entry->d_name + 5, &end, 10);
        if (end == entry->d_name + 5 || *end != '\0' || number < 0)
            continue;
        std::ifstream name(classFolder + "/" + entry->d_name + "/name");
        std::string label;
        std::getline(name, label);
        while (!label.empty() && (label.back() == '\n' || label.back() == ' '))
            label.pop_back();
        // readdir promises no order, so the lowest number is kept: with video10 and then video2
        // both labelled, found goes from 10 to 2 and /dev/video2 is returned.
        if (label == kDeviceName && (found < 0 || number < found))
            found = number;
    }
    closedir(folder);
    return found < 0 ? std::string() : "/dev/video" + std::to_string(found);
}

}  // namespace tavrin::camera
