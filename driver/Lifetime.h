#pragma once
// The order every host keeps with the driver: the library loaded by its full
// path, GetCallBack given the callback when it is exported, the commands, then
// PelvarFree when it is exported, and the library unloaded only after a
// PelvarFree that returned (or that there is none): after a PelvarFree that
// failed, unloading could pull the code from under the driver's own threads,
// so the library stays loaded until the process ends.
//
// The host says how each step runs (its guard, what it reports, what it
// measures); these functions say which step comes when.
#include <windows.h>

#include <functional>

#include "driver/Exports.h"

struct DriverSteps {
    // Loads the library; nullptr when it could not (the error is the host's
    // to read).
    std::function<HMODULE()> load;
    // Each call says whether it returned.
    std::function<bool(pelvar::GetCallBackFn)> getCallBack;
    std::function<bool(pelvar::FreeFn)> free;
    std::function<void(HMODULE)> unload;
};

enum class DriverOpened {
    NotLoaded,
    Registered,         // GetCallBack took the callback
    WithoutGetCallBack, // not exported: the host gets no deposit notices
    RegistrationFailed, // it did not return; the library stays loaded
};

// Loads the library into library and registers the callback.
DriverOpened OpenDriver(HMODULE& library, const DriverSteps& steps);

// Calls PelvarFree when it is exported; whether the library may be unloaded
// now (false: it must stay loaded).
bool FreeDriver(HMODULE library, const DriverSteps& steps);

// PelvarFree, then the unload it allows. library is null afterwards either
// way: a library that must stay loaded is forgotten, never unloaded. Whether
// it was unloaded.
bool CloseDriver(HMODULE& library, const DriverSteps& steps);
