/*
 * Reads the child's own process state on demand: the x87 and SSE floating-point control words, the
 * ids and start addresses of this process's threads, committed private memory, working set size
 * and the open handle count. Each function works alone and rereads the system on every call. The
 * only state kept between calls is the ntdll query pointer that ThreadStart caches. Snapshot and
 * thread handles are held in OwnedHandle for the length of one call.
 */
#include "checker/Probe.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <cstring>

#include "helpers/Address.h"
#include "helpers/OwnedHandle.h"

namespace {

using Handle = OwnedHandle;

} // namespace

// fnstcw stores the x87 control word without first waiting on pending exceptions, and stmxcsr
// stores the SSE control and status register; both write straight into the struct, so reading
// changes neither.
FloatingPointControl ReadFloatingPointControl() {
    FloatingPointControl state;
    asm volatile("fnstcw %0" : "=m"(state.x87));
    asm volatile("stmxcsr %0" : "=m"(state.mxcsr));
    return state;
}

std::vector<DWORD> ThreadIds() {
    std::vector<DWORD> ids;
    // A thread snapshot lists every thread on the system whatever process id is passed, which is
    // why the owner filter below is needed.
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot.Valid()) {
        return ids;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot.Get(), &entry); more;
         more = Thread32Next(snapshot.Get(), &entry)) {
        if (entry.th32OwnerProcessID == self) {
            ids.push_back(entry.th32ThreadID);
        }
    }
    return ids;
}

std::string ThreadStart(DWORD threadId) {
    using QueryFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    // Static, so the lookup runs once per process; if the export is missing, every call returns
    // empty.
    static const auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    if (!query) {
        return {};
    }
    Handle thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId));
    if (!thread.Valid()) {
        return {};
    }
    constexpr int kThreadQuerySetWin32StartAddress = 9;
    void* start = nullptr;
    // The query returns a status where any nonzero value is failure; a null start address is
    // treated as unknown too.
    if (query(thread.Get(), kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) != 0 ||
        !start) {
        return {};
    }
    const std::string module = ModuleNameAt(start);
    return HexAddress(start) + (module.empty() ? "" : " in " + module);
}

std::uint64_t CommittedPrivateBytes() {
    std::uint64_t total = 0;
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    // Walks from the lowest to the highest user address one region at a time; each VirtualQuery
    // describes a run of pages that share a state, so stepping by RegionSize visits each region
    // once.
    auto at = reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress);
    const auto end = reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress);
    while (at < end) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) != sizeof info) {
            break;
        }
        // Reserved pages and image or mapped-file pages are left out; only committed private pages
        // count.
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) {
            total += info.RegionSize;
        }
        const std::uintptr_t next =
            reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
        // Stops on a zero-sized region or on wraparound, either of which would otherwise loop
        // forever.
        if (next <= at) {
            break;
        }
        at = next;
    }
    return total;
}

std::uint64_t WorkingSetBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        return 0;
    }
    return counters.WorkingSetSize;
}

std::uint64_t HandleCount() {
    DWORD count = 0;
    // A reported count of zero falls through to the probe, the same as a failed call.
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
        return count;
    }
    // Handle values are multiples of four, handed out from the bottom;
    // stop after a long run of unused ones.
    constexpr std::uintptr_t kGiveUpAfter = 256;
    std::uint64_t found = 0;
    std::uintptr_t sinceLast = 0;
    // Example: live handles at 4, 8 and 40 only give found 3, with the loop ending once values 44
    // through 1064 have all failed; a gap of 256 or more unused values hides any handle beyond it.
    for (std::uintptr_t value = 4; sinceLast < kGiveUpAfter; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++found;
            sinceLast = 0;
        } else {
            ++sinceLast;
        }
    }
    return found;
}
