#pragma once

#include <QByteArray>
#include <QString>

// How the controller judges what the add-on runtime probe printed.

namespace tavrin::addons {

// The largest standard output of a probe run that is read at all.
inline constexpr qsizetype kMaxRuntimeProbeOutputBytes = 16384;

struct RuntimeProbeOutcome {
    QString state;   // a status word of the probe, or "error"
    QString detail;  // at most 2,048 characters
};

// Judges a finished probe run: its collected standard output, exit code and whether it exited
// normally. Anything but a clean exit with a known status word is "error" with no detail.
RuntimeProbeOutcome readRuntimeProbeOutput(const QByteArray& output, int exitCode, bool normalExit);

}  // namespace tavrin::addons
