/*
 * Builds the display strings of the macro editor: date texts, playlist and item labels, and names
 * for step types and runner states. The functions keep no state; wording comes from the flag
 * passed in, and labels are looked up in the playlist model on each call. Lookups fall back in
 * steps, so a null model, a blank name or an unknown item still gives a readable label instead of
 * an error.
 */
#include "macros/macro_editor_texts.h"

#include <QFileInfo>
#include <QLocale>

#include "playlist/playlist_model.h"

namespace tavrin::macros {

QString dateText(const QDateTime& dateTime) {
    // An invalid date gives an empty string rather than a lone zone abbreviation; refreshStatus()
    // relies on this to show its "None" text.
    if (!dateTime.isValid()) {
        return {};
    }
    return QLocale().toString(dateTime, QLocale::ShortFormat) + QLatin1Char(' ')
           + dateTime.timeZoneAbbreviation();
}

QString playlistLabel(const PlaylistModel* model, int playlistNumber, bool japanese) {
    const QString name = model ? model->playlistName(playlistNumber) : QString();
    // Trimming serves only the test: a name of two spaces for playlist 3 gives "Playlist 3", while
    // a usable name is returned with its own spacing intact.
    if (!name.trimmed().isEmpty()) {
        return name;
    }
    return pick(japanese, QStringLiteral("プレイリスト %1"), QStringLiteral("Playlist %1"))
        .arg(playlistNumber);
}

QString itemLabel(const PlaylistModel* model, quint64 itemId, bool japanese) {
    if (model) {
        if (const std::optional<PlaylistItemState> item = model->itemState(itemId)) {
            // Without a display name the file name stands in, stripped of its directory.
            const QString name = item->displayName.isEmpty() ? QFileInfo(item->filePath).fileName()
                                                             : item->displayName;
            return QStringLiteral("%1 / %2 / %3")
                .arg(playlistLabel(model, item->playlistNumber, japanese))
                .arg(item->itemNumber)
                .arg(name);
        }
    }
    // Reached with a null model or an id the model doesn't know. A nonzero id is a lost reference,
    // so 42 gives "Missing item: 42"; zero means that no item was ever chosen.
    if (itemId != 0) {
        return pick(japanese, QStringLiteral("参照切れ: %1"), QStringLiteral("Missing item: %1"))
            .arg(itemId);
    }
    return pick(japanese, QStringLiteral("対象未指定"), QStringLiteral("No target"));
}

QString stepTypeText(MacroStepType type, bool japanese) {
    // There is no default case, so compilers that check enum switches can warn when a new step
    // type has no text here.
    switch (type) {
        case MacroStepType::Cue:
            return pick(japanese, QStringLiteral("スタンバイ"),
                        QStringLiteral("Prepare for ON AIR"));
        case MacroStepType::Take:
            return QStringLiteral("ON AIR");
        case MacroStepType::WaitUntil:
            return pick(japanese, QStringLiteral("時刻まで待機"), QStringLiteral("Wait until"));
        case MacroStepType::Delay:
            return pick(japanese, QStringLiteral("ディレイ"), QStringLiteral("Delay"));
        case MacroStepType::ItemSettings:
            return pick(japanese, QStringLiteral("項目設定変更"), QStringLiteral("Item settings"));
        case MacroStepType::RuntimeSetting:
            return pick(japanese, QStringLiteral("運用設定変更"),
                        QStringLiteral("Runtime setting"));
        case MacroStepType::Transport:
            return pick(japanese, QStringLiteral("再生操作"), QStringLiteral("ON AIR transport"));
        case MacroStepType::ManualWait:
            return pick(japanese, QStringLiteral("手動再開待ち"),
                        QStringLiteral("Wait for resume"));
        case MacroStepType::Note:
            return pick(japanese, QStringLiteral("メモ"), QStringLiteral("Note"));
    }
    return {};
}

QString runnerStateText(MacroRunner::State state, bool japanese) {
    using State = MacroRunner::State;
    switch (state) {
        case State::Stopped:
            return pick(japanese, QStringLiteral("停止"), QStringLiteral("Stopped"));
        case State::Running:
            return pick(japanese, QStringLiteral("実行中"), QStringLiteral("Running"));
        case State::Waiting:
            return pick(japanese, QStringLiteral("待機中"), QStringLiteral("Waiting"));
        case State::Paused:
            return pick(japanese, QStringLiteral("一時停止"), QStringLiteral("Paused"));
        case State::Completed:
            return pick(japanese, QStringLiteral("完了"), QStringLiteral("Completed"));
        case State::Error:
            return pick(japanese, QStringLiteral("エラー"), QStringLiteral("Error"));
    }
    return {};
}

QString shortestNumber(double value) {
    // Uses the fewest digits that still read back as the same double, so 0.1 stays "0.1".
    // QString::number ignores the user's locale, so the decimal sign is a point.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

}  // namespace tavrin::macros
