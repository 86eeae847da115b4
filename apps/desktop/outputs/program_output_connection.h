#pragma once

// Connects the program outputs (return monitor, virtual camera, DeckLink) to the program
// compositor and the program audio, which hand them pictures and sound without knowing them.
// The controller connects them once, before it makes its player; a test that runs the engine
// with the outputs does the same.

namespace tavrin {

void connectProgramOutputs();

}  // namespace tavrin
