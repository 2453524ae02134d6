/*
 * Reads the calling process's own state for the checks: its threads, the floating-point control
 * state, committed private memory, working set and handle count. Threads are named by id plus
 * creation time, so the ThreadIdentity values from Threads can be kept across a wait and handed to
 * InspectThread, which reopens each thread and drops it if the creation time no longer matches.
 * ImageCode turns a loaded module's executable sections into CodeRanges. InspectThread tests those
 * ranges against a thread's start address, its current instruction and the words on its stack,
 * suspending the thread while it reads. The address of NtQueryInformationThread is looked up from
 * ntdll once and kept in function-local statics.
 */
#include "checker/win/Probe.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <cwctype>

#include "helpers/Address.h"
#include "helpers/FloatingPointRegisters.h"
#include "helpers/OwnedHandle.h"

namespace {

using Handle = OwnedHandle;

} // namespace

FloatingPointControl ReadFloatingPointControl() {
    FloatingPointControl state;
    state.x87 = ReadX87ControlWord();
    state.mxcsr = ReadMxcsr();
    state.x87Depth = static_cast<std::uint8_t>(X87StackDepth());
    return state;
}

std::vector<DWORD> ThreadIds() {
    std::vector<DWORD> ids;
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    // A failed snapshot yields an empty list, so callers see no threads rather than an error.
    if (!snapshot.Valid()) {
        return ids;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    // A thread snapshot lists the threads of every process, so each entry is kept only when its
    // owner is this process.
    for (BOOL more = Thread32First(snapshot.Get(), &entry); more;
         more = Thread32Next(snapshot.Get(), &entry)) {
        if (entry.th32OwnerProcessID == self) {
            ids.push_back(entry.th32ThreadID);
        }
    }
    return ids;
}

namespace {

using QueryThreadFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

QueryThreadFn QueryThread() {
    // The static is initialised once; it stays null if ntdll lacks the export, and every caller
    // checks for that.
    static const auto query = reinterpret_cast<QueryThreadFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    return query;
}

// Only compared with the system's folder: what is not ASCII reads as '?'.
std::string ModulePathAt(const void* address) {
    std::string out;
    for (const wchar_t c : ModuleFilePathAt(address)) {
        // For example, a path ending in "é.dll" becomes "?.dll". IsSystemModule compares these
        // bytes one by one.
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

} // namespace

const void* ThreadStartAddress(HANDLE thread) {
    const QueryThreadFn query = QueryThread();
    constexpr int kThreadQuerySetWin32StartAddress = 9;
    void* start = nullptr;
    // Any nonzero status is a failure and yields null.
    if (!query ||
        query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) != 0) {
        return nullptr;
    }
    return start;
}

std::vector<ThreadIdentity> Threads() {
    std::vector<ThreadIdentity> threads;
    for (DWORD id : ThreadIds()) {
        // The creation time stays 0 when the thread cannot be opened or timed. InspectThread then
        // reads a real time that differs from 0 and reports the thread as not alive.
        ThreadIdentity identity{id, 0};
        Handle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id));
        FILETIME created{}, exited{}, kernel{}, user{};
        if (thread.Valid() && GetThreadTimes(thread.Get(), &created, &exited, &kernel, &user)) {
            identity.created =
                (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
        }
        threads.push_back(identity);
    }
    return threads;
}

bool CodeRanges::Holds(const void* address) const {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    // Each pair is half-open, so an address equal to end is outside that range.
    for (const auto& [first, end] : ranges) {
        if (at >= first && at < end) {
            return true;
        }
    }
    return false;
}

CodeRanges ImageCode(HMODULE module) {
    CodeRanges code;
    if (!module) {
        return code;
    }
    // A module handle is the image base, so the PE headers are read in place at base and at base
    // plus e_lfanew.
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) {
            const std::uintptr_t first = base + section->VirtualAddress;
            code.ranges.emplace_back(
                first, first + std::max<DWORD>(section->Misc.VirtualSize, section->SizeOfRawData));
        }
    }
    return code;
}

ThreadCode InspectThread(const ThreadIdentity& identity, const CodeRanges& code) {
    ThreadCode result;
    Handle thread(OpenThread(THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT,
                             FALSE, identity.id));
    if (!thread.Valid()) {
        return result;
    }
    FILETIME created{}, exited{}, kernel{}, user{};
    DWORD code32 = 0;
    // The thread counts only if it still runs and its creation time equals the one recorded. This
    // keeps a reused id from being taken for the old thread.
    if (!GetThreadTimes(thread.Get(), &created, &exited, &kernel, &user) ||
        ((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime) !=
            identity.created ||
        !GetExitCodeThread(thread.Get(), &code32) || code32 != STILL_ACTIVE) {
        return result; // ended, or its id now belongs to another thread
    }
    result.alive = true;
    const void* start = ThreadStartAddress(thread.Get());
    if (start) {
        const std::string module = ModuleNameAt(start);
        result.start = HexAddress(start) + (module.empty() ? "" : " in " + module);
        result.startModulePath = ModulePathAt(start);
    }
    // A start address inside the code settles the matter, so the thread is never suspended in that
    // case.
    if (start && code.Holds(start)) {
        result.inImage = true;
        result.where = "it started in the driver's code";
        return result;
    }
    // Nothing below may allocate while the thread is stopped: it may hold
    // the heap's lock.
    QueryThreadFn query = QueryThread();
    // Only teb is used: the second field, whose NT_TIB gives the stack's top. It is read before
    // the suspend.
    struct {
        LONG exitStatus;
        void* teb;
        void* rest[4];
    } basic{};
    constexpr int kThreadBasicInformation = 0;
    NT_TIB* tib = nullptr;
    if (query && query(thread.Get(), kThreadBasicInformation, &basic, sizeof basic, nullptr) == 0) {
        tib = static_cast<NT_TIB*>(basic.teb);
    }
    // If the suspend fails, the result has alive set and inImage clear.
    if (SuspendThread(thread.Get()) == static_cast<DWORD>(-1)) {
        return result;
    }
    CONTEXT context{};
    // CONTEXT_CONTROL is enough here: it carries the instruction and stack pointers.
    context.ContextFlags = CONTEXT_CONTROL;
    if (GetThreadContext(thread.Get(), &context)) {
#if defined(_WIN64)
        const std::uintptr_t ip = context.Rip;
        std::uintptr_t sp = context.Rsp;
#else
        const std::uintptr_t ip = context.Eip;
        std::uintptr_t sp = context.Esp;
#endif
        if (code.Holds(reinterpret_cast<const void*>(ip))) {
            result.inImage = true;
            result.where = "its current instruction is in the driver's code";
        } else if (tib) {
            const auto top = reinterpret_cast<std::uintptr_t>(tib->StackBase);
            // The live part of the stack only, at most 1 MiB of it.
            constexpr std::uintptr_t kMostBytes = 1 << 20;
            // The stack pointer is aligned down to the pointer size, so on 64-bit 0x7FF013 becomes
            // 0x7FF010.
            sp &= ~(sizeof(void*) - 1);
            // Example: with sp 0x100000 and top 0x300000, end is 0x200000. If top is at or below
            // sp, end is top and the loop never runs.
            const std::uintptr_t end = top > sp && top - sp > kMostBytes ? sp + kMostBytes : top;
            for (std::uintptr_t at = sp; at + sizeof(void*) <= end; at += sizeof(void*)) {
                MEMORY_BASIC_INFORMATION info{};
                // Memory is checked at the first word and at each 4 KiB boundary. The walk stops
                // at an uncommitted or guard page before reading from it.
                if ((at & 0xFFF) == 0 || at == sp) {
                    if (VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) !=
                            sizeof info ||
                        info.State != MEM_COMMIT || (info.Protect & PAGE_GUARD)) {
                        break;
                    }
                }
                // Every aligned word is treated as a possible return address. Any stored value
                // that falls inside code counts.
                if (code.Holds(*reinterpret_cast<void* const*>(at))) {
                    result.inImage = true;
                    result.where = "a return address on its stack is in the driver's code";
                    break;
                }
            }
        }
    }
    // Reached on every path after a successful suspend, including when GetThreadContext fails.
    ResumeThread(thread.Get());
    return result;
}

bool IsSystemModule(const std::string& path) {
    wchar_t folder[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
    // The path must be longer than the folder, so that path[n] exists.
    if (n == 0 || n >= MAX_PATH || path.size() <= n) {
        return false;
    }
    for (UINT i = 0; i < n; ++i) {
        // The folder is lowercased only for ASCII characters. A '?' in the path never equals a
        // non-ASCII folder character, so such paths are not treated as system paths.
        const wchar_t a = folder[i] < 0x80 ? static_cast<wchar_t>(towlower(folder[i])) : folder[i];
        const wchar_t b = static_cast<wchar_t>(towlower(static_cast<unsigned char>(path[i])));
        if (a != b) {
            return false;
        }
    }
    // A separator must follow the prefix. This keeps "C:\Windowsx\a.dll" from matching
    // "C:\Windows", unless the folder itself ends in a backslash.
    return path[n] == '\\' || folder[n - 1] == L'\\';
}

std::string ThreadStart(DWORD threadId) {
    using QueryFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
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
    auto at = reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress);
    const auto end = reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress);
    // The walk goes region by region from the lowest to the highest application address and adds
    // only regions that are committed and private.
    while (at < end) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) != sizeof info) {
            break;
        }
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) {
            total += info.RegionSize;
        }
        const std::uintptr_t next =
            reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
        // Stops if a region would not move the walk forward, so the loop cannot run forever.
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
    // On failure the working set reads as 0.
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        return 0;
    }
    return counters.WorkingSetSize;
}

std::uint64_t HandleCount() {
    DWORD count = 0;
    // The system's count is used whenever it is nonzero; only a count of 0 leads to probing.
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
        return count;
    }
    // Handle values are multiples of four, handed out from the bottom;
    // stop after a long run of unused ones.
    constexpr std::uintptr_t kGiveUpAfter = 256;
    std::uint64_t found = 0;
    std::uintptr_t sinceLast = 0;
    // Probing ends after 256 invalid values in a row. Any handle beyond such a gap is not counted.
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
