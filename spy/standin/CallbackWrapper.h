#pragma once
// The host's callback as the vendor gets it: the stand-in's wrapper counts
// each callback and its text, then calls the host's, reached through a small
// piece of code that outlives the stand-in.
#include "driver/Exports.h"

namespace spy {

// At load: the piece of code the vendor is given.
void MakeCallbackThunk();
// At unload: from now on the piece of code leads straight to the host's
// callback, because a vendor never told PelvarFree keeps calling.
void HandCallbackToHost();

} // namespace spy
