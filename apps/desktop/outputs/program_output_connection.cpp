/*
 * Fills a table of function pointers with the return monitor, virtual camera and DeckLink
 * functions and registers it with the compositor, then registers the DeckLink audio function with
 * the program audio.
 */
#include "outputs/program_output_connection.h"

#include "compositor/program_output_services.h"
#include "outputs/decklink_runtime.h"
#include "outputs/operator_monitor_output.h"
#include "outputs/virtual_camera_output.h"
#include "program_audio/program_audio_outputs.h"

namespace tavrin {

void connectProgramOutputs() {
    ProgramPictureOutputs outputs;
    outputs.operatorMonitorEnabled = &operatorMonitorEnabled;
    outputs.publishOperatorMonitorFrame = &publishOperatorMonitorFrame;
    outputs.virtualCameraFrameDemand = &virtualCameraFrameDemand;
    outputs.publishVirtualCameraFrame = &publishVirtualCameraFrame;
    outputs.deckLinkOutputGeneration = &deckLinkOutputGeneration;
    outputs.deckLinkOutputMask = &deckLinkOutputMask;
    // publishDeckLinkVideo is overloaded; the cast names the form with two pictures, composite and
    // keyable.
    outputs.publishDeckLinkVideo =
        static_cast<void (*)(QByteArray, QByteArray, int, int, std::uint64_t, std::int64_t)>(
            &publishDeckLinkVideo);
    outputs.reportDeckLinkOutputError = &reportDeckLinkOutputError;
    connectProgramPictureOutputs(outputs);
    connectDeckLinkProgramAudio(&publishDeckLinkAudio);
}

}  // namespace tavrin
