#pragma once

#include <QString>
#include <QStringList>

typedef struct _GstElement GstElement;

// The application log: every record of the program, Qt, GLib and GStreamer as one JSON object
// per line, written by one writer thread into "tavrin-*.jsonl" parts of at most 10 MiB under
// "logs" in the application-local data location; the newest ten parts are kept. Callers on any
// thread only format their record and queue it; nothing here waits for the disk.

namespace tavrin {

// Starts the log in `directory` (empty: the default "logs" folder), starts the writer thread,
// installs the Qt message handler and writes the start record and the first start-up snapshot.
// Call once on the GUI thread; again only after stopApplicationLog().
void startApplicationLog(const QString& directory = QString());

// Forms one record and queues it. A record of level exactly "DEBUG" is dropped unless debug
// mode is on. Any thread.
void writeApplicationLog(const QString& level, const QString& source, const QString& message);

// Writes the start-up snapshot records of `phase` ("before-settings-initialization" also
// writes the process record). GUI thread.
void logStartupSnapshot(const QString& phase);

// Routes GLib print output and GStreamer debug messages into the log; once, after GStreamer is
// initialised.
void attachGStreamerLog();

// Tells the log whether `pipeline` (a top-level bin) is retired by its owner: while it is being
// taken apart and stopped, what its elements fail at (an output disconnected under them, a query
// into a pad that is flushing) is debug output, as for any pipeline that is stopping. The owner
// takes the mark off once the pipeline has stopped, before it uses it again. Any thread.
void setPipelineRetired(GstElement* pipeline, bool retired);

// Debug mode lets "DEBUG" records and verbose GStreamer output through. Not stored: every start
// of the log switches it off.
void setDiagnosticLogging(bool on);
bool diagnosticLogging();

// The last (at most 2,000) accepted lines, oldest first.
QStringList applicationLogSnapshot();

// Text of the last writer failure since the start; empty when there was none.
QString applicationLogError();

// The log directory of the current run; empty before the start.
QString applicationLogDirectory();

// Non-blocking and idempotent: writes "Shutdown complete", detaches Qt, GLib and GStreamer and
// lets the writer drain the queue and end.
void requestApplicationLogShutdown();

// True once the writer has closed its file and ended (also before any start and after a failed
// start).
bool applicationLogShutdownComplete();

// Requests the shutdown, waits for the writer to end and stops accepting records. Once, at the
// end of the process.
void stopApplicationLog();

}  // namespace tavrin
