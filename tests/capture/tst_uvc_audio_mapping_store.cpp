/*
 * Checks a persistent table that maps a UVC device path to an audio device id, comparing what the
 * store returns with what lands in the INI file and with the change signals it emits. The
 * application property tavrin.settingsFile steers the store to a scratch file, so it has to be set
 * before a test writes. Refused input, repeated values, removal and an unwritable folder are
 * covered.
 */
#include "capture/uvc_audio_mapping_store.h"
#include "common/tavrin_test.h"
#include "frame/controller_settings_location.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>

#include <unistd.h>

class TestUvcAudioMappingStore : public QObject {
    Q_OBJECT

    QString settingsFile_;

private Q_SLOTS:
    // Qt Test runs this before each test function, so every one starts without a mapping file and
    // a path redirected by failedWrite doesn't carry over.
    void init() {
        settingsFile_ = tavrin::test::scratchDirectory() + QStringLiteral("/mapping.ini");
        QFile::remove(settingsFile_);
        qApp->setProperty("tavrin.settingsFile", settingsFile_);
        // If the redirection didn't take effect, the test function is not run, which keeps its
        // writes out of another settings file.
        QCOMPARE(tavrin::controllerSettingsFilePath(), settingsFile_);
    }

    void keyIsDigestOfExactBytes() {
        const QString path = QStringLiteral("avfoundation:Cam");
        QCOMPARE(
            UvcAudioMappingStore::settingKey(path),
            QStringLiteral("audio/uvcMappings/")
                + QString::fromLatin1(
                    QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex()));
        // Case counts: "avfoundation:Cam" and "avfoundation:cam" must get different keys.
        QVERIFY(UvcAudioMappingStore::settingKey(path)
                != UvcAudioMappingStore::settingKey(path.toLower()));
    }

    void storeTable() {
        UvcAudioMappingStore store;
        QSignalSpy changed(&store, &UvcAudioMappingStore::mappingChanged);
        const QString camera = QStringLiteral("avfoundation:Cam");

        QVERIFY(!store.setAudioDeviceIdFor(QString(), QStringLiteral("coreaudio-input:x")));
        // Seeded with text so the comparison below proves that the refused call replaced it; the
        // leftover message then lets the next successful call prove that it clears the string.
        QString error = QStringLiteral("stale");
        QVERIFY(!store.setAudioDeviceIdFor(QString(), QStringLiteral("x"), &error));
        QCOMPARE(error, QStringLiteral("The UVC device path is empty."));

        QVERIFY(store.setAudioDeviceIdFor(camera, QStringLiteral("coreaudio-input:mic"), &error));
        QVERIFY(error.isEmpty());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(store.audioDeviceIdFor(camera), QStringLiteral("coreaudio-input:mic"));
        QCOMPARE(store.audioDeviceIdFor(camera.toLower()), QString());
        QCOMPARE(QSettings(settingsFile_, QSettings::IniFormat)
                     .value(UvcAudioMappingStore::settingKey(camera))
                     .toString(),
                 QStringLiteral("coreaudio-input:mic"));

        // The same mapping again: nothing written, nothing announced.
        QFile::remove(settingsFile_);
        // The temporary QSettings writes its change out when destroyed at the end of this
        // statement, so the bytes read next are complete.
        QSettings(settingsFile_, QSettings::IniFormat)
            .setValue(UvcAudioMappingStore::settingKey(camera), "coreaudio-input:mic");
        const QByteArray before = [&] {
            QFile file(settingsFile_);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        QVERIFY(store.setAudioDeviceIdFor(camera, QStringLiteral("coreaudio-input:mic")));
        QCOMPARE(changed.count(), 1);
        QFile file(settingsFile_);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);

        // An empty device id removes the key instead of storing an empty value, and counts as a
        // change.
        QVERIFY(store.setAudioDeviceIdFor(camera, QString()));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.last().at(1).toString(), QString());
        QVERIFY(!QSettings(settingsFile_, QSettings::IniFormat)
                     .contains(UvcAudioMappingStore::settingKey(camera)));
        QCOMPARE(store.audioDeviceIdFor(QString()), QString());
    }

    void failedWrite() {
        const QString folder = tavrin::test::scratchDirectory() + QStringLiteral("/locked");
        QVERIFY(QDir().mkpath(folder));
        // Without write permission on the folder, user.ini can't be created in it.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        qApp->setProperty("tavrin.settingsFile", folder + QStringLiteral("/user.ini"));
        UvcAudioMappingStore store;
        QSignalSpy changed(&store, &UvcAudioMappingStore::mappingChanged);
        QString error;
        const bool stored = store.setAudioDeviceIdFor(
            QStringLiteral("avfoundation:Cam"), QStringLiteral("coreaudio-input:mic"), &error);
        // Restored before any check, because a failing check returns at once and would leave the
        // folder locked.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Root bypasses permission bits; for any other user a successful store still fails the
        // test.
        if (stored && ::geteuid() == 0)
            QSKIP("root writes into a read-only folder");
        QVERIFY(!stored);
        QCOMPARE(error, QStringLiteral("The UVC audio mapping could not be saved."));
        QCOMPARE(changed.count(), 0);
    }
};

TAVRIN_TEST(TestUvcAudioMappingStore)
#include "tst_uvc_audio_mapping_store.moc"
