#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace addontest {
class Installation;
class SigningAuthority;
}  // namespace addontest

// The built add-on programs and test add-ons, placed into made-up installations.

namespace programtest {

// A test add-on library of the build ("atem-ready", …).
QString testAddon(const QString& name);

QByteArray readFile(const QString& path);

enum class Controller { StandIn, Real, None };

// Copies the built add-on manager and runtime probe into the installation's bin/, and as
// "tavrin" the stand-in controller, the real one, or nothing.
bool installPrograms(const addontest::Installation& installation,
                     Controller controller = Controller::StandIn);

// The stand-in controller's runs: each start's arguments.
QList<QStringList> controllerRuns(const addontest::Installation& installation);

// Lines of a text file, without their line ends.
QStringList lines(const QString& path);

}  // namespace programtest
