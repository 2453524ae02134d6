// Nothing of the session starts here: the vendor is loaded and the trace
// opened at the first export call, outside the loader lock.
#include <windows.h>

#include "spy/standin/Session.h"

#if defined(__GLIBCXX__)
// Defined by the statically linked C++ runtime, declared in none of its
// headers: frees the emergency exception pool it allocates from the process
// heap at load, which nothing else frees.
namespace __gnu_cxx {
void __freeres();
}
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(instance);
        spy::OnLoad(instance);
        break;
    case DLL_PROCESS_DETACH:
        // reserved is non-null when the process is ending: its other
        // threads are gone, nothing may wait for them.
        spy::OnUnload(reserved != nullptr);
#if defined(__GLIBCXX__)
        // Only a real unload gives the pool back: at process end another
        // thread may have been stopped in the middle of a throw, and the
        // heap goes with the process anyway.
        if (reserved == nullptr) {
            __gnu_cxx::__freeres();
        }
#endif
        break;
    default:
        break;
    }
    return TRUE;
}
