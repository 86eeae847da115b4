#pragma once

#include <QString>

// Which installation the running program belongs to. A distribution installation carries the
// marker file "tavrin-distribution.txt" holding the profile word "Tavrin3"; every other program
// directory (a build tree) is a development installation, "Tavrin3-Dev". The profile word is
// the application name, so the two never share settings, caches, logs or add-on state.

namespace tavrin {

inline constexpr char kDistributionProfile[] = "Tavrin3";
inline constexpr char kDevelopmentProfile[] = "Tavrin3-Dev";
inline constexpr char kDistributionMarkerFile[] = "tavrin-distribution.txt";

// True when the marker belonging to `directory` holds exactly "Tavrin3" once trimmed. For a
// directory ending in "/bin" the marker is looked up in "../share/tavrin"; otherwise beside it.
bool isDistributionDirectory(const QString& directory);

// "Tavrin3" or "Tavrin3-Dev" for a program directory.
QString profileWord(const QString& directory);

// Empty organisation name and the profile word of the running executable's directory as the
// application name. Call first thing after the application object exists.
void initializeProductIdentity();

}  // namespace tavrin
