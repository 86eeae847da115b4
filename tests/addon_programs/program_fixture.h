#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace addontest {
class Installation;
class SigningAuthority;
}  // namespace addontest

// The built add-on programs and test add-ons, placed into made-up installations.

namespace programtest {

// A test add-on library of the build ("atem-ready", …).
QString testAddon(const QString& name);

QByteArray readFile(const QString& path);

// The maker's CA, made in the scratch directory; null when openssl failed.
std::unique_ptr<addontest::SigningAuthority> makeMaker();

// A test add-on library signed by the maker (as `team`; empty: no team); empty on failure.
QByteArray signedTestAddon(addontest::SigningAuthority& maker, const QString& name,
                           const QString& team = QString());

enum class Controller { StandIn, Real, None };

// Copies the built add-on manager and runtime probe into the installation's bin/, and as
// "tavrin" the stand-in controller, the real one, or nothing.
bool installPrograms(const addontest::Installation& installation,
                     Controller controller = Controller::StandIn);

// The stand-in controller's runs: each start's arguments.
QList<QStringList> controllerRuns(const addontest::Installation& installation);

// A package of the ATEM add-on with the executable, written into the scratch directory.
QString atemPackage(const QString& version, const QByteArray& executable);

// The installed version of the ATEM add-on; empty when it is not installed.
QString installedAtemVersion(const QString& bin);

// Lines of a text file, without their line ends.
QStringList lines(const QString& path);

// The process id in "Launched Controller N" of the installation's restart log; 0 before that
// line.
qint64 launchedController(const QString& bin);

}  // namespace programtest
