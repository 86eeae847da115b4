#include <QCoreApplication>
#include <QImage>

#include "frame/ui_language_manager.h"
#include "frame/ui_scale.h"
#include "playlist_panel/playlist_view.h"
#include "playlist_panel_test_support.h"

using tavrin::UiLanguage;
using namespace playlist_view;

namespace {

PlaylistItemSettings repeating(int count, PlaylistRepeatEndMode end, bool fadeOut, bool crossfade) {
    PlaylistItemSettings s;
    s.endMode = PlaylistEndMode::Repeat;
    s.repeatCount = count;
    s.repeatEndMode = end;
    s.fadeOutEnabled = fadeOut;
    s.endCrossfadeEnabled = crossfade;
    return s;
}

QColor centre(const QIcon& icon) {
    return icon.pixmap(QSize(12, 12)).toImage().pixelColor(6, 6);
}

}  // namespace

class TestPlaylistView : public QObject {
    Q_OBJECT

    tavrin::UiLanguageManager m_languages{QCoreApplication::instance()};

private Q_SLOTS:
    void cleanup() { QVERIFY(m_languages.setLanguage(UiLanguage::English)); }

    void texts_data() {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        const auto both = [](const char* name, const QString& text, const char* english,
                             const char* japanese) {
            QTest::addRow("%s, English", name)
                << int(UiLanguage::English) << text << QString::fromUtf8(english);
            QTest::addRow("%s, Japanese", name)
                << int(UiLanguage::Japanese) << text << QString::fromUtf8(japanese);
        };
        // Each case is named by a text; the function is called after the language is set.
        both("point -5", "point -5", "00:00:00.00", "00:00:00.00");
        both("point 359999990", "point 359999990", "99:59:59.99", "99:59:59.99");
        both("point 360000000", "point 360000000", "100:00:00.00", "100:00:00.00");
        both("point 3723456", "point 3723456", "01:02:03.45", "01:02:03.45");
        both("finite repeat", "finite repeat", "Repeat(1/3)-Next + FO + CF",
             "リピート(1/3)-次へ + FO + CF");
        both("unlimited repeat", "unlimited repeat", "Repeat(0/∞)", "リピート(0/∞)");
        both("stop with crossfade", "stop with crossfade", "Stop + FO", "停止 + FO");
        both("goto with crossfade", "goto with crossfade", "GOTO + CF", "GOTO + CF");
        both("end mode 9", "end mode 9", "", "");
        both("volume -959", "volume -959", "-95.9 dB", "-95.9 dB");
        both("volume -960", "volume -960", "\u2212\u221e", "\u2212\u221e");
        both("volume -35", "volume -35", "-3.5 dB", "-3.5 dB");
        both("analysing", "analysing", "Analyzing media…", "メディアを解析しています…");
        both("stage 9", "stage 9", "Preparing conversion… 43%", "変換を準備しています… 43%");
        both("encoding", "encoding", "Encoding video… 100%", "動画をエンコードしています… 100%");
        both("points without OUT", "points without OUT", "In 00:00:01.50  Out 00:00:00.00",
             "IN 00:00:01.50  OUT 00:00:00.00");
        both("modes", "modes", "Start Play + FI  End Next + FO  Nominal Volume 0.0 dB",
             "開始 再生 + FI  終了 次へ + FO  ノミナル音量 0.0 dB");
        both("start mode 2", "start mode 2", "", "");
        both("colour 7", "colour 7", "Default", "既定");
        both("stop reason 5", "stop reason 5", "A playback loop was found. Total is unlimited.",
             "再生のループが見つかりました。合計は無制限です。");
        both("stop reason 8", "stop reason 8", "", "");
        both("media type 9", "media type 9", "MEDIA", "メディア");
    }

    void texts() {
        QFETCH(int, language);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QVERIFY(m_languages.setLanguage(UiLanguage(language)));

        PlaylistItemSettings s;
        QString actual;
        if (text.startsWith(QLatin1String("point ")))
            actual = formatPlaylistPoint(text.mid(6).toLongLong());
        else if (text == QLatin1String("finite repeat"))
            actual = tavrin::formatPlaylistItemEndMode(
                repeating(3, PlaylistRepeatEndMode::Next, true, true), 1);
        else if (text == QLatin1String("unlimited repeat"))
            actual = tavrin::formatPlaylistItemEndMode(
                repeating(0, PlaylistRepeatEndMode::Stop, false, false), -1);
        else if (text == QLatin1String("stop with crossfade")) {
            s.endMode = PlaylistEndMode::Stop;
            s.fadeOutEnabled = s.endCrossfadeEnabled = true;
            actual = tavrin::formatPlaylistItemEndMode(s, 0);
        } else if (text == QLatin1String("goto with crossfade")) {
            s.endMode = PlaylistEndMode::Goto;
            s.endCrossfadeEnabled = true;
            actual = tavrin::formatPlaylistItemEndMode(s, 0);
        } else if (text == QLatin1String("end mode 9")) {
            s.endMode = PlaylistEndMode(9);
            actual = tavrin::formatPlaylistItemEndMode(s, 0);
        } else if (text.startsWith(QLatin1String("volume "))) {
            s.nominalVolumeTenthsDb = text.mid(7).toInt();
            actual = formatItemVolume(s);
        } else if (text == QLatin1String("analysing"))
            actual = conversionStatusText({PlaylistItemConversionStage::Analyzing, 500});
        else if (text == QLatin1String("stage 9"))
            actual = conversionStatusText({PlaylistItemConversionStage(9), 425});
        else if (text == QLatin1String("encoding"))
            actual = conversionStatusText({PlaylistItemConversionStage::Encoding, 1000});
        else if (text == QLatin1String("points without OUT")) {
            s.inPointMs = 1500;
            actual = formatItemPoints(s);
        } else if (text == QLatin1String("modes")) {
            s.startMode = PlaylistStartMode::Play;
            s.fadeInEnabled = true;
            s.endMode = PlaylistEndMode::Next;
            s.fadeOutEnabled = true;
            actual = formatItemModes(s, 0);
        } else if (text == QLatin1String("start mode 2"))
            actual = startModeName(PlaylistStartMode(2));
        else if (text == QLatin1String("colour 7"))
            actual = playlistItemColorName(PlaylistItemColor(7));
        else if (text.startsWith(QLatin1String("stop reason ")))
            actual = playlistMapStopReasonText(PlaylistMapStopReason(text.mid(12).toInt()));
        else if (text == QLatin1String("media type 9"))
            actual = mediaTypeName(PlaylistMediaType(9));
        else
            QFAIL("unknown case");
        QCOMPARE(actual, expected);
    }

    void coloursAndBadges() {
        QVERIFY(!playlistItemTint(PlaylistItemColor::Default).isValid());
        QVERIFY(!playlistItemTint(PlaylistItemColor(7)).isValid());
        QCOMPARE(playlistItemTint(PlaylistItemColor::Yellow), QColor(255, 235, 120, 77));
        QVERIFY(!powerPointModeBadgeColor(PlaylistPowerPointMode::None).isValid());
        QCOMPARE(powerPointModeBadgeLabel(PlaylistPowerPointMode::Video),
                 QStringLiteral("PPT MP4"));

        PlaylistItemState presentation;
        presentation.sourceType = PlaylistSourceType::PowerPoint;
        presentation.mediaType = PlaylistMediaType::Presentation;
        QCOMPARE(effectivePowerPointMode(presentation), PlaylistPowerPointMode::Native);
        presentation.mediaType = PlaylistMediaType::Video;
        QCOMPARE(effectivePowerPointMode(presentation), PlaylistPowerPointMode::None);
        presentation.powerPointMode = PlaylistPowerPointMode::PngSequence;
        QCOMPARE(effectivePowerPointMode(presentation), PlaylistPowerPointMode::PngSequence);

        // The swatch of a colour is filled with its opaque tint.
        const QImage red = playlistItemColorIcon(PlaylistItemColor::Red)
                               .pixmap(tavrin::scaleSize(14, 14))
                               .toImage();
        QCOMPARE(red.pixelColor(7, 7), QColor(255, 120, 120));
        QCOMPARE(red.pixelColor(13, 13).alpha(), 0);
    }

    void statusIcons() {
        // Out-of-range states are clamped into the five shared icons.
        QCOMPARE(&statusIcon(StatusIconState(7)), &statusIcon(StatusIconState::OnAir));
        QCOMPARE(&statusIcon(StatusIconState(-3)), &statusIcon(StatusIconState::None));
        QCOMPARE(centre(statusIcon(StatusIconState(7))), QColor(QStringLiteral("#d62f3a")));
        QCOMPARE(centre(statusIcon(StatusIconState::None)).alpha(), 0);
        QCOMPARE(centre(statusIcon(StatusIconState::CuePending)),
                 QColor(QStringLiteral("#65a7d8")));
        // The ready ring is hollow; the failed cross passes through the centre.
        QCOMPARE(centre(statusIcon(StatusIconState::CueReady)).alpha(), 0);
        QVERIFY(centre(statusIcon(StatusIconState::CueFailed)).alpha() > 0);
        QCOMPARE(&statusIcon(StatusIconState::CueReady), &statusIcon(StatusIconState::CueReady));
    }

    void placeholderAndViewIcons() {
        PlaylistItemState item;
        item.mediaType = PlaylistMediaType::Audio;
        const QPixmap placeholder = createThumbnailPlaceholder(item);
        QCOMPARE(placeholder.size(), tavrin::scaleSize(120, 68));
        const QImage image = placeholder.toImage();
        QCOMPARE(image.pixelColor(0, 0), QColor(Qt::black));
        // Some text was painted.
        bool lit = false;
        for (int y = 0; y < image.height() && !lit; ++y)
            for (int x = 0; x < image.width() && !lit; ++x)
                lit = image.pixelColor(x, y) != QColor(Qt::black);
        QVERIFY(lit);

        const QImage tile = createPlaylistViewModeIcon(true).pixmap(16, 16).toImage();
        const QImage list = createPlaylistViewModeIcon(false).pixmap(16, 16).toImage();
        // The grid has a vertical line through x = 8; the list has none there at y = 6.
        QVERIFY(tile.pixelColor(8, 6).alpha() > 0);
        QCOMPARE(list.pixelColor(8, 6).alpha(), 0);
        QVERIFY(list.pixelColor(8, 8).alpha() > 0);
    }
};

TAVRIN_TEST(TestPlaylistView)
#include "tst_playlist_view.moc"
