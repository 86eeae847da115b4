// Macro steps that act on the ON AIR side: cue an item on the standby deck (reserved for the
// macro until a take, an intervention or a cancellation), take it ON AIR, transport and the
// playback rate. Outcomes that come later reach the macro runner as signals with the request id.

#include "onair/program_playout_controller.h"

#include "onair/program_panel.h"
#include "player/dual_deck_player.h"
#include "playlist/playlist_model.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

const char* const kUnavailable = "ON AIR is unavailable.";
const char* const kAlreadyPending =
    "A macro preparation or ON AIR request is already pending, or its ID is invalid.";
const char* const kUnsupportedTransportMedia = "Macro transport requires a supported file ON AIR.";

bool isMacroMedia(PlaylistMediaType type) {
    return type == PlaylistMediaType::Video || type == PlaylistMediaType::Audio
           || type == PlaylistMediaType::StillImage;
}

bool fail(QString* error, const char* text) {
    if (error)
        *error = QString::fromLatin1(text);
    return false;
}

bool succeed(QString* error) {
    if (error)
        error->clear();
    return true;
}

}  // namespace

bool ProgramPlayoutController::validateMacroTarget(quint64 itemId, QString* error) const {
    if (shuttingDown_ || !model_ || !programPanel_ || !player_->isAvailable())
        return fail(error, kUnavailable);
    const std::optional<PlaylistItemState> item =
        itemId != 0 ? model_->itemState(itemId) : std::nullopt;
    if (!item)
        return fail(error, "The macro target no longer exists.");
    if (item->sourceType != PlaylistSourceType::File || !isMacroMedia(item->mediaType)
        || model_->playlistMode(item->playlistNumber) != PlaylistMode::Standard)
        return fail(error,
                    "Macro preparation and ON AIR support video, audio and still-image files in "
                    "standard playlists only.");
    if (model_->itemConversionInProgress(itemId))
        return fail(error, "The macro target is still being imported or converted.");
    if (item->filePath.isEmpty() || model_->itemMediaOffline(itemId))
        return fail(error, "The macro target file is unavailable.");
    if (model_->dskItemId() == itemId)
        return fail(error, "The macro target is currently used by DSK.");
    if (!allowSameItemOnAirRetake_ && model_->onAirItemId() == itemId)
        return fail(error, "Same-item ON AIR retake is disabled.");
    return succeed(error);
}

bool ProgramPlayoutController::claimStandbyForMacro(QString* error) {
    // An automatic transition that is due claims the standby deck first; one prepared early gives
    // it to the macro until its last second.
    const qint64 position = programPositionMs();
    const qint64 end = playbackEnd(programDurationMs());
    const NextTransitionState& next = nextTransitions_[kProgram];
    macroClaimingStandby_ = true;
    if (next.decided && !next.takeWhenReady && !pendingTakeItemId_ && !usesAlternatingRepeat()
        && position >= 0 && end >= position && end - position > nextItemLeadMs())
        cancelNextTransition(false, PlayoutTarget::Program);
    maybePrepareNextItem(PlayoutTarget::Program, position, end);
    macroClaimingStandby_ = false;
    if (pendingTakeItemId_ || next.targetItemId || next.decided || next.takeWhenReady)
        return fail(error,
                    "Manual ON AIR or automatic NEXT/GOTO/REPEAT is already using the standby "
                    "player.");
    return true;
}

bool ProgramPlayoutController::requestMacroCue(quint64 requestId, quint64 itemId, QString* error) {
    settleArmedTake();
    if (requestId == 0 || macroRequestPending_ || macroTransportPending_)
        return fail(error, kAlreadyPending);
    if (!validateMacroTarget(itemId, error) || !claimStandbyForMacro(error))
        return false;
    const std::optional<PlaylistItemState> item = model_->itemState(itemId);
    if (!item)
        return fail(error, "The macro target no longer exists.");
    macroReservation_ = cueRequestFor(*item);
    macroRequestId_ = requestId;
    macroTakeRequested_ = false;
    macroTakeCrossfade_ = false;
    macroTakeCrossfadeMs_ = 1000;
    macroRequestPending_ = true;
    scheduleCueRequest(*macroReservation_, true);
    updateMacroRequest();
    return succeed(error);
}

bool ProgramPlayoutController::requestMacroTake(quint64 requestId, quint64 itemId,
                                                bool requireReady, bool crossfade,
                                                qint64 crossfadeDurationMs, QString* error) {
    settleArmedTake();
    if (requestId == 0 || macroRequestPending_ || macroTransportPending_)
        return fail(error, kAlreadyPending);
    if (!validateMacroTarget(itemId, error))
        return false;
    if (crossfade && (crossfadeDurationMs < 100 || crossfadeDurationMs > 60000))
        return fail(error, "The macro crossfade duration is outside the supported range.");
    if (!claimStandbyForMacro(error))
        return false;
    const std::optional<PlaylistItemState> item = model_->itemState(itemId);
    if (!item)
        return fail(error, "The macro target no longer exists.");
    const CueRequest request = cueRequestFor(*item);
    if (requireReady
        && (cueWaitsForCrossfade_ || standbyCue_ != request
            || player_->cueStatus() != DualDeckPlayer::CueStatus::Ready))
        return fail(error, "Timed ON AIR requires this exact item to be ready.");
    macroReservation_ = request;
    macroRequestId_ = requestId;
    macroTakeRequested_ = true;
    macroTakeCrossfade_ = crossfade;
    macroTakeCrossfadeMs_ = crossfadeDurationMs;
    macroRequestPending_ = true;
    if (!requireReady)
        scheduleCueRequest(request, true);
    // A ready item is taken within this call.
    updateMacroRequest();
    return succeed(error);
}

void ProgramPlayoutController::updateMacroRequest() {
    if (!macroReservation_)
        return;
    if (shuttingDown_ || !model_) {
        const QString reason = QString::fromLatin1(kUnavailable);
        const quint64 requestId = macroRequestId_;
        const bool requestPending = macroRequestPending_;
        const quint64 transportId = macroTransportRequestId_;
        const bool transportPending = macroTransportPending_;
        cancelMacroRequests();
        Q_EMIT macroReservationFailed(reason);
        if (requestPending)
            Q_EMIT macroRequestFinished(requestId, false, reason);
        if (transportPending)
            Q_EMIT macroRequestFinished(transportId, false, reason);
        return;
    }
    const CueRequest reservation = *macroReservation_;
    const std::optional<PlaylistItemState> item = model_->itemState(reservation.itemId);
    if (!item || cueRequestFor(*item) != reservation) {
        cancelMacroRequests();
        Q_EMIT macroIntervention(QStringLiteral("The macro standby item changed."));
        return;
    }
    if (cueWaitsForCrossfade_)
        return;
    if (model_->cueItemId() == reservation.itemId
        && model_->cueState() == PlaylistCueState::Failed) {
        failMacroReservation(model_->cueDetail());
        return;
    }
    if (standbyCue_ != reservation) {
        failMacroReservation(QStringLiteral("The requested macro item could not be prepared."));
        return;
    }
    switch (player_->cueStatus()) {
        case DualDeckPlayer::CueStatus::Failed:
            failMacroReservation(player_->cueErrorDetail());
            return;
        case DualDeckPlayer::CueStatus::Ready:
            break;
        default:
            return;
    }
    if (!macroRequestPending_)
        return;
    maybePrepareNextItem(PlayoutTarget::Program, programPositionMs(),
                         playbackEnd(programDurationMs()));
    if (!macroRequestPending_ || macroReservation_ != reservation)
        return;
    QString error;
    if (!validateMacroTarget(reservation.itemId, &error)) {
        failMacroReservation(error);
        return;
    }
    if (!macroTakeRequested_) {
        finishMacroRequest(true, {});
        return;
    }
    const quint64 requestId = macroRequestId_;
    const bool crossfade = macroTakeCrossfade_;
    const qint64 crossfadeMs = macroTakeCrossfadeMs_;
    // The reservation ends with the take.
    cancelMacroRequests();
    const bool taken = takeCueOnAir(*item, crossfade, crossfadeMs);
    Q_EMIT macroRequestFinished(
        requestId, taken,
        taken ? QString() : QStringLiteral("The prepared macro item could not be taken ON AIR."));
}

void ProgramPlayoutController::finishMacroRequest(bool success, const QString& detail) {
    if (!macroRequestPending_)
        return;
    const quint64 requestId = macroRequestId_;
    macroRequestPending_ = false;
    if (!success || macroTakeRequested_)
        macroReservation_.reset();
    Q_EMIT macroRequestFinished(requestId, success, detail);
}

void ProgramPlayoutController::failMacroReservation(const QString& reason) {
    if (!macroReservation_ && !macroRequestPending_ && !macroTransportPending_)
        return;
    const quint64 requestId = macroRequestId_;
    const bool requestPending = macroRequestPending_;
    const quint64 transportId = macroTransportRequestId_;
    const bool transportPending = macroTransportPending_;
    cancelMacroRequests();
    Q_EMIT macroReservationFailed(reason);
    if (requestPending)
        Q_EMIT macroRequestFinished(requestId, false, reason);
    if (transportPending)
        Q_EMIT macroRequestFinished(transportId, false, reason);
}

void ProgramPlayoutController::interruptMacroReservation(const QString& reason) {
    if (!macroReservation_ && !macroRequestPending_ && !macroTransportPending_)
        return;
    cancelMacroRequests();
    Q_EMIT macroIntervention(reason);
}

void ProgramPlayoutController::cancelMacroRequests() {
    macroReservation_.reset();
    macroRequestId_ = 0;
    macroRequestPending_ = false;
    macroTakeRequested_ = false;
    macroTakeCrossfade_ = false;
    macroTakeCrossfadeMs_ = 0;
    macroTransportRequestId_ = 0;
    macroTransportItemId_ = 0;
    macroTransportPending_ = false;
    playAfterFrameRestore_ = false;
}

// --- transport --------------------------------------------------------------------------------

bool ProgramPlayoutController::requestMacroTransport(quint64 requestId, const QString& operation,
                                                     QString* error) {
    settleArmedTake();
    if (requestId == 0 || macroRequestPending_ || macroTransportPending_)
        return fail(error, "A macro operation is already pending, or its ID is invalid.");
    if (operation != QLatin1String("play")) {
        if (!executeMacroTransport(operation, error))
            return false;
        Q_EMIT macroRequestFinished(requestId, true, QString());
        return true;
    }
    if (shuttingDown_ || !model_ || !player_->isAvailable())
        return fail(error, kUnavailable);
    const std::optional<PlaylistItemState> item = preparedItem();
    if (!item || item->sourceType != PlaylistSourceType::File || !isMacroMedia(item->mediaType))
        return fail(error, kUnsupportedTransportMedia);
    macroTransportRequestId_ = requestId;
    macroTransportItemId_ = item->id;
    macroTransportPending_ = true;
    playOnAir();
    updateMacroTransportRequest();
    return succeed(error);
}

bool ProgramPlayoutController::executeMacroTransport(const QString& operation, QString* error) {
    if (shuttingDown_ || !model_ || !player_->isAvailable())
        return fail(error, kUnavailable);
    if (operation == QLatin1String("offAir")) {
        cancelMacroRequests();
        clearOnAir();
        if (model_ && model_->onAirItemId() != 0)
            return fail(error, "ON AIR could not switch OFF AIR.");
        return succeed(error);
    }
    const std::optional<PlaylistItemState> item = preparedItem();
    if (!item || item->sourceType != PlaylistSourceType::File || !isMacroMedia(item->mediaType))
        return fail(error, kUnsupportedTransportMedia);
    if (operation == QLatin1String("pause")) {
        pauseOnAir();
        if (programIsPlaying())
            return fail(error, "ON AIR did not pause.");
        return succeed(error);
    }
    return fail(error, "Unknown macro transport operation.");
}

void ProgramPlayoutController::updateMacroTransportRequest() {
    if (!macroTransportPending_)
        return;
    if (!model_ || model_->onAirItemId() != macroTransportItemId_) {
        playAfterFrameRestore_ = false;
        finishMacroTransportRequest(
            false, QStringLiteral("The ON AIR item changed while macro playback was starting."));
        return;
    }
    if (programIsPlaying()) {
        finishMacroTransportRequest(true, {});
        return;
    }
    // A timed still waits for its picture.
    if (playAfterFrameRestore_)
        return;
    finishMacroTransportRequest(false, QStringLiteral("ON AIR playback did not start."));
}

void ProgramPlayoutController::finishMacroTransportRequest(bool success, const QString& detail) {
    if (!macroTransportPending_)
        return;
    const quint64 id = macroTransportRequestId_;
    macroTransportPending_ = false;
    macroTransportRequestId_ = 0;
    macroTransportItemId_ = 0;
    if (!success)
        playAfterFrameRestore_ = false;
    Q_EMIT macroRequestFinished(id, success, detail);
}

// --- playback rate ----------------------------------------------------------------------------

bool ProgramPlayoutController::setMacroPlaybackRate(double rate, QString* error) {
    static constexpr std::array<double, 7> kRates{0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0};
    const std::optional<PlaylistItemState> item = preparedItem();
    const bool media = item && item->sourceType == PlaylistSourceType::File
                       && (item->mediaType == PlaylistMediaType::Video
                           || item->mediaType == PlaylistMediaType::Audio);
    const bool known = std::find(kRates.begin(), kRates.end(), rate) != kRates.end();
    if (shuttingDown_ || !media || !known)
        return fail(error, "The macro playback rate or current media is unsupported.");
    setPlaybackRate(rate);
    const bool applied =
        std::abs(playbackRate_ - rate) * 1e12 <= std::min(std::abs(playbackRate_), std::abs(rate));
    if (!applied)
        return fail(error, "The macro playback rate was not applied.");
    return succeed(error);
}
