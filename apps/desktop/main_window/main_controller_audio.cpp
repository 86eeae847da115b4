// The audio outputs and the plug-in notices of the controller window: the coordination between
// the ON AIR output, the EDIT deck's PFL and the operator, and the plug-in service's failures
// as operator messages.

#include "audio_routing/audio_output_coordinator.h"
#include "audio_routing/audio_output_ports.h"
#include "audio_routing/vst_service.h"
#include "edit/edit_session_controller.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller_impl.h"
#include "onair/program_playout_controller.h"
#include "playlist/playlist_model.h"
#include "settings/controller_settings_dialog.h"

#include <QPointer>

namespace {

// The ON AIR playout controller's program output as the coordination sees it.
class ProgramPlayoutAudioOutput : public tavrin::ProgramAudioOutputPort {
public:
    ProgramPlayoutAudioOutput(ProgramPlayoutController* playout, QObject* parent)
        : ProgramAudioOutputPort(parent), playout_(playout) {
        connect(playout, &ProgramPlayoutController::programAudioOutputError, this,
                &ProgramAudioOutputPort::programAudioOutputError);
    }

    void requestProgramOutputDevice(const QString& id) override {
        if (playout_)
            playout_->requestProgramOutputDevice(id);
    }
    QString appliedProgramOutputDevice() const override {
        return playout_ ? playout_->appliedProgramOutputDevice() : QString();
    }
    QString programOutputDeviceStatusKey() const override {
        return playout_ ? playout_->programOutputDeviceStatusKey() : QString();
    }
    bool programAudioOutputReady() const override {
        return playout_ && playout_->programAudioOutputReady();
    }

private:
    QPointer<ProgramPlayoutController> playout_;
};

}  // namespace

void MainController::Impl::createAudioOutputs() {
    auto* messages = new tavrin::UserInfoCenterAudioMessages(userInfo, this);
    auto* program = new ProgramPlayoutAudioOutput(programPlayout, this);
    audioOutputs = new AudioOutputCoordinator(editSession, program, messages, this);
    connect(playlistModel, &PlaylistModel::mediaAvailabilityCheckRequested, audioOutputs,
            &AudioOutputCoordinator::checkAudioOutputs);
    // The fallback rewrote a saved output under the open dialog's lists.
    connect(audioOutputs, &AudioOutputCoordinator::savedAudioOutputsChanged, this, [this] {
        if (settingsDialog)
            settingsDialog->refreshSavedAudioOutputs();
    });
}

void MainController::Impl::connectPluginNotices() {
    // The notice is fixed in the language of the moment it is raised: the slot label and the
    // service's reason are not catalogue texts.
    const auto notice = [this](const char* textId) {
        return [this, textId](const QString& slot, const QString& detail) {
            userInfo->showWarning(QStringLiteral("VST3"),
                                  tavrin::LocalizedText::fromRaw(tavrin::uiText(textId).arg(slot)
                                                                 + QLatin1Char('\n') + detail),
                                  QString());
        };
    };
    tavrin::VstService* service = tavrin::VstService::instance();
    connect(service, &tavrin::VstService::failure, this, notice("vst.failure_notice"));
    connect(service, &tavrin::VstService::applicationFailed, this,
            notice("vst.apply_failure_notice"));
}
