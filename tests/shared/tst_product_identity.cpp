/*
 * Checks what the program derives from the directory it runs in: whether it is a distribution,
 * with the profile word that follows from this, and where the folders of the installation lie. The
 * marker tests build a small directory tree for each row, because the answer depends on a file and
 * its content. The folder tests create nothing and compare paths only.
 */
#include "common/tavrin_test.h"
#include "shared/installation_layout.h"
#include "shared/product_identity.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

class TestProductIdentity : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void distributionMarker_data();
    void distributionMarker();
    void installationFolders_data();
    void installationFolders();
};

namespace {

// QVERIFY leaves only this helper when the file cannot be opened. The failure is recorded, but the
// calling test goes on.
void writeFile(const QString& path, const QByteArray& contents)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
}

}  // namespace

// Combines each of the 5 locations with each of the 6 contents, giving 30 rows. A row expects a
// distribution only if the marker lies where the directory looks for it and its text is valid.
void TestProductIdentity::distributionMarker_data()
{
    QTest::addColumn<QString>("location");  // where the marker is written, relative to the root
    QTest::addColumn<QString>("directory");  // the program directory asked about
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("distribution");

    struct Location {
        const char* name;
        const char* marker;
        const char* directory;
        bool counts;  // whether a marker at this place belongs to the directory
    };
    // A directory ending in "/bin" looks in share/tavrin next to it and ignores a marker beside
    // the program. Other directories look in themselves. "prefix/bin/" belongs to the second kind,
    // as its trailing slash keeps it from being taken for bin.
    const Location locations[] = {
        {"beside", "app/tavrin-distribution.txt", "app", true},
        {"bin to share", "prefix/share/tavrin/tavrin-distribution.txt", "prefix/bin", true},
        {"bin ignores beside", "prefix/bin/tavrin-distribution.txt", "prefix/bin", false},
        {"trailing slash looks beside", "prefix/bin/tavrin-distribution.txt", "prefix/bin/", true},
        {"trailing slash ignores share", "prefix/share/tavrin/tavrin-distribution.txt",
         "prefix/bin/", false},
    };
    struct Content {
        const char* name;
        bool present;
        QByteArray bytes;
        bool valid;
    };
    // Blanks and line ends around the word are ignored, but the rest must match exactly, including
    // case: "tavrin3" and "Tavrin3-Dev" both fail.
    const Content contents[] = {
        {"newline", true, "Tavrin3\n", true},
        {"spaces", true, "  Tavrin3  ", true},
        {"lower case", true, "tavrin3", false},
        {"dev word", true, "Tavrin3-Dev", false},
        {"empty", true, "", false},
        {"missing", false, "", false},
    };
    for (const Location& location : locations) {
        for (const Content& content : contents) {
            QTest::addRow("%s, %s", location.name, content.name)
                << QString::fromLatin1(location.marker) << QString::fromLatin1(location.directory)
                << content.present << content.bytes << (location.counts && content.valid);
        }
    }
}

void TestProductIdentity::distributionMarker()
{
    QFETCH(QString, location);
    QFETCH(QString, directory);
    QFETCH(bool, present);
    QFETCH(QByteArray, content);
    QFETCH(bool, distribution);

    QTemporaryDir root;
    // Both program directories are created in each row, so a negative result comes from the marker
    // and not from a missing directory.
    QDir(root.path()).mkpath(QStringLiteral("app"));
    QDir(root.path()).mkpath(QStringLiteral("prefix/bin"));
    if (present)
        writeFile(root.filePath(location), content);

    // Joined as plain text so that the trailing slash of "prefix/bin/" survives; cleaning the path
    // would remove the difference these rows test.
    const QString programDirectory = root.path() + QLatin1Char('/') + directory;
    QCOMPARE(tavrin::isDistributionDirectory(programDirectory), distribution);
    QCOMPARE(tavrin::profileWord(programDirectory),
             distribution ? QStringLiteral("Tavrin3") : QStringLiteral("Tavrin3-Dev"));
}

void TestProductIdentity::installationFolders_data()
{
    QTest::addColumn<QString>("programDirectory");
    QTest::addColumn<QString>("root");

    QTest::newRow("bin") << "/opt/tavrin/bin" << "/opt/tavrin";
    // The slash makes no difference here, unlike in the marker lookup.
    QTest::newRow("bin with slash") << "/opt/tavrin/bin/" << "/opt/tavrin";
    // Two levels are removed, because the helpers lie in libexec/tavrin and not directly below the
    // root.
    QTest::newRow("helpers") << "/opt/tavrin/libexec/tavrin" << "/opt/tavrin";
    QTest::newRow("accented prefix") << QStringLiteral("/opt/T\u00e4vrin \u00e9/bin")
                                     << QStringLiteral("/opt/T\u00e4vrin \u00e9");
    // A directory that matches neither layout is its own root, so its programs folder becomes
    // /srv/somewhere/bin.
    QTest::newRow("other") << "/srv/somewhere" << "/srv/somewhere";
}

// The four folders depend on the root alone, so a program in bin and a helper in libexec/tavrin
// arrive at the same paths.
void TestProductIdentity::installationFolders()
{
    QFETCH(QString, programDirectory);
    QFETCH(QString, root);
    using tavrin::InstallationFolder;
    QCOMPARE(tavrin::installationDirectory(programDirectory), root);
    QCOMPARE(tavrin::installationFolder(InstallationFolder::Programs, programDirectory),
             root + QStringLiteral("/bin"));
    QCOMPARE(tavrin::installationFolder(InstallationFolder::Helpers, programDirectory),
             root + QStringLiteral("/libexec/tavrin"));
    QCOMPARE(tavrin::installationFolder(InstallationFolder::Resources, programDirectory),
             root + QStringLiteral("/share/tavrin"));
    QCOMPARE(tavrin::installationFolder(InstallationFolder::GStreamerPlugins, programDirectory),
             root + QStringLiteral("/lib/tavrin/gstreamer-1.0"));
}

TAVRIN_TEST(TestProductIdentity)
#include "tst_product_identity.moc"
