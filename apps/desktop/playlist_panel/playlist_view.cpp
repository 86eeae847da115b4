/*
 * Turns playlist item state into what the user sees: translated texts, badge and tint colours,
 * small painted icons and a placeholder thumbnail. In the enumeration lookups, a value that gets
 * no answer inside the switch takes the return below it. The formatting functions build on one
 * another: formatItemModes() joins the start mode, the end mode from the tavrin namespace and the
 * volume into one line. Two function-local statics are the shared state, the placeholder cache and
 * the status icons; both hold pixmaps, so they need a running GUI application.
 */
#include "playlist_panel/playlist_view.h"

#include <QFont>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <array>

#include "frame/ui_scale.h"
#include "frame/ui_text.h"

using tavrin::uiText;

namespace playlist_view {

namespace {

// The 2 is a minimum width, not a limit: 7 gives "07" and 123 stays "123". formatPlaylistPoint()
// relies on this for hours past 99.
QString twoDigits(qint64 value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

QPixmap transparentPixmap(const QSize& size) {
    QPixmap pixmap(size);
    // A new QPixmap has undefined contents, so it must be filled before anything is painted over
    // part of it.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

}  // namespace

// Preparing leaves the switch and shares the last return with values outside the enumeration.
// There is no default label, so a compiler can warn when a new stage is not handled here.
QString conversionStageText(PlaylistItemConversionStage stage) {
    switch (stage) {
        case PlaylistItemConversionStage::Waiting:
            return uiText("playlist.conversion.waiting");
        case PlaylistItemConversionStage::Exporting:
            return uiText("playlist.conversion.exporting");
        case PlaylistItemConversionStage::Rendering:
            return uiText("playlist.conversion.rendering");
        case PlaylistItemConversionStage::Encoding:
            return uiText("playlist.conversion.encoding");
        case PlaylistItemConversionStage::AnalysisWaiting:
            return uiText("playlist.analysis.waiting");
        case PlaylistItemConversionStage::Analyzing:
            return uiText("playlist.analysis.analyzing");
        case PlaylistItemConversionStage::Preparing:
            break;
    }
    return uiText("playlist.conversion.preparing");
}

QString conversionStatusText(const PlaylistItemConversionState& state) {
    const QString stage = conversionStageText(state.stage);
    // The two analysis stages show their name alone; their progress value is not read.
    if (state.stage == PlaylistItemConversionStage::AnalysisWaiting
        || state.stage == PlaylistItemConversionStage::Analyzing)
        return stage;
    // Progress counts tenths of a percent, and adding 5 before the integer division rounds to the
    // nearest percent: 994 gives 99, 995 gives 100.
    const int percent = (state.progress + 5) / 10;
    // Both values go into one arg() call, which fills the markers in a single pass, so a percent
    // sign inside the stage text cannot be taken for a marker.
    return uiText("playlist.conversion.item_status").arg(stage, QString::number(percent));
}

QString mediaTypeName(PlaylistMediaType type) {
    switch (type) {
        case PlaylistMediaType::Video:
            return uiText("media.video");
        case PlaylistMediaType::Audio:
            return uiText("media.audio");
        case PlaylistMediaType::StillImage:
            return uiText("media.image");
        case PlaylistMediaType::Presentation:
            return uiText("media.powerpoint");
        case PlaylistMediaType::Pdf:
            return uiText("media.pdf");
        case PlaylistMediaType::Unknown:
            break;
    }
    return uiText("media.unknown");
}

PlaylistPowerPointMode effectivePowerPointMode(const PlaylistItemState& item) {
    // A mode set on the item wins. Without one, the mode is derived from the source, and both the
    // source type and the media type must say presentation; a PowerPoint source with another media
    // type stays None.
    if (item.powerPointMode != PlaylistPowerPointMode::None)
        return item.powerPointMode;
    if (item.sourceType == PlaylistSourceType::PowerPoint
        && item.mediaType == PlaylistMediaType::Presentation)
        return PlaylistPowerPointMode::Native;
    return PlaylistPowerPointMode::None;
}

QString powerPointModeBadgeLabel(PlaylistPowerPointMode mode) {
    switch (mode) {
        case PlaylistPowerPointMode::Native:
            return uiText("playlist.thumbnail.powerpoint.native");
        case PlaylistPowerPointMode::Video:
            return uiText("playlist.thumbnail.powerpoint.mp4");
        case PlaylistPowerPointMode::PngSequence:
            return uiText("playlist.thumbnail.powerpoint.png");
        case PlaylistPowerPointMode::None:
            break;
    }
    // None has no badge text: the result is a null string, matched by the invalid colour from
    // powerPointModeBadgeColor().
    return {};
}

QColor powerPointModeBadgeColor(PlaylistPowerPointMode mode) {
    switch (mode) {
        case PlaylistPowerPointMode::Native:
            return QColor(QStringLiteral("#5b3d9b"));
        case PlaylistPowerPointMode::Video:
            return QColor(QStringLiteral("#8b3b24"));
        case PlaylistPowerPointMode::PngSequence:
            return QColor(QStringLiteral("#2d6a4f"));
        case PlaylistPowerPointMode::None:
            break;
    }
    return {};
}

// The alpha values keep the tint translucent, about 28 % for 71 and 30 % for 77 out of 255, so
// what lies under it shows through. playlistItemColorIcon() takes its hues from here, so a change
// reaches both.
QColor playlistItemTint(PlaylistItemColor color) {
    switch (color) {
        case PlaylistItemColor::Red:
            return QColor(255, 120, 120, 71);
        case PlaylistItemColor::Yellow:
            return QColor(255, 235, 120, 77);
        case PlaylistItemColor::Blue:
            return QColor(120, 180, 255, 71);
        case PlaylistItemColor::Green:
            return QColor(140, 230, 160, 71);
        case PlaylistItemColor::Default:
            break;
    }
    return {};
}

QString playlistItemColorName(PlaylistItemColor color) {
    switch (color) {
        case PlaylistItemColor::Red:
            return uiText("playlist.context.color.red");
        case PlaylistItemColor::Yellow:
            return uiText("playlist.context.color.yellow");
        case PlaylistItemColor::Blue:
            return uiText("playlist.context.color.blue");
        case PlaylistItemColor::Green:
            return uiText("playlist.context.color.green");
        case PlaylistItemColor::Default:
            break;
    }
    return uiText("playlist.context.color.default");
}

QIcon playlistItemColorIcon(PlaylistItemColor color) {
    QPixmap pixmap = transparentPixmap(tavrin::scaleSize(14, 14));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF swatch(1, 1, pixmap.width() - 3, pixmap.height() - 3);
    const QColor tint = playlistItemTint(color);
    // An invalid tint means the default colour, drawn as a dark box with a diagonal line so that
    // it does not look like one more colour choice.
    if (!tint.isValid()) {
        const QPen outline(QColor(QStringLiteral("#8b9499")), 1);
        painter.setPen(outline);
        painter.setBrush(QColor(QStringLiteral("#2b3033")));
        painter.drawRoundedRect(swatch, 2, 2);
        painter.drawLine(QPointF(1, 1), QPointF(pixmap.width() - 3, pixmap.height() - 3));
    } else {
        QColor fill = tint;
        // The tint's own alpha would leave the small swatch faint, so the icon uses the same hue
        // fully opaque, with a darker edge.
        fill.setAlpha(255);
        painter.setPen(QPen(fill.darker(150), 1));
        painter.setBrush(fill);
        painter.drawRoundedRect(swatch, 2, 2);
    }
    // The painter must let go of the pixmap before the icon takes it; otherwise the return
    // statement would copy a pixmap that is still being painted on.
    painter.end();
    return QIcon(pixmap);
}

// Looks the picture up by its texts and size and paints it on a miss. The cache has no lock, and
// QPixmap belongs to the GUI thread, so call it from there. Of the item, the media type alone
// matters.
QPixmap createThumbnailPlaceholder(const PlaylistItemState& item) {
    // Every entry without a thumbnail yet shows one of a few pictures: share them, so a long
    // playlist neither paints nor holds one per entry. The texts and size in the key make a
    // language or scale change draw afresh.
    const QString typeName = mediaTypeName(item.mediaType);
    const QString note = uiText("media.generating");
    const QSize size = tavrin::scaleSize(120, 68);
    const QString key =
        QStringLiteral("%1\n%2\n%3x%4").arg(typeName, note).arg(size.width()).arg(size.height());
    static QHash<QString, QPixmap> cache;
    if (const auto found = cache.constFind(key); found != cache.cend())
        return *found;
    // Stale languages and scales are dropped rather than collected.
    if (cache.size() >= 64)
        cache.clear();

    QImage image(size, QImage::Format_RGBA8888);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRect bounds = image.rect();

    QFont typeFont = painter.font();
    typeFont.setBold(true);
    typeFont.setPointSizeF(8.0);
    painter.setFont(typeFont);
    painter.setPen(QColor(QStringLiteral("#d4dadd")));
    // The bottom inset of 15 against 3 at the top lifts the type name to make room for the note.
    // At a height of 68 the text area runs from 3 to 53, so its centre lies at 28 instead of 34.
    painter.drawText(bounds.adjusted(3, 3, -3, -15), Qt::AlignCenter, typeName);

    QFont noteFont = painter.font();
    // painter.font() now returns the bold type font set above, so bold has to be switched off
    // again.
    noteFont.setBold(false);
    noteFont.setPointSizeF(6.5);
    painter.setFont(noteFont);
    painter.setPen(QColor(QStringLiteral("#879095")));
    painter.drawText(bounds.adjusted(3, 3, -3, -3), Qt::AlignHCenter | Qt::AlignBottom, note);
    painter.end();
    const QPixmap pixmap = QPixmap::fromImage(image);
    cache.insert(key, pixmap);
    return pixmap;
}

QString formatPlaylistPoint(qint64 ms) {
    // In C++ the remainder of a negative number is negative, so without this clamp the fields
    // would carry minus signs of their own.
    ms = qMax<qint64>(ms, 0);
    // Each field is cut down, not rounded: 3723456 ms is 1 h, 2 min, 3 s and 456 ms and reads
    // "01:02:03.45". The hours take no remainder, so 100 hours read "100:00:00.00".
    return QStringLiteral("%1:%2:%3.%4")
        .arg(twoDigits(ms / 3600000), twoDigits((ms / 60000) % 60), twoDigits((ms / 1000) % 60),
             twoDigits((ms / 10) % 100));
}

QString formatItemPoints(const PlaylistItemSettings& settings) {
    // An item without an out point shows it as "00:00:00.00".
    return uiText("playlist.item.points")
        .arg(formatPlaylistPoint(settings.inPointMs),
             formatPlaylistPoint(settings.outPointMs.value_or(0)));
}

QString startModeName(PlaylistStartMode mode) {
    switch (mode) {
        case PlaylistStartMode::Play:
            return uiText("common.play");
        case PlaylistStartMode::Pause:
            return uiText("common.pause");
    }
    return {};
}

QString formatItemStartMode(const PlaylistItemSettings& settings) {
    QString text = startModeName(settings.startMode);
    if (settings.fadeInEnabled)
        text += uiText("playlist.item.fade_in");
    return text;
}

QString formatItemVolume(const PlaylistItemSettings& settings) {
    // The lowest setting stands for silence and reads as minus infinity. The comparison is exact:
    // one tenth above the minimum is already shown as a number.
    if (settings.nominalVolumeTenthsDb == tavrin::playlist::kMinVolumeTenthsDb)
        return QStringLiteral("\u2212\u221e");
    // Dividing by 10.0 rather than 10 keeps the decimal: -125 gives "-12.5 dB". The plain %1
    // marker formats in the C locale, so the separator is a point in any language.
    return QStringLiteral("%1 dB").arg(settings.nominalVolumeTenthsDb / 10.0, 0, 'f', 1);
}

QString formatItemModes(const PlaylistItemSettings& settings, int playCount) {
    return uiText("playlist.item.modes")
        .arg(formatItemStartMode(settings), tavrin::formatPlaylistItemEndMode(settings, playCount),
             formatItemVolume(settings));
}

QString playlistMapStopReasonText(PlaylistMapStopReason reason) {
    switch (reason) {
        case PlaylistMapStopReason::StartPause:
            return uiText("playlist.map.note.start_pause");
        case PlaylistMapStopReason::DestinationPause:
            return uiText("playlist.map.note.destination_pause");
        case PlaylistMapStopReason::LiveOrUnknownDuration:
            return uiText("playlist.map.note.live_or_unknown");
        case PlaylistMapStopReason::InfiniteRepeat:
            return uiText("playlist.map.note.infinite_repeat");
        case PlaylistMapStopReason::Loop:
            return uiText("playlist.map.note.loop");
        case PlaylistMapStopReason::DestinationUnavailable:
            return uiText("playlist.map.note.destination_unavailable");
        case PlaylistMapStopReason::DestinationBgm:
            return uiText("playlist.map.note.destination_bgm");
        case PlaylistMapStopReason::None:
            break;
    }
    // None, meaning there is nothing to note, gives a null string.
    return {};
}

// The states differ in shape as well as colour: a small dot, a ring, a cross and a filled,
// outlined disc. None draws nothing, which gives a fully transparent icon of the same size, not a
// null icon.
QIcon createStatusIcon(StatusIconState state) {
    QPixmap pixmap = transparentPixmap(QSize(12, 12));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    switch (state) {
        case StatusIconState::CuePending:
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(QStringLiteral("#65a7d8")));
            painter.drawEllipse(QRectF(3, 3, 6, 6));
            break;
        case StatusIconState::CueReady:
            painter.setPen(QPen(QColor(QStringLiteral("#f0b55b")), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(QRectF(2, 2, 8, 8));
            break;
        case StatusIconState::CueFailed:
            painter.setPen(QPen(QColor(QStringLiteral("#ef7d6d")), 2));
            painter.drawLine(QPointF(3, 3), QPointF(9, 9));
            painter.drawLine(QPointF(9, 3), QPointF(3, 9));
            break;
        case StatusIconState::OnAir:
            painter.setPen(QPen(QColor(QStringLiteral("#ff6b6b")), 1));
            painter.setBrush(QColor(QStringLiteral("#d62f3a")));
            painter.drawEllipse(QRectF(2, 2, 8, 8));
            break;
        case StatusIconState::None:
            break;
    }
    painter.end();
    return QIcon(pixmap);
}

// The icons are painted together at the first call and then kept, so the returned reference stays
// valid for the rest of the run.
const QIcon& statusIcon(StatusIconState state) {
    static const std::array<QIcon, 5> icons = [] {
        std::array<QIcon, 5> made;
        // The loop index is cast straight to the state, so the enumeration must stay gapless from
        // 0, and the array size must grow with it when a state is added.
        for (int i = 0; i < int(made.size()); ++i)
            made[std::size_t(i)] = createStatusIcon(StatusIconState(i));
        return made;
    }();
    // With five icons, 7 becomes 4 and -1 becomes 0, so the lookup cannot leave the array.
    const int index = qBound(0, int(state), int(icons.size()) - 1);
    return icons[std::size_t(index)];
}

// fitItemType() takes this text apart again at " (" and the final bracket, so the two must keep
// the same pattern.
QString formatItemType(const QString& fileType, const QString& codec) {
    return codec.isEmpty() ? fileType : QStringLiteral("%1 (%2)").arg(fileType, codec);
}

namespace {

// The shorter of a codec description's head and its closing bracket: "Free Lossless Audio
// Codec (FLAC)" gives "FLAC", "H.264 / AVC" gives "H.264".
QString shortCodecName(const QString& codec) {
    QString head = codec.section(QStringLiteral(" ("), 0, 0);
    head = head.section(QStringLiteral(" / "), 0, 0).trimmed();
    QString bracket;
    if (codec.endsWith(QLatin1Char(')'))) {
        const qsizetype open = codec.lastIndexOf(QLatin1Char('('));
        // For "Free Lossless Audio Codec (FLAC)" the bracket opens at 26 of 32 characters, so 4
        // characters are taken from 27 on. A text that begins with its bracket yields none and is
        // kept as the head.
        if (open > 0)
            bracket = codec.mid(open + 1, codec.size() - open - 2).trimmed();
    }
    // On equal length the head wins. An empty bracket also returns the head, which may itself be
    // empty; fitItemType() checks for that.
    if (bracket.isEmpty() || (!head.isEmpty() && head.size() <= bracket.size()))
        return head;
    return bracket;
}

}  // namespace

// Tries ever shorter forms and returns the first that fits. The widths are measured with the given
// metrics, so these must belong to the font the text is drawn in.
QString fitItemType(const QString& type, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(type) <= width)
        return type;
    const qsizetype split = type.indexOf(QStringLiteral(" ("));
    if (split < 0 || !type.endsWith(QLatin1Char(')')))
        return metrics.elidedText(type, Qt::ElideRight, width);
    const QString fileType = type.left(split);
    // Strips the outer bracket alone, so one inside the codec survives: "MOV (H.264 (High
    // Profile))" has 26 characters and splits at 3, which leaves the 20 characters "H.264 (High
    // Profile)" for shortCodecName().
    const QString codec = shortCodecName(type.mid(split + 2, type.size() - split - 3));
    if (!codec.isEmpty() && codec.compare(fileType, Qt::CaseInsensitive) != 0) {
        const QString shortened = formatItemType(fileType, codec);
        if (metrics.horizontalAdvance(shortened) <= width)
            return shortened;
    }
    return metrics.elidedText(fileType, Qt::ElideRight, width);
}

QIcon createPlaylistViewModeIcon(bool tile) {
    QPixmap pixmap = transparentPixmap(tavrin::scaleSize(16, 16));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(QStringLiteral("#d7dcde")), tavrin::scalePx(2));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The shapes are laid out on a grid of 16 units and multiplied by the interface scale, so they
    // grow together with the pixmap and the pen.
    const double u = tavrin::uiScale();
    if (tile) {
        painter.drawRect(QRectF(3 * u, 3 * u, 10 * u, 10 * u));
        painter.drawLine(QPointF(8 * u, 3 * u), QPointF(8 * u, 13 * u));
        painter.drawLine(QPointF(3 * u, 8 * u), QPointF(13 * u, 8 * u));
    } else {
        for (const double y : {4.0, 8.0, 12.0})
            painter.drawLine(QPointF(3 * u, y * u), QPointF(13 * u, y * u));
    }
    painter.end();
    return QIcon(pixmap);
}

}  // namespace playlist_view

namespace tavrin {

namespace {

QString endModeName(PlaylistEndMode mode) {
    switch (mode) {
        case PlaylistEndMode::Stop:
            return uiText("common.stop");
        case PlaylistEndMode::Pause:
            return uiText("common.pause");
        case PlaylistEndMode::Repeat:
            return uiText("common.repeat");
        case PlaylistEndMode::Next:
            return uiText("common.next");
        case PlaylistEndMode::Goto:
            return uiText("common.goto");
    }
    return {};
}

// Names what follows the last repetition. There is no Repeat among these modes, so the text cannot
// nest.
QString repeatEndModeName(PlaylistRepeatEndMode mode) {
    switch (mode) {
        case PlaylistRepeatEndMode::Stop:
            return uiText("common.stop");
        case PlaylistRepeatEndMode::Pause:
            return uiText("common.pause");
        case PlaylistRepeatEndMode::Next:
            return uiText("common.next");
        case PlaylistRepeatEndMode::Goto:
            return uiText("common.goto");
    }
    return {};
}

}  // namespace

QString formatPlaylistItemEndMode(const PlaylistItemSettings& settings, int playCount) {
    QString text = endModeName(settings.endMode);
    if (settings.endMode == PlaylistEndMode::Repeat) {
        // A negative play count is shown as 0.
        const QString played = QString::number(qMax(playCount, 0));
        // A repeat count of 0 means endless repetition, so just the plays so far are shown; any
        // other count also names the total and what comes after it.
        if (settings.repeatCount != 0)
            text += uiText("playlist.item.repeat_finite")
                        .arg(played, QString::number(settings.repeatCount),
                             repeatEndModeName(settings.repeatEndMode));
        else
            text += uiText("playlist.item.repeat_infinite").arg(played);
    }
    if (settings.fadeOutEnabled)
        text += uiText("playlist.item.fade_out");
    // A crossfade needs something to fade into, so the flag is ignored for Stop and Pause. Repeat
    // counts as continuing whatever its repeat end mode is.
    const bool continues = settings.endMode == PlaylistEndMode::Repeat
                           || settings.endMode == PlaylistEndMode::Next
                           || settings.endMode == PlaylistEndMode::Goto;
    if (continues && settings.endCrossfadeEnabled)
        text += uiText("playlist.item.end_crossfade");
    return text;
}

}  // namespace tavrin
