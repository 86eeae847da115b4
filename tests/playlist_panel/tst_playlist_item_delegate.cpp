/*
 * Checks how the playlist's item delegate measures, paints and explains an entry, both as a row
 * and as a tile. Entry wraps a list with a single item: a test fills the item's roles, then reads
 * the result either as pixels from paint() or as strings from texts(), which runs the same
 * delegate against TextRecorder. The expected positions hold at UI scale 1 and the expected texts
 * in English; both settings outlive a single test, so cleanup() resets the scale, while a test
 * that switches the language has to switch it back itself. The last two tests leave Entry aside:
 * one compares the placeholder pixmaps, the other grabs a list that is really shown and saves the
 * pictures.
 */
#include <QApplication>
#include <QDir>
#include <QHelpEvent>
#include <QImage>
#include <QListWidget>
#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>
#include <QToolTip>

#include <memory>

#include "common/tavrin_test.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_scale.h"
#include "playlist_panel/playlist_input_widgets.h"
#include "playlist_panel/playlist_item_delegate.h"
#include "playlist_panel/playlist_view.h"

namespace {

// A paint device that only records the texts drawn on it, so a test can tell which badges and
// labels an entry shows.
class TextRecorder : public QPaintDevice {
public:
    // Filled by the engine in drawing order, which stateBadges() relies on when it compares
    // without sorting.
    QStringList texts;

    QPaintEngine* paintEngine() const override { return &m_engine; }

protected:
    // A painter asks the device for its size and resolution, so these must be plausible: 96 dpi
    // and a pixel ratio of 1 keep font sizes and layout as on an unscaled screen.
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
            case PdmWidth:
                return 800;
            case PdmHeight:
                return 400;
            case PdmDpiX:
            case PdmDpiY:
            case PdmPhysicalDpiX:
            case PdmPhysicalDpiY:
                return 96;
            case PdmDepth:
                return 32;
            case PdmDevicePixelRatio:
                return 1;
            // Qt reads this metric as the ratio multiplied by a fixed factor, so returning the
            // bare factor means a ratio of 1.
            case PdmDevicePixelRatioScaled:
                return int(devicePixelRatioFScale());
            default:
                return 1000;
        }
    }

private:
    // Declares support for all paint features, so that QPainter passes its calls on instead of
    // emulating them. Everything except text is dropped. begin() has to return true, or QPainter
    // would refuse to paint on the device.
    class Engine : public QPaintEngine {
    public:
        explicit Engine(QStringList* texts) : QPaintEngine(AllFeatures), m_texts(texts) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        // Position, colour and opacity are ignored, so a text painted fully transparent is
        // recorded like a visible one.
        void drawTextItem(const QPointF&, const QTextItem& item) override {
            m_texts->append(item.text());
        }
        Type type() const override { return User; }

    private:
        QStringList* m_texts;
    };
    // Mutable because paintEngine() is const but has to hand out a non-const pointer. It holds the
    // address of texts, so the two belong to the same object.
    mutable Engine m_engine{&texts};
};

// One list with the real delegate and a single item, never shown on screen. The list owns the
// item, so the raw pointer is valid as long as the Entry lives.
struct Entry {
    std::unique_ptr<QListWidget> list{createPlaylistListWidget(nullptr)};
    QListWidgetItem* item = nullptr;

    explicit Entry(bool tiles) {
        list->setItemDelegate(playlist_view::createPlaylistItemDelegate(list.get()));
        // The view mode is what switches the delegate between its row and tile looks.
        if (tiles)
            list->setViewMode(QListView::IconMode);
        item = new QListWidgetItem(list.get());
        // pressedTileSinks() names this id to mark the tile as pressed; blankEntryHasNoBadges()
        // clears it again.
        item->setData(PlaylistItemIdRole, QVariant::fromValue<quint64>(7));
    }

    // Builds the style option a view would pass to its delegate, with the entry placed at the
    // origin, so that probe points can be given relative to the entry.
    QStyleOptionViewItem option(const QSize& size, bool selected = false) const {
        QStyleOptionViewItem option;
        option.initFrom(list.get());
        option.widget = list.get();
        option.rect = QRect(QPoint(0, 0), size);
        // The list is never shown, so initFrom() finds no active window. Forcing the active state
        // selects the palette group that conversion() takes its highlight colour from.
        option.state |= QStyle::State_Enabled | QStyle::State_Active;
        if (selected)
            option.state |= QStyle::State_Selected;
        return option;
    }

    // The option's 600 x 10 rectangle is only a starting value; the delegate's answer sets the
    // height that paint() and texts() then use.
    QSize size() const {
        return list->itemDelegate()->sizeHint(option(QSize(600, 10)), list->model()->index(0, 0));
    }

    // Renders the entry into an image whose pixel (0, 0) is the entry's top left corner. A tile
    // takes its width from the size hint; a row stretches to whatever width it is given, so the
    // caller chooses it.
    QImage paint(int width = 600) const {
        const QSize hint = size();
        const QSize area(list->viewMode() == QListView::IconMode ? hint.width() : width,
                         hint.height());
        QImage image(area, QImage::Format_ARGB32_Premultiplied);
        // A known opaque backdrop, so that areas the delegate leaves unpainted or translucent do
        // not hold random memory.
        image.fill(QColor(40, 44, 48));
        QPainter painter(&image);
        list->itemDelegate()->paint(&painter, option(area), list->model()->index(0, 0));
        return image;
    }

    // Lists the strings drawn for the entry, in order. Unlike paint(), it uses the given width for
    // tiles too.
    QStringList texts(int width = 600) const {
        TextRecorder recorder;
        QPainter painter(&recorder);
        const QSize hint = size();
        list->itemDelegate()->paint(&painter, option(QSize(width, hint.height())),
                                    list->model()->index(0, 0));
        painter.end();
        return recorder.texts;
    }
};

// Mixes each channel linearly and rounds to the nearest integer. For example, red 40 under red 237
// at opacity 0.325 gives 40 + 197 * 0.325 = 104.025, so 104.
QColor blend(const QColor& under, const QColor& over, double opacity) {
    const auto mix = [opacity](int a, int b) { return int(std::lround(a + (b - a) * opacity)); };
    return QColor(mix(under.red(), over.red()), mix(under.green(), over.green()),
                  mix(under.blue(), over.blue()));
}

// Allows a difference of 2 per channel, because blending in the paint engine may round differently
// from the expected value. Alpha is not compared.
bool near(const QColor& a, const QColor& b) {
    return qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2
           && qAbs(a.blue() - b.blue()) <= 2;
}

QString describe(const QColor& actual, const QColor& expected) {
    return QStringLiteral("%1, expected %2").arg(actual.name(), expected.name());
}

// Thumbnail rectangle of an entry at scale 1 (rows: 7 px in, centred; tiles: 3 + 6 in).
QRect rowThumbnail(int rowHeight) {
    // For the plain 88 px row this is 4 + (88 - 8 - 68) / 2 = 10, so the thumbnail covers y 10 to
    // 77.
    const int top = 4 + (rowHeight - 8 - 68) / 2;
    return QRect(7, top, 120, 68);
}
const QRect kTileThumbnail(9, 8, 132, 72);

// The texts stateBadges() picks out of everything drawn. The plain BGM is listed beside BGM PLAY
// so that the wrong one of the two would show up in the comparison.
const QStringList kBadgeTexts = {QStringLiteral("ON AIR"), QStringLiteral("DSK"),
                                 QStringLiteral("EDIT"),   QStringLiteral("BGM PLAY"),
                                 QStringLiteral("BGM"),    QStringLiteral("MEDIA OFFLINE")};

}  // namespace

class TestPlaylistItemDelegate : public QObject {
    Q_OBJECT

    tavrin::UiLanguageManager m_languages{QCoreApplication::instance()};

private Q_SLOTS:
    // The tests compare literal English labels, so the language is fixed before the first one
    // runs.
    void initTestCase() { QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::English)); }
    // Runs after each test and each data row, also after a failed one, so a scale of 1.5 cannot
    // shift the fixed coordinates of the next.
    void cleanup() { tavrin::setUiScale(1.0); }

    // A separator adds 12 px to a row but nothing to a tile. The 1.5 figures are the plain ones
    // multiplied: 88 becomes 132, 100 becomes 150, and 150 x 120 becomes 225 x 180.
    void sizeHints_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<bool>("tiles");
        QTest::addColumn<bool>("separator");
        QTest::addColumn<QSize>("size");
        QTest::newRow("row") << 1.0 << false << false << QSize(0, 88);
        QTest::newRow("row with separator") << 1.0 << false << true << QSize(0, 100);
        QTest::newRow("tile") << 1.0 << true << false << QSize(150, 120);
        QTest::newRow("tile with separator") << 1.0 << true << true << QSize(150, 120);
        QTest::newRow("row at 1.5") << 1.5 << false << false << QSize(0, 132);
        QTest::newRow("row with separator at 1.5") << 1.5 << false << true << QSize(0, 150);
        QTest::newRow("tile at 1.5") << 1.5 << true << false << QSize(225, 180);
    }
    void sizeHints() {
        QFETCH(double, scale);
        QFETCH(bool, tiles);
        QFETCH(bool, separator);
        QFETCH(QSize, size);
        // The scale is set before the entry is built, so that list, delegate and size hint all see
        // the same value.
        tavrin::setUiScale(scale);
        Entry entry(tiles);
        entry.item->setData(PlaylistItemSeparatorRole, separator);
        entry.item->setData(PlaylistItemNameRole, QStringLiteral("clip"));
        const QSize hint = entry.size();
        // The width is compared for tiles only; the 0 given for rows is not checked.
        QCOMPARE(hint.height(), size.height());
        if (tiles)
            QCOMPARE(hint.width(), size.width());
    }

    // The delegate learns which tile is pressed from a dynamic property on the list that holds an
    // item id. The thumbnail's outline colour serves as a marker for how far the tile has moved.
    void pressedTileSinks() {
        Entry entry(true);
        const QColor outline(QStringLiteral("#454b4e"));
        const QImage resting = entry.paint();
        QCOMPARE(resting.pixelColor(kTileThumbnail.topLeft()).rgb(), outline.rgb());

        entry.list->setProperty("pressedTileItemId", QVariant::fromValue<quint64>(7));
        const QImage pressed = entry.paint();
        // The outline corner is now 3 px lower, at (9, 11), and its old place at (9, 8) shows
        // something else, so the frame has moved and not just grown.
        QCOMPARE(pressed.pixelColor(kTileThumbnail.topLeft() + QPoint(0, 3)).rgb(), outline.rgb());
        QVERIFY(pressed.pixelColor(kTileThumbnail.topLeft()).rgb() != outline.rgb());

        // Another tile pressed leaves this one where it was.
        entry.list->setProperty("pressedTileItemId", QVariant::fromValue<quint64>(8));
        // Comparing whole images also proves that the pressed look leaves nothing behind.
        QCOMPARE(entry.paint(), resting);
    }

    // Progress counts in tenths of a percent: 954 reads as 95%, and 1500 is capped at 100%. A
    // negative value means no figure is known, which leaves the stage text alone and draws no bar.
    void conversion_data() {
        QTest::addColumn<bool>("tiles");
        QTest::addColumn<int>("progress");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("bar");
        QTest::newRow("row, past the end") << false << 1500 << "Converting 100%" << true;
        QTest::newRow("tile, past the end") << true << 1500 << "Converting 100%" << true;
        QTest::newRow("row, rounded") << false << 954 << "Converting 95%" << true;
        QTest::newRow("row, no figure") << false << -1 << "Converting" << false;
        QTest::newRow("tile, no figure") << true << -1 << "Converting" << false;
    }
    void conversion() {
        QFETCH(bool, tiles);
        QFETCH(int, progress);
        QFETCH(QString, text);
        QFETCH(bool, bar);
        Entry entry(tiles);
        entry.item->setData(PlaylistItemConvertingRole, true);
        entry.item->setData(PlaylistItemProgressRole, progress);
        entry.item->setData(PlaylistItemStageTextRole, QStringLiteral("Converting"));
        // A presentation badge is hidden while converting.
        entry.item->setData(PlaylistItemPowerPointModeRole, 1);
        const QStringList texts = entry.texts();
        QVERIFY2(texts.contains(text), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(!texts.contains(QStringLiteral("PPT NATIVE")));

        const QImage image = entry.paint();
        const QRect thumb = tiles ? kTileThumbnail : rowThumbnail(image.height());
        // Two pixels into the track (tiles: 4 high at bottom - 8; rows: 5 high at bottom - 9).
        const int trackY = thumb.bottom() - (tiles ? 8 : 9) + 2;
        // Next to the track's rounded end: filled only by a full bar.
        const QPoint end(thumb.right() - 6, trackY);
        const QColor highlight = entry.list->palette().color(QPalette::Active, QPalette::Highlight);
        // At 954 the start of the bar is filled but this end is not, which tells a nearly full bar
        // from a full one.
        QCOMPARE(near(image.pixelColor(end), highlight), bar && progress >= 1000);
        const QPoint start(thumb.left() + 8, trackY);
        QVERIFY2(near(image.pixelColor(start), highlight) == bar,
                 qPrintable(describe(image.pixelColor(start), highlight)));

        // Progress and stage text stay set on the item; clearing the converting flag alone must
        // hide them and bring the presentation badge back.
        entry.item->setData(PlaylistItemConvertingRole, false);
        const QStringList idle = entry.texts();
        QVERIFY(!idle.contains(text));
        QVERIFY(idle.contains(QStringLiteral("PPT NATIVE")));
    }

    void offlineWhileConvertingShowsTheOverlay_data() {
        QTest::addColumn<bool>("tiles");
        QTest::newRow("row") << false;
        QTest::newRow("tile") << true;
    }
    // Conversion takes precedence over the offline state: with both set, the red panel and its
    // label give way to the progress overlay.
    void offlineWhileConvertingShowsTheOverlay() {
        QFETCH(bool, tiles);
        Entry entry(tiles);
        entry.item->setData(PlaylistItemOfflineRole, true);
        const QImage offline = entry.paint();
        const QRect thumb = tiles ? kTileThumbnail : rowThumbnail(offline.height());
        // Off the centre of the thumbnail, at (106, 60) in a row and (118, 61) in a tile.
        const QPoint probe = thumb.center() + QPoint(thumb.width() / 3, thumb.height() / 4);
        QCOMPARE(offline.pixelColor(probe).name(), QStringLiteral("#c62828"));
        QVERIFY(entry.texts().contains(QStringLiteral("MEDIA OFFLINE")));

        entry.item->setData(PlaylistItemConvertingRole, true);
        entry.item->setData(PlaylistItemStageTextRole, QStringLiteral("Analysing"));
        entry.item->setData(PlaylistItemProgressRole, -1);
        const QImage converting = entry.paint();
        // The overlay (8, 12, 16 at alpha 218) over the black thumbnail.
        QVERIFY2(near(converting.pixelColor(probe), QColor(7, 10, 14)),
                 qPrintable(converting.pixelColor(probe).name()));
        const QStringList texts = entry.texts();
        QVERIFY(!texts.contains(QStringLiteral("MEDIA OFFLINE")));
        QVERIFY(texts.contains(QStringLiteral("Analysing")));
    }

    // An item without data still draws its number as 0, and a row also draws its field captions.
    // The comparison is exact, so any additional text fails the test.
    void blankEntryHasNoBadges_data() {
        QTest::addColumn<bool>("tiles");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("row") << false << QStringList{"0",   "RES",  "DUR",   "VOL", "IN",
                                                     "OUT", "TYPE", "START", "END"};
        QTest::newRow("tile") << true << QStringList{"0"};
    }
    void blankEntryHasNoBadges() {
        QFETCH(bool, tiles);
        QFETCH(QStringList, texts);
        Entry entry(tiles);
        entry.item->setData(PlaylistItemIdRole, QVariant());
        QStringList drawn = entry.texts();
        // Fields without a value may draw empty strings, which say nothing about badges. Sorting
        // then makes the check independent of the drawing order.
        drawn.removeAll(QString());
        drawn.sort();
        texts.sort();
        QCOMPARE(drawn, texts);
        const QImage image = entry.paint();
        const QRect thumb = tiles ? kTileThumbnail : rowThumbnail(image.height());
        QCOMPARE(image.pixelColor(thumb.center()).rgb(), QColor(Qt::black).rgb());
    }

    // The flags are bits: 1 is ON AIR, 2 DSK, and 4 and 8 give EDIT and BGM PLAY, so 15 sets them
    // all. A highlight above 0 brings up ON AIR even without its bit. The lists are in drawing
    // order, which differs between rows and tiles.
    void stateBadges_data() {
        QTest::addColumn<bool>("tiles");
        QTest::addColumn<int>("flags");
        QTest::addColumn<double>("highlight");
        QTest::addColumn<QStringList>("badges");
        QTest::newRow("row, all states")
            << false << 15 << 1.0 << QStringList{"EDIT", "DSK", "ON AIR", "BGM PLAY"};
        QTest::newRow("tile, all states")
            << true << 15 << 1.0 << QStringList{"ON AIR", "DSK", "EDIT", "BGM PLAY"};
        // A faded-out ON AIR badge is still laid out, invisibly.
        QTest::newRow("row, ON AIR at 0") << false << 1 << 0.0 << QStringList{"ON AIR"};
        QTest::newRow("tile, highlight only") << true << 0 << 0.5 << QStringList{"ON AIR"};
    }
    void stateBadges() {
        QFETCH(bool, tiles);
        QFETCH(int, flags);
        QFETCH(double, highlight);
        QFETCH(QStringList, badges);
        Entry entry(tiles);
        entry.item->setData(PlaylistItemFlagsRole, flags);
        entry.item->setData(PlaylistItemHighlightOpacityRole, highlight);
        QStringList drawn;
        for (const QString& text : entry.texts()) {
            if (kBadgeTexts.contains(text))
                drawn.append(text);
        }
        QCOMPARE(drawn, badges);
    }

    // The TYPE field of a row shows what its room holds: a codec description that does not fit
    // gives way to its short name, or to the file type alone where that name only repeats it.
    void typeFieldFitsItsRoom_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("shown");
        const QString mp3 = QStringLiteral("MP3 (MPEG-1 Layer 3 (MP3))");
        QTest::newRow("MP3 in a narrow row") << mp3 << 600 << QStringLiteral("MP3");
        QTest::newRow("MP3 in a wide row") << mp3 << 1000 << mp3;
        // The short name H.264 adds something to MP4 and stays, whereas MP3 (MP3) would only
        // repeat itself and shrinks to MP3.
        QTest::newRow("H.264 profile")
            << QStringLiteral("MP4 (H.264 (High Profile))") << 600 << QStringLiteral("MP4 (H.264)");
        QTest::newRow("FLAC") << QStringLiteral("FLAC (Free Lossless Audio Codec (FLAC))") << 600
                              << QStringLiteral("FLAC");
        QTest::newRow("codec with a slash") << QStringLiteral("MOV (H.264 / AVC, Main Profile 4.1)")
                                            << 600 << QStringLiteral("MOV (H.264)");
        QTest::newRow("codec without brackets")
            << QStringLiteral("WAV (Uncompressed 16-bit PCM audio)") << 600
            << QStringLiteral("WAV");
        // A dash in place of the file type is not repeated by the codec's short name, so the name
        // is kept.
        QTest::newRow("no suffix") << QStringLiteral("\u2014 (MPEG-1 Layer 3 (MP3))") << 600
                                   << QStringLiteral("\u2014 (MP3)");
        QTest::newRow("live input")
            << QStringLiteral("UVC LIVE") << 600 << QStringLiteral("UVC LIVE");
    }
    void typeFieldFitsItsRoom() {
        QFETCH(QString, type);
        QFETCH(int, width);
        QFETCH(QString, shown);
        Entry entry(false);
        entry.item->setData(PlaylistItemTypeRole, type);
        const QStringList texts = entry.texts(width);
        QVERIFY2(texts.contains(shown), qPrintable(texts.join(" | ")));

        // The tooltip over the field gives the whole text where the row shows less of it.
        const QStyleOptionViewItem option = entry.option(QSize(width, entry.size().height()));
        const QModelIndex index = entry.list->model()->index(0, 0);
        QStringList tips;
        // Sweeps the row with tooltip events on a grid of 6 x 4 px, since the test does not know
        // where the field lies. At 600 x 88 that makes 100 * 22 = 2200 points.
        for (int y = 0; y < option.rect.height(); y += 4) {
            for (int x = 0; x < width; x += 6) {
                QHelpEvent help(QEvent::ToolTip, QPoint(x, y), QPoint(x, y));
                // helpEvent() returns true only where the delegate handled the event, so the
                // tooltip text is read just for those points.
                if (entry.list->itemDelegate()->helpEvent(&help, entry.list.get(), option, index))
                    tips.append(QToolTip::text());
            }
        }
        QToolTip::hideText();
        if (shown == type) {
            QVERIFY2(tips.isEmpty(), qPrintable(tips.join(" | ")));
        } else {
            QVERIFY(!tips.isEmpty());
            QCOMPARE(tips.first(), type);
            // Every tooltip found has to be the full type text; one belonging to another field
            // would make the counts differ.
            QCOMPARE(tips.count(type), tips.size());
        }
    }

    // Entries waiting for their thumbnail share one placeholder per media type, language and
    // scale instead of painting one each.
    void placeholdersAreShared() {
        PlaylistItemState video;
        video.mediaType = PlaylistMediaType::Video;
        PlaylistItemState otherVideo = video;
        otherVideo.id = 99;
        PlaylistItemState audio;
        audio.mediaType = PlaylistMediaType::Audio;
        // Equal cache keys mean that two pixmaps share the same data, so the key shows whether a
        // placeholder was reused. The second video differs only in its id, which must not matter.
        const qint64 english = playlist_view::createThumbnailPlaceholder(video).cacheKey();
        QCOMPARE(playlist_view::createThumbnailPlaceholder(otherVideo).cacheKey(), english);
        QVERIFY(playlist_view::createThumbnailPlaceholder(audio).cacheKey() != english);

        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::Japanese));
        const QPixmap japanese = playlist_view::createThumbnailPlaceholder(video);
        // English is restored before the results are checked: a failing QVERIFY leaves the
        // function at once, and cleanup() does not reset the language.
        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::English));
        QVERIFY(japanese.cacheKey() != english);
        // Different keys only prove separate pixmaps; comparing the pixels shows that the drawn
        // content depends on the language.
        QVERIFY(japanese.toImage() != playlist_view::createThumbnailPlaceholder(video).toImage());

        tavrin::setUiScale(1.5);
        const QPixmap scaled = playlist_view::createThumbnailPlaceholder(video);
        // The 120 x 68 row thumbnail times 1.5.
        QCOMPARE(scaled.size(), QSize(180, 102));
    }

    // Colour probes of the state bars and the offline panel; the grabs stay for review.
    void pixelProbes() {
        QListWidget* list = createPlaylistListWidget(nullptr);
        // Frees the list also when a failed check returns early.
        std::unique_ptr<QListWidget> owner(list);
        list->setItemDelegate(playlist_view::createPlaylistItemDelegate(list));
        list->setFrameShape(QFrame::NoFrame);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QPixmap thumbnail(160, 90);
        thumbnail.fill(QColor(QStringLiteral("#2e7d32")));
        const struct {
            int flags;
            double highlight;
            bool offline;
            QString name;
        } rows[] = {
            {1, 1.0, false, QStringLiteral("ON AIR at full strength")},
            {1, 0.5, false, QStringLiteral("ON AIR fading")},
            {2, 0.0, false, QStringLiteral("DSK cued")},
            {0, 0.0, true, QStringLiteral("offline clip")},
            {4 | 8, 0.0, false, QStringLiteral("EDIT and BGM")},
        };
        int number = 1;
        for (const auto& row : rows) {
            auto* item = new QListWidgetItem(list);
            item->setData(PlaylistItemIdRole, QVariant::fromValue<quint64>(quint64(number)));
            // The increment happens here, so the comparisons below see the next number: 4 is the
            // third row (DSK cued), 6 the fifth (EDIT and BGM) and 2 the first.
            item->setData(PlaylistItemNumberRole, number++);
            item->setData(PlaylistItemFlagsRole, row.flags);
            item->setData(PlaylistItemHighlightOpacityRole, row.highlight);
            item->setData(PlaylistItemOfflineRole, row.offline);
            item->setData(PlaylistItemNameRole, row.name);
            item->setData(PlaylistItemThumbnailRole, thumbnail);
            item->setData(PlaylistItemInPointRole, QStringLiteral("00:00:01.00"));
            item->setData(PlaylistItemOutPointRole, QStringLiteral("00:01:00.00"));
            item->setData(PlaylistItemDurationRole, QStringLiteral("00:00:59.00"));
            item->setData(PlaylistItemResolutionRole, QStringLiteral("1920x1080"));
            item->setData(PlaylistItemVolumeRole, QStringLiteral("100%"));
            item->setData(PlaylistItemTypeRole, QStringLiteral("MOV (h264)"));
            item->setData(PlaylistItemStartModeRole, QStringLiteral("PLAY"));
            item->setData(PlaylistItemEndModeRole, QStringLiteral("NEXT"));
            item->setData(PlaylistItemSeparatorRole, number == 4);
            item->setData(PlaylistItemColorRole, number == 6 ? 3 : 0);
            item->setIcon(playlist_view::statusIcon(number == 2
                                                        ? playlist_view::StatusIconState::OnAir
                                                        : playlist_view::StatusIconState::None));
        }
        list->resize(760, 560);
        list->show();
        // Row rectangles and the grab are only meaningful once the window is up and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(list));
        const QImage rowsGrab = list->viewport()->grab().toImage();

        // Gives a point x px from the row's left edge at half its height. With x = 3 it lies left
        // of the thumbnail, which starts at 7, and so on the state bar.
        const auto barProbe = [&](int row, int x) {
            const QRect rect = list->visualItemRect(list->item(row));
            return QPoint(rect.left() + x, rect.center().y());
        };
        const QColor red(QStringLiteral("#ed555c"));
        for (int row : {0, 1}) {
            const double h = rows[row].highlight;
            // Above the bar lies what the bar covers.
            const QRect rect = list->visualItemRect(list->item(row));
            const QColor under = rowsGrab.pixelColor(rect.left() + 3, rect.top() + 1);
            // The bar is translucent, with an opacity of 0.65 scaled by the highlight: 0.65 for
            // the first row and 0.325 for the fading one.
            const QColor expected = blend(under, red, 0.65 * h);
            const QColor actual = rowsGrab.pixelColor(barProbe(row, 3));
            QVERIFY2(near(actual, expected), qPrintable(describe(actual, expected)));
        }
        QCOMPARE(rowsGrab.pixelColor(barProbe(2, 3)).name(), QStringLiteral("#65a7d8"));
        const QRect offline = list->visualItemRect(list->item(3));
        // In an 88 px row this is (17, 24), 10 px inside the thumbnail's left edge.
        QCOMPARE(rowsGrab.pixelColor(offline.topLeft() + QPoint(7 + 10, offline.height() / 2 - 20))
                     .name(),
                 QStringLiteral("#c62828"));

        list->setViewMode(QListView::IconMode);
        list->setWrapping(true);
        list->setResizeMode(QListView::Adjust);
        list->setMovement(QListView::Static);
        // Item 3 is the DSK tile, so the saved picture shows a pressed tile while the offline tile
        // probed below, item 4, stays in its resting place.
        list->setProperty("pressedTileItemId", QVariant::fromValue<quint64>(3));
        // Lets events caused by the change of view mode run before the tiles are grabbed and
        // measured.
        QCoreApplication::processEvents();
        const QImage tilesGrab = list->viewport()->grab().toImage();
        const QRect offlineTile = list->visualItemRect(list->item(3));
        QCOMPARE(
            tilesGrab.pixelColor(offlineTile.topLeft() + kTileThumbnail.topLeft() + QPoint(4, 40))
                .name(),
            QStringLiteral("#c62828"));

        // The file names are fixed, so each run that gets this far replaces the earlier pictures.
        // A failed probe returns before this point and leaves them as they were.
        const QString folder =
            QDir::cleanPath(tavrin::test::buildRoot() + QStringLiteral("/../screenshots"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(rowsGrab.save(folder + QStringLiteral("/playlist_item_rows.png")));
        QVERIFY(tilesGrab.save(folder + QStringLiteral("/playlist_item_tiles.png")));
    }
};

TAVRIN_TEST(TestPlaylistItemDelegate)
#include "tst_playlist_item_delegate.moc"
