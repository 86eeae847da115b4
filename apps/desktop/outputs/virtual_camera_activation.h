#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <functional>

// Activation of the virtual camera: the camera service is started (as the user unit shipped
// with the installation when a user service manager answers, else as a program of its own)
// and the activation completes once the service answers on its socket.

class QProcess;
class QTimer;

namespace tavrin::vcam {

inline constexpr char kCameraServiceUnit[] = "tavrin-camera.service";
inline constexpr int kActivationTimeoutMs = 5000;
inline constexpr int kActivationPollMs = 100;

// True when a camera service answers on its socket now.
bool cameraServiceAnswers();

// One per process, made at the first request and kept for the life of the process. GUI thread.
class CameraActivation : public QObject {
    Q_OBJECT

public:
    static CameraActivation& instance();

    // Starts an activation for the service program `service` and the unit file `unit` (may not
    // exist); a request still running is abandoned. `completed` or `failed` (with the reason)
    // follows once, possibly before this returns.
    void request(const QString& service, const QString& unit, std::function<void()> completed,
                 std::function<void(const QString&)> failed);

private:
    CameraActivation();

    void runSystemctl(const QStringList& arguments, std::function<void(bool)> next);
    void abandonSystemctl();
    void startDetached();
    void poll();
    void finish(bool done, const QString& reason);

    QString service_;
    QString unit_;
    std::function<void()> completed_;
    std::function<void(const QString&)> failed_;
    QProcess* systemctl_ = nullptr;
    QTimer* poll_ = nullptr;
    QDeadlineTimer deadline_;
    quint64 generation_ = 0;
};

// Whether the unit file starts exactly this service program (a moved installation's unit names
// the old place, and is then not used).
bool unitStartsService(const QString& unit, const QString& service);

}  // namespace tavrin::vcam
