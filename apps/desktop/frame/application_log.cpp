#include "frame/application_log.h"

#include "frame/application_log_internal.h"
#include "frame/controller_settings_location.h"
#include "platform/files/file_lock.h"
#include "platform/files/record_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>
#include <QVariant>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavrin {
namespace {

constexpr qsizetype kMaxMessageUnits = 8192;
constexpr qint64 kPartSizeLimit = 10 * 1024 * 1024;
constexpr int kRetainedParts = 10;
constexpr std::size_t kQueueLimit = 4096;
constexpr qsizetype kRecentLineLimit = 2000;
constexpr auto kWriterIdleWake = std::chrono::milliseconds(200);
// A full or read-only disk is tried again after this pause; the records wait in the queue.
constexpr auto kWriteRetryPause = std::chrono::milliseconds(2000);

constexpr char kDebugThresholds[] =
    "*:2,pulse*:4,audiobasesrc:4,audioaggregator:5,tavrin-audio-bridge:6";

struct ApplicationLogState {
    std::mutex lock;
    std::condition_variable wakeUp;
    std::deque<QByteArray> queue;
    QStringList recentLines;
    QString directory;
    QString baseName;
    QString lastError;
    std::thread writer;
    std::atomic<bool> complete{true};
    bool shutdownRequested = false;
    bool accepting = false;
    bool stop = false;
    bool writerHeld = false;
    bool gstreamerAttached = false;
    bool gstreamerDefaultOutputRemoved = false;
    quint64 dropped = 0;
    std::atomic<bool> debugMode{false};
    QtMessageHandler previousQtHandler = nullptr;
    GPrintFunc previousGlibPrint = nullptr;
    GPrintFunc previousGlibError = nullptr;
};

// Created on first use and never destroyed, so threads that log late in the process's life
// never touch a destroyed mutex.
ApplicationLogState& state() {
    static ApplicationLogState* const instance = new ApplicationLogState;
    return *instance;
}

// --- record encoding -------------------------------------------------------------------------

void appendJsonString(QByteArray& out, QStringView text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.append('"');
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        char32_t c = text[i].unicode();
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    if (c < 0x20) {
                        const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                        out.append(escape, sizeof escape);
                    } else {
                        out.append(char(c));
                    }
            }
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < size && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(char16_t(c), text[i + 1].unicode());
            ++i;
        } else if (QChar::isSurrogate(c)) {
            c = 0xFFFD;  // a lone half of a pair has no UTF-8 form
        }
        if (c < 0x800) {
            out.append(char(0xC0 | (c >> 6)));
            out.append(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.append(char(0xE0 | (c >> 12)));
            out.append(char(0x80 | ((c >> 6) & 0x3F)));
            out.append(char(0x80 | (c & 0x3F)));
        } else {
            out.append(char(0xF0 | (c >> 18)));
            out.append(char(0x80 | ((c >> 12) & 0x3F)));
            out.append(char(0x80 | ((c >> 6) & 0x3F)));
            out.append(char(0x80 | (c & 0x3F)));
        }
    }
    out.append('"');
}

void appendKey(QByteArray& out, const char* key) {
    out.append('"').append(key).append("\":");
}

QByteArray utcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t seconds = std::time_t(ms.count() / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                     utc.tm_min, utc.tm_sec, int(ms.count() % 1000));
    return QByteArray(text, length);
}

quint64 threadNumber() {
    thread_local const quint64 number = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return number;
}

// Cuts to the first 8,192 UTF-16 code units, never between the halves of a surrogate pair.
QStringView limitedMessage(const QString& message) {
    if (message.size() <= kMaxMessageUnits)
        return message;
    qsizetype cut = kMaxMessageUnits;
    if (message.at(cut - 1).isHighSurrogate() && message.at(cut).isLowSurrogate())
        --cut;
    return QStringView(message).left(cut);
}

// Keys in code-point order: level, message, pid, source, thread, time.
QByteArray encodeRecord(const QString& level, const QString& source, QStringView message,
                        const QByteArray& time) {
    static const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    QByteArray line;
    line.reserve(96 + message.size() + source.size());
    line.append('{');
    appendKey(line, "level");
    appendJsonString(line, level);
    line.append(',');
    appendKey(line, "message");
    appendJsonString(line, message);
    line.append(',');
    appendKey(line, "pid");
    line.append(pid);
    line.append(',');
    appendKey(line, "source");
    appendJsonString(line, source);
    line.append(',');
    appendKey(line, "thread");
    line.append('"').append(QByteArray::number(threadNumber())).append('"');
    line.append(',');
    appendKey(line, "time");
    line.append('"').append(time).append('"');
    line.append("}\n");
    return line;
}

QByteArray encodeDroppedNotice(quint64 dropped, const QByteArray& time) {
    QByteArray line;
    line.append('{');
    appendKey(line, "level");
    line.append("\"WARN\",");
    appendKey(line, "message");
    appendJsonString(
        line, QStringLiteral("Dropped %1 records because the log queue was full").arg(dropped));
    line.append(',');
    appendKey(line, "source");
    line.append("\"LOGGER\",");
    appendKey(line, "time");
    line.append('"').append(time).append('"');
    line.append("}\n");
    return line;
}

QString recentLineText(const QByteArray& line) {
    return QString::fromUtf8(line.constData(), line.size() - 1);
}

// Caller holds the lock.
void appendRecentLine(ApplicationLogState& s, QString text) {
    s.recentLines.append(std::move(text));
    if (s.recentLines.size() > kRecentLineLimit)
        s.recentLines.remove(0, s.recentLines.size() - kRecentLineLimit);
}

void setError(const QString& text) {
    ApplicationLogState& s = state();
    std::lock_guard guard(s.lock);
    s.lastError = text;
}

// --- writer ----------------------------------------------------------------------------------

bool isLogPartName(const QString& name) {
    // Only parts this program wrote: "tavrin-<yyyyMMdd-HHmmss-zzz>-<uuid>-<part>.jsonl".
    static const QRegularExpression pattern(QStringLiteral(
        "^tavrin-\\d{8}-\\d{6}-\\d{3}-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
        "[0-9a-f]{12}-\\d{4,}\\.jsonl$"));
    return pattern.match(name).hasMatch();
}

void pruneOldParts(const QString& directory) {
    const QFileInfoList files =
        QDir(directory).entryInfoList({QStringLiteral("tavrin-*.jsonl")},
                                      QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Time);
    int kept = 0;
    for (const QFileInfo& file : files) {
        if (!isLogPartName(file.fileName()))
            continue;
        if (kept < kRetainedParts) {
            ++kept;
            continue;
        }
        // A part that another running controller still writes stays until that run ends.
        if (platform::fileHasWriter(file.absoluteFilePath()))
            continue;
        QFile::remove(file.absoluteFilePath());
    }
}

// Takes the place of the last error; the resumed record says that writing works again.
void clearError() {
    setError(QString());
}

struct Writer {
    QString directory;
    QString baseName;
    platform::RecordFile file;
    int partNumber = 0;
    // Lines taken from the queue that are not on disk yet; they wait here through a failure.
    std::deque<QByteArray> pending;
    bool failing = false;
    std::chrono::steady_clock::time_point retryAt;

    bool openNextLogPart() {
        file.close();
        QString reason;
        if (!platform::createPrivateDirectory(directory, &reason)) {
            setError(QStringLiteral("Cannot create log directory: %1: %2").arg(directory, reason));
            return false;
        }
        const QString name =
            QStringLiteral("%1-%2.jsonl").arg(baseName).arg(partNumber, 4, 10, QLatin1Char('0'));
        ++partNumber;
        if (!file.create(QDir(directory).filePath(name), &reason)) {
            setError(QStringLiteral("Cannot create a log file in %1: %2").arg(directory, reason));
            return false;
        }
        file.markWriter();
        pruneOldParts(directory);
        return true;
    }

    // Writes the pending lines in order; false at the first one the disk does not take, which
    // stays pending with every line after it.
    bool writePending() {
        if (!file.isOpen() && !openNextLogPart())
            return false;
        while (!pending.empty()) {
            if (file.size() > 0 && file.size() + pending.front().size() > kPartSizeLimit
                && !openNextLogPart())
                return false;
            // As many lines as fit into the part go to the disk in one write.
            QByteArray batch;
            std::size_t count = 0;
            while (count < pending.size()
                   && (count == 0
                       || file.size() + batch.size() + pending[count].size() <= kPartSizeLimit)) {
                batch.append(pending[count]);
                ++count;
            }
            QString reason;
            const qint64 written = file.append(batch, &reason);
            qint64 done = 0;
            while (!pending.empty() && done + pending.front().size() <= written) {
                done += pending.front().size();
                pending.pop_front();
            }
            if (written != batch.size()) {
                setError(
                    QStringLiteral("Cannot write the log file in %1: %2").arg(directory, reason));
                return false;
            }
        }
        return true;
    }
};

void endWarningWindowsWhenDue();

void writerLoop() {
    ApplicationLogState& s = state();
    Writer writer;
    writer.directory = s.directory;
    writer.baseName = s.baseName;
    if (!writer.openNextLogPart()) {
        writer.failing = true;
        writer.retryAt = std::chrono::steady_clock::now() + kWriteRetryPause;
    }

    for (;;) {
        bool stop = false;
        {
            std::unique_lock guard(s.lock);
            if (writer.failing) {
                // Records wait in the queue (and are counted once it is full) until the retry.
                s.wakeUp.wait_until(guard, writer.retryAt, [&s] { return s.stop; });
            } else {
                s.wakeUp.wait_for(guard, kWriterIdleWake,
                                  [&s] { return s.stop || (!s.queue.empty() && !s.writerHeld); });
            }
            stop = s.stop;
            const bool retryDue = std::chrono::steady_clock::now() >= writer.retryAt;
            if ((!s.writerHeld || stop) && (!writer.failing || retryDue || stop)) {
                for (QByteArray& line : s.queue)
                    writer.pending.push_back(std::move(line));
                s.queue.clear();
            } else if (writer.failing && !retryDue) {
                continue;
            }
        }
        if (!writer.pending.empty() || writer.failing) {
            if (writer.writePending()) {
                if (writer.failing) {
                    writer.failing = false;
                    clearError();
                    // Queued behind what waited; not taken any more once the log stops.
                    writeApplicationLog(
                        QStringLiteral("WARN"), QStringLiteral("LOGGER"),
                        QStringLiteral("Log writing resumed in %1").arg(writer.directory));
                }
            } else {
                writer.failing = true;
                writer.retryAt = std::chrono::steady_clock::now() + kWriteRetryPause;
            }
        }
        if (stop)
            break;
        endWarningWindowsWhenDue();
    }
    writer.file.close();
    s.complete.store(true, std::memory_order_release);
}

// --- Qt, GLib and GStreamer --------------------------------------------------------------------

void qtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const char* level = "INFO";
    switch (type) {
        case QtDebugMsg:
            level = "DEBUG";
            break;
        case QtInfoMsg:
            level = "INFO";
            break;
        case QtWarningMsg:
            level = "WARN";
            break;
        case QtCriticalMsg:
        case QtFatalMsg:
            level = "ERROR";
            break;
    }
    const QString source =
        context.category ? QString::fromUtf8(context.category) : QStringLiteral("Qt");
    writeApplicationLog(QLatin1String(level), source, message);
}

// Once the log has ended, what still happens is the process's ordinary end (the windows and the
// components going): its info and debug lines are no news on standard error and reach the
// previous handler in debug mode only; warnings and errors always do.
void qtMessageAfterShutdown(QtMsgType type, const QMessageLogContext& context,
                            const QString& message) {
    ApplicationLogState& s = state();
    if ((type == QtDebugMsg || type == QtInfoMsg) && !s.debugMode.load(std::memory_order_relaxed))
        return;
    if (s.previousQtHandler) {
        s.previousQtHandler(type, context, message);
        return;
    }
    std::fprintf(stderr, "%s\n", qUtf8Printable(qFormatLogMessage(type, context, message)));
}

void glibPrint(const gchar* text) {
    writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("GLib"), QString::fromUtf8(text));
}

void glibError(const gchar* text) {
    writeApplicationLog(QStringLiteral("WARN"), QStringLiteral("GLib"), QString::fromUtf8(text));
}

// The type-finding helper reports a guess that did not match at the ERROR level, although the
// element that asked goes on: wavparse checks every PCM stream for DTS this way. Such a line is
// debug output, not a failure.
bool isFailedTypeGuess(const gchar* file, GstDebugMessage* message) {
    if (!file || !g_str_has_suffix(file, "gsttypefindhelper.c"))
        return false;
    const gchar* text = gst_debug_message_get(message);
    return text && g_str_has_prefix(text, "Failed to typefind for caps");
}

// Remarks that elements make at the WARNING level about input they read correctly: qtdemux notes
// every box it skips or does not know, and MOV and MP4 files from ordinary encoders carry
// several; the audio resampler notes that it interpolates its filter taps for a rate ratio; a
// file source that uridecodebin starts before its pad is active says so, once or twice for every
// file opened, and is then read as usual. They are debug output. A file an element cannot read
// still ends in an error on the bus, which the element logs in its own category as a warning
// that begins "error: " (the bus message's text and its details): that line stays a warning, and
// the pipeline's owner reports the error too.
bool isReadingRemark(GstDebugCategory* category, GstDebugMessage* message) {
    const char* name = gst_debug_category_get_name(category);
    const auto startsWith = [message](const char* prefix) {
        const gchar* text = gst_debug_message_get(message);
        return text && g_str_has_prefix(text, prefix);
    };
    if (g_strcmp0(name, "qtdemux") == 0)
        return !startsWith("error: ");
    if (g_strcmp0(name, "audio-resampler") == 0)
        return startsWith("can't find exact taps");
    if (g_strcmp0(name, "basesrc") == 0)
        return startsWith("pad not activated yet");
    return false;
}

// The mark of a pipeline that its owner has retired (setPipelineRetired).
GQuark retiredPipelineQuark() {
    static const GQuark quark = g_quark_from_static_string("tavrin-retired-pipeline");
    return quark;
}

// A pipeline is stopped while its streaming threads are at work whenever a deck's cue moves on
// before the item it was preparing is ready (the deck's pipeline is replaced: the old one is
// taken off the program output and the compositor, retired and then set to NULL by a worker),
// and at OFF AIR and at the close. Its pads are flushed from the sinks upwards, so what an
// element upstream was doing at that moment fails: a decoder setting up its output logs
// "negotiation failed" at the ERROR level (and then stops quietly, as its output is flushing), a
// converter logs that the pool gave it no buffer, a decoder's query finds its peer flushing and
// says that it "could not send sticky events". The owner asked for the stop, and nothing
// reaches the audience from that pipeline any more: such lines are debug output. A sink's word
// at that moment (a device that does not close) is still logged, and so is every line of a
// pipeline that is starting or running.
bool isStoppingPipelineFallout(GObject* object) {
    // Read without the objects' locks: the element may hold its own while it logs. An element
    // that logs is alive, and so are the bins that hold it while their streaming threads run.
    // A pad speaks for its element (a pad that cannot pass its stream's events on to a peer
    // flushed by the stop).
    if (object && GST_IS_PAD(object))
        object = G_OBJECT(GST_OBJECT_PARENT(object));
    if (!object || !GST_IS_ELEMENT(object) || GST_OBJECT_FLAG_IS_SET(object, GST_ELEMENT_FLAG_SINK))
        return false;
    GstObject* top = GST_OBJECT_CAST(object);
    while (GstObject* parent = GST_OBJECT_PARENT(top))
        top = parent;
    if (g_object_get_qdata(G_OBJECT(top), retiredPipelineQuark()))
        return true;
    const GstState target = GST_STATE_TARGET(top);
    return target < GST_STATE_PAUSED && target < GST_STATE(top);
}

// Before a serialized query (an allocation, a drain) a pad passes its stream's sticky events
// (stream start, caps, segment) on to its peer. While the pad or its peer is flushing (a seek or
// a stop under way) they cannot pass: GStreamer warns that it "could not send sticky events",
// and sends them once the flush is over. Debug output. A peer that refuses them is not flushing,
// and its warning stays.
bool isStickyEventsHeldByAFlush(GstDebugCategory* category, GObject* object,
                                GstDebugMessage* message) {
    if (!object || !GST_IS_PAD(object)
        || g_strcmp0(gst_debug_category_get_name(category), "GST_PADS") != 0)
        return false;
    const gchar* text = gst_debug_message_get(message);
    if (!text || !g_str_has_prefix(text, "could not send sticky events"))
        return false;
    // GStreamer's pad query writes this line with the pad's lock held by the thread that logs:
    // its peer cannot be unlinked meanwhile, and the flags are read as they stand.
    const GstPad* pad = GST_PAD_CAST(object);
    const GstPad* peer = GST_PAD_PEER(pad);
    return GST_PAD_IS_FLUSHING(pad) || (peer && GST_PAD_IS_FLUSHING(peer));
}

// An identical GStreamer warning (same category, text and place in the source) from another
// element within detail::kRepeatedWarningWindow of the one logged is held back and counted:
// probing thousands of files raises the same warning once for each of them.
// Distinct warnings counted at a time; beyond them every warning is logged.
constexpr qsizetype kCountedWarningLimit = 10000;

// An identical warning's window: opened by the one that was logged, with the count of those held
// back since.
struct WarningWindow {
    std::chrono::steady_clock::time_point opened;
    std::chrono::milliseconds length;
    quint64 held = 0;
    QString source;
    QString message;
};

// The GStreamer warnings already logged, per object that raised them, forgotten with the
// object. A damaged file can raise the same warning for every buffer; the log keeps one per
// element, and the elements that read a file live as long as that file is open.
struct RepeatedWarnings {
    std::mutex lock;
    QHash<quintptr, QSet<QByteArray>> seen;
    QHash<QString, WarningWindow> windows;
    std::chrono::milliseconds window = detail::kRepeatedWarningWindow;
    std::chrono::steady_clock::time_point lastSweep;
};

RepeatedWarnings& repeatedWarnings() {
    static RepeatedWarnings* const instance = new RepeatedWarnings;
    return *instance;
}

void forgetWarningsOf(gpointer, GObject* object) {
    RepeatedWarnings& warnings = repeatedWarnings();
    std::lock_guard guard(warnings.lock);
    warnings.seen.remove(quintptr(object));
}

bool firstWarningOfItsKind(GstDebugCategory* category, const gchar* file, gint line,
                           GObject* object) {
    if (!object)
        return true;
    QByteArray kind = QByteArray(gst_debug_category_get_name(category)) + ' ' + file + ':'
                      + QByteArray::number(line);
    RepeatedWarnings& warnings = repeatedWarnings();
    bool newObject = false;
    {
        std::lock_guard guard(warnings.lock);
        auto it = warnings.seen.find(quintptr(object));
        if (it == warnings.seen.end()) {
            // Objects are few at a time; the table stays small unless they are never freed.
            if (warnings.seen.size() >= 10000)
                return true;
            it = warnings.seen.insert(quintptr(object), {});
            newObject = true;
        }
        if (it->contains(kind))
            return false;
        it->insert(std::move(kind));
    }
    // Outside the lock, which the notification takes. The object lives while it logs.
    if (newObject)
        g_object_weak_ref(object, forgetWarningsOf, nullptr);
    return true;
}

// The line that closes a window in which identical warnings were held back.
void writeHeldWarnings(const QList<WarningWindow>& ended) {
    for (const WarningWindow& w : ended)
        writeApplicationLog(QStringLiteral("WARN"), w.source,
                            QStringLiteral("%1 [repeated %2 more times within %3 s]")
                                .arg(w.message)
                                .arg(w.held)
                                .arg(double(w.length.count()) / 1000.0));
}

// Ends the windows that are over (every window when `all`), writing the count of each that held
// warnings back. Never under the log's own lock: it writes records.
void endWarningWindows(bool all) {
    RepeatedWarnings& warnings = repeatedWarnings();
    QList<WarningWindow> ended;
    {
        std::lock_guard guard(warnings.lock);
        const auto now = std::chrono::steady_clock::now();
        warnings.lastSweep = now;
        for (auto it = warnings.windows.begin(); it != warnings.windows.end();) {
            if (all || now - it->opened >= warnings.window) {
                if (it->held > 0)
                    ended.append(std::move(*it));
                it = warnings.windows.erase(it);
            } else {
                ++it;
            }
        }
    }
    writeHeldWarnings(ended);
}

// The writer's regular look at the windows, a few times a second at most.
void endWarningWindowsWhenDue() {
    constexpr auto kSweepInterval = std::chrono::milliseconds(200);
    RepeatedWarnings& warnings = repeatedWarnings();
    {
        std::lock_guard guard(warnings.lock);
        if (warnings.windows.isEmpty()
            || std::chrono::steady_clock::now() - warnings.lastSweep < kSweepInterval)
            return;
    }
    endWarningWindows(false);
}

// True when this warning is to be written: the first of its text from its category in the
// current window. The window it ends, if any, is written first.
bool firstInItsWindow(const QString& source, const QString& message) {
    RepeatedWarnings& warnings = repeatedWarnings();
    QList<WarningWindow> ended;
    bool first = true;
    {
        std::lock_guard guard(warnings.lock);
        const std::chrono::milliseconds window = warnings.window;
        if (window.count() <= 0)
            return true;
        const auto now = std::chrono::steady_clock::now();
        const QString key = source + QLatin1Char('\n') + message;
        auto it = warnings.windows.find(key);
        if (it != warnings.windows.end() && now - it->opened >= window) {
            if (it->held > 0)
                ended.append(std::move(*it));
            warnings.windows.erase(it);
            it = warnings.windows.end();
        }
        if (it != warnings.windows.end()) {
            ++it->held;
            first = false;
        } else if (warnings.windows.size() < kCountedWarningLimit) {
            warnings.windows.insert(key, WarningWindow{now, window, 0, source, message});
        }
    }
    writeHeldWarnings(ended);
    return first;
}

// The level a GStreamer message is logged at: its own, or DEBUG for what is debug output above.
GstDebugLevel loggedLevel(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                          GObject* object, GstDebugMessage* message) {
    if (level < GST_LEVEL_WARNING && isFailedTypeGuess(file, message))
        return GST_LEVEL_DEBUG;
    if (level == GST_LEVEL_WARNING && isReadingRemark(category, message))
        return GST_LEVEL_DEBUG;
    if (level <= GST_LEVEL_WARNING && isStoppingPipelineFallout(object))
        return GST_LEVEL_DEBUG;
    if (level == GST_LEVEL_WARNING && isStickyEventsHeldByAFlush(category, object, message))
        return GST_LEVEL_DEBUG;
    return level;
}

void gstMessage(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                const gchar* /*function*/, gint line, GObject* object, GstDebugMessage* message,
                gpointer /*userData*/) {
    level = loggedLevel(category, level, file, object, message);
    if (level >= GST_LEVEL_FIXME && !state().debugMode.load(std::memory_order_relaxed))
        return;
    if (level == GST_LEVEL_WARNING && !state().debugMode.load(std::memory_order_relaxed)
        && !firstWarningOfItsKind(category, file ? file : "", line, object))
        return;
    const char* word = level < GST_LEVEL_WARNING    ? "ERROR"
                       : level == GST_LEVEL_WARNING ? "WARN"
                                                    : "DEBUG";
    const QString source =
        QStringLiteral("GST/%1").arg(QString::fromUtf8(gst_debug_category_get_name(category)));
    const QString text = QStringLiteral("%1 (%2:%3)")
                             .arg(QString::fromUtf8(gst_debug_message_get(message)),
                                  QString::fromUtf8(file ? file : ""))
                             .arg(line);
    if (level == GST_LEVEL_WARNING && !state().debugMode.load(std::memory_order_relaxed)
        && !firstInItsWindow(source, text))
        return;
    writeApplicationLog(QLatin1String(word), source, text);
}

// Once the log has ended, GStreamer's own output on standard error takes over again. What the
// log keeps as debug output is no news there either outside debug mode: the pipelines that are
// still being stopped as the process ends would otherwise print their fallout after the log's
// last line.
void gstMessageAfterShutdown(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                             const gchar* function, gint line, GObject* object,
                             GstDebugMessage* message, gpointer userData) {
    if (level < GST_LEVEL_FIXME && !state().debugMode.load(std::memory_order_relaxed)
        && loggedLevel(category, level, file, object, message) >= GST_LEVEL_FIXME)
        return;
    gst_debug_log_default(category, level, file, function, line, object, message, userData);
}

// --- start-up snapshot -------------------------------------------------------------------------

// --- secrets kept out of the snapshot ------------------------------------------------------------

const QString& redactedText() {
    static const QString text = QStringLiteral("<redacted>");
    return text;
}

bool isSecretName(QStringView name) {
    static const QRegularExpression pattern(
        QStringLiteral("pass(word|wd|phrase)|secret|token|credential|api[-_]?key|private[-_]?key"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

// The members of a switcher profile that are not secret; everything else in a profile, the
// password above all, is left out. A profile of another shape is left out whole.
bool isPublicRolandProfileMember(const QString& name) {
    static const QStringList members{QStringLiteral("host"),
                                     QStringLiteral("port"),
                                     QStringLiteral("serialPort"),
                                     QStringLiteral("baudRate"),
                                     QStringLiteral("midiDeviceId"),
                                     QStringLiteral("sourceNumber"),
                                     QStringLiteral("takeProgramWhenOnAir"),
                                     QStringLiteral("takeOnAirWhenProgramSelected"),
                                     QStringLiteral("ftbFollowsProgram")};
    return members.contains(name);
}

QJsonValue redactedJson(const QJsonValue& value);

// Passwords inside addresses ("rtsp://user:pass@host/...") and assignments ("token=...").
QString redactedInlineSecrets(const QString& text) {
    static const QRegularExpression userInfo(
        QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://[^\\s/@:]*:)[^\\s/@]*@"));
    // "password=..." in query strings and similar key-value texts.
    static const QRegularExpression assignment(
        QStringLiteral("((?:pass(?:word|wd|phrase)?|pwd|secret|token|credentials?|api[-_]?key|"
                       "private[-_]?key)[A-Za-z0-9_-]*=)[^&;,\\s]+"),
        QRegularExpression::CaseInsensitiveOption);
    QString result = text;
    if (result.contains(QLatin1String("://")))
        result.replace(userInfo, QStringLiteral("\\1<redacted>@"));
    if (result.contains(QLatin1Char('=')))
        result.replace(assignment, QStringLiteral("\\1<redacted>"));
    return result;
}

QJsonValue redactedString(const QString& text) {
    // Structured values stored as JSON text get the same treatment as maps and lists.
    const QString trimmed = text.trimmed();
    if (trimmed.startsWith(QLatin1Char('{')) || trimmed.startsWith(QLatin1Char('['))) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8(), &error);
        if (error.error == QJsonParseError::NoError) {
            const QJsonValue inner =
                document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
            const QJsonValue redacted = redactedJson(inner);
            if (redacted == inner)
                return text;
            const QJsonDocument out = redacted.isObject() ? QJsonDocument(redacted.toObject())
                                                          : QJsonDocument(redacted.toArray());
            return QString::fromUtf8(out.toJson(QJsonDocument::Compact));
        }
    }
    return redactedInlineSecrets(text);
}

QJsonValue redactedJson(const QJsonValue& value) {
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (isSecretName(it.key()))
                it.value() = redactedText();
            else
                it.value() = redactedJson(it.value());
        }
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = redactedJson(*it);
        return array;
    }
    if (value.isString())
        return redactedString(value.toString());
    return value;
}

QJsonValue redactedRolandProfiles(const QJsonValue& value) {
    if (!value.isObject())
        return redactedText();
    QJsonObject profiles = value.toObject();
    for (auto profile = profiles.begin(); profile != profiles.end(); ++profile) {
        if (!profile.value().isObject()) {
            profile.value() = redactedText();
            continue;
        }
        QJsonObject members = profile.value().toObject();
        for (auto member = members.begin(); member != members.end(); ++member) {
            if (!isPublicRolandProfileMember(member.key()))
                member.value() = redactedText();
            else
                member.value() = redactedJson(member.value());
        }
        profile.value() = members;
    }
    return profiles;
}

// The value of a settings key as the snapshot may show it: a key that names a secret anywhere
// in its path is hidden whole; the switcher profiles keep only their public members; inside
// every other value, maps and lists at any depth, JSON text and addresses with a password lose
// their secret parts.
QJsonValue snapshotValue(const QString& key, const QVariant& value) {
    const QStringList sections = key.split(QLatin1Char('/'));
    if (std::any_of(sections.begin(), sections.end(),
                    [](const QString& section) { return isSecretName(section); }))
        return redactedText();
    QJsonValue json = QJsonValue::fromVariant(value);
    if (json.isUndefined())
        json = QJsonValue(QJsonValue::Null);
    if (key == QLatin1String("switcher/roland/profiles")) {
        if (json.isString()) {
            const QJsonDocument document = QJsonDocument::fromJson(json.toString().toUtf8());
            json = document.isObject() ? QJsonValue(document.object()) : json;
        }
        return redactedRolandProfiles(json);
    }
    return redactedJson(json);
}

struct FileDigest {
    bool succeeded = false;
    QString sha256;
};

FileDigest digestFile(QFile& file) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    FileDigest digest;
    digest.succeeded = hash.addData(&file) && file.atEnd();
    if (digest.succeeded)
        digest.sha256 = QString::fromLatin1(hash.result().toHex());
    return digest;
}

void writeSnapshotRecord(QJsonObject record, const QString& phase) {
    record.insert(QStringLiteral("phase"), phase);
    writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("STARTUP"),
                        QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
}

QString executablePath() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

}  // namespace

// --- public functions --------------------------------------------------------------------------

void writeApplicationLog(const QString& level, const QString& source, const QString& message) {
    ApplicationLogState& s = state();
    if (level == QLatin1String("DEBUG") && !s.debugMode.load(std::memory_order_relaxed))
        return;

    const QByteArray time = utcTimestamp();
    const QByteArray line = encodeRecord(level, source, limitedMessage(message), time);
    QString recentLine = recentLineText(line);

    {
        std::lock_guard guard(s.lock);
        if (!s.accepting || s.stop)
            return;
        if (s.queue.size() >= kQueueLimit) {
            ++s.dropped;
            return;
        }
        if (s.dropped > 0) {
            QByteArray notice = encodeDroppedNotice(s.dropped, time);
            appendRecentLine(s, recentLineText(notice));
            s.queue.push_back(std::move(notice));
            s.dropped = 0;
        }
        appendRecentLine(s, std::move(recentLine));
        s.queue.push_back(line);
    }
    s.wakeUp.notify_one();
}

void startApplicationLog(const QString& directory) {
    ApplicationLogState& s = state();
    if (s.writer.joinable())
        return;  // already running; a restart needs stopApplicationLog() first

    s.directory = directory.isEmpty()
                      ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                            + QStringLiteral("/logs")
                      : directory;
    s.baseName =
        QStringLiteral("tavrin-%1-%2")
            .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")),
                 QUuid::createUuid().toString(QUuid::WithoutBraces));
    {
        std::lock_guard guard(s.lock);
        s.stop = false;
        s.writerHeld = false;
        s.recentLines.clear();
        s.queue.clear();
        s.lastError.clear();
        s.dropped = 0;
        s.accepting = true;
    }
    s.gstreamerAttached = false;
    s.gstreamerDefaultOutputRemoved = false;
    s.debugMode.store(false);
    s.shutdownRequested = false;
    s.complete.store(false);

    try {
        s.writer = std::thread(writerLoop);
    } catch (const std::system_error& error) {
        {
            std::lock_guard guard(s.lock);
            s.accepting = false;
        }
        s.complete.store(true);
        qWarning("Could not start application log writer: %s", error.what());
        return;
    }
    // The end of an earlier run of the log is not a handler to come back to.
    const QtMessageHandler previous = qInstallMessageHandler(qtMessage);
    if (previous != qtMessageAfterShutdown)
        s.previousQtHandler = previous;

    writeApplicationLog(
        QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
        QStringLiteral("Started Tavrin; Qt %1; OS %2; executable %3; build %4 %5")
            .arg(QString::fromLatin1(qVersion()), QSysInfo::prettyProductName(), executablePath(),
                 QStringLiteral(__DATE__), QStringLiteral(__TIME__)));
    logStartupSnapshot(QStringLiteral("before-settings-initialization"));
}

void logStartupSnapshot(const QString& phase) {
    if (phase == QLatin1String("before-settings-initialization")) {
        const QString executable = executablePath();
        QFile program(executable);
        FileDigest digest;
        if (program.open(QIODevice::ReadOnly))
            digest = digestFile(program);
        writeSnapshotRecord(
            {
                {QStringLiteral("kind"), QStringLiteral("process")},
                {QStringLiteral("executable"), executable},
                {QStringLiteral("executableSha256"), digest.sha256},
                {QStringLiteral("hashSucceeded"), digest.succeeded},
                {QStringLiteral("workingDirectory"), QDir::currentPath()},
                {QStringLiteral("logDirectory"), applicationLogDirectory()},
                {QStringLiteral("appLocalData"),
                 QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)},
            },
            phase);
    }

    const QString path = controllerSettingsFilePath();
    QSettings settings(path, QSettings::IniFormat);
    const QVariant portable =
        QCoreApplication::instance() ? qApp->property("tavrin.portableMode") : QVariant();
    writeSnapshotRecord(
        {
            {QStringLiteral("kind"), QStringLiteral("settings-source")},
            {QStringLiteral("source"), settings.fileName()},
            {QStringLiteral("format"), int(settings.format())},
            {QStringLiteral("scope"), int(settings.scope())},
            {QStringLiteral("fallbacksEnabled"), settings.fallbacksEnabled()},
            {QStringLiteral("portable"), portable.toBool()},
        },
        phase);

    QJsonObject fileRecord{
        {QStringLiteral("kind"), QStringLiteral("settings-file")},
        {QStringLiteral("path"), path},
        {QStringLiteral("exists"), QFileInfo::exists(path)},
    };
    QFile file(path);
    const bool opened = file.open(QIODevice::ReadOnly);
    fileRecord.insert(QStringLiteral("opened"), opened);
    if (opened) {
        const FileDigest digest = digestFile(file);
        fileRecord.insert(QStringLiteral("hashSucceeded"), digest.succeeded);
        if (digest.succeeded)
            fileRecord.insert(QStringLiteral("sha256"), digest.sha256);
        fileRecord.insert(QStringLiteral("openedFilePath"), QFileInfo(path).canonicalFilePath());
    } else {
        fileRecord.insert(QStringLiteral("error"), file.errorString());
    }
    writeSnapshotRecord(fileRecord, phase);

    for (const QString& key : settings.allKeys()) {
        const QVariant value = settings.value(key);
        writeSnapshotRecord(
            {
                {QStringLiteral("kind"), QStringLiteral("settings-read")},
                {QStringLiteral("key"), key},
                {QStringLiteral("valueType"),
                 value.isValid() ? QString::fromLatin1(value.typeName()) : QString()},
                {QStringLiteral("value"), snapshotValue(key, value)},
            },
            phase);
    }

    writeSnapshotRecord(
        {
            {QStringLiteral("kind"), QStringLiteral("settings-read-complete")},
            {QStringLiteral("status"), int(settings.status())},
        },
        phase);
}

void setPipelineRetired(GstElement* pipeline, bool retired) {
    if (pipeline)
        g_object_set_qdata(G_OBJECT(pipeline), retiredPipelineQuark(),
                           retired ? GINT_TO_POINTER(1) : nullptr);
}

void attachGStreamerLog() {
    ApplicationLogState& s = state();
    s.previousGlibPrint = g_set_print_handler(glibPrint);
    s.previousGlibError = g_set_printerr_handler(glibError);
    gst_debug_add_log_function(gstMessage, nullptr, nullptr);
    if (qEnvironmentVariableIsEmpty("GST_DEBUG_FILE")) {
        // The end of an earlier run of the log put the default output back behind a filter.
        gst_debug_remove_log_function(gstMessageAfterShutdown);
        gst_debug_remove_log_function(gst_debug_log_default);
        s.gstreamerDefaultOutputRemoved = true;
    }
    s.gstreamerAttached = true;
    if (qEnvironmentVariableIsEmpty("GST_DEBUG"))
        gst_debug_set_default_threshold(GST_LEVEL_WARNING);

    gchar* version = gst_version_string();
    writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
                        QString::fromUtf8(version));
    g_free(version);
}

void setDiagnosticLogging(bool on) {
    ApplicationLogState& s = state();
    s.debugMode.store(on);
    if (s.gstreamerAttached) {
        QByteArray thresholds = kDebugThresholds;
        if (!on) {
            thresholds = qgetenv("GST_DEBUG");
            if (thresholds.isEmpty())
                thresholds = "*:2";
        }
        gst_debug_set_threshold_from_string(thresholds.constData(), TRUE);
    }
    writeApplicationLog(
        QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
        on ? QStringLiteral("Debug mode enabled") : QStringLiteral("Debug mode disabled"));
}

bool diagnosticLogging() {
    return state().debugMode.load();
}

QStringList applicationLogSnapshot() {
    ApplicationLogState& s = state();
    std::lock_guard guard(s.lock);
    return s.recentLines;
}

QString applicationLogError() {
    ApplicationLogState& s = state();
    std::lock_guard guard(s.lock);
    return s.lastError;
}

QString applicationLogDirectory() {
    return state().directory;
}

void requestApplicationLogShutdown() {
    ApplicationLogState& s = state();
    if (s.shutdownRequested)
        return;
    s.shutdownRequested = true;
    // What identical warnings were held back is told before the end.
    endWarningWindows(true);
    writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
                        QStringLiteral("Shutdown complete"));
    if (s.gstreamerAttached) {
        gst_debug_remove_log_function(gstMessage);
        if (s.gstreamerDefaultOutputRemoved) {
            gst_debug_add_log_function(gstMessageAfterShutdown, nullptr, nullptr);
            s.gstreamerDefaultOutputRemoved = false;
        }
    }
    qInstallMessageHandler(qtMessageAfterShutdown);
    if (s.gstreamerAttached) {
        g_set_print_handler(s.previousGlibPrint);
        g_set_printerr_handler(s.previousGlibError);
    }
    {
        std::lock_guard guard(s.lock);
        s.stop = true;
    }
    s.wakeUp.notify_all();
}

bool applicationLogShutdownComplete() {
    return state().complete.load(std::memory_order_acquire);
}

void stopApplicationLog() {
    ApplicationLogState& s = state();
    requestApplicationLogShutdown();
    if (s.writer.joinable())
        s.writer.join();
    std::lock_guard guard(s.lock);
    s.accepting = false;
}

namespace detail {

void holdApplicationLogWriter(bool held) {
    ApplicationLogState& s = state();
    {
        std::lock_guard guard(s.lock);
        s.writerHeld = held;
    }
    s.wakeUp.notify_all();
}

void setRepeatedWarningWindow(std::chrono::milliseconds window) {
    RepeatedWarnings& warnings = repeatedWarnings();
    std::lock_guard guard(warnings.lock);
    warnings.window = window;
}

int applicationLogQueuedLines() {
    ApplicationLogState& s = state();
    std::lock_guard guard(s.lock);
    return int(s.queue.size());
}

}  // namespace detail
}  // namespace tavrin
