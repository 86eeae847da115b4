#pragma once

// Modal dialogs and popup menus run event loops of their own inside the main one, on the stack
// of whatever opened them. A window deleted while such a loop runs takes the dialog from under
// its caller, so whoever ends the run first ends those loops and waits until they returned.

namespace tavrin {

// Ends every popup menu and modal dialog that is open, innermost first: dialogs are rejected,
// other modal windows and popups closed. Their loops return once control gets back to them.
void endModalDialogs();

// True while an event loop runs inside the outermost one of this thread.
bool nestedEventLoopRunning();

}  // namespace tavrin
