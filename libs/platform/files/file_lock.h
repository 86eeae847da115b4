#pragma once

#include <QString>

class QFile;

// Advisory locks that mark a file as being written by a running process. Other processes can
// ask whether a file has such a writer before they remove it. The lock goes with the open file
// and ends when it is closed or the process ends, so a crashed writer never leaves one behind.

namespace tavrin::platform {

// Marks the open `file` as written by this process. False when the file is not open or the
// lock cannot be taken.
bool markFileWriter(QFile& file);

// True when some open file other than the caller's own handles holds a writer mark on `path`.
bool fileHasWriter(const QString& path);

}  // namespace tavrin::platform
