#pragma once

#include <QFile>
#include <QString>
#include <QTest>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

// The camera service that a test installation started for itself outlives the program that
// started it, by design; tests find it by its socket and end it.

namespace tavrin::test {

// The process id of the camera service answering in `runtimeDirectory`; 0 when none answers.
inline pid_t cameraServicePid(const QString& runtimeDirectory) {
    const QByteArray path = QFile::encodeName(runtimeDirectory + "/tavrin-camera.sock");
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof address.sun_path) {
        close(probe);
        return 0;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
    pid_t pid = 0;
    if (connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0)
            pid = credentials.pid;
    }
    close(probe);
    return pid;
}

// Ends the camera service answering in `runtimeDirectory`, if one does.
inline void stopCameraService(const QString& runtimeDirectory) {
    const pid_t pid = cameraServicePid(runtimeDirectory);
    if (pid > 0) {
        kill(pid, SIGTERM);
        (void)QTest::qWaitFor([&] { return cameraServicePid(runtimeDirectory) == 0; }, 10000);
    }
}

}  // namespace tavrin::test
