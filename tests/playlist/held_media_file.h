#pragma once

// A media path whose reader blocks until the test lets it go: a FIFO. A generation that opens
// it waits inside the open until the test opens the writing end, and then reads what the test
// writes. That lets a test see which jobs run and decide when each one ends.

#include <QByteArray>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media_fixtures.h"

class HeldMediaFile {
public:
    explicit HeldMediaFile(const QString& name) : m_path(media_fixtures::scratchPath(name)) {
        QFile::remove(m_path);
        m_created = ::mkfifo(QFile::encodeName(m_path).constData(), 0600) == 0;
    }

    ~HeldMediaFile() {
        // A reader still waiting gets an empty file; later ones find no file.
        release({});
        ::unlink(QFile::encodeName(m_path).constData());
    }

    HeldMediaFile(const HeldMediaFile&) = delete;
    HeldMediaFile& operator=(const HeldMediaFile&) = delete;

    bool created() const { return m_created; }
    QString path() const { return m_path; }

    // True once a reader has opened the file; that reader now waits for release().
    bool readerArrived() {
        if (m_writer < 0 && !m_released) {
            m_writer = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_NONBLOCK);
        }
        return m_writer >= 0;
    }

    // Hands `bytes` to the waiting reader and ends its file.
    void release(const QByteArray& bytes) {
        if (!readerArrived()) {
            return;
        }
        qsizetype written = 0;
        while (written < bytes.size()) {
            const ssize_t n =
                ::write(m_writer, bytes.constData() + written, size_t(bytes.size() - written));
            if (n <= 0) {
                break;
            }
            written += n;
        }
        ::close(m_writer);
        m_writer = -1;
        m_released = true;
    }

private:
    QString m_path;
    int m_writer = -1;
    bool m_created = false;
    bool m_released = false;
};
