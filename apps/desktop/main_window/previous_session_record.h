#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// The note a close leaves when it could not save the previous session, so that the next start
// can say when that was and why. It lives in a slot of fixed size beside the session file, which
// every start writes whole while there is room: a later note then goes into blocks the file
// already has, so a close on a full disk, where no new file and not even the log line can be
// written, still leaves it. Files only; any thread.

namespace tavrin {

struct UnsavedSessionRecord {
    QDateTime failedAt;  // when the save failed
    QString reason;      // the writer's failure text

    friend bool operator==(const UnsavedSessionRecord& a, const UnsavedSessionRecord& b) {
        return a.failedAt == b.failedAt && a.reason == b.reason;
    }
};

inline constexpr int kUnsavedSessionRecordBytes = 4096;

// "previous-session.unsaved" beside `sessionPath`.
QString unsavedSessionRecordPath(const QString& sessionPath);

// Writes `record` into the slot at `path`, in place; a slot that is missing is made. False with
// `error` when it could not be written whole.
bool writeUnsavedSessionRecord(const QString& path, const UnsavedSessionRecord& record,
                               QString* error = nullptr);

// The record the slot holds, then the slot made blank (and whole, also when it was missing), so
// that a record is told once. None when the slot is blank, missing or holds no record. `error`
// says why the slot could not be made ready, empty when it could.
std::optional<UnsavedSessionRecord> takeUnsavedSessionRecord(const QString& path,
                                                             QString* error = nullptr);

// The record in a slot's bytes; none for a blank slot or anything that is no record.
std::optional<UnsavedSessionRecord> parseUnsavedSessionRecord(const QByteArray& bytes);

}  // namespace tavrin
