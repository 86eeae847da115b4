#include "common/tavrin_test.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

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
    int failures = 0;
    int ran = 0;
    for (const auto& [name, factory] : registry()) {
        if (!unit.isEmpty() && name != unit)
            continue;
        runningUnit() = role + QLatin1Char('.') + name;
        std::unique_ptr<QObject> test = factory();
        failures += QTest::qExec(test.get(), int(testArguments.size()), testArguments.data());
        ++ran;
    }
    scratch() = nullptr;
    if (ran == 0) {
        std::fprintf(stderr, "No test unit named \"%s\"\n", qPrintable(unit));
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
