/*
 * Saves, reads and freezes the GPU preferences using real INI files in the scratch directory. The
 * saving tests write through one QSettings in a block of its own, whose end flushes it to disk,
 * and then look at the file through another. Two of them make the write fail, which needs file
 * permissions to hold even for root. The freezing tests talk to the code through properties of the
 * application object, state that outlives a test, so cleanup clears it after each one.
 */
#include "common/tavrin_test.h"
#include "frame/gpu_preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QVariant>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Root ignores file permissions. While this exists the calling thread honours them like any
// other user, so a read-only file stays read-only for the test.
class FilePermissionsEnforced {
public:
    // Reads the thread's capabilities and takes two bits out of the effective set. The permitted
    // set keeps them, which is what allows the destructor to raise them again. If either call
    // fails active_ stays false and there is nothing to restore.
    FilePermissionsEnforced() {
        if (syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // The two capabilities have the numbers 1 and 2, so the mask is binary 110: an effective
        // set ending in 1111 ends in 1001 afterwards. Both lie below 32 and so belong to the first
        // element.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~FilePermissionsEnforced() {
        if (active_)
            syscall(SYS_capset, &header_, saved_);
    }
    // A copy would give the capabilities back at its own end, while the original is still meant to
    // hold them off.
    FilePermissionsEnforced(const FilePermissionsEnforced&) = delete;
    FilePermissionsEnforced& operator=(const FilePermissionsEnforced&) = delete;

private:
    // Process id 0 means the calling thread. Version 3 of the interface passes 64 capability bits
    // as two structures, hence the arrays of two.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// An empty result means either an empty file or one that could not be opened.
QByteArray fileContent(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Application properties the freezing tests set themselves or cause to be set.
const char* const kApplicationProperties[] = {"gpu.preferencesFrozen", "gpu.startupAdapterId",
                                              "gpu.startupSoftwareDecoding", "tavrin.settingsFile"};

}  // namespace

// Lets the preferences travel through a test data column and QFETCH.
Q_DECLARE_METATYPE(tavrin::GpuPreferences)

class TestGpuPreferences : public QObject {
    Q_OBJECT

private:
    QString settingsPath(const QString& name) const {
        return tavrin::test::scratchDirectory() + QLatin1Char('/') + name;
    }

private Q_SLOTS:
    void cleanup() {
        // Setting an invalid QVariant removes a dynamic property, so the next test finds it as if
        // it had never been set.
        for (const char* property : kApplicationProperties)
            qApp->setProperty(property, QVariant());
    }

    void roundTrip_data() {
        QTest::addColumn<tavrin::GpuPreferences>("preferences");
        QTest::newRow("automatic, hardware decoding") << tavrin::GpuPreferences{};
        QTest::newRow("pinned adapter, software decoding") << tavrin::GpuPreferences{
            QStringLiteral("metal:") + QString(64, QLatin1Char('a')), true};
        QTest::newRow("pinned adapter, hardware decoding") << tavrin::GpuPreferences{
            QStringLiteral(
                "metal:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
            false};
    }

    void roundTrip() {
        QFETCH(tavrin::GpuPreferences, preferences);
        const QString path = settingsPath(QStringLiteral("round-trip.ini"));
        // The rows share one file name, so what an earlier row or run left is removed first.
        QFile::remove(path);
        {
            QSettings settings(path, QSettings::IniFormat);
            // Something else in the file must survive.
            settings.setValue(QStringLiteral("ui/language"), QStringLiteral("ja"));
            // Stores the opposite of what is about to be saved. A save that skipped this key, say
            // because false is the default, would be caught on rereading.
            settings.setValue(QLatin1String(tavrin::kSoftwareDecodingKey),
                              !preferences.softwareDecoding);
            QVERIFY(tavrin::saveGpuPreferences(settings, preferences));
        }
        const QSettings reread(path, QSettings::IniFormat);
        QCOMPARE(tavrin::readGpuPreferences(reread), preferences);
        QCOMPARE(reread.value(QStringLiteral("ui/language")).toString(), QStringLiteral("ja"));
    }

    void missingKeysReadAsDefaults() {
        // Nothing creates this file, so each value has to come from the defaults.
        const QSettings settings(settingsPath(QStringLiteral("absent.ini")), QSettings::IniFormat);
        QCOMPARE(tavrin::readGpuPreferences(settings), tavrin::GpuPreferences{});
    }

    void readOnlyFileIsNotChanged() {
        const QString path = settingsPath(QStringLiteral("read-only.ini"));
        const tavrin::GpuPreferences stored{QStringLiteral("metal:stored"), true};
        {
            QSettings settings(path, QSettings::IniFormat);
            QVERIFY(tavrin::saveGpuPreferences(settings, stored));
        }
        const QByteArray before = fileContent(path);
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup));

        // Has to exist before the settings are opened, or root would find the file writable in
        // spite of its mode.
        const FilePermissionsEnforced enforced;
        QSettings settings(path, QSettings::IniFormat);
        QVERIFY(!tavrin::saveGpuPreferences(settings, {QStringLiteral("metal:new"), false}));
        // Asks the same QSettings object that refused the save: the new values must not linger in
        // its memory either.
        QCOMPARE(tavrin::readGpuPreferences(settings), stored);
        QCOMPARE(fileContent(path), before);
    }

    // The file itself is writable, but its folder refuses the replacement file, so the failure
    // shows only after writing: the previous values come back.
    void failedWriteRollsBack() {
        QTemporaryDir directory(tavrin::test::scratchDirectory()
                                + QStringLiteral("/locked-XXXXXX"));
        QVERIFY(directory.isValid());
        const QString path = directory.filePath(QStringLiteral("user.ini"));
        const tavrin::GpuPreferences stored{QStringLiteral("metal:stored"), false};
        {
            QSettings settings(path, QSettings::IniFormat);
            QVERIFY(tavrin::saveGpuPreferences(settings, stored));
        }
        const QByteArray before = fileContent(path);
        // Read and execute let the file in the folder be opened, but without write no new entry
        // can be made beside it.
        QVERIFY(QFile::setPermissions(directory.path(), QFile::ReadOwner | QFile::ExeOwner));

        // Declared outside the block so that the outcome can be judged after the folder has its
        // permissions back.
        bool saved = true;
        tavrin::GpuPreferences afterwards;
        {
            const FilePermissionsEnforced enforced;
            QSettings settings(path, QSettings::IniFormat);
            // Tells this case from the read-only one: a check made before writing passes here.
            QVERIFY(settings.isWritable());
            saved = tavrin::saveGpuPreferences(settings, {QStringLiteral("metal:new"), true});
            // Shows the values held in memory after the failure; the file's bytes are compared
            // separately below.
            afterwards = tavrin::readGpuPreferences(settings);
        }
        // The temporary directory needs write permission on itself to delete its contents at the
        // end.
        QFile::setPermissions(directory.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(!saved);
        QCOMPARE(afterwards, stored);
        QCOMPARE(fileContent(path), before);
    }

    void freezeKeepsStartupValues() {
        const QString path = settingsPath(QStringLiteral("frozen.ini"));
        // The freezing functions take no path; this property points them to the file.
        qApp->setProperty("tavrin.settingsFile", path);
        const tavrin::GpuPreferences atStart{QStringLiteral("metal:first"), true};
        {
            QSettings settings(path, QSettings::IniFormat);
            QVERIFY(tavrin::saveGpuPreferences(settings, atStart));
        }

        tavrin::freezeGpuPreferences();
        QCOMPARE(qApp->property("gpu.preferencesFrozen"), QVariant(true));
        QCOMPARE(qApp->property("gpu.startupAdapterId"), QVariant(atStart.adapterId));
        QCOMPARE(qApp->property("gpu.startupSoftwareDecoding"), QVariant(true));

        // Differs from the startup values in both fields, so a mix of old and new would show.
        const tavrin::GpuPreferences changed{QStringLiteral("metal:second"), false};
        {
            QSettings settings(path, QSettings::IniFormat);
            QVERIFY(tavrin::saveGpuPreferences(settings, changed));
            QCOMPARE(tavrin::readGpuPreferences(settings), changed);
        }
        // A second freeze must not pick up the changed file: the first one holds for the rest of
        // the run.
        tavrin::freezeGpuPreferences();
        QCOMPARE(tavrin::startupGpuPreferences(), atStart);
    }

    void startupValuesFreezeOnFirstUse() {
        const QString path = settingsPath(QStringLiteral("first-use.ini"));
        qApp->setProperty("tavrin.settingsFile", path);
        const tavrin::GpuPreferences stored{QStringLiteral("metal:only"), false};
        {
            QSettings settings(path, QSettings::IniFormat);
            QVERIFY(tavrin::saveGpuPreferences(settings, stored));
        }
        // Rules out a freeze left over from the test before, so the one seen below is the work of
        // the call in between.
        QVERIFY(!qApp->property("gpu.preferencesFrozen").isValid());
        QCOMPARE(tavrin::startupGpuPreferences(), stored);
        QCOMPARE(qApp->property("gpu.preferencesFrozen"), QVariant(true));
    }
};

TAVRIN_TEST(TestGpuPreferences)
#include "tst_gpu_preferences.moc"
