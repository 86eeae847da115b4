#pragma once

// xdotool on the test's X server, for tests that drive a real window as an operator's keyboard
// and mouse would.

#include <QStringList>

namespace tavrin::test {

// Runs xdotool with `arguments`; false, with its complaint as a warning, when it failed.
bool xdotool(const QStringList& arguments);

}  // namespace tavrin::test
