#include "common/tavrin_test.h"
#include "frame/controller_settings_location.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

class TestControllerSettingsLocation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void resolve_data();
    void resolve();
    void storedPathWinsEvenWhenEmpty();
    void settingsFileIsPrivate();
    void valuesRoundTripAndWriteFailuresAreReported();
};

void TestControllerSettingsLocation::resolve_data()
{
    QTest::addColumn<QString>("dataDirectory");
    QTest::addColumn<bool>("portable");
    QTest::addColumn<QString>("expected");  // "%cwd" and "%app" are replaced

    QTest::newRow("absolute") << "/srv/data" << false << "/srv/data/user.ini";
    QTest::newRow("empty data") << "" << false << "";
    QTest::newRow("relative data") << "rel/data" << false << "%cwd/rel/data/user.ini";
    QTest::newRow("portable") << "/srv/data" << true << "%app/config/Tavrin3-Dev/user.ini";
}

void TestControllerSettingsLocation::resolve()
{
    QFETCH(QString, dataDirectory);
    QFETCH(bool, portable);
    QFETCH(QString, expected);

    const QString applicationDirectory = QStringLiteral("/opt/somewhere/bin");
    expected.replace(QLatin1String("%cwd"), QDir::currentPath());
    expected.replace(QLatin1String("%app"), applicationDirectory);
    const QString path =
        tavrin::resolveControllerSettingsFile(dataDirectory, applicationDirectory, portable);
    QCOMPARE(path, expected);
    if (!path.isEmpty())
        QVERIFY(QDir::isAbsolutePath(path));
    QVERIFY(!QFile::exists(QDir::currentPath() + QStringLiteral("/rel")));
}

void TestControllerSettingsLocation::storedPathWinsEvenWhenEmpty()
{
    tavrin::initializeControllerSettingsLocation();
    QVERIFY(tavrin::controllerSettingsFilePath().endsWith(QLatin1String("/user.ini")));
    QCOMPARE(qApp->property("tavrin.portableMode"), QVariant(false));

    qApp->setProperty("tavrin.settingsFile", QString());
    QCOMPARE(tavrin::controllerSettingsFilePath(), QString());
    qApp->setProperty("tavrin.settingsFile", QVariant());
}

void TestControllerSettingsLocation::settingsFileIsPrivate()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("profile/user.ini"));
    constexpr auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const auto otherBits = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                           | QFileDevice::ReadOther | QFileDevice::WriteOther;

    QVERIFY(tavrin::ensurePrivateSettingsFile(path));
    QCOMPARE(QFile::permissions(path) & (ownerOnly | otherBits), ownerOnly);

    // Saving settings replaces the file; the saved one must still be private.
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QStringLiteral("switcher/password"), QStringLiteral("hunter2"));
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }
    QCOMPARE(QFile::permissions(path) & (ownerOnly | otherBits), ownerOnly);

    // A file left readable by others is narrowed, and its contents are kept.
    QVERIFY(QFile::setPermissions(path, ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    QVERIFY(tavrin::ensurePrivateSettingsFile(path));
    QCOMPARE(QFile::permissions(path) & (ownerOnly | otherBits), ownerOnly);
    QCOMPARE(QSettings(path, QSettings::IniFormat).value(QStringLiteral("switcher/password")),
             QVariant(QStringLiteral("hunter2")));

    // A folder that cannot be made is reported.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString error;
    QVERIFY(!tavrin::ensurePrivateSettingsFile(dir.filePath(QStringLiteral("file/user.ini")), &error));
    QVERIFY(!error.isEmpty());
}

void TestControllerSettingsLocation::valuesRoundTripAndWriteFailuresAreReported()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("user.ini"));
    qApp->setProperty("tavrin.settingsFile", path);

    QCOMPARE(tavrin::controllerSetting(QStringLiteral("ui/language"), QStringLiteral("en")),
             QVariant(QStringLiteral("en")));
    QVERIFY(tavrin::storeControllerSetting(QStringLiteral("ui/language"), QStringLiteral("ja")));
    QCOMPARE(tavrin::controllerSetting(QStringLiteral("ui/language"), QStringLiteral("en")),
             QVariant(QStringLiteral("ja")));

    // A settings file in a place that cannot be written is a failed save, not a silent one.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qApp->setProperty("tavrin.settingsFile", dir.filePath(QStringLiteral("file/user.ini")));
    QVERIFY(!tavrin::storeControllerSetting(QStringLiteral("ui/language"), QStringLiteral("ja")));
    qApp->setProperty("tavrin.settingsFile", QVariant());
}

TAVRIN_TEST(TestControllerSettingsLocation)
#include "tst_controller_settings_location.moc"
