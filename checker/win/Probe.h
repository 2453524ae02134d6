#pragma once
// What the child reads off its own process: threads, committed memory,
// handles and the floating-point control state.
#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checker/core/Analysis.h"
#include "contract/StringInspection.h"
#include "helpers/Address.h"

FloatingPointControl ReadFloatingPointControl();

// Ids of this process's threads.
std::vector<DWORD> ThreadIds();
// Where a thread started, "0x... in Foo.dll" or "0x..."; empty if unknown.
std::string ThreadStart(DWORD threadId);
// The start address the thread was created with; null if unknown. Takes no
// lock and allocates nothing (the exception handler calls it).
const void* ThreadStartAddress(HANDLE thread);

// A thread as the system tells them apart: an id is reused once a thread
// has ended, the id with its creation time is not.
struct ThreadIdentity {
    DWORD id = 0;
    std::uint64_t created = 0;
    bool operator==(const ThreadIdentity&) const = default;
};
std::vector<ThreadIdentity> Threads();

// The executable sections of a loaded image.
struct CodeRanges {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges; // [first, end)
    bool Holds(const void* address) const;
};
CodeRanges ImageCode(HMODULE module);

// Whether a thread runs code of the image now: its start address, its
// current instruction or a return address on its stack lies in code. It is
// suspended while its stack is read.
struct ThreadCode {
    bool alive = false;
    bool inImage = false;
    std::string start; // "0x... in Foo.dll"
    std::string startModulePath;
    std::string where; // what placed it in the image: "its start address" ...
};
ThreadCode InspectThread(const ThreadIdentity& thread, const CodeRanges& code);

// Whether a module's path lies in the system's folder.
bool IsSystemModule(const std::string& path);

// Bytes of committed private memory (a walk of the address space: it
// works where the system's own counters read 0).
std::uint64_t CommittedPrivateBytes();
std::uint64_t WorkingSetBytes();
// Open handles of this process; counted by probing where the system's count
// reads 0.
std::uint64_t HandleCount();
