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

// A callback's argument as a flood can afford: the length prefix and at most
// maxUnits characters copied under one fault guard and the zero after them
// looked at; the heap is asked whether the block exists only when heapCheck.
struct CallbackArgument {
    bool proper = false;
    std::size_t copied = 0; // units in the copy; 0 unless readable and of even length
    bool filled = false;    // the text has at least maxUnits units: the copy holds maxUnits
};
CallbackArgument CopyCallbackArgument(BSTR text, char16_t* into, std::size_t maxUnits,
                                      bool heapCheck);

// The callback's copy can do without a guard frame of its own once the
// stand-in's vectored handler, which sees every fault first, hands faults
// of that copy to ResumeQuickCopy: a frame saves and restores the
// floating-point state, which costs more than the copy of a callback.
void UseQuickCopy(bool handlerInstalled);
// True (and the context set to resume after the copy, as failed) when the
// fault is the quick copy's.
bool ResumeQuickCopy(EXCEPTION_POINTERS* pointers);

// Copies bytes from memory the host handed over, under the fault guard: a
// bad pointer of the host's faults where the vendor reads it, never in the
// stand-in. False when it could not be read.
bool ReadGuarded(const void* from, void* into, std::size_t bytes);
