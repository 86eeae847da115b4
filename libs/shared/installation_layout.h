#pragma once

#include <QString>

// Where the parts of one installation lie. An installation is a prefix directory:
//   bin/                      the controller and the programs an operator or the controller runs
//   libexec/tavrin/           helper programs and the GStreamer plug-in scanner
//   share/tavrin/             resources: the distribution marker, "tavrin-runtime.json", LICENSE/
//   lib/tavrin/gstreamer-1.0/ the bundled GStreamer plug-ins
// A build tree has the same shape, so a development build finds everything as an installed one.

namespace tavrin {

enum class InstallationFolder {
    Root,
    Programs,
    Helpers,
    Resources,
    GStreamerPlugins,
};

// The installation prefix of a program directory: the parent of "bin", two levels above
// "libexec/tavrin"; any other directory is taken as its own root. An empty argument stands for
// the running program's directory.
QString installationDirectory(const QString& programDirectory = QString());

// One folder of the installation that `programDirectory` belongs to (clean, absolute).
QString installationFolder(InstallationFolder folder, const QString& programDirectory = QString());

// The maker's root certificate that add-on signatures must chain to, "codesign-root.pem" in the
// resources folder. The build installs it only when it was given one; an installation without
// it accepts no add-ons.
QString codesignRootCertificate(const QString& programDirectory = QString());

}  // namespace tavrin
