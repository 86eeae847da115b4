#pragma once

#include <QString>

class QByteArray;

// Files of whole text records that only grow, such as the log parts. Each one is created new
// and readable by its owner only, and never ends in half a record: a write the disk cannot
// finish is cut back to the end of the last whole record.

namespace tavrin::platform {

// Creates `path` with its missing parents. The folder itself is made, or tightened to,
// readable by its owner only. False with the system's reason in `error` when it cannot be made.
bool createPrivateDirectory(const QString& path, QString* error);

class RecordFile {
public:
    RecordFile() = default;
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Creates `path`, which must not exist yet, with owner-only permissions. False with the
    // system's reason in `error`.
    bool create(const QString& path, QString* error);
    bool isOpen() const { return m_fd >= 0; }
    void close();

    // Bytes in the file, all of them whole records.
    qint64 size() const { return m_size; }

    // Appends `records` (each ending in a line feed) and returns how many of its bytes are now
    // in the file: all of them, or on failure only its first whole records, with the system's
    // reason in `error`. A partly written record is removed again.
    qint64 append(const QByteArray& records, QString* error);

    // Marks the file as written by this process (see markFileWriter).
    bool markWriter();

private:
    int m_fd = -1;
    qint64 m_size = 0;
};

}  // namespace tavrin::platform
