#include "frame/application_log.h"
#include "frame/controller_settings_location.h"
#include "shared/product_identity.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    tavrin::initializeProductIdentity();
    QApplication::setApplicationDisplayName(QStringLiteral("Tavrin"));
    QApplication::setApplicationVersion(QStringLiteral("3.0.0-beta.2"));
    tavrin::initializeControllerSettingsLocation();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Tavrin broadcast playout controller"));
    parser.addHelpOption();
    parser.process(app);

    tavrin::startApplicationLog();
    tavrin::logStartupSnapshot(QStringLiteral("controller-ready"));
    tavrin::stopApplicationLog();
    return 0;
}
