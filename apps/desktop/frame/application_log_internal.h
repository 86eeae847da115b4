#pragma once

// Controls of the application log used by its tests and benchmark only.

namespace tavrin::detail {

// While held, the writer thread takes nothing from the queue, so the queue limit and the
// dropped-records notice can be observed deterministically.
void holdApplicationLogWriter(bool held);

// Number of lines waiting in the queue.
int applicationLogQueuedLines();

}  // namespace tavrin::detail
