/*
 * Checks the list of test patterns from its JSON catalogue, through the settings file, to the page
 * that edits it. The page tests prepare the stored list, build the page, drive it by buttons or
 * direct calls, and then compare its entries with what a separate QSettings object reads. They
 * rely on initTestCase having loaded the English texts, since messages are compared word for word.
 * The failing save needs a second process: one test starts it, and unwritableChild holds the
 * checks made inside it. The last test leaves the page aside and decodes the shipped media with
 * GStreamer.
 */
#include "common/tavrin_test.h"
#include "settings/test_patterns.h"
#include "settings_test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>

#include <gst/pbutils/pbutils.h>

namespace tp = tavrin::testPatterns;

namespace {

// Creates the folders on the way and replaces a file of the same name, so each catalogue row can
// reuse catalog.json. The path is returned even when the file could not be opened; the caller's
// own comparison then fails. The default content is one letter, so the tests that add such files
// to the page also show that it accepts them without decoding them.
QString makeFile(const QString& name, const QByteArray& bytes = "x") {
    const QString path = tavrin::test::scratchDirectory() + "/files/" + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    return path;
}

// A missing key and a stored empty list both come back as an empty QStringList. Callers that must
// tell them apart pass present, which is set from the key itself.
QStringList storedEntries(const QString& settingsFile, bool* present = nullptr) {
    const QSettings settings(settingsFile, QSettings::IniFormat);
    if (present)
        *present = settings.contains("testPatterns/entries");
    return settings.value("testPatterns/entries").toStringList();
}

}  // namespace

class TestTestPatterns : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        settingstest::inUnwritableChild();
        language_ = settingstest::englishTexts();
    }
    void catalogue_data();
    void catalogue();
    void suffixes_data();
    void suffixes();
    void builtinEntriesResolveIntoTheShippedFolder();
    void noKeyShowsTheCatalogueInOrder();
    void removingEverythingKeepsAnEmptyList();
    void addingSkipsCaseDuplicatesAndNamesRejectedFiles();
    void movingAndRestoring();
    void unwritableFileKeepsTheOldList();
    void unwritableChild();
    void shippedPatternsDecode();

private:
    // Held by the test object so that the manager stays alive through all test functions.
    std::unique_ptr<tavrin::UiLanguageManager> language_;
};

void TestTestPatterns::catalogue_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("names") << QByteArray(R"(["a.png","b.wav"])")
                           << QStringList{"builtin:a.png", "builtin:b.wav"};
    // Two of the seven elements survive, in their original order: "media/a.png" and "../c.png"
    // have a folder part, one string is empty, and 7 and null are not strings. A bad element is
    // dropped alone and does not spoil the rest.
    QTest::newRow("folder part, empty, number")
        << QByteArray(R"(["media/a.png","","b.png",7,"../c.png",null,"d.mp4"])")
        << QStringList{"builtin:b.png", "builtin:d.mp4"};
    QTest::newRow("object root") << QByteArray(R"({"a":"a.png"})") << QStringList();
    // The closing bracket is missing. The expected result is an empty list, not the one name that
    // could be read before the error.
    QTest::newRow("not JSON") << QByteArray("[\"a.png\"") << QStringList();
    QTest::newRow("empty array") << QByteArray("[]") << QStringList();
}

void TestTestPatterns::catalogue() {
    QFETCH(QByteArray, json);
    QFETCH(QStringList, entries);
    QCOMPARE(tp::readCatalog(makeFile("catalog.json", json)), entries);
    // A file that does not exist gives the same empty list as a damaged one. makeFile writes below
    // "files/", so it cannot create this path by accident.
    QCOMPARE(tp::readCatalog(tavrin::test::scratchDirectory() + "/missing.json"), QStringList());
}

// The paths are not created, so the verdict has to come from the name alone.
void TestTestPatterns::suffixes_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("mp4") << "/a/b.mp4" << true;
    QTest::newRow("upper case") << "/a/B.PNG" << true;
    QTest::newRow("aiff") << "/a/b.aiff" << true;
    QTest::newRow("text") << "/a/b.txt" << false;
    // Here "mp4" is the whole file name; without a dot it is no suffix.
    QTest::newRow("no suffix") << "/a/mp4" << false;
    // The last suffix decides: ".part" is refused although ".mp4" stands before it.
    QTest::newRow("double") << "/a/b.mp4.part" << false;
}

void TestTestPatterns::suffixes() {
    QFETCH(QString, path);
    QFETCH(bool, accepted);
    QCOMPARE(tp::supported(path), accepted);
}

// An entry starting with "builtin:" stands for a file in the media folder of the shipped patterns;
// other entries are returned unchanged. The prefix is case-sensitive, so "Builtin:a.png" counts as
// an ordinary path.
void TestTestPatterns::builtinEntriesResolveIntoTheShippedFolder() {
    QCOMPARE(tp::directory(),
             QDir::cleanPath(tavrin::test::buildRoot() + "/share/tavrin/assets/testpatterns"));
    QCOMPARE(tp::path("builtin:bars.png"), tp::directory() + "/media/bars.png");
    QCOMPARE(tp::path("/srv/a.png"), QString("/srv/a.png"));
    QCOMPARE(tp::path("Builtin:a.png"), QString("Builtin:a.png"));
}

void TestTestPatterns::noKeyShowsTheCatalogueInOrder() {
    settingstest::freshSettingsFile("no-key");
    const QStringList defaults = tp::defaults();
    QVERIFY(defaults.size() >= 3);
    tavrin::TestPatternSettingsPage page;
    QCOMPARE(page.entries(), defaults);
    auto* list = page.findChild<QListWidget*>("testPatternList");
    QCOMPARE(list->count(), defaults.size());
    // The rows show the entry without its prefix: "builtin:" has 8 characters, so mid(8) turns
    // "builtin:bars.png" into "bars.png".
    for (int row = 0; row < defaults.size(); ++row)
        QCOMPARE(list->item(row)->text(), defaults[row].mid(8));
}

// An emptied list must be stored as an empty list. If the key were dropped instead, the next load
// would bring the catalogue back, as noKeyShowsTheCatalogueInOrder expects for a missing key.
void TestTestPatterns::removingEverythingKeepsAnEmptyList() {
    const QString file = settingstest::freshSettingsFile("remove-all");
    tavrin::TestPatternSettingsPage page;
    int changes = 0;
    page.setChangeCallback([&] { ++changes; });
    auto* list = page.findChild<QListWidget*>("testPatternList");
    auto* remove = page.findChild<QPushButton*>("test_patterns.remove");
    const int count = list->count();
    QVERIFY(!remove->isEnabled());
    // The row is chosen only once. After each removal the page itself has to select another row,
    // or the button would be disabled while rows remain and the check in the loop would fail.
    list->setCurrentRow(count - 1);
    while (list->count() > 0) {
        QVERIFY(remove->isEnabled());
        remove->click();
    }
    QCOMPARE(changes, count);
    bool present = false;
    QCOMPARE(storedEntries(file, &present), QStringList());
    QVERIFY(present);
    page.reload();
    QCOMPARE(list->count(), 0);
    QCOMPARE(tp::load(), QStringList());
}

void TestTestPatterns::addingSkipsCaseDuplicatesAndNamesRejectedFiles() {
    const QString file = settingstest::freshSettingsFile("add");
    // Starts from a stored empty list; without the key the page would begin with the catalogue
    // entries and the exact comparison below would fail.
    QVERIFY(tp::save(QStringList()));
    tavrin::TestPatternSettingsPage page;
    auto* status = page.findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    Q_UNUSED(status);
    const QString clip = makeFile("Clip.mp4");
    const QString twin = makeFile("clip.MP4");
    const QString text = makeFile("x.txt");
    const QString upper = makeFile("BARS.PNG");
    // Five paths go in and two stay: x.txt has a refused suffix, clip.MP4 differs from Clip.mp4
    // only in case, and the last path repeats the first. BARS.PNG shows that an upper-case suffix
    // is accepted.
    page.addFiles({clip, text, twin, upper, clip});
    // The page keeps canonical paths, so the expected values are made canonical too; a symbolic
    // link above the scratch directory would otherwise break the comparison.
    QCOMPARE(page.entries(), (QStringList{QFileInfo(clip).canonicalFilePath(),
                                          QFileInfo(upper).canonicalFilePath()}));
    QCOMPARE(storedEntries(file), page.entries());
    bool shown = false;
    for (QLabel* label : page.findChildren<QLabel*>())
        shown = shown || label->text() == "Could not register: x.txt";
    QVERIFY(shown);
    auto* list = page.findChild<QListWidget*>("testPatternList");
    QCOMPARE(list->currentRow(), 1);
    QCOMPARE(list->item(0)->toolTip(), QFileInfo(clip).canonicalFilePath());
}

void TestTestPatterns::movingAndRestoring() {
    const QString file = settingstest::freshSettingsFile("move");
    const QString a = QFileInfo(makeFile("a.png")).canonicalFilePath();
    const QString b = QFileInfo(makeFile("b.png")).canonicalFilePath();
    QVERIFY(tp::save({a, b}));
    tavrin::TestPatternSettingsPage page;
    int changes = 0;
    page.setChangeCallback([&] { ++changes; });
    auto* list = page.findChild<QListWidget*>("testPatternList");
    list->setCurrentRow(0);
    page.move(-1);  // first entry up: nothing
    QCOMPARE(changes, 0);
    // Moves the selected entry down, turning {a, b} into {b, a}. The selection goes along with the
    // entry, from row 0 to row 1.
    page.move(1);
    QCOMPARE(storedEntries(file), (QStringList{b, a}));
    QCOMPARE(list->currentRow(), 1);
    page.move(1);  // last entry down: nothing
    QCOMPARE(changes, 1);
    // Restoring appends the catalogue entries that are absent and leaves the user's own entries in
    // front, in their order.
    page.restore();
    QCOMPARE(storedEntries(file), QStringList({b, a}) + tp::defaults());
    QCOMPARE(list->currentRow(), 1);
    page.restore();  // all present: the same list again, selection kept
    // One call for the successful move and one for each restore, including the second restore,
    // which added nothing.
    QCOMPARE(changes, 3);
    QCOMPARE(storedEntries(file), QStringList({b, a}) + tp::defaults());
    QCOMPARE(list->currentRow(), 1);
}

// Runs unwritableChild in another process, with one old entry as its stored list. The child's
// checks arrive here as its exit code, and its log is printed if that is not 0.
void TestTestPatterns::unwritableFileKeepsTheOldList() {
    QString log;
    const int code =
        settingstest::runUnwritable("test_patterns", "unwritableChild",
                                    {{"testPatterns/entries", QStringList{"/srv/old.png"}}}, &log);
    QVERIFY2(code == 0, qPrintable(log));
}

void TestTestPatterns::unwritableChild() {
    if (!settingstest::inUnwritableChild())
        QSKIP("runs as the unprivileged child of unwritableFileKeepsTheOldList");
    // After the failed save, load must still give the old entry, not a new value that was kept
    // only in memory.
    QVERIFY(!tp::save({"/srv/new.png"}));
    QCOMPARE(tp::load(), QStringList{"/srv/old.png"});
    tavrin::TestPatternSettingsPage page;
    page.addFiles({makeFile("new.png")});
    // The page has to go back to the stored list as well, so that it does not show an entry that
    // would be gone at the next start.
    QCOMPARE(page.entries(), QStringList{"/srv/old.png"});
    bool shown = false;
    for (QLabel* label : page.findChildren<QLabel*>())
        shown = shown
                || label->text()
                       == "Could not save the test pattern list. Reason: Permission denied";
    QVERIFY(shown);
}

void TestTestPatterns::shippedPatternsDecode() {
    // The source catalogue and the copy in the build tree are the same.
    const QString source = tavrin::test::sourceRoot() + "/assets/testpatterns/catalog.json";
    QCOMPARE(tp::defaults(), tp::readCatalog(source));
    const QStringList entries = tp::defaults();
    QVERIFY(entries.size() >= 3);
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    // The timeout of 30 seconds applies to each file, not to the whole catalogue.
    GstDiscoverer* discoverer = gst_discoverer_new(30 * GST_SECOND, &error);
    QVERIFY(discoverer);
    bool sawVideo = false;
    bool sawAudio = false;
    for (const QString& entry : entries) {
        const QString file = tp::path(entry);
        QVERIFY2(QFileInfo(file).isFile(), qPrintable(file));
        QVERIFY(tp::supported(file));
        // GStreamer takes the file name as bytes in the file system's encoding, hence encodeName.
        // The returned URI belongs to the caller and is freed once the discoverer has used it.
        gchar* uri = gst_filename_to_uri(QFile::encodeName(file).constData(), nullptr);
        GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, &error);
        g_free(uri);
        QVERIFY2(info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK,
                 qPrintable(file + (error ? QString(": ") + error->message : QString())));
        GList* video = gst_discoverer_info_get_video_streams(info);
        GList* audio = gst_discoverer_info_get_audio_streams(info);
        // One kind of stream is enough for a single pattern, as a picture has no sound and a tone
        // has no image. The two flags gather over the loop, and the catalogue as a whole must
        // offer both.
        QVERIFY2(video || audio, qPrintable(file));
        sawVideo = sawVideo || video;
        sawAudio = sawAudio || audio;
        gst_discoverer_stream_info_list_free(video);
        gst_discoverer_stream_info_list_free(audio);
        gst_discoverer_info_unref(info);
    }
    g_object_unref(discoverer);
    QVERIFY(sawVideo && sawAudio);
}

TAVRIN_TEST(TestTestPatterns)
#include "tst_test_patterns.moc"
