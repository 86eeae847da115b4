#pragma once

#include "switchers/switcher_control.h"
#include "switchers/switcher_device.h"

#include <atomic>
#include <memory>

class QThread;

// The one switcher worker thread, and the pair of objects that carry one device configuration
// across it: a facade on the GUI thread that queues every call, and a worker-side device that
// builds the concrete device and relays its signals back. Internal to the switcher controller;
// declared here so that the tests can drive the pair directly.

namespace tavrin {

class SwitcherWorker {
public:
    // Starts the thread.
    SwitcherWorker();
    // `stop`; waits for nothing.
    ~SwitcherWorker();
    SwitcherWorker(const SwitcherWorker&) = delete;
    SwitcherWorker& operator=(const SwitcherWorker&) = delete;

    // Queues the end of the thread's event loop behind every call already queued. Once.
    void stop();
    bool isFinished() const { return finished->load(); }

    // Both delete themselves when the thread finishes.
    QThread* const thread;
    // Calls that must run on the worker thread are posted to this object.
    QObject* const context;

private:
    const std::shared_ptr<std::atomic<bool>> finished;
    bool stopped = false;
};

class WorkerSwitcher : public SwitcherDevice {
public:
    // Built on the GUI thread and moved to the worker thread before any call reaches it.
    WorkerSwitcher(const SwitcherControlSettings& settings, bool reportProgramInput);
    ~WorkerSwitcher() override;

    bool open(QString* error) override;
    void close() override;
    bool setProgramInput(int sourceNumber, QString* error) override;
    bool setFadeToBlack(bool active, QString* error) override;

    // Set from the GUI thread when the facade lets go; later requests are refused.
    std::atomic<bool> closing{false};

private:
    const SwitcherControlSettings settings;
    const bool reportProgramInput;
    bool ready = false;
    SwitcherDevice* device = nullptr;
};

class AsyncSwitcher : public SwitcherDevice {
public:
    // Takes the worker-side device, moves it to the worker thread and relays its signals.
    AsyncSwitcher(std::shared_ptr<SwitcherWorker> worker, WorkerSwitcher* target,
                  QObject* parent = nullptr);
    ~AsyncSwitcher() override;

    // Queues the target's open and answers true; the outcome arrives as `connectionOpened`.
    bool open(QString* error) override;
    // Queues the deletion of the target on the worker thread.
    void close() override;
    bool setProgramInput(int sourceNumber, QString* error) override;
    bool setFadeToBlack(bool active, QString* error) override;

private:
    std::shared_ptr<SwitcherWorker> worker;
    WorkerSwitcher* target = nullptr;
};

}  // namespace tavrin
