/*
 * Puts the host's load, registration, free and unload steps in a fixed order, with the host
 * supplying each step through DriverSteps. OpenDriver and CloseDriver share the library handle by
 * reference.
 */
#include "driver/Lifetime.h"

DriverOpened OpenDriver(HMODULE& library, const DriverSteps& steps) {
    // library is set before any check, so after RegistrationFailed the caller still holds the
    // loaded handle to close.
    library = steps.load();
    if (!library) {
        return DriverOpened::NotLoaded;
    }
    const auto getCallBack = pelvar::LookUp(library, pelvar::kGetCallBack);
    if (!getCallBack) {
        return DriverOpened::WithoutGetCallBack;
    }
    return steps.getCallBack(getCallBack) ? DriverOpened::Registered
                                          : DriverOpened::RegistrationFailed;
}

bool FreeDriver(HMODULE library, const DriverSteps& steps) {
    const auto free = pelvar::LookUp(library, pelvar::kPelvarFree);
    return !free || steps.free(free);
}

bool CloseDriver(HMODULE& library, const DriverSteps& steps) {
    if (!library) {
        return false;
    }
    // The host's calls look the export up in library: it is forgotten only
    // once PelvarFree is over.
    const bool mayUnload = FreeDriver(library, steps);
    const HMODULE closing = library;
    library = nullptr;
    if (mayUnload) {
        steps.unload(closing);
    }
    return mayUnload;
}
