#pragma once
// The host's releases of the strings the driver handed out, seen through
// the import entries of SysFreeString the release watch points at a hook,
// and the set of out-variable strings not yet released.
#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <string>

namespace spy {

// At load, under the loader lock: the import entries of SysFreeString of the
// modules already there lead to the release hook, those of FreeLibrary to
// freeLibraryHook (when not null), before the host's code runs on with a
// stand-in it could have read them for.
void BeginReleaseWatch(void* freeLibraryHook);
// At the first export call, once the vendor is loaded (it and the DLLs it
// brings are left alone): writes the watch line (with why nothing is
// watched) and the watch-gap lines of the modules that cannot be.
void StartReleaseWatch();
// At each export call (late: the host's code may have read a new module's
// entries before) and after each load of the host's: the modules loaded
// since are watched too.
void WatchNewModules(bool late);
// At unload, before the stand-in's code goes away; false when an entry
// could not be put back.
bool StopReleaseWatch();
bool ReleasesWatched();

// An out-variable string the driver handed out at the return of call seq,
// remembered until its release. Returns the earlier call that handed out the
// same pointer when its release has not been seen (0: none), decided under
// the lock the release hook takes before the real release.
std::int64_t HandedOut(BSTR text, long seq);
// Strings handed out and not released; the tally lock must be held.
std::uint64_t UnreleasedLocked();

} // namespace spy
