// Playlist document files: atomic writes, bounded reading of untrusted files and the
// preparation of a read document for restore.

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "playlist/playlist_document_io.h"
#include "playlist/playlist_model.h"
#include "playlist_document_support.h"
#include "playlist_test_support.h"

using namespace playlist_test;

namespace {

// Joins the name to the scratch directory without creating anything, so a folder named here may be
// missing; writeIntoMissingFolder relies on that.
QString scratchPath(const QString& name) {
    return QDir(tavrin::test::scratchDirectory()).filePath(name);
}

// A file that cannot be opened reads as empty bytes, the same as an empty file. Callers compare
// with non-empty contents, so a missing file fails their comparison.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opening with WriteOnly truncates what was there. The size comparison turns a short write into
// false, and the QFile destructor flushes and closes before the caller goes on.
bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A small valid document whose first item has the given path and display name.
PlaylistModelSnapshot documentWithPaths(const QList<QPair<QString, PlaylistSourceType>>& items) {
    // One playlist takes all the items, so s.items[i] belongs to items.at(i) in the loop below.
    PlaylistModelSnapshot s = generatedSnapshot(int(items.size()), 1);
    s.macros.clear();
    for (int i = 0; i < items.size(); ++i) {
        PlaylistItemState& item = s.items[i];
        item.filePath = items.at(i).first;
        // An empty display name lets the test see which name the restore preparation fills in.
        item.displayName.clear();
        item.sourceType = items.at(i).second;
        item.mediaType = PlaylistMediaType::Video;
        item.powerPointMode = PlaylistPowerPointMode::None;
        // Target 0 stands for no GOTO, so the generated links cannot interfere with the paths
        // under test.
        item.settings.gotoTargetItemId = 0;
        if (item.sourceType == PlaylistSourceType::Uvc) {
            // The camera is the one kind of item that brings its own name, which must come through
            // the preparation unchanged.
            item.displayName = QStringLiteral("Camera");
            item.settings.inPointMs = 0;
            item.settings.outPointMs.reset();
        }
    }
    return s;
}

// A new empty folder of the scratch directory.
QString freshFolder(const QString& name) {
    // mkpath also creates missing parents. Each test passes a name of its own, so a later listing
    // of the folder shows the files of that test alone.
    QDir scratch(tavrin::test::scratchDirectory());
    scratch.mkpath(name);
    return scratch.filePath(name);
}

// Hidden files are listed too, so a leftover temporary file whose name starts with a dot would be
// noticed.
QStringList folderEntries(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

}  // namespace

// Qt Test runs the private slots in order of declaration and calls a slot ending in _data first to
// fill the rows of its namesake. The cases compare error texts exactly, so rewording a message in
// PlaylistDocumentIo means changing it here as well.
class TestPlaylistDocumentFiles : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void writeAndReadBack();
    void fileSizeLimit();
    void fileThatIsLargerThanItsSize();
    void specialFilesAreRefused_data();
    void specialFilesAreRefused();
    void failedWriteKeepsThePreviousFile();
    void writeRefusesWhatCannotBeRead_data();
    void writeRefusesWhatCannotBeRead();
    void writeIntoMissingFolder();
    void restorePreparation();
    void restorePreparationRefusesInconsistentDocument();
    void cancelledReads();
};

// Replaces an existing file, then checks the bytes on disk, the folder and the document that is
// read back, so a fault can be placed in the writer, the replacement or the reader.
void TestPlaylistDocumentFiles::writeAndReadBack() {
    const QString folder = freshFolder("write-read");
    const QString path = folder + "/show.json";
    QVERIFY(writeBytes(path, "old contents"));
    const PlaylistModelSnapshot s = generatedSnapshot(40, 3);
    // A preset text shows that a successful write clears the error instead of leaving it alone.
    QString error = "stale";
    QVERIFY2(PlaylistDocumentIo::writeFile(path, s, &error), qPrintable(error));
    QVERIFY(error.isEmpty());
    QCOMPARE(fileBytes(path), PlaylistDocumentIo::toJson(s));
    // A single entry means that the write left no temporary file beside the target.
    QCOMPARE(folderEntries(folder), QStringList{"show.json"});
    const auto read = PlaylistDocumentIo::readFile(path, &error);
    QVERIFY2(read, qPrintable(error));
    // snapshotDifference describes the first mismatch it meets as text; an empty string means the
    // two snapshots agree.
    QCOMPARE(snapshotDifference(s, *read), QString());
}

// Tests both sides of the limit: exactly 16777216 bytes (16 * 1024 * 1024) are read, one byte more
// is refused.
void TestPlaylistDocumentFiles::fileSizeLimit() {
    const QString path = scratchPath("large.json");
    QByteArray json = PlaylistDocumentIo::toJson(generatedSnapshot(3, 1));
    // Newlines after the root object are insignificant in JSON, so the padding changes the size
    // and leaves the document valid.
    json.append(QByteArray(16777216 - json.size(), '\n'));
    QVERIFY(writeBytes(path, json));
    QString error;
    QVERIFY2(PlaylistDocumentIo::readFile(path, &error), qPrintable(error));
    json.append('\n');
    QVERIFY(writeBytes(path, json));
    QVERIFY(!PlaylistDocumentIo::readFile(path, &error));
    QCOMPARE(error, QStringLiteral("Playlist file exceeds 16777216 bytes."));
}

void TestPlaylistDocumentFiles::fileThatIsLargerThanItsSize() {
    // A proc file reports size 0 and yields far more than 16 MiB: the chunk loop stops it.
    const QString path = QStringLiteral("/proc/self/pagemap");
    // The case needs a file that reports size 0 and still yields data. Where the system does not
    // offer that, the test is skipped rather than failed.
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly) || probe.size() != 0 || probe.read(8).size() != 8) {
        QSKIP("/proc/self/pagemap cannot be read here");
    }
    QString error;
    QVERIFY(!PlaylistDocumentIo::readFile(path, &error));
    QCOMPARE(error, QStringLiteral("Playlist file exceeds 16777216 bytes."));
}

// Sets up paths that open() may accept but that are not playlist files, each with the message the
// reader must give.
void TestPlaylistDocumentFiles::specialFilesAreRefused_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    const QString notRegular = "Could not open the playlist file:\nThe path is not a regular file.";
    const QString fifo = scratchPath("pipe.json");
    // mkfifo fails if the path exists, so a pipe left by an earlier run has to go first.
    QFile::remove(fifo);
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A plain blocking open of a FIFO for reading waits for a writer, and none comes here; a
    // reader that did so would hang the test.
    QTest::newRow("fifo without writer") << fifo << notRegular;
    // This device has no end and reports no useful size, so the refusal has to rest on the file
    // type.
    QTest::newRow("endless device") << "/dev/zero" << notRegular;
    QTest::newRow("folder") << tavrin::test::scratchDirectory() << notRegular;
    // A path that does not exist gets the system's own reason, not the one about regular files.
    QTest::newRow("missing") << scratchPath("missing.json")
                             << "Could not open the playlist file:\nNo such file or directory";
}

// Runs both entry points on the same path, since readForRestore has to refuse with the same words
// as readFile.
void TestPlaylistDocumentFiles::specialFilesAreRefused() {
    QFETCH(QString, path);
    QFETCH(QString, message);
    QString error;
    QVERIFY(!PlaylistDocumentIo::readFile(path, &error));
    QCOMPARE(error, message);
    QVERIFY(!PlaylistDocumentIo::readForRestore(path, &error));
    QCOMPARE(error, message);
}

// Forces a write error in a forked child and checks in the parent that the old file survived. The
// child is needed because the size limit holds for a whole process and would otherwise hit the
// later writes of this test program.
void TestPlaylistDocumentFiles::failedWriteKeepsThePreviousFile() {
    const QString folder = freshFolder("session");
    const QString path = folder + "/previous-session.json";
    const QByteArray previous = PlaylistDocumentIo::toJson(generatedSnapshot(5, 1));
    QVERIFY(writeBytes(path, previous));
    // The document must come out larger than the 64 KiB limit set below, or the child's write
    // would succeed.
    const PlaylistModelSnapshot larger = generatedSnapshot(2000, 2);

    // The child may write only 64 KiB per file: the disk is "full" half way through. It sends
    // back the message it got.
    int channel[2];
    // The pipe is made before the fork so that both processes inherit its ends.
    QCOMPARE(::pipe(channel), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(channel[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        // Going over this limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored, the write call fails with EFBIG and writeFile can report it.
        const rlimit limit{65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        QString error;
        const bool written = PlaylistDocumentIo::writeFile(path, larger, &error);
        const QByteArray message = error.toUtf8();
        // The child reports success with exit code 0 only if the write failed and its whole
        // message went into the pipe. It leaves through _exit, so the exit handlers and buffers
        // copied from the parent do not run a second time.
        const bool sent =
            ::write(channel[1], message.constData(), size_t(message.size())) == message.size();
        ::_exit(!written && sent ? 0 : 1);
    }
    ::close(channel[1]);
    QByteArray message;
    char buffer[4096];
    // read returns 0 once no write end is open any more. That is why the parent closes its own
    // copy first; the child's copy goes when it exits.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, n);
    }
    ::close(channel[0]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // Tells a normal exit from death by a signal, for which the exit status would mean nothing.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    // The operator reads the system's reason, not a generic one.
    const QString reason = qt_error_string(EFBIG);
    const QString error = QString::fromUtf8(message);
    // The error can show up while data is written or when the file is finished, depending on when
    // buffered bytes reach the system, so either heading is accepted with the same reason.
    QVERIFY2(error == "Could not write the complete playlist file:\n" + reason
                 || error == "Could not finish writing the playlist file:\n" + reason,
             qPrintable(error));
    QCOMPARE(fileBytes(path), previous);
    // The failed write must also remove its partial file.
    QCOMPARE(folderEntries(folder), QStringList{"previous-session.json"});
    // Without the limit the same write succeeds.
    QVERIFY(PlaylistDocumentIo::writeFile(path, larger));
    QCOMPARE(fileBytes(path), PlaylistDocumentIo::toJson(larger));
}

// The numbers in the first column select the damage done in the switch of
// writeRefusesWhatCannotBeRead; keep the two in step.
void TestPlaylistDocumentFiles::writeRefusesWhatCannotBeRead_data() {
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("message");
    // The model's rules name the fault before the document reader would.
    const QString limits = "The playlist exceeds the limits of the playlist document.";
    QTest::newRow("IN beyond 2^53") << 0 << "Item ID 1000 contains invalid settings.";
    QTest::newRow("129 playlists") << 1 << limits;
    QTest::newRow("long name") << 2 << limits;
    QTest::newRow("inconsistent") << 3 << "Item ID 1000 refers to missing GOTO target 5.";
    QTest::newRow("nil document id") << 4 << "Invalid playlist document ID.";
    QTest::newRow("NUL in a path") << 5 << "Item ID 1000 has a NUL character in its path.";
}

// Damages a valid snapshot in one place and expects writeFile to refuse it before the existing
// file is touched.
void TestPlaylistDocumentFiles::writeRefusesWhatCannotBeRead() {
    QFETCH(int, fault);
    QFETCH(QString, message);
    PlaylistModelSnapshot s = generatedSnapshot(3, 1);
    switch (fault) {
        case 0:
            // 2^60 lies far above 2^53, up to which a JSON number held as a double is exact.
            // Without an OUT point the value cannot be refused for lying behind one.
            s.items[0].settings.inPointMs = qint64(1) << 60;
            s.items[0].settings.outPointMs.reset();
            break;
        case 1:
            // Numbers 100 to 228 make 129 playlists, which alone exceed the 128 that the reader
            // accepts.
            for (int n = 100; n < 229; ++n) {
                PlaylistState p;
                p.number = n;
                s.playlists.append(p);
            }
            break;
        case 2:
            // One character more than the 4096 that the reader allows in a string.
            s.playlists[0].name = QString(4097, QLatin1Char('x'));
            break;
        case 3:
            // The first generated item has ID 1000, as the expected messages show, so ID 5 refers
            // to nothing.
            s.items[0].settings.gotoTargetItemId = 5;
            break;
        case 4:
            s.documentId = QStringLiteral("{00000000-0000-0000-0000-000000000000}");
            break;
        case 5:
            // A QString can hold a NUL, but system calls end a path there and would see just
            // /media/a.
            s.items[0].filePath = QStringLiteral("/media/a") + QChar(0) + QStringLiteral(".mp4");
            break;
    }
    const QString path = scratchPath("refused.json");
    QVERIFY(writeBytes(path, "kept"));
    QString error;
    QVERIFY(!PlaylistDocumentIo::writeFile(path, s, &error));
    QCOMPARE(error, QStringLiteral("The playlist cannot be saved:\n") + message);
    QCOMPARE(fileBytes(path), QByteArray("kept"));
}

void TestPlaylistDocumentFiles::writeIntoMissingFolder() {
    const QString path = scratchPath("no such folder/list.json");
    QString error;
    QVERIFY(!PlaylistDocumentIo::writeFile(path, generatedSnapshot(1, 1), &error));
    QVERIFY2(error.startsWith(QLatin1String("Could not open the playlist file for writing:\n")),
             qPrintable(error));
    // The heading tested above is 46 characters long including its newline, so a longer text has
    // something after it.
    QVERIFY(error.size() > 46);  // the device's reason follows
}

// Writes a document with relative, Windows, network, device, folder and missing paths, prepares it
// with readForRestore and hands the result to a model, following the route a restore takes.
void TestPlaylistDocumentFiles::restorePreparation() {
    QDir(tavrin::test::scratchDirectory()).mkpath("shows/a/clips");
    const QString folder = scratchPath("shows/a");
    QVERIFY(writeBytes(folder + "/clips/intro.mp4", "media"));
    // The expectations below go by position in this list: items 0 and 4 stay available, the other
    // five do not.
    const PlaylistModelSnapshot s = documentWithPaths({
        {"clips/intro.mp4", PlaylistSourceType::File},
        {"C:\\media\\a.mp4", PlaylistSourceType::File},
        {"c:/media/a.mp4", PlaylistSourceType::PowerPoint},
        {"\\\\server\\share\\a.mp4", PlaylistSourceType::File},
        {"/dev/video42", PlaylistSourceType::Uvc},
        {"clips", PlaylistSourceType::File},
        {"../a/clips/missing.mp4", PlaylistSourceType::File},
    });
    const QString path = folder + "/list.json";
    QString error;
    QVERIFY2(PlaylistDocumentIo::writeFile(path, s, &error), qPrintable(error));
    const auto prepared = PlaylistDocumentIo::readForRestore(path, &error);
    QVERIFY2(prepared, qPrintable(error));
    QVERIFY(error.isEmpty());
    const QList<PlaylistItemState>& items = prepared->snapshot.items;
    // A relative path is resolved against the folder of the document, not the working directory.
    QCOMPARE(items.at(0).filePath, folder + "/clips/intro.mp4");
    QCOMPARE(items.at(0).displayName, QStringLiteral("intro.mp4"));
    // Windows and network paths keep their spelling, yet the display name is cut at either kind of
    // slash.
    for (int i = 1; i <= 3; ++i) {
        QCOMPARE(items.at(i).filePath, s.items.at(i).filePath);
        QCOMPARE(items.at(i).displayName, QStringLiteral("a.mp4"));
    }
    QCOMPARE(items.at(4).filePath, QStringLiteral("/dev/video42"));
    QCOMPARE(items.at(4).displayName, QStringLiteral("Camera"));
    QCOMPARE(items.at(5).filePath, folder + "/clips");
    // The folder at index 5 exists but is no media file, so it counts as unavailable like the
    // missing file at index 6. The camera is left out of the set.
    const QList<quint64> ids = {items.at(1).id, items.at(2).id, items.at(3).id, items.at(5).id,
                                items.at(6).id};
    QCOMPARE(prepared->unavailableItemIds, QSet<quint64>(ids.cbegin(), ids.cend()));

    // The GUI thread installs exactly that: the listed items are offline.
    PlaylistModel model;
    QVERIFY2(model.restoreSnapshot(prepared->snapshot, &error, &prepared->unavailableItemIds),
             qPrintable(error));
    QVERIFY(!model.itemMediaOffline(items.at(0).id));
    QVERIFY(model.itemMediaOffline(items.at(5).id));
    QVERIFY(!model.itemMediaOffline(items.at(4).id));
}

// Shows the division of work: readFile checks the form of the document, readForRestore applies the
// model's rules as well.
void TestPlaylistDocumentFiles::restorePreparationRefusesInconsistentDocument() {
    PlaylistModelSnapshot s = generatedSnapshot(2, 1);
    s.items[0].settings.fadeInDurationMs = 50;  // the reader takes it, the model does not
    const QString path = scratchPath("inconsistent.json");
    // The bytes are written directly because writeFile applies the model's rules itself and would
    // refuse this snapshot.
    QVERIFY(writeBytes(path, PlaylistDocumentIo::toJson(s)));
    QString error;
    QVERIFY(PlaylistDocumentIo::readFile(path, &error));
    QVERIFY(!PlaylistDocumentIo::readForRestore(path, &error));
    QCOMPARE(error, QStringLiteral("Item ID 1000 contains invalid settings."));
}

// Starts with the cancel flag already set, so each read must stop with the cancel message before
// it delivers a document.
void TestPlaylistDocumentFiles::cancelledReads() {
    const QString path = scratchPath("cancel.json");
    QVERIFY(PlaylistDocumentIo::writeFile(path, generatedSnapshot(3, 1)));
    std::atomic<bool> cancel{true};
    QString error;
    QVERIFY(!PlaylistDocumentIo::readFile(path, &error, &cancel));
    QCOMPARE(error, QStringLiteral("Playlist import was cancelled."));
    QVERIFY(!PlaylistDocumentIo::readForRestore(path, &error, &cancel));
    QCOMPARE(error, QStringLiteral("Playlist import was cancelled."));
    // Cancelled before the open: even a FIFO is never opened.
    QVERIFY(!PlaylistDocumentIo::readFile("/dev/zero", &error, &cancel));
    QCOMPARE(error, QStringLiteral("Playlist import was cancelled."));
    // The same file and flag object now succeed, which shows that the earlier refusals came from
    // the flag alone.
    cancel = false;
    QVERIFY(PlaylistDocumentIo::readForRestore(path, &error, &cancel));
}

// The moc output is included below because a Q_OBJECT class is declared in this .cpp file and not
// in a header.
TAVRIN_TEST(TestPlaylistDocumentFiles)
#include "tst_playlist_document_files.moc"
