// A producer that is let in and then never starts the sink: it connects, asks to produce,
// prints the answer and waits until its standard input closes.

#include "camera-service/camera_client.h"

#include <unistd.h>

#include <cstdio>

int main() {
    tavrin::camera::CameraClient client;
    if (!client.connect())
        return 1;
    const tavrin::camera::ClientStatus status = client.authorize(tavrin::camera::Stream::Sink);
    std::printf("%s\n", status.ok ? "authorised" : "refused");
    std::fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    return 0;
}
