#pragma once

// Snapshots for the document tests: a generated one that uses every enumeration, and a
// field-by-field comparison that names the first difference.

#include <QJsonObject>
#include <QString>

#include <array>

#include "macros/macro_document_io.h"
#include "playlist/playlist_media_paths.h"
#include "playlist/playlist_types.h"

namespace playlist_test {

// Source, media and presentation mode of every combination a document may hold, except the
// PowerPoint presentation without a mode, which reads back as Native.
struct ItemKind {
    PlaylistSourceType source;
    PlaylistMediaType media;
    PlaylistPowerPointMode mode;
};

inline constexpr std::array<ItemKind, 11> kItemKinds = {{
    {PlaylistSourceType::File, PlaylistMediaType::Unknown, PlaylistPowerPointMode::None},
    {PlaylistSourceType::File, PlaylistMediaType::Video, PlaylistPowerPointMode::None},
    {PlaylistSourceType::File, PlaylistMediaType::Audio, PlaylistPowerPointMode::None},
    {PlaylistSourceType::File, PlaylistMediaType::StillImage, PlaylistPowerPointMode::None},
    {PlaylistSourceType::File, PlaylistMediaType::Video, PlaylistPowerPointMode::Video},
    {PlaylistSourceType::File, PlaylistMediaType::StillImage, PlaylistPowerPointMode::PngSequence},
    {PlaylistSourceType::PowerPoint, PlaylistMediaType::Presentation,
     PlaylistPowerPointMode::Native},
    {PlaylistSourceType::PowerPoint, PlaylistMediaType::Video, PlaylistPowerPointMode::None},
    {PlaylistSourceType::Pdf, PlaylistMediaType::Pdf, PlaylistPowerPointMode::None},
    {PlaylistSourceType::Uvc, PlaylistMediaType::Video, PlaylistPowerPointMode::None},
    {PlaylistSourceType::Uvc, PlaylistMediaType::Audio, PlaylistPowerPointMode::None},
}};

// `itemCount` items over `playlistCount` playlists, with every enumeration, fades, OUT points
// present and absent, GOTO targets and macros that name items of the document.
inline PlaylistModelSnapshot generatedSnapshot(int itemCount, int playlistCount = 4) {
    PlaylistModelSnapshot s;
    s.documentId = QStringLiteral("{A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D}");
    s.manualCrossfadeDurationMs = 1750;
    for (int p = 1; p <= playlistCount; ++p) {
        PlaylistState playlist;
        playlist.number = p * 3;
        playlist.name = QString::fromUtf8("Block %1 \xe2\x80\x94 \xe6\x9c\x9d").arg(p);
        playlist.mode = p % 2 == 0 ? PlaylistMode::Bgm : PlaylistMode::Standard;
        playlist.manualCrossfadeEnabled = p % 3 == 0;
        s.playlists.append(playlist);
    }
    s.activePlaylistNumber = s.playlists.last().number;
    QList<int> rowCounts(playlistCount, 0);
    for (int i = 0; i < itemCount; ++i) {
        const int p = (i * playlistCount) / qMax(itemCount, 1);  // grouped by playlist
        const ItemKind& kind = kItemKinds[size_t(i) % kItemKinds.size()];
        PlaylistItemState item;
        item.id = quint64(1000 + i * 7);
        item.playlistNumber = s.playlists.at(p).number;
        item.itemNumber = ++rowCounts[p];
        item.sourceType = kind.source;
        item.mediaType = kind.media;
        item.powerPointMode = kind.mode;
        if (kind.source == PlaylistSourceType::Uvc) {
            item.filePath = kind.media == PlaylistMediaType::Audio
                                ? tavrin::liveAudioSourcePath(QStringLiteral("hw:%1,0").arg(i))
                                : QStringLiteral("/dev/video%1").arg(i % 8);
            item.displayName = QStringLiteral("Input %1").arg(i);
            item.settings.startMode = PlaylistStartMode::Play;
        } else {
            item.filePath = QStringLiteral("/srv/media/show %1/clip_%2.mp4").arg(p).arg(i);
            item.displayName = i % 5 == 0 ? QString() : QStringLiteral("Clip \"%1\"").arg(i);
            item.settings.startMode = PlaylistStartMode(i % 2);
            item.settings.inPointMs = (i % 4) * 250;
            if (i % 3 != 0) {
                item.settings.outPointMs = item.settings.inPointMs + 1 + i;
            }
        }
        if (item.displayName.isEmpty()) {
            item.displayName = tavrin::playlistMediaFileName(item.filePath);
        }
        item.color = PlaylistItemColor(i % 5);
        item.separatorBelow = i % 7 == 0;
        PlaylistItemSettings& st = item.settings;
        st.endMode = PlaylistEndMode(i % 5);
        st.fadeInEnabled = i % 2 == 0;
        st.fadeInDurationMs = 100 + i % 1000;
        st.fadeOutEnabled = i % 3 == 0;
        st.fadeOutDurationMs = 60000 - i % 500;
        st.endCrossfadeEnabled = i % 4 == 0;
        st.endCrossfadeDurationMs = 100 + (i * 13) % 59900;
        st.repeatCount = i % 11 == 0 ? 0 : i % 9999 + 1;
        st.repeatEndMode = PlaylistRepeatEndMode(i % 4);
        st.nominalVolumeTenthsDb = -960 + i % 1021;
        st.nominalAudioDelayFrames = i % 7;
        st.nominalEqLowTenthsDb = -150 + i % 301;
        st.nominalEqMidTenthsDb = 150 - i % 301;
        st.nominalEqHighTenthsDb = i % 2 == 0 ? 0 : -1;
        if (item.sourceType == PlaylistSourceType::Uvc) {
            st.inPointMs = 0;
            st.outPointMs.reset();
        }
        s.items.append(item);
    }
    // GOTO targets once every item exists.
    for (int i = 1; i < s.items.size(); i += 3) {
        s.items[i].settings.gotoTargetItemId = s.items.at((i * 31) % s.items.size()).id;
    }
    s.nextItemId = quint64(1000 + itemCount * 7 + 5);

    MacroDefinition macro;
    macro.name = QStringLiteral("Opening");
    for (int t = 0; t <= int(MacroStepType::Note); ++t) {
        MacroStep step;
        step.type = MacroStepType(t);
        step.documentId = s.documentId;
        step.itemId = s.items.isEmpty() ? 0 : s.items.at(t % s.items.size()).id;
        step.label = QStringLiteral("Step %1").arg(t);
        step.operation =
            step.type == MacroStepType::Transport ? QStringLiteral("play") : QStringLiteral("mute");
        step.value = 1;
        step.durationMs = 5000 + t;
        step.scheduledAt = QDateTime::fromString(QStringLiteral("2026-05-04T18:30:00.125+02:00"),
                                                 Qt::ISODateWithMs);
        if (step.type == MacroStepType::ItemSettings) {
            step.settingsPatch.insert(QStringLiteral("nominalVolumeTenthsDb"), -30);
        }
        macro.steps.append(step);
    }
    s.macros = {macro, MacroDefinition()};
    return s;
}

// The first difference between two snapshots, empty when they are equal.
inline QString snapshotDifference(const PlaylistModelSnapshot& a, const PlaylistModelSnapshot& b) {
    if (a.documentId != b.documentId) {
        return QStringLiteral("documentId %1 / %2").arg(a.documentId, b.documentId);
    }
    if (a.activePlaylistNumber != b.activePlaylistNumber
        || a.manualCrossfadeDurationMs != b.manualCrossfadeDurationMs
        || a.nextItemId != b.nextItemId) {
        return QStringLiteral("root values");
    }
    if (!(a.macros == b.macros)) {
        return QStringLiteral("macros");
    }
    if (a.playlists.size() != b.playlists.size()) {
        return QStringLiteral("playlist count");
    }
    for (int i = 0; i < a.playlists.size(); ++i) {
        const PlaylistState& x = a.playlists.at(i);
        const PlaylistState& y = b.playlists.at(i);
        if (x.number != y.number || x.name != y.name || x.mode != y.mode
            || x.manualCrossfadeEnabled != y.manualCrossfadeEnabled) {
            return QStringLiteral("playlist %1").arg(i);
        }
    }
    if (a.items.size() != b.items.size()) {
        return QStringLiteral("item count %1 / %2").arg(a.items.size()).arg(b.items.size());
    }
    for (int i = 0; i < a.items.size(); ++i) {
        const PlaylistItemState& x = a.items.at(i);
        const PlaylistItemState& y = b.items.at(i);
        if (x.id != y.id || x.itemNumber != y.itemNumber || x.playlistNumber != y.playlistNumber
            || x.filePath != y.filePath || x.displayName != y.displayName
            || x.sourceType != y.sourceType || x.mediaType != y.mediaType
            || x.powerPointMode != y.powerPointMode || x.color != y.color
            || x.separatorBelow != y.separatorBelow || !(x.settings == y.settings)) {
            return QStringLiteral("item %1 (id %2)").arg(i).arg(x.id);
        }
    }
    return {};
}

}  // namespace playlist_test
