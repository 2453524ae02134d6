#include "spy/standin/Releases.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "spy/record/JsonLine.h"
#include "spy/record/PointerSet.h"
#include "spy/standin/HostFacts.h"
#include "spy/standin/ReleaseWatch.h"
#include "spy/standin/SessionState.h"

namespace spy {
namespace {

// Out-variable strings remembered until their release. The set decides
// whether a pointer the driver returns is still the host's, so it keeps
// every one; only a host that keeps millions of strings (and so has lost
// far more memory itself) reaches the limit, which the trace then says.
constexpr std::size_t kOutStringsKept = 1 << 22;

ReleaseWatch g_watch;
bool g_watching = false;
PointerSet g_outStrings(kOutStringsKept);
std::uint64_t g_outStringsForgotten = 0;
std::atomic<bool> g_overflowReported{false};

// The watch's own state, changed by a scan at an export call.
SRWLOCK g_scanLock = SRWLOCK_INIT;
bool g_begun = false;
// Set by the loader's notification when a module came or went.
std::atomic<bool> g_modulesChanged{false};
bool g_notified = false;
void* g_cookie = nullptr;
// Found at the load, written with the watch line at the first export call.
std::vector<ReleaseWatch::Gap> g_earlyGaps;
std::string g_why;

struct DllNotificationData {
    ULONG flags;
    const void* fullName;
    const void* baseName;
    void* base;
    ULONG size;
};
using DllNotification = void(CALLBACK*)(ULONG, const DllNotificationData*, void*);

// Modules the driver's side loaded (while the vendor is loaded, or on a
// thread inside a call to it and not in the host's callback): the driver's
// own, left alone like the vendor. Kept without a lock or an allocation, as
// the loader's notification may do nothing else.
constexpr std::size_t kDriverModules = 64;
std::atomic<void*> g_driverModules[kDriverModules];
std::atomic<std::size_t> g_driverModuleCount{0};

void* OwnSlot(DWORD slot) {
    // Only the slots in the thread's block: TlsGetValue is another module's.
    return slot < 64 ? ThreadSlots()[slot] : nullptr;
}

void CALLBACK OnDllNotification(ULONG reason, const DllNotificationData* data, void*) {
    constexpr ULONG kLoaded = 1;
    const bool driversSide = g_loadingVendor.load() ||
                             (OwnSlot(g_seqSlot) != nullptr && OwnSlot(g_callbackSlot) == nullptr);
    if (reason == kLoaded && data && driversSide) {
        const std::size_t at = g_driverModuleCount.fetch_add(1);
        if (at < kDriverModules) {
            g_driverModules[at].store(data->base);
        }
    }
    g_modulesChanged.store(true);
}

// The driver's modules seen since, left alone from now on.
void ExcludeDriversModules() {
    static std::size_t excluded = 0;
    const std::size_t count = std::min(g_driverModuleCount.load(), kDriverModules);
    for (; excluded < count; ++excluded) {
        if (void* base = g_driverModules[excluded].load()) {
            g_watch.Exclude(static_cast<HMODULE>(base));
        }
    }
}

void WriteGaps(const std::vector<ReleaseWatch::Gap>& gaps) {
    for (const ReleaseWatch::Gap& gap : gaps) {
        Record([&] {
            g_trace.Write(JsonLine("watch-gap")
                              .Number("t", TraceFile::Now())
                              .String("module", gap.module)
                              .String("why", gap.why)
                              .Finish());
        });
    }
}

void NoteRelease(BSTR text) {
    const DWORD tid = GetCurrentThreadId();
    if (SlotValue(g_callbackSlot) == text) {
        Record([&] {
            if (TallyHold hold; hold) {
                g_callbacks.AddReleased(tid);
                g_tallied.store(true, std::memory_order_release);
            }
            g_trace.Write(JsonLine("released-callback-string")
                              .Number("t", TraceFile::Now())
                              .Unsigned("tid", tid)
                              .String("ptr", Hex(text))
                              .Finish());
        });
        return;
    }
    TallyHold hold;
    if (!hold) {
        return;
    }
    if (g_outStrings.Erase(reinterpret_cast<std::uintptr_t>(text))) {
        g_releases.Add(reinterpret_cast<std::uintptr_t>(text), kPointerDigits);
        g_tallied.store(true, std::memory_order_release);
    }
}

void WINAPI ReleaseHook(BSTR text) {
    const DWORD error = GetLastError();
    if (text) {
        try {
            NoteRelease(text);
        } catch (...) {
            // The set could not grow: that release goes unseen.
        }
    }
    SetLastError(error);
    g_watch.Original()(text);
}

// The host's own loads: the modules they bring are watched before the host's
// code gets to them, so no entry is read before.
using LoadAFn = HMODULE(WINAPI*)(LPCSTR);
using LoadWFn = HMODULE(WINAPI*)(LPCWSTR);
using LoadExAFn = HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD);
using LoadExWFn = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD);
LoadAFn g_loadA = nullptr;
LoadWFn g_loadW = nullptr;
LoadExAFn g_loadExA = nullptr;
LoadExWFn g_loadExW = nullptr;

HMODULE Loaded(HMODULE module) {
    const DWORD error = GetLastError();
    WatchNewModules(false);
    SetLastError(error);
    return module;
}

HMODULE WINAPI LoadAHook(LPCSTR name) {
    return Loaded(g_loadA(name));
}
HMODULE WINAPI LoadWHook(LPCWSTR name) {
    return Loaded(g_loadW(name));
}
HMODULE WINAPI LoadExAHook(LPCSTR name, HANDLE file, DWORD flags) {
    return Loaded(g_loadExA(name, file, flags));
}
HMODULE WINAPI LoadExWHook(LPCWSTR name, HANDLE file, DWORD flags) {
    return Loaded(g_loadExW(name, file, flags));
}

} // namespace

void BeginReleaseWatch(void* freeLibraryHook) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto real = [&](const char* name) {
        return reinterpret_cast<void*>(GetProcAddress(kernel, name));
    };
    g_loadA = reinterpret_cast<LoadAFn>(real("LoadLibraryA"));
    g_loadW = reinterpret_cast<LoadWFn>(real("LoadLibraryW"));
    g_loadExA = reinterpret_cast<LoadExAFn>(real("LoadLibraryExA"));
    g_loadExW = reinterpret_cast<LoadExWFn>(real("LoadLibraryExW"));
    const std::vector<ReleaseWatch::Hook> others = {
        {real("FreeLibrary"), freeLibraryHook},
        {reinterpret_cast<void*>(g_loadA), reinterpret_cast<void*>(&LoadAHook)},
        {reinterpret_cast<void*>(g_loadW), reinterpret_cast<void*>(&LoadWHook)},
        {reinterpret_cast<void*>(g_loadExA), reinterpret_cast<void*>(&LoadExAHook)},
        {reinterpret_cast<void*>(g_loadExW), reinterpret_cast<void*>(&LoadExWHook)},
    };
    if (!g_watch.Begin(reinterpret_cast<void*>(&ReleaseHook), others, g_self, g_why)) {
        return;
    }
    // Modules loaded later are watched at the next export call: the loader
    // says when one came, before it binds its imports and under its lock,
    // where nothing else may be done.
    using RegisterFn = LONG(NTAPI*)(ULONG, DllNotification, void*, void**);
    const auto registerFn = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrRegisterDllNotification")));
    g_notified = registerFn && registerFn(0, &OnDllNotification, nullptr, &g_cookie) == 0;
    try {
        g_watch.Scan(g_earlyGaps, false);
    } catch (...) {
        g_modulesChanged.store(true);
    }
    g_begun = true;
}

void StartReleaseWatch() {
    std::vector<ReleaseWatch::Gap> gaps;
    if (g_begun) {
        AcquireSRWLockExclusive(&g_scanLock);
        try {
            g_watch.ExcludeVendor(g_vendor);
            ExcludeDriversModules();
            g_watch.Scan(gaps, true);
        } catch (...) {
            g_modulesChanged.store(true);
        }
        g_watching = g_watch.Watching(g_why);
        gaps.insert(gaps.begin(), g_earlyGaps.begin(), g_earlyGaps.end());
        g_earlyGaps.clear();
        ReleaseSRWLockExclusive(&g_scanLock);
    }
    Record([&] {
        JsonLine line("watch");
        line.Number("t", TraceFile::Now()).Bool("releases", g_watching);
        if (g_watching) {
            // Each return decides whether its string was still the host's:
            // the trace's release order is the stand-in's own.
            line.Bool("order", true);
        } else {
            line.String("why", g_why);
        }
        g_trace.Write(line.Finish());
    });
    WriteGaps(gaps);
}

void WatchNewModules(bool late) {
    if (!g_begun || (g_notified && !g_modulesChanged.load(std::memory_order_relaxed)) ||
        TraceFile::ProcessEnding()) {
        return;
    }
    std::vector<ReleaseWatch::Gap> gaps;
    try {
        AcquireSRWLockExclusive(&g_scanLock);
        if (!g_notified || g_modulesChanged.exchange(false)) {
            ExcludeDriversModules();
            g_watch.Scan(gaps, late);
            std::string why;
            g_watching = g_watch.Watching(why);
        }
    } catch (...) {
        // No room to look: the next export call looks again.
        g_modulesChanged.store(true);
    }
    ReleaseSRWLockExclusive(&g_scanLock);
    WriteGaps(gaps);
}

bool StopReleaseWatch() {
    if (g_notified) {
        using UnregisterFn = LONG(NTAPI*)(void*);
        const auto unregisterFn = reinterpret_cast<UnregisterFn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrUnregisterDllNotification")));
        if (unregisterFn) {
            unregisterFn(g_cookie);
        }
        g_notified = false;
    }
    AcquireSRWLockExclusive(&g_scanLock);
    const bool restored = g_watch.Stop();
    g_begun = false;
    ReleaseSRWLockExclusive(&g_scanLock);
    return restored;
}

bool ReleasesWatched() {
    return g_watching;
}

std::int64_t HandedOut(BSTR text, long seq) {
    if (!g_watching || !text) {
        return 0;
    }
    std::int64_t heldBy = 0;
    bool kept = true;
    {
        // The release hook takes the same lock before the real release, so
        // a release the allocator's reuse of the address came after is
        // always seen here.
        if (TallyHold hold; hold) {
            heldBy = g_outStrings.Find(reinterpret_cast<std::uintptr_t>(text));
            if (!g_outStrings.Put(reinterpret_cast<std::uintptr_t>(text), seq)) {
                ++g_outStringsForgotten;
                kept = false;
            }
        }
    }
    if (!kept && !g_overflowReported.exchange(true)) {
        Record([] {
            g_trace.Write(
                JsonLine("watch-gap")
                    .Number("t", TraceFile::Now())
                    .String("module", ProgramName())
                    .String("why", "more than " + std::to_string(kOutStringsKept) +
                                       " strings handed out are not released: the later ones "
                                       "are not matched with their release")
                    .Finish());
        });
    }
    return heldBy;
}

std::uint64_t UnreleasedLocked() {
    return g_outStrings.Size() + g_outStringsForgotten;
}

} // namespace spy
