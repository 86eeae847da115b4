/*
 * Works out the installation's paths from the ending of a program directory, so no prefix is fixed
 * in the code. installationDirectory finds the root and the other functions append to it. Only
 * text is computed; no folder is checked for existence.
 */
#include "shared/installation_layout.h"

#include <QCoreApplication>
#include <QDir>

namespace tavrin {

QString installationDirectory(const QString& programDirectory)
{
    QString directory = programDirectory.isEmpty() ? QCoreApplication::applicationDirPath()
                                                   : programDirectory;
    // Cleaned first, because the tests below compare endings: "/opt/x/bin/" loses its last slash,
    // matches "/bin" and gives "/opt/x".
    directory = QDir::cleanPath(QDir(directory).absolutePath());
    if (directory.endsWith(QLatin1String("/bin")))
        return QDir::cleanPath(directory + QLatin1String("/.."));
    if (directory.endsWith(QLatin1String("/libexec/tavrin")))
        return QDir::cleanPath(directory + QLatin1String("/../.."));
    return directory;
}

QString installationFolder(InstallationFolder folder, const QString& programDirectory)
{
    const QString root = installationDirectory(programDirectory);
    switch (folder) {
    case InstallationFolder::Root:
        return root;
    case InstallationFolder::Programs:
        return root + QLatin1String("/bin");
    case InstallationFolder::Helpers:
        return root + QLatin1String("/libexec/tavrin");
    case InstallationFolder::Resources:
        return root + QLatin1String("/share/tavrin");
    case InstallationFolder::GStreamerPlugins:
        return root + QLatin1String("/lib/tavrin/gstreamer-1.0");
    }
    // Reached only by a value outside the enumeration, as each enumerator returns above.
    return root;
}

QString codesignRootCertificate(const QString& programDirectory)
{
    return installationFolder(InstallationFolder::Resources, programDirectory)
           + QLatin1String("/codesign-root.pem");
}

}  // namespace tavrin
