#pragma once
// Whether a callback's argument is a proper automation string, fast enough
// for a flood: the memory is touched under the fault guard instead of asked
// about page by page (each such question is a round trip to the system, and
// under Wine a slow one), and the heap is asked whether the block exists.
#include <windows.h>
#include <oleauto.h>

#include <string_view>

struct QuickInspection {
    bool proper = false;
    // The characters, valid while the driver keeps the string; empty unless
    // the memory was readable.
    std::u16string_view text;
};

QuickInspection InspectQuickly(BSTR text);
