#include "shared/product_identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace tavrin {

bool isDistributionDirectory(const QString& directory)
{
    // Only one place is ever consulted: an executable in an installed bin/ keeps its marker in
    // the installation's resource folder; any other directory carries it beside the program.
    QString markerPath = QDir(directory).filePath(QLatin1String(kDistributionMarkerFile));
    if (directory.endsWith(QLatin1String("/bin")))
        markerPath = QDir(directory).filePath(QStringLiteral("../share/tavrin/")
                                              + QLatin1String(kDistributionMarkerFile));

    QFile marker(markerPath);
    if (!marker.open(QIODevice::ReadOnly))
        return false;
    return marker.readAll().trimmed() == QByteArrayView(kDistributionProfile);
}

QString profileWord(const QString& directory)
{
    return QLatin1String(isDistributionDirectory(directory) ? kDistributionProfile
                                                            : kDevelopmentProfile);
}

void initializeProductIdentity()
{
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(profileWord(QCoreApplication::applicationDirPath()));
}

}  // namespace tavrin
