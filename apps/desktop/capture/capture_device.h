#pragma once

// The records of cameras and audio inputs, and the guard that keeps the program from capturing
// its own virtual camera.

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <mutex>

// The id prefixes keep their macOS words: ids are stored in playlists and settings, and
// documents written on either platform must read the same.
inline constexpr char kCameraIdPrefix[] = "avfoundation:";
inline constexpr char kAudioInputIdPrefix[] = "coreaudio-input:";

// One camera as the lists show it; `id` is its live source path.
struct UvcDevice {
    QString name;
    QString id;

    bool operator==(const UvcDevice&) const = default;
};

// One audio input; `id` is what the audio capture element takes as its device.
struct AudioInputDevice {
    QString name;
    QString id;

    bool operator==(const AudioInputDevice&) const = default;
};

Q_DECLARE_METATYPE(UvcDevice)
Q_DECLARE_METATYPE(AudioInputDevice)

namespace tavrin {

namespace uvcInputGuardDetail {
struct State {
    std::mutex mutex;
    QStringList selfCameraPaths;
    QString exportedPath;
    bool initializing = false;
};
State& state();
}  // namespace uvcInputGuardDetail

// Whether the controller may open this capture path; a refusal gives its reason in `detail`.
bool uvcInputAllowed(const QString& path, QString* detail = nullptr);

// The camera path of the program's own virtual camera as the camera service lists it.
QString virtualCameraPath();

// The camera path of the video device the own camera is exported to, while it is; empty when
// it is not. Refused like the own camera. Any thread.
void setExportedCameraPath(const QString& cameraPath);

// Records the program's own camera paths with the guard. From construction until `finish` the
// guard refuses every camera, since no list taken meanwhile can tell the own camera apart; the
// initialising phase ends at the latest when the registration goes away.
class UvcSelfCameraRegistration {
public:
    UvcSelfCameraRegistration();
    ~UvcSelfCameraRegistration();
    UvcSelfCameraRegistration(const UvcSelfCameraRegistration&) = delete;
    UvcSelfCameraRegistration& operator=(const UvcSelfCameraRegistration&) = delete;

    void finish(const QString& cameraPath);

private:
    bool finished_ = false;
};

}  // namespace tavrin
