#pragma once

#include "nvtest_addon.h"

#include <QString>

// The signed loopback add-on for the network-video tests: signed once per build with a test CA
// whose root certificate this executable's installation trusts.

namespace nvtest {

// The signed copy of a built test add-on ("nvtest_addon" or "nvtest_addon_no_entry").
QString signedAddon(const QString& name, QString* failure = nullptr);
// Places the signed loopback add-on at the installed add-on path.
bool installAddon(QString* failure = nullptr);
// The switches and call log of the loaded loopback add-on, shared by all its instances.
const NvTestApi* controls();
// Puts every switch back and clears the call log.
void resetSwitches();

}  // namespace nvtest
