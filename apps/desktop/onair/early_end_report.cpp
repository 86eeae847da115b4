/*
 * Decides whether an item's media stopped short of its known end and, if it did, tells the log and
 * the operator. The arithmetic and the tolerance sit in earlyEndShortfallMs; reportEarlyEnd acts
 * on its answer and passes the verdict on to its caller.
 */
#include "onair/early_end_report.h"

#include "frame/localized_text.h"
#include "frame/user_info_center.h"
#include "playlist/playlist_types.h"

#include <QFileInfo>

namespace tavrin {

std::optional<qint64> earlyEndShortfallMs(qint64 reachedMs, qint64 knownEndMs) {
    // A known end of 0 counts as unknown, while a reached time of 0 is valid. With an end of
    // 60000, reaching 59000 still passes and 58999 gives 1001.
    if (reachedMs < 0 || knownEndMs <= 0 || knownEndMs - reachedMs <= kEarlyEndToleranceMs)
        return std::nullopt;
    return knownEndMs - reachedMs;
}

bool reportEarlyEnd(UserInfoCenter* centre, const PlaylistItemState& item, qint64 reachedMs,
                    qint64 knownEndMs) {
    const std::optional<qint64> shortfall = earlyEndShortfallMs(reachedMs, knownEndMs);
    if (!shortfall)
        return false;
    const QString file = QFileInfo(item.filePath).fileName();
    const QString seconds = QString::number(double(*shortfall) / 1000.0, 'f', 1);
    qWarning().noquote() << QStringLiteral(
                                "ON AIR ended early item=%1 file=\"%2\" positionMs=%3 endMs=%4 "
                                "shortfallMs=%5")
                                .arg(item.id)
                                .arg(item.filePath)
                                .arg(reachedMs)
                                .arg(knownEndMs)
                                .arg(*shortfall);
    // Without a message centre the log entry stands alone, and the result is still true.
    if (centre)
        centre->showWarning(QStringLiteral("PROGRAM"),
                            LocalizedText("program.warning.ended_early").arg(file).arg(seconds),
                            item.filePath);
    return true;
}

}  // namespace tavrin
