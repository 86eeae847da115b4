#pragma once

// The EDIT deck's wiring: the EDIT actions of the registry bound to the session controller, the
// EDIT panel's and the playlist panel's requests sent through those actions, and the three
// nominal-sound requests of the panel sent straight to the controller.

class ControllerOperations;
class EditPanel;
class EditSessionController;
class PlaylistPanel;

// Call once, on the GUI thread, before any other component binds an EDIT action. A missing
// panel leaves its connections out.
void connectEditControls(ControllerOperations* operations, EditPanel* editPanel,
                         PlaylistPanel* playlistPanel, EditSessionController* session);
