#pragma once

#include <QString>

#include <functional>

class QObject;

// Showing a file or folder with the desktop's own program (xdg-open), with its outcome: the
// desktop services of the toolkit say only whether xdg-open could be started, not whether it
// found anything to show the folder with.

namespace tavrin::platform {

// How long xdg-open may run before it counts as showing: some desktops keep it running for as
// long as the viewer is open.
inline constexpr int kDesktopOpenWaitMs = 5000;

struct DesktopOpenResult {
    bool opened = false;
    // Why not, in xdg-open's own words where it gave any; empty when opened.
    QString failure;
};

// Asks the desktop to show `path`. `done` runs once, on the calling (GUI) thread: when xdg-open
// has ended (opened: exit status 0), could not be started, or is still running after
// kDesktopOpenWaitMs. It does not run once `context` is gone.
void openInDesktop(const QString& path, QObject* context,
                   std::function<void(const DesktopOpenResult&)> done);

}  // namespace tavrin::platform
