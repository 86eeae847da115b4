/*
 * Builds playlist panels over an ini file of test settings and checks the clock row: the time for
 * a configured zone, the font size limits with the row height that follows, and the tool tip that
 * names the time source. A setting is stored before the panel or the saved-settings helper that
 * reads it, and cleanup removes the zone and font keys again after each data row. Expected zone
 * times come from date(1), and network time comes from a chronyd on loopback, so neither is
 * checked against the code under test.
 */
#include <QLabel>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>

#include "frame/controller_settings_location.h"
#include "frame/helpers/chrony_server.h"
#include "frame/network_time_clock.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "playlist_panel/playlist_panel.h"
#include "playlist_panel_test_support.h"
#include "settings/saved_time_settings.h"

namespace {

// An invalid QVariant removes the key, so a data row holding QVariant() tests the unset case,
// while QVariant(QString()) stores an empty text, which is a different case. The QSettings object
// lives only for this call, so the change is handed over before a panel is built.
void storeSetting(const QString& key, const QVariant& value) {
    QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    if (value.isValid())
        settings.setValue(key, value);
    else
        settings.remove(key);
}

// Seconds since midnight of an "HH:mm:ss" text.
int secondsOf(const QString& text) {
    // A text that does not parse gives a null QTime, which counts as 0 and so reads as midnight.
    // An empty text must therefore be ruled out before two times are compared.
    return QTime::fromString(text, QStringLiteral("HH:mm:ss")).msecsSinceStartOfDay() / 1000;
}

// Whether two clock texts lie within one second of each other, also across midnight.
bool withinOneSecond(const QString& a, const QString& b) {
    const int difference = qAbs(secondsOf(a) - secondsOf(b));
    // 23:59:59 is 86399 and 00:00:00 is 0, so a difference of 86399 is one second across midnight.
    return difference <= 1 || difference >= 86399;
}

// TZ is changed only in the child's environment, so this process keeps its own local zone. The
// answer is empty if date(1) cannot be started or does not end within ten seconds.
QString dateInZone(const QString& zone) {
    QProcess date;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TZ"), zone);
    date.setProcessEnvironment(environment);
    date.start(QStringLiteral("date"), {QStringLiteral("+%H:%M:%S")});
    if (!date.waitForFinished(10000))
        return {};
    return QString::fromLatin1(date.readAllStandardOutput()).trimmed();
}

}  // namespace

class TestPlaylistClockRow : public QObject {
    Q_OBJECT

    tavrin::UiLanguageManager m_languages{QCoreApplication::instance()};

    static QLabel* timeLabel(PlaylistPanel& panel) {
        return panel.findChild<QLabel*>(QStringLiteral("playlistCurrentTime"));
    }
    static QWidget* row(PlaylistPanel& panel) {
        return panel.findChild<QWidget*>(QStringLiteral("playlistClockRow"));
    }

private Q_SLOTS:
    void initTestCase() {
        // The accessible name is compared with literal English text below, so the language is
        // fixed before any panel is built.
        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::English));
        qApp->setProperty("tavrin.settingsFile",
                          tavrin::test::scratchDirectory() + QStringLiteral("/clock.ini"));
    }
    void cleanup() {
        // Qt Test calls this after every data row too, so a stored zone or size cannot reach the
        // next row.
        for (const char* key : {"time/timeZone", "time/fontFamily", "time/fontSize"})
            storeSetting(QLatin1String(key), QVariant());
    }

    void showsTheConfiguredZone_data() {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<QString>("zone");  // TZ value for date(1)
        // With no setting at all, the row is expected to show Tokyo time, not the machine's zone.
        QTest::newRow("default") << QVariant() << "Asia/Tokyo";
        QTest::newRow("utc") << QVariant(QStringLiteral("UTC")) << "UTC";
        QTest::newRow("new york") << QVariant(QStringLiteral("America/New_York"))
                                  << "America/New_York";
        // An empty zone column stands for the machine's local time, expected both for an unknown
        // zone and for a stored empty one.
        QTest::newRow("unknown") << QVariant(QStringLiteral("Mars/Olympus")) << "";
        QTest::newRow("empty") << QVariant(QString()) << "";
    }
    void showsTheConfiguredZone() {
        QFETCH(QVariant, setting);
        QFETCH(QString, zone);
        storeSetting(QStringLiteral("time/timeZone"), setting);
        PlaylistModel model;
        PlaylistPanel panel(&model, nullptr, false);
        const QString expected = zone.isEmpty()
                                     ? QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))
                                     : dateInZone(zone);
        QVERIFY(!expected.isEmpty());
        const QString shown = timeLabel(panel)->text();
        // The expected time and the label are read at slightly different moments, so a second may
        // turn between them.
        QVERIFY2(withinOneSecond(shown, expected), qPrintable(shown + " / " + expected));
        QCOMPARE(row(panel)->toolTip(), tavrin::uiText("playlist.current_time.local_tooltip"));
        QCOMPARE(row(panel)->accessibleName(), QStringLiteral("Current time: ") + shown);
    }

    void fontSettings_data() {
        QTest::addColumn<QVariant>("size");
        QTest::addColumn<int>("points");
        // Sizes are held between 8 and 48 points: 4 becomes 8 and 72 becomes 48. A missing or
        // non-numeric value gives 12.
        QTest::newRow("default") << QVariant() << 12;
        QTest::newRow("below") << QVariant(4) << 8;
        QTest::newRow("above") << QVariant(72) << 48;
        QTest::newRow("not a number") << QVariant(QStringLiteral("big")) << 12;
    }
    void fontSettings() {
        QFETCH(QVariant, size);
        QFETCH(int, points);
        storeSetting(QStringLiteral("time/fontSize"), size);
        const QFont font = tavrin::savedClockFont();
        QCOMPARE(font.pointSize(), points);
        QCOMPARE(font.weight(), QFont::DemiBold);

        PlaylistModel model;
        PlaylistPanel panel(&model, nullptr, false);
        const int height = row(panel)->height();
        const int line = QFontMetrics(timeLabel(panel)->font()).height() + tavrin::scalePx(2);
        // The row is at least 22 scaled pixels high and grows once the text line plus 2 scaled
        // pixels needs more, so a large font is not cut off.
        QCOMPARE(height, qMax(tavrin::scalePx(22), line));
        QVERIFY(timeLabel(panel)->minimumWidth()
                >= QFontMetrics(timeLabel(panel)->font()).horizontalAdvance("88:88:88"));
    }

    void remainingTotal() {
        // An unset key reads as false. The key is removed at the end of this test because cleanup
        // does not cover it.
        QVERIFY(!tavrin::savedRemainingTotal());
        storeSetting(QStringLiteral("time/remainingTotal"), true);
        QVERIFY(tavrin::savedRemainingTotal());
        storeSetting(QStringLiteral("time/remainingTotal"), QVariant());
    }

    // Against chronyd on loopback: the tool tip names network time from the first update after
    // the clock synchronised, and falls back once an attempt fails.
    void networkTimeToolTip() {
        ChronyServer server;
        QString error;
        QVERIFY2(server.start(true, &error), qPrintable(error));
        auto* clock = new tavrin::NetworkTimeClock(QStringLiteral("127.0.0.1"), server.port());
        QSignalSpy finished(clock, &tavrin::NetworkTimeClock::synchronizationFinished);
        PlaylistModel model;
        PlaylistPanel panel(&model, nullptr, false, nullptr, clock, nullptr);
        QCOMPARE(panel.networkTimeClock(), clock);
        QTimer* timer = nullptr;
        // The tick timer has no name to look up, so it is recognised by its 250 ms interval among
        // the panel's direct children.
        for (QTimer* candidate : panel.findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
            if (candidate->interval() == 250)
                timer = candidate;
        QVERIFY(timer);

        const QString ntp = tavrin::uiText("playlist.current_time.ntp_tooltip");
        const QString local = tavrin::uiText("playlist.current_time.local_tooltip");
        // After each change of the clock's state, the next 250 ms tick must show it.
        QString expectedAfterTick;
        QStringList seenAtTick;
        connect(clock, &tavrin::NetworkTimeClock::synchronizationFinished, this,
                [&](bool succeeded) { expectedAfterTick = succeeded ? ntp : local; });
        // Slots run in the order they were connected, so this one sees the row after whatever the
        // panel connected to the timer while it was built. An empty expectation means no change
        // since the last tick, so each change is recorded once.
        connect(timer, &QTimer::timeout, this, [&] {
            if (expectedAfterTick.isEmpty())
                return;
            seenAtTick.append(row(panel)->toolTip());
            expectedAfterTick.clear();
        });

        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
        QVERIFY(finished.at(0).at(0).toBool());
        QVERIFY(clock->isNetworkSynchronized());
        QTRY_COMPARE(seenAtTick.size(), 1);
        QCOMPARE(seenAtTick.at(0), ntp);
        QCOMPARE(timeLabel(panel)->toolTip(), ntp);

        server.stop();
        // With the server stopped, this attempt gets no answer and must finish as failed, which
        // brings the local tool tip back at the next tick.
        clock->synchronize();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 30000);
        QVERIFY(!finished.at(1).at(0).toBool());
        QTRY_COMPARE(seenAtTick.size(), 2);
        QCOMPARE(seenAtTick.at(1), local);
        QCOMPARE(row(panel)->accessibleDescription(), local);
    }
};

TAVRIN_TEST(TestPlaylistClockRow)
#include "tst_playlist_clock_row.moc"
