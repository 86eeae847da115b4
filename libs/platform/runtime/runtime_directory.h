#pragma once

#include <QString>

// The per-user directory for sockets and other run-time files of this session.

namespace tavrin::platform {

// $XDG_RUNTIME_DIR, or the temp directory when it is unset.
QString runtimeDirectory();

// Full path prefix of restart hand-over sockets: the runtime directory and "tavrin-restart-".
// The controller names its socket with it and the add-on manager answers only such names.
QString restartSocketPrefix();

}  // namespace tavrin::platform
