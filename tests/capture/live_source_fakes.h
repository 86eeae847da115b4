#pragma once

// Fakes for the live-source session tests: cameras on the test pattern backend that can be
// frozen or slow to open, and network-video / DeckLink receivers that push videotestsrc frames
// into a session's appsrc and post failures on it.

#include "platform/camera/camera_backend.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

typedef struct _GstElement GstElement;

class ControlledCameras : public tavrin::platform::CameraBackend {
public:
    ControlledCameras();

    // Frames of a frozen camera are dropped before they reach the capture element.
    void setFrozen(const QString& uniqueId, bool frozen);
    // The camera takes this long to open, as a slow driver would.
    void setOpenDelay(const QString& uniqueId, int milliseconds);
    // The camera's first frames after opening are lost for this long, as while a sensor warms up.
    void setWarmUp(const QString& uniqueId, int milliseconds);
    int openCount() const;
    int opensReturned() const;

    QList<tavrin::platform::CameraInfo> cameras() override;
    std::unique_ptr<tavrin::platform::CameraSession> open(
        const QString& uniqueId, tavrin::platform::CameraFrameHandler handler,
        QString* error) override;

    std::shared_ptr<tavrin::platform::TestPatternCameraBackend> inner;

private:
    struct Control {
        std::mutex mutex;
        QSet<QString> frozen;
        QHash<QString, int> openDelays;
        QHash<QString, int> warmUps;
        std::atomic<int> opensReturned{0};
    };
    std::shared_ptr<Control> control_;
};

// What a fake receiver does for one path.
struct ReceiverScript {
    bool deliver = true;
    // Pauses once after this many frames (negative: never), for `pauseMs`.
    int pauseAfterFrames = -1;
    int pauseMs = 0;
    // Posted as a read error on the appsrc once the receiver starts.
    QString errorText;
    // Adds a device element that refuses to go back to NULL to the session's pipeline.
    bool refuseNull = false;
    // The receiver takes this long to let go of its device when it is dropped.
    int stopDelayMs = 0;
};

class FakeReceivers {
public:
    // Installs itself as the live-source inputs: DeckLink admission by the path's form, the
    // fakes as receivers.
    FakeReceivers();
    // Puts the runtimes' own inputs back.
    ~FakeReceivers();

    void setScript(const QString& path, const ReceiverScript& script);
    // Video receivers made for the path so far.
    int created(const QString& path) const;
    // Sound receivers made for the path so far.
    int audioCreated(const QString& path) const;
    // Ends the stream of the path's running receiver.
    bool endOfStream(const QString& path);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// The element that the refuse-NULL script adds: it will not go from READY to NULL.
bool registerStuckDeviceElement();
