/*
 * Checks how a record of a failed close is stored, handed over and parsed, using real files in a
 * temporary folder that is new for each run. One test walks a slot through blank, written, taken
 * and blank again, looking at inode, size and timestamps as well as content. Others give the store
 * a reason too long to fit, and a folder or a link where the slot should be. The last is
 * table-driven and feeds raw bytes straight to the parser, with no file involved.
 */
#include "common/tavrin_test.h"
#include "main_window/previous_session_record.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

using tavrin::UnsavedSessionRecord;

// The note a close leaves when it cannot save the previous session: told once, written in
// place into a slot the file already has, and read only as the exact record it is.
class TestPreviousSessionRecord : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void toldOnceFromASlotThatStaysWhole();
    void longReasonIsCutToTheSlot();
    void slotThatIsNoFile_data();
    void slotThatIsNoFile();
    void parse_data();
    void parse();
};

namespace {

// lstat describes a link itself instead of what it points to. If the call fails the struct stays
// zeroed, so a missing path yields mode, inode and times of 0.
struct stat statusOf(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray bytesOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Spaces and a closing newline add up to exactly kUnsavedSessionRecordBytes, the same size a
// written record must have.
QByteArray blankSlot() {
    return QByteArray(tavrin::kUnsavedSessionRecordBytes - 1, ' ') + '\n';
}

}  // namespace

// The steps depend on their order: each one starts from the slot the step before left behind, and
// `made` is the baseline for the later inode and time checks.
void TestPreviousSessionRecord::toldOnceFromASlotThatStaysWhole() {
    QTemporaryDir dir;
    const QString path = tavrin::unsavedSessionRecordPath(dir.filePath("previous-session.json"));
    QCOMPARE(path, dir.filePath("previous-session.unsaved"));

    // The first start makes the slot: whole and blank.
    QString error = "stale";
    QVERIFY(!tavrin::takeUnsavedSessionRecord(path, &error));
    QCOMPARE(bytesOf(path), blankSlot());
    const struct stat made = statusOf(path);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for anyone else.
    QCOMPARE(made.st_mode & 0777, mode_t(0600));
    // Later starts find it so and write nothing.
    QVERIFY(!tavrin::takeUnsavedSessionRecord(path));
    // Content alone would not reveal a rewrite with identical blanks, but the modification time
    // would.
    QCOMPARE(statusOf(path).st_mtim.tv_nsec, made.st_mtim.tv_nsec);
    QCOMPARE(statusOf(path).st_mtim.tv_sec, made.st_mtim.tv_sec);

    // A failed close writes its note into the same file, in place.
    const UnsavedSessionRecord record{
        QDateTime::fromString("2024-03-05T09:41:07.250Z", Qt::ISODateWithMs),
        "Could not write the complete playlist file:\nNo space left on device"};
    QVERIFY(tavrin::writeUnsavedSessionRecord(path, record, &error));
    // An unchanged inode shows that the slot was overwritten, not replaced by a new file renamed
    // over it.
    QCOMPARE(statusOf(path).st_ino, made.st_ino);
    QCOMPARE(QFileInfo(path).size(), qint64(tavrin::kUnsavedSessionRecordBytes));

    // The next start reads it once.
    QCOMPARE(tavrin::takeUnsavedSessionRecord(path), std::optional<UnsavedSessionRecord>(record));
    QCOMPARE(bytesOf(path), blankSlot());
    QCOMPARE(statusOf(path).st_ino, made.st_ino);
    QVERIFY(!tavrin::takeUnsavedSessionRecord(path));

    // Without a slot made by a start, the note is written all the same.
    QVERIFY(QFile::remove(path));
    QVERIFY(tavrin::writeUnsavedSessionRecord(path, record));
    QCOMPARE(tavrin::takeUnsavedSessionRecord(path), std::optional<UnsavedSessionRecord>(record));
}

void TestPreviousSessionRecord::longReasonIsCutToTheSlot() {
    QTemporaryDir dir;
    const QString path = dir.filePath("previous-session.unsaved");
    // Control characters take six bytes each in the note.
    const QString reason = QString(3000, QChar(0x01)) + "end";
    const UnsavedSessionRecord record{QDateTime::currentDateTimeUtc(), reason};
    QVERIFY(tavrin::writeUnsavedSessionRecord(path, record));
    QCOMPARE(QFileInfo(path).size(), qint64(tavrin::kUnsavedSessionRecordBytes));
    const std::optional<UnsavedSessionRecord> read = tavrin::takeUnsavedSessionRecord(path);
    QVERIFY(read);
    // Any non-empty prefix passes, so the exact cutting point is left open. A cut inside an escape
    // sequence would break the JSON, and the take above would return nothing.
    QVERIFY(!read->reason.isEmpty() && reason.startsWith(read->reason));
    QCOMPARE(read->failedAt.toMSecsSinceEpoch(), record.failedAt.toMSecsSinceEpoch());
}

void TestPreviousSessionRecord::slotThatIsNoFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder") << "folder";
    QTest::newRow("link") << "link";
}

// Anything but a regular file in the slot's place is neither read nor written through.
void TestPreviousSessionRecord::slotThatIsNoFile() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath("previous-session.unsaved");
    const QString target = dir.filePath("elsewhere");
    if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The target holds a well-formed record, so following the link would return it and fail
        // the test.
        file.write(R"({"failedAt":"2024-03-05T09:41:07Z","reason":"not here"})");
        file.close();
        QVERIFY(QFile::link(target, path));
    }
    // For the folder case nothing exists at the target, so this is empty and must still be empty
    // at the end.
    const QByteArray before = bytesOf(target);
    QString error;
    QVERIFY(!tavrin::takeUnsavedSessionRecord(path, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!tavrin::writeUnsavedSessionRecord(path, {QDateTime::currentDateTimeUtc(), "a reason"},
                                               &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(bytesOf(target), before);
    // QFileInfo follows links, so the link to a plain file reports false while the folder must
    // still be there.
    QCOMPARE(QFileInfo(path).isDir(), kind == "folder");
}

void TestPreviousSessionRecord::parse_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("failedAt");  // ISO, empty: no record
    QTest::addColumn<QString>("reason");

    QTest::newRow("blank slot") << blankSlot() << QString() << QString();
    QTest::newRow("nothing") << QByteArray() << QString() << QString();
    QTest::newRow("record") << QByteArray(
        R"({"failedAt":"2024-03-05T09:41:07.250Z","reason":"Full"})")
                            << "2024-03-05T09:41:07.250Z"
                            << "Full";
    // 18:41:07 at +09:00 is 09:41:07 UTC, and whitespace around the object is accepted.
    QTest::newRow("offset, no milliseconds")
        << QByteArray(R"(  {"failedAt":"2024-03-05T18:41:07+09:00","reason":"Full"}   )"
                      "\n")
        << "2024-03-05T09:41:07.000Z"
        << "Full";
    QTest::newRow("trailing text after the time")
        << QByteArray(R"({"failedAt":"2024-03-05T09:41:07Zjunk","reason":"Full"})") << QString()
        << QString();
    QTest::newRow("date only") << QByteArray(R"({"failedAt":"2024-03-05","reason":"Full"})")
                               << QString() << QString();
    QTest::newRow("impossible date")
        << QByteArray(R"({"failedAt":"2024-02-31T09:41:07Z","reason":"Full"})") << QString()
        << QString();
    QTest::newRow("no reason") << QByteArray(R"({"failedAt":"2024-03-05T09:41:07Z"})") << QString()
                               << QString();
    QTest::newRow("blank reason") << QByteArray(
        R"({"failedAt":"2024-03-05T09:41:07Z","reason":"  "})")
                                  << QString() << QString();
    QTest::newRow("numbers") << QByteArray(R"({"failedAt":1709631667,"reason":7})") << QString()
                             << QString();
    QTest::newRow("array") << QByteArray(R"(["2024-03-05T09:41:07Z","Full"])") << QString()
                           << QString();
    QTest::newRow("cut short") << QByteArray(R"({"failedAt":"2024-03-05T09:41:07Z","rea)")
                               << QString() << QString();
    // The record is valid and followed only by spaces, which the parser accepts in smaller
    // amounts, so it is the length that must rule it out.
    QTest::newRow("larger than two slots")
        << QByteArray(R"({"failedAt":"2024-03-05T09:41:07Z","reason":"Full"})")
               + QByteArray(2 * tavrin::kUnsavedSessionRecordBytes, ' ')
        << QString() << QString();
}

void TestPreviousSessionRecord::parse() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, failedAt);
    QFETCH(QString, reason);
    const std::optional<UnsavedSessionRecord> record = tavrin::parseUnsavedSessionRecord(bytes);
    // An empty expected time stands for a rejected input, in which case there are no fields to
    // compare.
    QCOMPARE(record.has_value(), !failedAt.isEmpty());
    if (!record)
        return;
    // Converting to UTC and always printing three millisecond digits gives one text form for every
    // accepted input, hence the ".000Z" in the offset row.
    QCOMPARE(record->failedAt.toUTC().toString(Qt::ISODateWithMs), failedAt);
    QCOMPARE(record->reason, reason);
}

TAVRIN_TEST(TestPreviousSessionRecord)
#include "tst_previous_session_record.moc"
