#include "common/tavrin_test.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QProcess>

// Each skin is applied at start-up of a fresh process on the X11 display of the test command;
// the photographs of the empty controller window land in build/screenshots for review.
class TestControllerSkinScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void eachSkinAppliesOnX11_data() {
        QTest::addColumn<QString>("key");
        QTest::newRow("hardware") << "hardware";
        QTest::newRow("material-dark") << "material-dark";
        QTest::newRow("tavrin-clasic") << "tavrin-clasic";
    }
    void eachSkinAppliesOnX11() {
        QFETCH(QString, key);
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs the X11 display that scripts/test starts");
        const QString directory =
            QDir::cleanPath(tavrin::test::buildRoot() + QStringLiteral("/../screenshots"));
        for (const QString& scale : {QStringLiteral("100"), QStringLiteral("75")})
            QFile::remove(directory + QStringLiteral("/%1-%2.png").arg(key, scale));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // libxkbcommon-x11 hands strndup a buffer of exact length without a terminator, which
        // is legal but trips the strict string checks of the address sanitizer.
        QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
        sanitizer.replace(QStringLiteral("strict_string_checks=1"),
                          QStringLiteral("strict_string_checks=0"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizer);
        environment.insert(QStringLiteral("TAVRIN_SKIN_SCREENS_KEY"), key);
        environment.insert(QStringLiteral("TAVRIN_SKIN_SCREENS_DIR"), directory);
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--unit"), QStringLiteral("controller_skin_screens_child")});
        QVERIFY(child.waitForFinished(240000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        const QImage full(directory + QStringLiteral("/%1-100.png").arg(key));
        const QImage small(directory + QStringLiteral("/%1-75.png").arg(key));
        QCOMPARE(full.size(), QSize(1600, 900));
        QCOMPARE(small.size(), QSize(1200, 675));
    }
};

TAVRIN_TEST(TestControllerSkinScreens)
#include "tst_controller_skin_screens.moc"
