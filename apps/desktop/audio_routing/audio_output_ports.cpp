/*
 * Passes the audio output messages on to the message centre and the operator's answer back. The
 * centre is not owned: if none was given or it has been destroyed, center_ is null and each
 * message is dropped silently.
 */
#include "audio_routing/audio_output_ports.h"

#include "frame/user_info_center.h"

namespace tavrin {

UserInfoCenterAudioMessages::UserInfoCenterAudioMessages(UserInfoCenter* center, QObject* parent)
    : AudioOutputMessagePort(parent), center_(center) {
    // The centre's signal is connected straight to the port's own signal, so listeners need to
    // know only the port. Without a centre there is nothing to connect, and no decision ever
    // arrives from it.
    if (center)
        connect(center, &UserInfoCenter::pflSameDeviceDecision, this,
                &AudioOutputMessagePort::pflSameDeviceDecision);
}

void UserInfoCenterAudioMessages::showSuccess(const QString& source, const LocalizedText& text,
                                              const QString& detail) {
    if (center_)
        center_->showSuccess(source, text, detail);
}

void UserInfoCenterAudioMessages::showAudioOutputWarning(const LocalizedText& text,
                                                         const QString& detail) {
    if (center_)
        center_->showAudioOutputWarning(text, detail);
}

void UserInfoCenterAudioMessages::showAudioOutputError(const LocalizedText& text,
                                                       const QString& detail) {
    if (center_)
        center_->showAudioOutputError(text, detail);
}

void UserInfoCenterAudioMessages::showPflSameDeviceConfirmation() {
    if (center_)
        center_->showPflSameDeviceConfirmation();
}

void UserInfoCenterAudioMessages::cancelPflSameDeviceConfirmation() {
    if (center_)
        center_->cancelPflSameDeviceConfirmation();
}

}  // namespace tavrin
