/*
 * Watches for any run of given code ranges by taking the execute right from their pages and
 * catching the first fetch in a vectored exception handler. ArmCodeWatch notes the module's loader
 * entries, saves each range's protection in a fixed table and removes execute. OnFault asks
 * DecideWatchFault whose fault it is, records the first run in gRun, disarms and restores the
 * protection so the code runs on. A fault at a loader entry disarms without counting and sets
 * gRearm, which KeepCodeWatch uses to protect again under the loader lock. DisarmCodeWatch
 * restores the protection and returns the run, if any.
 */
#include "checker/win/CodeWatch.h"

#include <atomic>

#include "checker/core/Analysis.h"
#include "checker/win/CallbackLog.h"
#include "checker/win/System.h"
#include "checker/core/WatchFault.h"
#include "driver/Guard.h"
#include "helpers/Address.h"
#include "helpers/OwnedHandle.h"

namespace child {
namespace {

// A watched range and the protection it had.
struct Region {
    void* base = nullptr;
    SIZE_T size = 0;
    DWORD protection = 0;
};

// Written by the checker's thread while no watch is armed, read by the
// handler on any thread at any time: a fixed table, so a reader never meets
// memory being moved or freed.
constexpr int kMaxRegions = 64;
// Only the first gRegionCount entries count; any entries past it are left over from an earlier
// watch.
Region gRegionTable[kMaxRegions];
std::atomic<int> gRegionCount{0};

struct Regions {
    const Region* begin() const { return gRegionTable; }
    const Region* end() const { return gRegionTable + gRegionCount.load(); }
    bool empty() const { return gRegionCount.load() == 0; }
};
// An empty view over the globals, so each range-for reads the current count rather than one taken
// at arming.
constexpr Regions gRegions;
std::atomic<bool> gArmed{false};
// Set only when a loader entry disarmed the watch; KeepCodeWatch clears it once it has protected
// the pages again.
std::atomic<bool> gRearm{false}; // a loader notification ran unwatched
// Set when a loader entry disarmed the watch, so some span went unwatched; cleared only by the
// next ArmCodeWatch.
std::atomic<bool> gGaps{false};
std::atomic<bool> gEverArmed{false};
std::atomic<bool> gRan{false};
// Filled only by the one thread whose exchange of gArmed returned true, so two threads never write
// it at once.
CodeRun gRun;
// Arming time, from which gRun.ms is measured.
double gArmedAt = 0;
// What the loader calls in the image: its entry point and TLS callbacks.
constexpr int kMaxEntries = 16;
const void* gEntries[kMaxEntries] = {};
int gEntryCount = 0;

bool IsEntry(const void* address) {
    for (int i = 0; i < gEntryCount; ++i) {
        if (gEntries[i] == address) {
            return true;
        }
    }
    return false;
}

// Reads the module's PE headers in memory: the entry point is base plus its relative address,
// while the TLS callback array holds absolute addresses and ends at a null entry. At most 16 are
// kept; a null module, as in CodeWatchWorks, notes none.
void NoteEntries(HMODULE module) {
    gEntryCount = 0;
    if (!module) {
        return;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->OptionalHeader.AddressOfEntryPoint) {
        gEntries[gEntryCount++] =
            reinterpret_cast<const void*>(base + nt->OptionalHeader.AddressOfEntryPoint);
    }
    const IMAGE_DATA_DIRECTORY& tls = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (!tls.VirtualAddress || tls.Size < sizeof(IMAGE_TLS_DIRECTORY)) {
        return;
    }
    const auto* directory = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(base + tls.VirtualAddress);
    const auto* callbacks = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(
        static_cast<std::uintptr_t>(directory->AddressOfCallBacks));
    for (int i = 0; callbacks && callbacks[i] && gEntryCount < kMaxEntries; ++i) {
        gEntries[gEntryCount++] = reinterpret_cast<const void*>(callbacks[i]);
    }
}

// With the thread id, the creation time tells a thread apart from a later one given the same id; 0
// if it cannot be read.
std::uint64_t CreationTime(HANDLE thread) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
        return 0;
    }
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Only the low byte holds the basic protection, and modifier bits above it are kept:
// PAGE_EXECUTE_READ with PAGE_GUARD becomes PAGE_READONLY with PAGE_GUARD. A protection without
// execute comes back unchanged, which Protect uses to skip such regions.
DWORD WithoutExecute(DWORD protection) {
    switch (protection & 0xFF) {
    case PAGE_EXECUTE:
        return PAGE_NOACCESS | (protection & ~0xFFu);
    case PAGE_EXECUTE_READ:
        return PAGE_READONLY | (protection & ~0xFFu);
    case PAGE_EXECUTE_READWRITE:
        return PAGE_READWRITE | (protection & ~0xFFu);
    case PAGE_EXECUTE_WRITECOPY:
        return PAGE_WRITECOPY | (protection & ~0xFFu);
    default:
        return protection;
    }
}

bool InRegions(const Region* first, int count, const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (const Region* r = first; r != first + count; ++r) {
        const auto base = reinterpret_cast<std::uintptr_t>(r->base);
        // Half-open: a range at 0x1000 of size 0x2000 holds 0x1000 up to 0x2FFF.
        if (at >= base && at < base + r->size) {
            return true;
        }
    }
    return false;
}

bool Watched(const void* address) {
    return InRegions(gRegionTable, gRegionCount.load(), address);
}

// The ranges of the last watch, kept after it ends: a fetch that faulted
// while it was on may reach the handler only afterwards.
Region gLastTable[kMaxRegions];
std::atomic<int> gLastCount{0};

bool WatchedBefore(const void* address) {
    return InRegions(gLastTable, gLastCount.load(), address);
}

// A failed query or an uncommitted page counts as not executable.
bool ExecutableNow(const void* address) {
    MEMORY_BASIC_INFORMATION info{};
    const DWORD executable =
        PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return VirtualQuery(address, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT &&
           (info.Protect & executable) != 0;
}

// Where a thread was last let run on after an illegal instruction on a page
// executable by then, so that a second one at the same place passes on. A
// fixed table by thread id: two threads sharing a slot cost at most one more
// retry, never a fault taken from real code.
constexpr int kRetrySlots = 64;
std::atomic<DWORD> gRetryThread[kRetrySlots];
std::atomic<const void*> gRetryAt[kRetrySlots];

bool RetriedHere(DWORD thread, const void* at) {
    // Slot is the id modulo 64: threads 4 and 68 share slot 4, and the later note replaces the
    // earlier one.
    const int slot = static_cast<int>(thread % kRetrySlots);
    return gRetryThread[slot].load() == thread && gRetryAt[slot].load() == at;
}

void NoteRetry(DWORD thread, const void* at) {
    const int slot = static_cast<int>(thread % kRetrySlots);
    // Address first, thread last: a reader that sees this thread's id also sees this address or
    // one stored later.
    gRetryAt[slot] = at;
    gRetryThread[slot] = thread;
}

// Failures are ignored: each range is tried in turn.
void Restore() {
    for (const Region& r : gRegions) {
        DWORD old = 0;
        VirtualProtect(r.base, r.size, r.protection, &old);
    }
}

// Takes no lock and allocates nothing: the faulting thread may be anywhere
// in the driver.
LONG CALLBACK OnFault(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    watch::FaultRecord fault;
    fault.code = record.ExceptionCode;
    fault.parameters = record.NumberParameters;
    // Copies at most two parameters, while fault.parameters keeps the real count, which
    // IsFetchFault checks is at least 2 before reading info[1].
    for (DWORD i = 0; i < 2 && i < record.NumberParameters; ++i) {
        fault.info[i] = record.ExceptionInformation[i];
    }
    fault.address = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
    // Most exceptions stop here, before any memory query or table lookup.
    if (!watch::IsFetchFault(fault)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    watch::FaultPlace place;
    place.armedEver = gEverArmed.load();
    place.watched = Watched(record.ExceptionAddress);
    place.watchedBefore = WatchedBefore(record.ExceptionAddress);
    // Asked anew at the fault: another thread's handler may already have restored the page.
    place.executableNow = ExecutableNow(record.ExceptionAddress);
    const DWORD thread = GetCurrentThreadId();
    place.retriedHere = RetriedHere(thread, record.ExceptionAddress);
    switch (watch::DecideWatchFault(fault, place)) {
    case watch::WatchAction::PassOn:
        return EXCEPTION_CONTINUE_SEARCH;
    case watch::WatchAction::RunOn:
        // Only illegal instructions are noted: for an access violation on an executable page
        // DecideWatchFault gives RunOn without looking at retriedHere.
        if (fault.code == watch::kIllegalInstruction) {
            NoteRetry(thread, record.ExceptionAddress);
        }
        return EXCEPTION_CONTINUE_EXECUTION;
    case watch::WatchAction::Watched:
        break;
    }
    // The loader's calls of the entry point or a TLS callback disarm the watch without counting as
    // a run; gRearm lets KeepCodeWatch protect the pages again later.
    if (IsEntry(record.ExceptionAddress)) {
        // exchange lets only the first faulting thread act; a fault after disarming only restores.
        // A fault between Protect and gArmed being set in ArmCodeWatch is restored the same way
        // without being recorded.
        if (gArmed.exchange(false)) {
            gRearm = true;
            gGaps = true;
        }
    } else if (gArmed.exchange(false)) {
        gRun.thread = thread;
        // Kept with the id so StillRuns can tell this thread from a later one reusing the id.
        gRun.created = CreationTime(GetCurrentThread());
        gRun.onCheckerThread = gRun.thread == Log().checkerThread;
        gRun.at = record.ExceptionAddress;
        gRun.start = ThreadStartAddress(GetCurrentThread());
        gRun.ms = NowMs() - gArmedAt;
        gRan = true;
    }
    // Every thread that faults puts it back; whichever comes first, the
    // code runs on.
    Restore();
    return EXCEPTION_CONTINUE_EXECUTION;
}

void InstallHandler() {
    // A thread-safe static initialization adds the handler once per process; it is never removed.
    static const bool installed = [] {
        // First in line: the crash reporter must never see these faults.
        AddVectoredExceptionHandler(1, OnFault);
        return true;
    }();
    (void)installed;
}

// Walks each [first, end) range region by region with VirtualQuery, protecting each executable
// region from its own start up to end or the region's end, whichever is first. Example: a range
// 0x1000 to 0x5000 over regions 0x1000 to 0x3000 (execute-read) and 0x3000 to 0x6000 (read-write)
// keeps one entry at 0x1000 of size 0x2000. More than 64 regions are left executable. Returns
// false if nothing was protected or a protect failed.
bool Protect(const std::vector<std::pair<std::uintptr_t, std::uintptr_t>>& ranges) {
    // Zeroed first so a handler sees no entries while the table is rewritten, and the count is
    // published only after.
    gRegionCount = 0;
    int count = 0;
    for (const auto& [first, end] : ranges) {
        std::uintptr_t at = first;
        while (at < end) {
            MEMORY_BASIC_INFORMATION info{};
            if (VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) != sizeof info) {
                break;
            }
            const auto regionEnd =
                reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
            const std::uintptr_t stop = regionEnd < end ? regionEnd : end;
            const DWORD without = WithoutExecute(info.Protect);
            if (without != info.Protect && count < kMaxRegions) {
                Region& r = gRegionTable[count++];
                r.base = info.BaseAddress;
                r.size = stop - reinterpret_cast<std::uintptr_t>(info.BaseAddress);
                r.protection = info.Protect;
            }
            at = regionEnd;
        }
    }
    gRegionCount = count;
    // The last table gets the same zero, copy, publish order; it outlives DisarmCodeWatch, for
    // fetches that faulted while the watch was on but reach the handler later.
    gLastCount = 0;
    for (int i = 0; i < count; ++i) {
        gLastTable[i] = gRegionTable[i];
    }
    gLastCount = count;
    // Set before any page loses execute, so a fault from the first protected page already finds
    // armedEver.
    gEverArmed = true;
    for (const Region& r : gRegions) {
        DWORD old = 0;
        // One failed protect restores every range and leaves the watch disarmed.
        if (!VirtualProtect(r.base, r.size, WithoutExecute(r.protection), &old)) {
            Restore();
            gRegionCount = 0;
            return false;
        }
    }
    return !gRegions.empty();
}

} // namespace

void ArmCodeWatch(const CodeRanges& code, HMODULE module) {
    InstallHandler();
    NoteEntries(module);
    gRan = false;
    gRearm = false;
    gGaps = false;
    gRun = CodeRun{};
    gArmedAt = NowMs();
    if (Protect(code.ranges)) {
        gArmed = true;
    }
}

void KeepCodeWatch() {
    // Only after a loader entry disarmed the watch, and only while no run has been recorded.
    if (!gRearm.load() || gRan.load()) {
        return;
    }
    // Notifications run under the loader's lock: holding it, none is under
    // way. Only tried: a notification may itself wait for this thread.
    using LockFn = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
    using UnlockFn = LONG(NTAPI*)(ULONG, ULONG_PTR);
    static const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    static const auto lock = reinterpret_cast<LockFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    static const auto unlock = reinterpret_cast<UnlockFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    constexpr ULONG kTryOnly = 2;
    constexpr ULONG kAcquired = 1;
    ULONG disposition = 0;
    ULONG_PTR cookie = 0;
    // If the lock is busy the function returns with gRearm still set, so a later call tries again.
    if (!lock || !unlock || lock(kTryOnly, &disposition, &cookie) != 0 ||
        disposition != kAcquired) {
        return;
    }
    gRearm = false;
    bool protectedAll = true;
    for (const Region& r : gRegions) {
        DWORD old = 0;
        // Every range is tried even after one fails; any failure restores all and leaves the watch
        // disarmed.
        protectedAll =
            VirtualProtect(r.base, r.size, WithoutExecute(r.protection), &old) && protectedAll;
    }
    if (protectedAll) {
        gArmed = true;
    } else {
        Restore();
    }
    unlock(0, cookie);
}

std::optional<CodeRun> DisarmCodeWatch() {
    // gArmed is cleared before the pages are restored, so a fault during disarming restores
    // without being recorded; once the count is zeroed, late faults are still recognized through
    // the last table.
    gArmed = false;
    gRearm = false;
    Restore();
    gRegionCount = 0;
    if (!gRan.load()) {
        return std::nullopt;
    }
    return gRun;
}

bool CodeWatchWorks() {
    // Checked once per process: a fresh page holding one return instruction is made executable,
    // watched as a one-byte range and called; the watch works only if the handler recorded that
    // run.
    static const bool works = [] {
        void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!page) {
            return false;
        }
        static_cast<unsigned char*>(page)[0] = 0xC3; // ret
        DWORD old = 0;
        bool caught = false;
        if (VirtualProtect(page, 4096, PAGE_EXECUTE_READ, &old)) {
            FlushInstructionCache(GetCurrentProcess(), page, 4096);
            CodeRanges code;
            const auto first = reinterpret_cast<std::uintptr_t>(page);
            code.ranges.emplace_back(first, first + 1);
            ArmCodeWatch(code, nullptr);
            // Guarded: should the fault reach past the handler, it is only
            // a watch that does not work here.
            std::string fault;
            InvokeGuarded([](void* p) { reinterpret_cast<void (*)()>(p)(); }, page, fault);
            caught = DisarmCodeWatch().has_value();
        }
        VirtualFree(page, 0, MEM_RELEASE);
        return caught;
    }();
    return works;
}

bool CodeWatchHadGaps() {
    return gGaps.load();
}

bool StillRuns(const CodeRun& run) {
    // Counts as running only if the thread opens, has not exited, and has the creation time noted
    // at the fault, so a newer thread reusing the id does not count.
    const OwnedHandle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, run.thread));
    DWORD code = 0;
    return thread.Valid() && GetExitCodeThread(thread.Get(), &code) && code == STILL_ACTIVE &&
           CreationTime(thread.Get()) == run.created;
}

// Names the thread (the calling thread, or its id with its start address and module when known),
// then the address that ran and the milliseconds since the watch was armed.
std::string DescribeCodeRun(const CodeRun& run) {
    std::string who;
    if (run.onCheckerThread) {
        who = "the calling thread";
    } else {
        const std::string module = ModuleNameAt(run.start);
        who = "thread " + std::to_string(run.thread) +
              (run.start ? " (started at " + HexAddress(run.start) +
                               (module.empty() ? "" : " in " + module) + ")"
                         : "");
    }
    const std::string module = ModuleNameAt(run.at);
    return who + " ran the driver's code at " + HexAddress(run.at) +
           (module.empty() ? "" : " in " + module) + " " + Milliseconds(run.ms) +
           " after PelvarFree returned";
}

} // namespace child
