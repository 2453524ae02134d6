#pragma once
// The host's callback as the vendor gets it: the stand-in's wrapper counts
// each callback and its text, then calls the host's, reached through a small
// piece of code that outlives the stand-in (see Thunks.h).
#include "driver/Exports.h"

namespace spy {

// The wrapper, where the callback's piece of code leads while the stand-in
// is loaded.
void* Wrapper();
// The host's latest callback, where it leads after.
void* LastHostCallback();

} // namespace spy
