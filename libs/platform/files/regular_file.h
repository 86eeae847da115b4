#pragma once

#include <QString>

class QFile;

namespace tavrin::platform {

// Opens `path` for reading when it is a regular file (links followed). The open itself never
// blocks, so a FIFO, a device or a socket put in a file's place is refused at once instead of
// hanging the reader until some writer appears. False when it is no regular file or cannot be
// opened; `file` is then left closed.
bool openRegularFile(const QString& path, QFile* file);

}  // namespace tavrin::platform
