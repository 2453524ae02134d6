#pragma once
// Whether a callback's argument is a proper automation string, fast enough
// for a flood: the memory is touched under the fault guard instead of asked
// about page by page (each such question is a round trip to the system, and
// under Wine a slow one), and the heap is asked whether the block exists.
#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <string_view>

struct QuickInspection {
    bool proper = false;
    // The characters, valid while the driver keeps the string; empty unless
    // the memory was readable.
    std::u16string_view text;
};

QuickInspection InspectQuickly(BSTR text);

// Copies bytes from memory the host handed over, under the fault guard: a
// bad pointer of the host's faults where the vendor reads it, never in the
// stand-in. False when it could not be read.
bool ReadGuarded(const void* from, void* into, std::size_t bytes);
