#pragma once
// What the child reads off its own process: threads, committed memory,
// handles, the floating-point control state, and whether a string the
// driver handed over is a proper automation string.
#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checker/Analysis.h"

FloatingPointControl ReadFloatingPointControl();

// Ids of this process's threads.
std::vector<DWORD> ThreadIds();
// Where a thread started, "0x... in Foo.dll" or "0x..."; empty if unknown.
std::string ThreadStart(DWORD threadId);

// Bytes of committed private memory (a walk of the address space: it
// works where the system's own counters read 0).
std::uint64_t CommittedPrivateBytes();
std::uint64_t WorkingSetBytes();
// Open handles of this process; counted by probing where the system's count
// reads 0.
std::uint64_t HandleCount();

// What a BSTR the driver stored into an output variable is.
struct StringInspection {
    bool proper = false; // safe to read and to free
    bool null = false;   // a null string: read as empty
    std::string problem; // why it is not proper
    std::u16string text; // its characters, when readable
    std::size_t allocationBytes = 0;
};
// Never frees and never faults: memory is checked before it is read.
StringInspection InspectString(BSTR text);

// The file name of the module holding address, or empty.
std::string ModuleNameAt(const void* address);
