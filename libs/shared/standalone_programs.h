#pragma once

// Helper programs of an installation that run on their own rather than inside a controller's
// session: the camera service, which the camera's activation starts once and which serves
// other programs for as long as the user's session lasts (in place of a camera extension that
// the system runs), and the export to a video device that the service starts. They load no
// add-on, so add-on work never waits for them to end. No Qt: the camera programs include this.

namespace tavrin {

inline constexpr char kCameraServiceProgram[] = "tavrin-camera-service";
inline constexpr char kCameraExportProgram[] = "tavrin-camera-v4l2";

inline constexpr const char* kStandaloneHelperPrograms[] = {kCameraServiceProgram,
                                                            kCameraExportProgram};

}  // namespace tavrin
