#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// One holder at a time for a lock file, among all processes of the machine: an exclusive
// advisory lock on the open file. The kernel drops it when the holder ends, however it ends, so
// a killed holder never leaves a lock behind that blocks the next start.

namespace tavrin::platform {

class InstanceLock {
public:
    enum class Result {
        Acquired,
        HeldElsewhere,  // another open file holds it; holderProcessId() says which process
        Failed,         // the file could not be created, opened or locked; see error()
    };

    // Takes nothing yet; the lock file is `path`.
    explicit InstanceLock(QString path);
    // Releases the lock when held.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Creates the file (owner-only) and its folder when missing and tries to lock it without
    // waiting. The holder's process id is written into the file. The descriptor is closed on
    // exec, so no child program keeps the lock after this process ends.
    Result tryLock();
    bool isLocked() const { return m_descriptor >= 0 && m_locked; }

    // While held: one line after the process id for a start that finds the lock held, such as
    // how far the holder has come. False when it could not be written.
    bool setHolderNote(const QByteArray& note);

    QString path() const { return m_path; }
    // After HeldElsewhere: the process id the holder wrote, 0 when unknown; its note, empty
    // without one; and when the holder last wrote the file (invalid when unknown).
    qint64 holderProcessId() const { return m_holder; }
    QByteArray holderNote() const { return m_holderNote; }
    QDateTime holderNoteTime() const { return m_holderNoteTime; }
    QString error() const { return m_error; }

private:
    void release();

    QString m_path;
    int m_descriptor = -1;
    bool m_locked = false;
    qint64 m_holder = 0;
    QByteArray m_holderNote;
    QDateTime m_holderNoteTime;
    QString m_error;
};

}  // namespace tavrin::platform
