#include <QDir>

#include "common/tavrin_test.h"
#include "playlist/playlist_media_paths.h"

class TestPlaylistMediaPaths : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs a slot ending in _data first to fill the table, then calls the slot of the same
    // name once per row.
    void foreignWindowsPaths_data();
    void foreignWindowsPaths();
    void restoredPaths_data();
    void restoredPaths();
    void liveAudioRoundTrip_data();
    void liveAudioRoundTrip();
    void liveAudioRejects_data();
    void liveAudioRejects();
};

void TestPlaylistMediaPaths::foreignWindowsPaths_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("foreign");
    QTest::addColumn<QString>("fileName");
    QTest::newRow("drive backslash") << "C:\\media\\a.mp4" << true << "a.mp4";
    QTest::newRow("drive slash lower") << "c:/media/a.mp4" << true << "a.mp4";
    QTest::newRow("share") << "\\\\server\\share\\a.mp4" << true << "a.mp4";
    QTest::newRow("double slash") << "//server/share/a.mp4" << true << "a.mp4";
    // Without a slash after the colon the text is an ordinary name, so nothing is cut off and
    // "C:a.mp4" stays whole.
    QTest::newRow("drive alone") << "C:" << false << "C:";
    QTest::newRow("drive relative") << "C:a.mp4" << false << "C:a.mp4";
    QTest::newRow("digit drive") << "1:/a.mp4" << false << "a.mp4";
    QTest::newRow("posix") << "/media/a.mp4" << false << "a.mp4";
    // A backslash separates folders only in a foreign path; here it belongs to the file name.
    QTest::newRow("posix with backslash") << "/media/a\\b.mp4" << false << "a\\b.mp4";
}

void TestPlaylistMediaPaths::foreignWindowsPaths() {
    QFETCH(QString, path);
    QFETCH(bool, foreign);
    QFETCH(QString, fileName);
    QCOMPARE(tavrin::isForeignWindowsMediaPath(path), foreign);
    QCOMPARE(tavrin::playlistMediaFileName(path), fileName);
    // To Qt on a POSIX system "C:\media\a.mp4" looks relative, so a plain join would put it under
    // /shows.
    if (foreign) {
        QCOMPARE(tavrin::restoredPlaylistMediaPath(path, QStringLiteral("/shows/list.json")), path);
        QCOMPARE(tavrin::restoredPlaylistMediaPath(path, QString()), path);
    }
}

void TestPlaylistMediaPaths::restoredPaths_data() {
    QTest::addColumn<QString>("media");
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("expected");  // "%cwd" is the current folder
    QTest::newRow("beside document") << "clips/intro.mp4"
                                     << "/shows/a/list.json"
                                     << "/shows/a/clips/intro.mp4";
    // The folder and the relative path are joined without collapsing "..".
    QTest::newRow("parent kept as written") << "../b.mp4"
                                            << "/shows/a/list.json"
                                            << "/shows/a/../b.mp4";
    QTest::newRow("absolute stays") << "/media/c.mp4"
                                    << "/shows/a/list.json"
                                    << "/media/c.mp4";
    QTest::newRow("no document") << "clips/d.mp4"
                                 << ""
                                 << "%cwd/clips/d.mp4";
}

void TestPlaylistMediaPaths::restoredPaths() {
    QFETCH(QString, media);
    QFETCH(QString, document);
    QFETCH(QString, expected);
    // The working folder depends on where the test is started, so the row carries a placeholder.
    expected.replace(QLatin1String("%cwd"), QDir::currentPath());
    QCOMPARE(tavrin::restoredPlaylistMediaPath(media, document), expected);
}

void TestPlaylistMediaPaths::liveAudioRoundTrip_data() {
    QTest::addColumn<QString>("inputId");
    QTest::addColumn<QString>("path");
    QTest::newRow("pulse source") << "alsa_input.usb-mic"
                                  << "live-audio://YWxzYV9pbnB1dC51c2ItbWlj";
    // The id becomes the UTF-8 bytes C3 BF C3 BF 3E, whose encoding needs the character that is
    // "_" in the URL alphabet and "/" in the standard one.
    QTest::newRow("needs url alphabet")
        << QStringLiteral("\u00ff\u00ff>") << "live-audio://w7_Dvz4";
    QTest::newRow("one byte") << "a"
                              << "live-audio://YQ";
}

void TestPlaylistMediaPaths::liveAudioRoundTrip() {
    QFETCH(QString, inputId);
    QFETCH(QString, path);
    QCOMPARE(tavrin::liveAudioSourcePath(inputId), path);
    QCOMPARE(tavrin::liveAudioDeviceId(path), inputId);
}

void TestPlaylistMediaPaths::liveAudioRejects_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("padding") << "live-audio://YQ==";
    QTest::newRow("prefix case") << "Live-Audio://YQ";
    QTest::newRow("not base64") << "live-audio://Y*Q";
    // The round-trip value with "/" in place of "_": decoding must not accept both alphabets.
    QTest::newRow("standard alphabet") << "live-audio://w7/Dvz4";
    QTest::newRow("empty id") << "live-audio://";
    QTest::newRow("camera path") << "avfoundation:cam";
}

void TestPlaylistMediaPaths::liveAudioRejects() {
    QFETCH(QString, path);
    // QString equality treats null and empty alike, so either one passes as "no device".
    QCOMPARE(tavrin::liveAudioDeviceId(path), QString());
}

TAVRIN_TEST(TestPlaylistMediaPaths)
#include "tst_playlist_media_paths.moc"
