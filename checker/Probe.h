#pragma once
// What the child reads off its own process: threads, committed memory,
// handles and the floating-point control state.
#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checker/Analysis.h"
#include "contract/StringInspection.h"
#include "helpers/Address.h"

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
