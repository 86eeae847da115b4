/*
 * Gives the abstract switcher interface its one out-of-line member, a defaulted destructor.
 */
#include "switchers/switcher_device.h"

namespace tavrin {

SwitcherDevice::~SwitcherDevice() = default;

}  // namespace tavrin
