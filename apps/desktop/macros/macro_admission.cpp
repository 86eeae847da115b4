/*
 * Checks whether a macro step may change a playlist item's settings, without changing the model.
 * admitItemSettingsChange applies the patch to a copy and tests the outcome against locks, GOTO
 * target and media duration, stopping at the first refusal. Refusals go through refuse, which
 * picks the wording for a running macro or for a preflight check.
 */
#include "macros/macro_admission.h"

#include "macros/macro_document_io.h"
#include "playlist/playlist_model.h"
#include "playlist/playlist_types.h"

namespace tavrin::macros {

namespace {

// Returns false in every case so that callers can return its result directly. Preflight texts
// carry the step, as in "#3: ..."; the text is filled in last, so a percent sign in it is not
// taken for a placeholder.
bool refuse(QString* error, AdmissionTexts texts, int stepNumber, const QString& runtime,
            const QString& preflight) {
    if (error) {
        *error = texts == AdmissionTexts::Runtime
                     ? runtime
                     : QStringLiteral("#%1: %2").arg(stepNumber).arg(preflight);
    }
    return false;
}

}  // namespace

bool admitItemSettingsUnlocked(const PlaylistModel& model, quint64 itemId, AdmissionTexts texts,
                               int stepNumber, QString* error) {
    // On success `error` is left as it was, unlike in admitItemSettingsChange, which clears it.
    if (model.itemSettingsLocked(itemId)) {
        const QString text =
            QStringLiteral("Item settings are locked / 項目設定がロックされています");
        return refuse(error, texts, stepNumber, text, text);
    }
    return true;
}

bool admitItemSettingsChange(const PlaylistModel& model, quint64 itemId,
                             const PlaylistItemSettings& base, const QJsonObject& patch,
                             AdmissionTexts texts, int stepNumber, bool checkLock,
                             PlaylistItemSettings* patched, QString* error) {
    // Turning checkLock off skips this test alone; the In/Out lock below still applies.
    if (checkLock && !admitItemSettingsUnlocked(model, itemId, texts, stepNumber, error)) {
        return false;
    }
    PlaylistItemSettings result;
    QString patchError;
    if (!MacroDocumentIo::applySettingsPatch(base, patch, &result, &patchError)) {
        return refuse(error, texts, stepNumber, patchError, patchError);
    }
    // The values are compared, not the keys of the patch, so a patch that repeats the current In
    // and Out points passes during playout.
    if (model.itemEditPointsLocked(itemId)
        && (result.inPointMs != base.inPointMs || result.outPointMs != base.outPointMs)) {
        return refuse(
            error, texts, stepNumber,
            QStringLiteral("In/Out are locked during playout / 送出中のIn/Outは変更できません"),
            QStringLiteral("送出中のIn/Outは変更できません / In/Out are locked"));
    }
    // An id of 0 means that no GOTO target is set, so there is nothing to look up.
    if (result.gotoTargetItemId != 0 && model.indexOf(result.gotoTargetItemId) < 0) {
        return refuse(error, texts, stepNumber,
                      QStringLiteral("GOTO target is missing / GOTO先がありません"),
                      QStringLiteral("GOTO先がありません / GOTO target missing"));
    }
    if (!model.itemSettingsWithinKnownDuration(itemId, result)) {
        return refuse(
            error, texts, stepNumber,
            QStringLiteral(
                "In/Out exceeds the known media duration / In/Outが素材尺を超えています"),
            QStringLiteral(
                "In/Outが素材尺を超えています / In/Out exceeds the known media duration"));
    }
    // Written only after all checks have passed, so a refusal leaves the caller's settings
    // untouched. As `base` is not read again, `patched` may point to the same object.
    if (patched) {
        *patched = result;
    }
    if (error) {
        error->clear();
    }
    return true;
}

}  // namespace tavrin::macros
