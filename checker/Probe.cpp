#include "checker/Probe.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <cstring>

#include "helpers/Ansi.h"
#include "helpers/OwnedHandle.h"

namespace {

using Handle = OwnedHandle;

constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// True when [address, address + size) is committed, readable memory.
bool Readable(const void* address, std::size_t size, MEMORY_BASIC_INFORMATION* first = nullptr) {
    auto at = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t end = at + size;
    if (end < at) {
        return false;
    }
    bool firstRegion = true;
    while (at < end) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) != sizeof info) {
            return false;
        }
        if (firstRegion && first) {
            *first = info;
        }
        firstRegion = false;
        if (info.State != MEM_COMMIT || (info.Protect & kReadable) == 0 ||
            (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
            return false;
        }
        at = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

std::string HexAddress(const void* address) {
    char text[32];
    wsprintfA(text, sizeof(void*) == 8 ? "0x%016I64x" : "0x%08I64x",
              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

// The heap block that starts at base, in any heap of the process; its size.
bool HeapBlock(const void* base, std::size_t& size) {
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    for (DWORD i = 0; i < count && i < 256; ++i) {
        if (HeapValidate(heaps[i], 0, base)) {
            const SIZE_T bytes = HeapSize(heaps[i], 0, base);
            if (bytes != static_cast<SIZE_T>(-1)) {
                size = bytes;
                return true;
            }
        }
    }
    return false;
}

} // namespace

FloatingPointControl ReadFloatingPointControl() {
    FloatingPointControl state;
    asm volatile("fnstcw %0" : "=m"(state.x87));
    asm volatile("stmxcsr %0" : "=m"(state.mxcsr));
    return state;
}

std::vector<DWORD> ThreadIds() {
    std::vector<DWORD> ids;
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
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
        return count;
    }
    // Handle values are multiples of four, handed out from the bottom;
    // stop after a long run of unused ones.
    constexpr std::uintptr_t kGiveUpAfter = 256;
    std::uint64_t found = 0;
    std::uintptr_t sinceLast = 0;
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

std::string ModuleNameAt(const void* address) {
    HMODULE module = nullptr;
    if (!address || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                            GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                        static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    wchar_t path[MAX_PATH * 2] = {};
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH * 2);
    std::wstring name(path, length);
    const std::size_t slash = name.find_last_of(L"\\/");
    return WideToUtf8(slash == std::wstring::npos ? name : name.substr(slash + 1));
}

StringInspection InspectString(BSTR text) {
    StringInspection result;
    if (!text) {
        result.proper = true;
        result.null = true;
        return result;
    }
    const auto* prefix = reinterpret_cast<const unsigned char*>(text) - sizeof(std::uint32_t);
    MEMORY_BASIC_INFORMATION info{};
    if (!Readable(prefix, sizeof(std::uint32_t), &info)) {
        result.problem = "points to " + HexAddress(text) + ", which is not readable memory";
        return result;
    }
    if (info.Type == MEM_IMAGE) {
        const std::string module = ModuleNameAt(text);
        result.problem = "points into the image of " + (module.empty() ? "a module" : module) +
                         " at " + HexAddress(text) + ", not into a heap allocation";
    } else if (info.Type == MEM_MAPPED) {
        result.problem = "points into a mapped file view at " + HexAddress(text) +
                         ", not into a heap allocation";
    }
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, prefix, sizeof bytes);
    if (bytes % 2 != 0) {
        result.problem = "has an odd byte length " + std::to_string(bytes) +
                         (result.problem.empty() ? "" : "; it " + result.problem);
        return result;
    }
    const std::size_t units = bytes / 2;
    if (!Readable(text, bytes + sizeof(wchar_t))) {
        result.problem =
            "claims " + std::to_string(units) + " characters, which run past readable memory";
        return result;
    }
    result.text.assign(reinterpret_cast<const char16_t*>(text), units);
    if (!result.problem.empty()) {
        return result;
    }
    if (text[units] != L'\0') {
        result.problem = "has no zero after its " + std::to_string(units) + " characters";
        return result;
    }
    // The allocation holds the length prefix (on 64-bit after 4 bytes of
    // padding), the characters and the zero.
    std::size_t size = 0;
    const unsigned char* base = nullptr;
    for (std::size_t offset : {sizeof(std::uint32_t), 2 * sizeof(std::uint32_t)}) {
        const unsigned char* candidate = reinterpret_cast<const unsigned char*>(text) - offset;
        if (Readable(candidate, offset) && HeapBlock(candidate, size)) {
            base = candidate;
            break;
        }
    }
    if (!base) {
        result.problem = "at " + HexAddress(text) +
                         " is not a heap allocation (not made by SysAllocString): freeing it "
                         "corrupts the heap";
        return result;
    }
    result.allocationBytes = size;
    const std::size_t needed =
        static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(text) - base) + bytes + 2;
    if (size < needed) {
        result.problem = "claims " + std::to_string(units) + " characters, but its allocation of " +
                         std::to_string(size) + " bytes holds fewer";
        return result;
    }
    result.proper = true;
    return result;
}
