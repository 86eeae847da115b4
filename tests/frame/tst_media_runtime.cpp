/*
 * Checks how the program settles on a GStreamer runtime: the machine's own, or one bundled in the
 * installation prefix, where a marker file decides. Some tests build small prefixes, call the two
 * configure functions in this process and inspect the environment variables they leave behind.
 * Others run the set-up in a fresh child process, which reports as JSON the variables, the loaded
 * plug-ins and whether a pipeline ran. The environment belongs to the whole process, so the tests
 * that change it here hold an EnvironmentGuard and clear inherited values first.
 */
#include "common/tavrin_test.h"
#include "frame/media_runtime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// These are cleared before a set-up runs, so settings from the developer's shell cannot influence
// the result. A variable that the set-up starts to use has to be added here, or it is neither
// cleared, restored nor checked.
constexpr const char* kRuntimeVariables[] = {
    "GST_REGISTRY_1_0",       "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_PATH_1_0",
    "GST_PLUGIN_PATH",        "GST_PLUGIN_SCANNER_1_0",
    "GST_PLUGIN_SCANNER",
};

// The bundled prefixes are filled from the machine's own installation at these paths, so the
// self-contained tests need the plug-ins and the scanner to be present there.
constexpr char kSystemPluginFolder[] = "/usr/lib/x86_64-linux-gnu/gstreamer-1.0";
constexpr char kSystemScanner[] =
    "/usr/lib/x86_64-linux-gnu/gstreamer1.0/gstreamer-1.0/gst-plugin-scanner";
// Enough for "videotestsrc ! fakesink"; "audiotestsrc" stays outside the prefix.
constexpr const char* kBundledPlugins[] = {"libgstcoreelements.so", "libgstvideotestsrc.so"};

// Puts the runtime variables back as they were, whatever the test changed.
class EnvironmentGuard {
public:
    // Must be constructed before the first change, since it saves the values found at that moment.
    EnvironmentGuard() {
        for (const char* name : kRuntimeVariables)
            saved_.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
        saved_.append({"XDG_CACHE_HOME", true, qgetenv("XDG_CACHE_HOME")});
    }
    ~EnvironmentGuard() {
        for (const Saved& variable : saved_) {
            // An unset variable and an empty one are different states, and qgetenv() returns an
            // empty value for both. The flag recorded with each value keeps them apart.
            if (variable.set)
                qputenv(variable.name, variable.value);
            else
                qunsetenv(variable.name);
        }
    }

private:
    struct Saved {
        // Not owned: the names are string literals, which live as long as the program.
        const char* name;
        bool set;
        QByteArray value;
    };
    QList<Saved> saved_;
};

// The state in which makePrefix() leaves the scanner. Only Executable makes a usable runtime; the
// others each spoil it in a different way.
enum class Scanner { Executable, NotExecutable, Missing, Directory };

// An installation prefix with bin/, the resources folder and, on request, the runtime parts.
struct Prefix {
    // The other paths follow from this one and are only computed, not created. With root "/tmp/p"
    // the marker is "/tmp/p/share/tavrin/tavrin-runtime.json". The code under test is given bin()
    // alone and has to find the rest from there.
    QString root;
    QString bin() const { return root + QStringLiteral("/bin"); }
    QString marker() const { return root + QStringLiteral("/share/tavrin/tavrin-runtime.json"); }
    QString plugins() const { return root + QStringLiteral("/lib/tavrin/gstreamer-1.0"); }
    QString scanner() const { return root + QStringLiteral("/libexec/tavrin/gst-plugin-scanner"); }
};

// Creates the parent folders as needed. Empty content counts as success, 0 bytes of 0 written, and
// still leaves an empty file, which the "empty file" row relies on.
bool writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The root must be new or empty, because QFile::copy() does not replace an existing file. A null
// marker means no marker at all, unlike an empty one, which gives an empty file.
Prefix makePrefix(const QString& root, const QByteArray* marker, bool withPlugins,
                  Scanner scanner) {
    Prefix prefix{root};
    QDir().mkpath(prefix.bin());
    QDir().mkpath(root + QStringLiteral("/share/tavrin"));
    if (marker && *marker == "<directory>")
        QDir().mkpath(prefix.marker());
    else if (marker)
        writeFile(prefix.marker(), *marker);
    if (withPlugins) {
        QDir().mkpath(prefix.plugins());
        for (const char* plugin : kBundledPlugins) {
            QFile::copy(
                QLatin1String(kSystemPluginFolder) + QLatin1Char('/') + QLatin1String(plugin),
                prefix.plugins() + QLatin1Char('/') + QLatin1String(plugin));
        }
    }
    // Created in all cases, so that Missing lacks the scanner itself and not its folder as well.
    QDir().mkpath(QFileInfo(prefix.scanner()).absolutePath());
    switch (scanner) {
        case Scanner::Executable:
        case Scanner::NotExecutable:
            QFile::copy(QLatin1String(kSystemScanner), prefix.scanner());
            // Set explicitly, because the copy takes over the permissions of the installed scanner
            // and would be executable in both cases.
            QFile::setPermissions(prefix.scanner(),
                                  scanner == Scanner::Executable
                                      ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                      : QFile::ReadOwner | QFile::WriteOwner);
            break;
        case Scanner::Directory:
            QDir().mkpath(prefix.scanner());
            break;
        case Scanner::Missing:
            break;
    }
    return prefix;
}

// Runs the set-up for `programDirectory` in a fresh test process and returns its report.
QJsonObject runChild(const QString& programDirectory) {
    const QString report = tavrin::test::scratchDirectory() + QStringLiteral("/child-report.json");
    // A report left by an earlier run must not be taken for the result of this one if the child
    // fails to write its own.
    QFile::remove(report);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : kRuntimeVariables)
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("TAVRIN_MEDIA_RUNTIME_CHILD"), QStringLiteral("1"));
    environment.insert(QStringLiteral("TAVRIN_MEDIA_RUNTIME_PROGRAM_DIR"), programDirectory);
    environment.insert(QStringLiteral("TAVRIN_MEDIA_RUNTIME_REPORT"), report);
    QProcess child;
    child.setProcessEnvironment(environment);
    // The child's output goes straight to this test's output, where a failure can be read.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--unit"), QStringLiteral("media_runtime_child")});
    // Also false when the child could not be started. The exit status is checked separately, since
    // after a crash the exit code has no meaning.
    if (!child.waitForFinished(240000) || child.exitStatus() != QProcess::NormalExit
        || child.exitCode() != 0)
        return {};
    QFile file(report);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QStringList pluginFiles(const QJsonObject& report) {
    QStringList files;
    for (const QJsonValue& value : report.value(QStringLiteral("plugins")).toArray()) {
        if (!value.toString().isEmpty())  // built-in elements have no file
            files.append(value.toString());
    }
    // Sorted, so that comparisons do not depend on the order in which the report lists the
    // plug-ins.
    files.sort();
    return files;
}

}  // namespace

class TestMediaRuntime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The rows fix two separate decisions. The registry name depends only on whether the marker
    // exists as a file, whatever it contains; the check then demands valid content and a complete
    // runtime. So a broken marker still selects the bundled registry, and only a missing marker or
    // a folder in its place selects the development one.
    void markerDecidesRegistryAndCheck_data() {
        QTest::addColumn<bool>("hasMarker");
        QTest::addColumn<QByteArray>("marker");
        QTest::addColumn<bool>("withPlugins");
        QTest::addColumn<int>("scanner");
        QTest::addColumn<QString>("registryFile");
        QTest::addColumn<QString>("failureLine");

        const QString dev = QStringLiteral("gstreamer-registry.bin");
        const QString bundled = QStringLiteral("gstreamer-bundled-registry.bin");
        const QString invalid = QStringLiteral("BUNDLED_RUNTIME invalid marker");
        const QString missing = QStringLiteral("BUNDLED_RUNTIME missing plugins or scanner");
        const int executable = int(Scanner::Executable);

        // The one row without a failure line: having no marker is a normal state, and the check
        // succeeds.
        QTest::newRow("no marker: the machine's GStreamer")
            << false << QByteArray() << false << int(Scanner::Missing) << dev << QString();
        QTest::newRow("selfContained false") << true << QByteArray(R"({"selfContained": false})")
                                             << true << executable << bundled << invalid;
        QTest::newRow("not JSON") << true << QByteArray("selfContained = true") << true
                                  << executable << bundled << invalid;
        QTest::newRow("empty file")
            << true << QByteArray() << true << executable << bundled << invalid;
        QTest::newRow("array, not object")
            << true << QByteArray("[true]") << true << executable << bundled << invalid;
        QTest::newRow("key missing")
            << true << QByteArray("{}") << true << executable << bundled << invalid;
        // The text "true" is not the boolean true and must not be converted to it.
        QTest::newRow("string instead of boolean")
            << true << QByteArray(R"({"selfContained": "true"})") << true << executable << bundled
            << invalid;
        // The two decisions part here: the folder does not count as a marker file for the
        // registry, yet the check refuses it as invalid and does not fall back to the machine's
        // GStreamer.
        QTest::newRow("marker is a directory")
            << true << QByteArray("<directory>") << true << executable << dev << invalid;
        QTest::newRow("no plug-in folder") << true << QByteArray(R"({"selfContained": true})")
                                           << false << executable << bundled << missing;
        // From here on the plug-ins are present, so it is the state of the scanner alone that
        // causes the refusal.
        QTest::newRow("scanner not executable")
            << true << QByteArray(R"({"selfContained": true})") << true
            << int(Scanner::NotExecutable) << bundled << missing;
        QTest::newRow("scanner missing") << true << QByteArray(R"({"selfContained": true})") << true
                                         << int(Scanner::Missing) << bundled << missing;
        QTest::newRow("scanner is a directory")
            << true << QByteArray(R"({"selfContained": true})") << true << int(Scanner::Directory)
            << bundled << missing;
    }

    // Every refusal leaves the plug-in variables alone, so nothing half-configured reaches
    // GStreamer.
    void markerDecidesRegistryAndCheck() {
        QFETCH(bool, hasMarker);
        QFETCH(QByteArray, marker);
        QFETCH(bool, withPlugins);
        QFETCH(int, scanner);
        QFETCH(QString, registryFile);
        QFETCH(QString, failureLine);

        // Constructed before the variables are cleared below, and restores them even when a failed
        // check returns early.
        const EnvironmentGuard guard;
        for (const char* name : kRuntimeVariables)
            qunsetenv(name);
        QTemporaryDir directory(tavrin::test::scratchDirectory()
                                + QStringLiteral("/prefix-XXXXXX"));
        QVERIFY(directory.isValid());
        const Prefix prefix = makePrefix(directory.path(), hasMarker ? &marker : nullptr,
                                         withPlugins, Scanner(scanner));

        tavrin::configureGStreamerRegistryLocation(prefix.bin());
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        QCOMPARE(qEnvironmentVariable("GST_REGISTRY_1_0"), cache + QLatin1Char('/') + registryFile);
        QVERIFY(QFileInfo(cache).isDir());

        // Announces the expected message. QTest fails the test if it does not appear, so this
        // checks the wording as well as keeping the output quiet.
        if (!failureLine.isEmpty())
            QTest::ignoreMessage(QtCriticalMsg, failureLine.toUtf8().constData());
        QCOMPARE(tavrin::configureBundledMediaRuntime(prefix.bin()), failureLine.isEmpty());
        // Apart from the registry, which was set above, all variables must still be unset, both
        // after a refusal and when there is no marker.
        for (const char* name : kRuntimeVariables) {
            if (qstrcmp(name, "GST_REGISTRY_1_0") != 0)
                QVERIFY2(!qEnvironmentVariableIsSet(name), name);
        }
    }

    void registryLocationNeedsCacheDirectory() {
        const EnvironmentGuard guard;
        qunsetenv("GST_REGISTRY_1_0");
        // A file where the cache folder should be: the folder cannot be created.
        const QString blocked = tavrin::test::scratchDirectory() + QStringLiteral("/cache-file");
        QVERIFY(writeFile(blocked, "not a folder"));
        // The guard also restores this variable. The cache location now lies below a plain file,
        // where no folder can be made.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(blocked));
        tavrin::configureGStreamerRegistryLocation(tavrin::test::buildRoot()
                                                   + QStringLiteral("/bin"));
        // With no cache folder the variable stays unset, so it never names a file that could not
        // be written.
        QVERIFY(!qEnvironmentVariableIsSet("GST_REGISTRY_1_0"));
    }

    void developmentBuildUsesMachineGStreamer() {
        const QJsonObject report = runChild(tavrin::test::buildRoot() + QStringLiteral("/bin"));
        QVERIFY2(!report.isEmpty(), "the child process failed");
        QVERIFY(report.value(QStringLiteral("check")).toBool());
        // Without a bundled runtime the set-up has nothing to report.
        QCOMPARE(report.value(QStringLiteral("lines")).toArray(), QJsonArray());

        const QJsonObject variables = report.value(QStringLiteral("variables")).toObject();
        const QString registry = variables.value(QStringLiteral("GST_REGISTRY_1_0")).toString();
        QCOMPARE(registry, report.value(QStringLiteral("cacheLocation")).toString()
                               + QStringLiteral("/gstreamer-registry.bin"));
        // Shows that GStreamer really used the chosen path, not just that the variable was set.
        QVERIFY(report.value(QStringLiteral("registryFileExists")).toBool());
        for (auto it = variables.begin(); it != variables.end(); ++it) {
            // A JSON null stands for a variable that is not set. The development build leaves
            // GStreamer's own search untouched.
            if (it.key().startsWith(QLatin1String("GST_PLUGIN")))
                QVERIFY2(it.value().isNull(), qPrintable(it.key()));
        }
        // The machine's plug-ins, wherever its GStreamer finds them.
        const QStringList plugins = pluginFiles(report);
        // audiotestsrc is not among the bundled plug-ins, so finding it shows that the machine's
        // plug-ins were loaded.
        QVERIFY(!plugins.filter(QRegularExpression(QStringLiteral("/libgstaudiotestsrc\\.so$")))
                     .isEmpty());
        QVERIFY(report.value(QStringLiteral("pipelineRuns")).toBool());
    }

    void selfContainedPrefixLoadsOnlyItsPlugins_data() {
        QTest::addColumn<QString>("folderName");
        // The composed and decomposed names look the same on screen but differ in their bytes: "é"
        // is the one character U+00E9 in the first and "e" followed by U+0301 in the second.
        QTest::newRow("plain") << QStringLiteral("Tavrin");
        QTest::newRow("composed accents") << QStringLiteral("R\u00e9gie \u00dcbertragung");
        // Linux keeps names as they were written: a decomposed name must be found as such.
        QTest::newRow("decomposed accents") << QStringLiteral("Re\u0301gie U\u0308bertragung");
    }

    void selfContainedPrefixLoadsOnlyItsPlugins() {
        QFETCH(QString, folderName);
        QTemporaryDir directory(tavrin::test::scratchDirectory()
                                + QStringLiteral("/bundle-XXXXXX"));
        QVERIFY(directory.isValid());
        const QByteArray marker(R"({"selfContained": true, "version": 1})");
        // The folder is made inside the temporary one, so that the special name becomes part of
        // each path the set-up handles.
        const Prefix prefix = makePrefix(directory.path() + QLatin1Char('/') + folderName, &marker,
                                         true, Scanner::Executable);
        // Confirms that the scanner was copied and may be run, before a failure in the child is
        // blamed on the set-up.
        QVERIFY(QFileInfo(prefix.scanner()).isExecutable());

        const QJsonObject report = runChild(prefix.bin());
        QVERIFY2(!report.isEmpty(), "the child process failed");
        QVERIFY(report.value(QStringLiteral("check")).toBool());

        const QString root = QDir::cleanPath(prefix.root);
        QCOMPARE(report.value(QStringLiteral("lines")).toArray(),
                 QJsonArray{
                     QStringLiteral("BUNDLED_RUNTIME %1 scanner= %2").arg(root, prefix.scanner())});

        const QJsonObject variables = report.value(QStringLiteral("variables")).toObject();
        QCOMPARE(variables.value(QStringLiteral("GST_REGISTRY_1_0")).toString(),
                 report.value(QStringLiteral("cacheLocation")).toString()
                     + QStringLiteral("/gstreamer-bundled-registry.bin"));
        QVERIFY(report.value(QStringLiteral("registryFileExists")).toBool());
        // Matched by position with the names below, so both lists must be changed together. The
        // two system path variables have to be set but empty, the others point into the prefix.
        const QStringList expected = {QString(),        QString(),        prefix.plugins(),
                                      prefix.plugins(), prefix.scanner(), prefix.scanner()};
        const char* names[] = {"GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH",
                               "GST_PLUGIN_PATH_1_0",        "GST_PLUGIN_PATH",
                               "GST_PLUGIN_SCANNER_1_0",     "GST_PLUGIN_SCANNER"};
        for (int i = 0; i < 6; ++i) {
            const QJsonValue value = variables.value(QLatin1String(names[i]));
            // Needed besides the comparison: an unset variable is reported as null, and toString()
            // would turn that into an empty string, which equals the value expected for the system
            // paths.
            QVERIFY2(value.isString(), names[i]);
            QCOMPARE(value.toString(), expected.at(i));
        }

        QStringList expectedPlugins;
        for (const char* plugin : kBundledPlugins)
            expectedPlugins.append(prefix.plugins() + QLatin1Char('/') + QLatin1String(plugin));
        expectedPlugins.sort();
        // The whole list has to match, so a single plug-in picked up from the machine fails the
        // test, just as a missing one does.
        QCOMPARE(pluginFiles(report), expectedPlugins);
        // A correct list is not enough: the pipeline must also run with nothing but the bundled
        // plug-ins.
        QVERIFY(report.value(QStringLiteral("pipelineRuns")).toBool());
    }
};

TAVRIN_TEST(TestMediaRuntime)
#include "tst_media_runtime.moc"
