// Nothing of the session starts here: the vendor is loaded and the trace
// opened at the first export call, outside the loader lock.
#include <windows.h>

#include "spy/standin/Session.h"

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
        break;
    default:
        break;
    }
    return TRUE;
}
