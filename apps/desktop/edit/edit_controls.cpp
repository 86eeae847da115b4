/*
 * Joins the EDIT actions to the session controller and lets the panels' requests travel through
 * them: a panel signal goes to the registry as an action, and the action runs the controller
 * member bound to it. The nominal volume, delay and EQ requests skip the registry and go from
 * signal to controller directly. Nothing is stored here; once the function returns, its effect
 * lives on in the bindings and connections it made.
 */
#include "edit/edit_controls.h"

#include "edit/edit_panel.h"
#include "edit/edit_session_controller.h"
#include "operations/controller_operations.h"
#include "playlist_panel/playlist_panel.h"

void connectEditControls(ControllerOperations* operations, EditPanel* editPanel,
                         PlaylistPanel* playlistPanel, EditSessionController* session) {
    // Both are needed for a binding, so without either one nothing is wired at all, whereas a
    // missing panel costs just its own connections.
    if (!operations || !session)
        return;
    using Action = ControllerOperations::Action;
    using S = EditSessionController;
    ControllerOperations& ops = *operations;

    // These four actions have no EDIT panel signal here, so they are bound by hand instead of
    // through the helper below.
    ops.bindMember(Action::EditLoadSelected, session, &S::loadSelectedItem);
    ops.bindMember(Action::EditToggleStartMode, session, &S::toggleStartMode);
    ops.bindMember(Action::EditToggleFadeOut, session, &S::toggleFadeOut);
    ops.bindMember(Action::EditReset, session, &S::resetEditor);
    if (playlistPanel)
        ops.connectInput(playlistPanel, &PlaylistPanel::editRequested, Action::EditLoadSelected);

    // Binds the action, then sends the panel signal through it.
    const auto wire = [&](Action action, auto member, auto signal) {
        // The binding stands outside the panel test, so the action still has its controller member
        // when there is no EDIT panel.
        ops.bindMember(action, session, member);
        if (editPanel)
            ops.connectInput(editPanel, signal, action);
    };
    wire(Action::EditPlay, &S::play, &EditPanel::playRequested);
    wire(Action::EditPause, &S::pause, &EditPanel::pauseRequested);
    wire(Action::EditStop, &S::stopPlayback, &EditPanel::stopRequested);
    wire(Action::EditJumpStart, &S::jumpToStart, &EditPanel::jumpToStartRequested);
    wire(Action::EditJumpIn, &S::jumpToIn, &EditPanel::jumpToInRequested);
    wire(Action::EditScanBackward, &S::startScanBackward, &EditPanel::scanBackwardRequested);
    wire(Action::EditScanForward, &S::startScanForward, &EditPanel::scanForwardRequested);
    wire(Action::EditScanStop, &S::stopScan, &EditPanel::scanStopRequested);
    wire(Action::EditJumpOut, &S::jumpToOut, &EditPanel::jumpToOutRequested);
    wire(Action::EditJumpEnd, &S::jumpToEnd, &EditPanel::jumpToEndRequested);
    wire(Action::EditSetIn, &S::setInPoint, &EditPanel::setInRequested);
    wire(Action::EditSetOut, &S::setOutPoint, &EditPanel::setOutRequested);
    wire(Action::EditInTime, &S::setInPointTime, &EditPanel::inPointTimeRequested);
    wire(Action::EditOutTime, &S::setOutPointTime, &EditPanel::outPointTimeRequested);
    wire(Action::EditStartMode, &S::setStartMode, &EditPanel::startModeRequested);
    wire(Action::EditEndMode, &S::setEndMode, &EditPanel::endModeRequested);
    wire(Action::EditGoto, &S::setGotoTarget, &EditPanel::gotoTargetRequested);
    wire(Action::EditRepeat, &S::setRepeatOptions, &EditPanel::repeatOptionsRequested);
    wire(Action::EditFadeIn, &S::setFadeIn, &EditPanel::fadeInRequested);
    wire(Action::EditFadeOut, &S::setFadeOut, &EditPanel::fadeOutRequested);
    wire(Action::EditEndCrossfade, &S::setEndCrossfade, &EditPanel::endCrossfadeRequested);

    // The nominal sound of the EDIT item is the panel's own business: no action, no log line.
    if (editPanel) {
        // The session is the receiver, so Qt drops these connections by itself when either the
        // panel or the session is destroyed.
        QObject::connect(editPanel, &EditPanel::nominalVolumeRequested, session,
                         &S::setNominalVolume);
        QObject::connect(editPanel, &EditPanel::nominalDelayRequested, session,
                         &S::setNominalDelayFrames);
        QObject::connect(editPanel, &EditPanel::nominalEqRequested, session, &S::setNominalEq);
    }

    wire(Action::EditSeek, &S::seek, &EditPanel::seekRequested);
    wire(Action::EditStepFrames, &S::stepFrames, &EditPanel::frameStepRequested);
}
