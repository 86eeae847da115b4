#include "common/tavrin_test.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace tavrin::test {
namespace {

std::map<QString, TestFactory>& registry()
{
    static std::map<QString, TestFactory> tests;
    return tests;
}

QTemporaryDir*& scratch()
{
    static QTemporaryDir* dir = nullptr;
    return dir;
}

QString& runningUnit()
{
    static QString name;
    return name;
}

QString unitName(const char* file)
{
    QString name = QFileInfo(QString::fromUtf8(file)).completeBaseName();
    if (name.startsWith(QLatin1String("tst_")))
        name.remove(0, 4);
    return name;
}

void isolateUserDirectories(const QString& root)
{
    const char* variables[][2] = {
        {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "cache"},
        {"XDG_CONFIG_HOME", "config"},
        {"XDG_RUNTIME_DIR", "runtime"},
        {"HOME", "home"},
    };
    for (const auto& [variable, folder] : variables) {
        const QString path = root + QLatin1Char('/') + QLatin1String(folder);
        QDir().mkpath(path);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                        | QFileDevice::ExeOwner);
        qputenv(variable, QFile::encodeName(path));
    }
}

// Whether the arguments choose Qt Test's output themselves.
bool choosesOutput(const std::vector<char*>& arguments)
{
    static const char* const formats[] = {"-o", "-txt", "-xml", "-lightxml", "-junitxml",
                                          "-csv", "-teamcity", "-tap", "-xunitxml"};
    for (std::size_t i = 1; i < arguments.size(); ++i)
        for (const char* format : formats)
            if (qstrcmp(arguments[i], format) == 0)
                return true;
    return false;
}

// Whether a unit's run, as Qt Test's XML log of it tells, skipped everything it had: no test
// function passed or failed, and at least one was skipped (or its initTestCase was).
bool skippedWhole(const QString& xmlLog)
{
    QFile file(xmlLog);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QXmlStreamReader xml(&file);
    QString function;
    int passed = 0;
    int skipped = 0;
    bool initSkipped = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("TestFunction")) {
            function = xml.attributes().value(QLatin1String("name")).toString();
            continue;
        }
        if (xml.name() != QLatin1String("Incident"))
            continue;
        const QString type = xml.attributes().value(QLatin1String("type")).toString();
        const bool ownFunction = function != QLatin1String("initTestCase")
                                 && function != QLatin1String("cleanupTestCase");
        if (type == QLatin1String("skip")) {
            ++skipped;
            initSkipped = initSkipped || function == QLatin1String("initTestCase");
        } else if (type == QLatin1String("pass") && ownFunction) {
            ++passed;
        } else if (type != QLatin1String("pass")) {
            // A failure (or an unexpected pass) is no skip.
            return false;
        }
    }
    return skipped > 0 && (passed == 0 || initSkipped);
}

}  // namespace

bool registerTest(const char* file, TestFactory factory)
{
    registry()[unitName(file)] = std::move(factory);
    return true;
}

QString buildRoot() { return QStringLiteral(TAVRIN_BUILD_ROOT); }
QString sourceRoot() { return QStringLiteral(TAVRIN_SOURCE_ROOT); }
QString scratchDirectory() { return scratch() ? scratch()->path() : QDir::tempPath(); }
QString currentUnit() { return runningUnit(); }

}  // namespace tavrin::test

int main(int argc, char** argv)
{
    using namespace tavrin::test;

    // "--unit NAME" picks one registered class; every other argument goes to Qt Test.
    QString unit;
    std::vector<char*> testArguments{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--unit") == 0 && i + 1 < argc) {
            unit = QString::fromLocal8Bit(argv[++i]);
            continue;
        }
        testArguments.push_back(argv[i]);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/tavrin-test-XXXXXX"));
    if (!root.isValid()) {
        std::fprintf(stderr, "Cannot create a scratch directory for the test\n");
        return 2;
    }
    scratch() = &root;
    isolateUserDirectories(root.path());

    QApplication app(argc, argv);
    // The executable is "tst_<role>"; CTest names each unit "<role>.<unit>".
    QString role = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
    if (role.startsWith(QLatin1String("tst_")))
        role.remove(0, 4);
    // Unless the caller chose the output, the text log goes to standard output as always and an
    // XML log beside it says whether everything was skipped: CTest then counts the unit as
    // skipped (kSkippedExitCode, the units' SKIP_RETURN_CODE), not as passed.
    const bool ownLog = !choosesOutput(testArguments);
    const QByteArray xmlLog = QFile::encodeName(root.filePath(QStringLiteral("qtest-log.xml")));
    QByteArray xmlOutput = xmlLog + ",xml";
    QByteArray textOutput("-,txt");
    QByteArray outputOption("-o");
    if (ownLog)
        testArguments.insert(testArguments.end(), {outputOption.data(), textOutput.data(),
                                                   outputOption.data(), xmlOutput.data()});
    int failures = 0;
    int ran = 0;
    int skipped = 0;
    for (const auto& [name, factory] : registry()) {
        if (!unit.isEmpty() && name != unit)
            continue;
        runningUnit() = role + QLatin1Char('.') + name;
        std::unique_ptr<QObject> test = factory();
        const int failed =
            QTest::qExec(test.get(), int(testArguments.size()), testArguments.data());
        failures += failed;
        if (ownLog && failed == 0 && skippedWhole(QFile::decodeName(xmlLog))) {
            ++skipped;
            std::printf("SKIPPED UNIT %s: every test function was skipped\n",
                        qPrintable(runningUnit()));
        }
        ++ran;
    }
    scratch() = nullptr;
    if (ran == 0) {
        std::fprintf(stderr, "No test unit named \"%s\"\n", qPrintable(unit));
        return 2;
    }
    if (failures != 0)
        return 1;
    return skipped == ran ? kSkippedExitCode : 0;
}
