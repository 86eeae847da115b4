#pragma once

#include <QObject>
#include <QString>

#include <memory>

// The controller's side of the add-on runtime probe: runs `tavrin-addon-runtime-probe` for one
// add-on file in a process of its own, bounded to 5 s, and reads its one JSON object. A faulty
// add-on can therefore crash or hang only the probe, never the controller.

namespace tavrin {

enum class AddonRuntimeKind : qint32 {
    Atem = 0,
    NetworkVideo = 1,
    DeckLink = 2,
    Vst3 = 3,
};

}  // namespace tavrin

namespace tavrin::addons {

// The probe's "--kind" argument; a value outside the enumeration counts as NetworkVideo.
QString runtimeProbeKind(AddonRuntimeKind kind);

// `tavrin-addon-runtime-probe` beside the running executable.
QString runtimeProbeProgram();

// One probe run at a time, on the owner's thread; never blocks. States: "checking" while the
// probe runs, then a status word of the probe, "error", "timeout" (no answer within 5 s),
// "addon_missing" (no add-on file) or "check_unavailable" (no probe program, or it could not
// start).
class AddonRuntimeProbe : public QObject {
    Q_OBJECT

public:
    // An empty probe program means runtimeProbeProgram().
    AddonRuntimeProbe(AddonRuntimeKind kind, const QString& addonFile,
                      const QString& probeProgram = QString(), QObject* parent = nullptr);
    // A probe still running is killed and released later; nothing waits for it.
    ~AddonRuntimeProbe() override;

    // Starts a run, or settles a state without one. Does nothing while a run is in progress.
    void check();
    bool running() const;
    QString state() const;
    QString detail() const;

Q_SIGNALS:
    // The state changed ("checking" at the start of a run, then its outcome).
    void stateChanged(const QString& state, const QString& detail);
    // The probe process of a run is gone (after its outcome, or after "timeout").
    void runEnded();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace tavrin::addons
