#pragma once
// Small pieces of code the stand-in hands out that may be run after it is
// gone: the callback the vendor is given (a vendor never told PelvarFree
// keeps calling it), and the FreeLibrary the host's import entries lead to
// (the host's call goes on into the system's FreeLibrary, which unloads the
// stand-in, and returns from there straight to the host). They live in one
// block per process, kept from load to load, on a page of their own that is
// executable and read-only once written; what they jump through is on a
// separate writable page.
#include <cstdint>

namespace spy {

// At load: callback leads to the stand-in's wrapper, beforeFreeLibrary is
// called with the module the host frees before the real FreeLibrary runs.
// False when the pages cannot be had: the vendor then gets the wrapper
// itself and the host's FreeLibrary is not watched.
bool MakeThunks(void* callback, void* beforeFreeLibrary, void* realFreeLibrary);
// What the vendor is given instead of the host's callback; null without thunks.
void* CallbackThunk();
// What the host's import entries of FreeLibrary lead to; null without thunks.
void* FreeLibraryThunk();
// At unload: the callback leads straight to the host's, FreeLibrary
// straight to the system's. The callback's thunk stays for a vendor at
// vendorBase that stays loaded by a reference of its own and may still call
// back; a later load of the process takes it once that vendor is gone.
void EndThunks(void* hostCallback, std::uintptr_t vendorBase);

} // namespace spy
