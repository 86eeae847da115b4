#pragma once

#include "dltest_addon.h"

#include <QString>

// The signed fake-device add-on for the DeckLink tests, signed once per build with a test CA
// whose root certificate this executable's installation trusts. The add-on is named to the
// controller through "TAVRIN_DECKLINK_ADDON_FILE".

namespace dltest {

// The signed copy of the built add-on, under `name` in the installation.
QString signedAddon(const QString& name = QStringLiteral("dltest_addon.so"),
                    QString* failure = nullptr);
// Names the signed add-on to the controller and allows test add-ons.
bool useAddon(QString* failure = nullptr);
// The switches and call log of the loaded add-on, shared by all its instances.
const DlTestApi* controls();
// Puts every switch back, clears the call log and stops dumping.
void resetSwitches();
// How many lines of the call log start with `prefix`.
int logCount(const QString& prefix);

}  // namespace dltest
