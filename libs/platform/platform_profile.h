#pragma once

// Constants of the platform this build serves, shared by the programs, the UI and the tests.

namespace tavrin::platform {

// Platform id of update catalogs, add-on catalogs and add-on packages.
inline constexpr char kPlatformId[] = "linux-x64";

// File name ending of add-on libraries.
inline constexpr char kAddonLibrarySuffix[] = ".so";

// Entry path of the VST3 add-on executable inside the add-on installation directory.
inline constexpr char kVst3AddonEntryPath[] = "audio-addons/tavrin-vst3-addon/tavrin-vst3-addon";

// Name prefix of the restart hand-over socket in $XDG_RUNTIME_DIR, or in the temp directory when
// that is unset or not a private directory of ours.
inline constexpr char kRestartSocketPrefix[] = "tavrin-restart-";

// Folders searched for VST3 plug-ins; "~" is the user's home directory.
inline constexpr const char* kVst3Folders[] = {"/usr/lib/vst3", "/usr/local/lib/vst3", "~/.vst3"};

// Id of the audio output that follows the sound server's default sink.
inline constexpr char kSystemDefaultAudioDevice[] = "@system-default";

}  // namespace tavrin::platform
