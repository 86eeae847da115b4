#pragma once

#include <QString>

// The per-user directory for sockets and other run-time files of this session.

namespace tavrin::platform {

// True when the path is a directory itself (not a link to one), owned by this user and with
// mode 0700 exactly.
bool privateDirectory(const QString& path);

// $XDG_RUNTIME_DIR when it is a private directory of this user (see privateDirectory), else the
// temp directory.
QString runtimeDirectory();

// Full path prefix of restart hand-over sockets: the runtime directory and "tavrin-restart-".
// The controller names its socket with it and the add-on manager answers only such names.
QString restartSocketPrefix();

}  // namespace tavrin::platform
