#pragma once
// The host's releases of the strings the driver handed out, seen through
// the import entries of SysFreeString the release watch points at a hook,
// and the set of out-variable strings not yet released.
#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <string>

namespace spy {

// At the first export call; false with the reason when nothing is watched.
bool StartReleaseWatch(std::string& why);
// At unload, before the stand-in's code goes away.
void StopReleaseWatch();
bool ReleasesWatched();

// An out-variable string the driver handed out, remembered to be matched
// with its release.
void HandedOut(BSTR text);
// Strings handed out and not released; the tally lock must be held.
std::uint64_t UnreleasedLocked();

} // namespace spy
