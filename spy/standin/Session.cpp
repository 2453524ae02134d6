#include "spy/standin/Session.h"

#include <objbase.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "contract/StringInspection.h"
#include "drvtest_version.h"
#include "helpers/Address.h"
#include "helpers/Ansi.h"
#include "helpers/ExceptionName.h"
#include "helpers/FloatingPointRegisters.h"
#include "helpers/SystemMessage.h"
#include "spy/record/CallbackTally.h"
#include "spy/record/JsonLine.h"
#include "spy/record/LineBuffer.h"
#include "spy/record/PointerSet.h"
#include "spy/record/TraceName.h"
#include "spy/record/TraceValues.h"
#include "spy/standin/QuickInspection.h"
#include "spy/standin/ReleaseWatch.h"
#include "spy/standin/Settings.h"
#include "spy/standin/SpinLock.h"
#include "spy/standin/ThreadBlock.h"
#include "spy/standin/TraceFile.h"
#include "spy/standin/VendorFacts.h"

namespace spy {
namespace {

constexpr int kPointerDigits = sizeof(void*) * 2;
// Out-variable strings remembered for their release; a host that never
// releases would otherwise grow the set for as long as it runs.
constexpr std::size_t kOutStringsKept = 1 << 16;
// The writer is started by a callback and stops after this many quiet
// intervals: while it runs it keeps the stand-in loaded, so a host that
// unloads without PelvarFree unloads it at most that much later. The calls
// write what it would have as they come.
constexpr int kQuietIntervals = 3;
constexpr DWORD kIntervalMs = 100;
// How soon the writer looks again for a return line while calls come.
constexpr DWORD kPollMs = 1;
// How long the process's end waits for what a thread still being ended (under
// Wine) was counting.
constexpr DWORD kProcessEndTallyWaitMs = 100;
// The callback argument slot holds this while the host's callback runs with
// a null argument.
void* const kNullArgument = reinterpret_cast<void*>(1);

HMODULE g_self = nullptr;
SYSTEMTIME g_loadUtc{};
INIT_ONCE g_started = INIT_ONCE_STATIC_INIT;
std::atomic<bool> g_startedOnce{false};
TraceFile g_trace;
VendorExports g_exports;
HMODULE g_vendor = nullptr; // ours: freed when the host unloads the stand-in
std::uintptr_t g_vendorBase = 0, g_vendorEnd = 0;
void* g_faultHandler = nullptr;
ReleaseWatch g_watch;
bool g_watching = false;

std::atomic<long> g_seq{0};
std::atomic<long> g_calls{0};
std::atomic<bool> g_freed{false};
std::atomic<std::int64_t> g_freedAt{0};
std::atomic<bool> g_afterFreeReported{false};
std::atomic<bool> g_unloading{false};

// Per thread: the call in progress (its seq and export) and the argument of
// the host's callback being run, for the fault handler and the release hook.
DWORD g_seqSlot = TLS_OUT_OF_INDEXES;
DWORD g_fnSlot = TLS_OUT_OF_INDEXES;
DWORD g_callbackSlot = TLS_OUT_OF_INDEXES;

// Taken twice per callback; the writer forms its lines after letting go.
SpinLock g_tallyLock;
// Arguments whose heap block is looked up in the current interval: the
// first few of each, since asking the heap costs as much as the callback.
constexpr int kHeapChecked = 16;
std::atomic<int> g_heapChecks{0};
// Set with anything counted under the lock, so that a call with nothing to
// take along does not take the lock.
std::atomic<bool> g_tallied{false};
CallbackTally g_callbacks;
ReleaseTally g_releases;
PointerSet g_outStrings(kOutStringsKept);
std::uint64_t g_outStringsForgotten = 0;

// 0: no writer; 1: running. The writer holds a reference to the stand-in
// and drops it on its way out, so the code never goes away under it.
std::atomic<int> g_writerState{0};
std::atomic<bool> g_writerStop{false};
// The writer sleeps on g_writerWake until its next interval, and a host
// thread that posts a line while it does wakes it. Slim locks and condition
// variables wait in-process; an event's every set is a round trip to the
// server under Wine, dearer than the write it would save.
SRWLOCK g_writerLock = SRWLOCK_INIT;
CONDITION_VARIABLE g_writerWake = CONDITION_VARIABLE_INIT;
std::atomic<bool> g_writerAsleep{false};
// Return lines posted, so that the writer sees calls as activity although
// the next call may have taken their lines along before it looked.
std::atomic<std::uint32_t> g_posts{0};
std::atomic<std::int64_t> g_lastReturn{-1};

// The vendor gets this small piece of code instead of the host's callback:
// it jumps through slot, which leads to the stand-in's wrapper while it is
// loaded and to the host's callback after, because a vendor that was never
// told PelvarFree keeps calling. It is never freed for that reason.
struct CallbackThunk {
    unsigned char code[16];
    void* volatile slot;
};
CallbackThunk* g_thunk = nullptr;
std::atomic<pelvar::DepositCallback> g_hostCallback{nullptr};
pelvar::DepositCallback g_lastHostCallback = nullptr;

void* SlotValue(DWORD slot) {
    return slot < 64 ? ThreadSlots()[slot] : TlsGetValue(slot);
}
void SetSlot(DWORD slot, void* value) {
    if (slot < 64) {
        ThreadSlots()[slot] = value;
    } else {
        TlsSetValue(slot, value);
    }
}

template <class F> void Record(F&& f) noexcept {
    if (!g_trace.Recording()) {
        return;
    }
    try {
        f();
    } catch (...) {
        g_trace.Stop("the stand-in ran out of memory");
    }
}

std::string Hex(const void* p) {
    return HexValue(reinterpret_cast<std::uintptr_t>(p), kPointerDigits);
}

std::string ModulePath(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return WideToUtf8(path);
        }
        path.resize(path.size() * 2);
    }
}

std::wstring ModuleFolder(HMODULE module) {
    const std::wstring path = Utf8ToWide(ModulePath(module));
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

std::string SystemVersion() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // GetVersionEx reports what the host's manifest claims to support.
    auto fn = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    if (!fn || fn(&info) != 0) {
        return "unknown";
    }
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
}

std::string DecimalSeparator() {
    wchar_t text[8] = {};
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, text, 8) <= 0) {
        return ".";
    }
    return WideToUtf8(text);
}

std::string_view ApartmentName() {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    if (FAILED(CoGetApartmentType(&type, &qualifier))) {
        return "none";
    }
    return type == APTTYPE_STA || type == APTTYPE_MAINSTA ? "sta" : "mta";
}

// What was counted so far, moved out under the lock; false when nothing was.
bool TakeCounted(CallbackTally& callbacks, ReleaseTally& releases) {
    if (!g_tallied.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard hold(g_tallyLock);
    g_tallied.store(false, std::memory_order_relaxed);
    std::swap(callbacks, g_callbacks);
    g_releases.MoveInto(releases);
    return true;
}

// The lines of what was counted, appended to a line being formed: a call's
// line takes along the release of every status query's string.
void TakeTalliesInto(LineBuffer& line, std::int64_t now) {
    CallbackTally callbacks;
    ReleaseTally releases;
    if (!TakeCounted(callbacks, releases)) {
        return;
    }
    if (!callbacks.Empty()) {
        line.Add(callbacks.TakeLines(now));
    }
    releases.TakeLineInto(line, now);
}

std::string TakeTallies(std::int64_t now) {
    LineBuffer line;
    TakeTalliesInto(line, now);
    return std::string(line.View());
}

void Flush() {
    Record([] { g_trace.Write(TakeTallies(TraceFile::Now())); });
}

DWORD WINAPI WriterMain(void* module) {
    int quiet = 0;
    std::int64_t nextInterval = TraceFile::Now() + kIntervalMs * 1000;
    std::uint32_t postsSeen = g_posts.load();
    std::uint32_t postsLooked = postsSeen;
    bool polling = false;
    for (;;) {
        AcquireSRWLockExclusive(&g_writerLock);
        if (!g_writerStop.load()) {
            const std::int64_t now = TraceFile::Now();
            DWORD wait =
                now >= nextInterval ? 0 : static_cast<DWORD>((nextInterval - now + 999) / 1000);
            if (polling) {
                // Calls are coming: each takes the lines before it along,
                // and the writer looks again a tick of the system's timer
                // later for the last one's, without a wake on every call.
                SleepConditionVariableSRW(&g_writerWake, &g_writerLock,
                                          wait < kPollMs ? wait : kPollMs, 0);
            } else {
                g_writerAsleep.store(true);
                if (!g_trace.HasPosted() && !g_writerStop.load()) {
                    SleepConditionVariableSRW(&g_writerWake, &g_writerLock, wait, 0);
                }
                g_writerAsleep.store(false);
            }
        }
        ReleaseSRWLockExclusive(&g_writerLock);
        const bool stop = g_writerStop.load();
        // While calls come the next one mostly takes the line along before
        // the writer looks: what keeps it polling is that they come.
        const std::uint32_t posts = g_posts.load();
        polling = posts != postsLooked || g_trace.HasPosted();
        postsLooked = posts;
        // A host thread holding the trace's lock is writing a call line,
        // which takes the waiting line along, or posting the next: the
        // writer looks again a tick later rather than wait for it.
        if (g_trace.HasPosted()) {
            g_trace.WritePostedIfFree();
        }
        const std::int64_t now = TraceFile::Now();
        if (!stop && now < nextInterval) {
            continue;
        }
        nextInterval = now >= nextInterval + kIntervalMs * 1000 ? now + kIntervalMs * 1000
                                                                : nextInterval + kIntervalMs * 1000;
        std::string lines;
        Record([&] { lines = TakeTallies(now); });
        // A new interval: its first arguments are looked up in the heap.
        g_heapChecks.store(0, std::memory_order_relaxed);
        quiet = lines.empty() && posts == postsSeen ? quiet + 1 : 0;
        postsSeen = posts;
        Record([&] { g_trace.Write(lines); });
        if (stop || quiet >= kQuietIntervals) {
            break;
        }
    }
    AcquireSRWLockExclusive(&g_writerLock);
    g_writerState.store(0);
    WakeAllConditionVariable(&g_writerWake);
    ReleaseSRWLockExclusive(&g_writerLock);
    // A line posted while the writer was deciding to stop: the host saw it
    // running and left the line to it.
    g_trace.WritePosted();
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

void EnsureWriter() {
    if (g_writerState.load(std::memory_order_relaxed) != 0 || g_unloading.load() ||
        !g_trace.Recording()) {
        return;
    }
    int idle = 0;
    if (!g_writerState.compare_exchange_strong(idle, 1)) {
        return;
    }
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&WriterMain), &self)) {
        g_writerState.store(0);
        return;
    }
    g_writerStop.store(false);
    HANDLE thread = CreateThread(nullptr, 0, &WriterMain, self, 0, nullptr);
    if (!thread) {
        FreeLibrary(self);
        g_writerState.store(0);
        return;
    }
    CloseHandle(thread);
}

void StopWriter() {
    if (g_writerState.load() == 0) {
        return;
    }
    g_writerStop.store(true);
    const ULONGLONG deadline = GetTickCount64() + 2000;
    AcquireSRWLockExclusive(&g_writerLock);
    WakeAllConditionVariable(&g_writerWake);
    while (g_writerState.load() != 0) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline || !SleepConditionVariableSRW(&g_writerWake, &g_writerLock,
                                                          static_cast<DWORD>(deadline - now), 0)) {
            break;
        }
    }
    ReleaseSRWLockExclusive(&g_writerLock);
}

// A return line: left to the writer while it runs, else written at once.
void PostReturn(std::string_view line, std::int64_t end) {
    g_trace.Post(line);
    g_posts.fetch_add(1, std::memory_order_relaxed);
    if (g_writerState.load() == 0) {
        g_trace.WritePosted();
        // Calls in quick succession bring the writer back; a thread costs
        // far more than a write, so a lone call does not.
        const std::int64_t previous = g_lastReturn.load(std::memory_order_relaxed);
        if (previous >= 0 && end - previous < kIntervalMs * 1000 && !g_freed.load()) {
            EnsureWriter();
        }
    } else if (g_writerAsleep.load()) {
        AcquireSRWLockExclusive(&g_writerLock);
        ReleaseSRWLockExclusive(&g_writerLock);
        WakeConditionVariable(&g_writerWake);
    }
    g_lastReturn.store(end, std::memory_order_relaxed);
}

bool IsFault(DWORD code) {
    // Faults of the processor and the system's errors; not the exceptions a
    // runtime raises and catches (C++ throw, thread naming, debug output),
    // and not a stack overflow, whose handler would run on an exhausted stack.
    return ((code & 0xF0000000u) == 0xC0000000u && code != EXCEPTION_STACK_OVERFLOW) ||
           code == EXCEPTION_DATATYPE_MISALIGNMENT;
}

void FaultMembers(JsonLine& line, const EXCEPTION_RECORD& record) {
    const void* address = record.ExceptionAddress;
    line.String("code", HexValue(record.ExceptionCode, 8))
        .String("name", ExceptionName(record.ExceptionCode));
    line.String("address", Hex(address));
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module)) {
        line.String("module", ModuleNameAt(address));
        line.String("offset", HexValue(reinterpret_cast<std::uintptr_t>(address) -
                                       reinterpret_cast<std::uintptr_t>(module)));
    } else {
        line.Null("module");
    }
}

// Sees every exception first, before any frame's handler, records the ones
// that matter and always lets the search go on: the host's own handler gets
// the fault exactly as without the stand-in.
LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) {
    // A callback's argument that cannot be read: the copy says so, and
    // nobody else sees the fault.
    if (ResumeQuickCopy(pointers)) {
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    const DWORD error = GetLastError();
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (!IsFault(record.ExceptionCode)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // The host may die of it: a return line still waiting goes out first.
    if (g_trace.HasPosted()) {
        g_trace.WritePostedIfFree();
    }
    const auto address = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
    const auto seq = reinterpret_cast<std::uintptr_t>(SlotValue(g_seqSlot));
    void* callbackArgument = SlotValue(g_callbackSlot);
    const bool inVendor = address >= g_vendorBase && address < g_vendorEnd;
    if (callbackArgument && !inVendor) {
        SetSlot(g_callbackSlot, nullptr);
        Record([&] {
            JsonLine line("callback-fault");
            line.Number("t", TraceFile::Now()).Unsigned("tid", GetCurrentThreadId());
            FaultMembers(line, record);
            g_trace.Write(line.Finish());
        });
    } else if (seq != 0 && inVendor) {
        // Once per call: the host's handler may make the system search again.
        SetSlot(g_seqSlot, nullptr);
        Record([&] {
            JsonLine line("fault");
            line.Number("seq", static_cast<std::int64_t>(seq)).Number("t", TraceFile::Now());
            line.Unsigned("tid", GetCurrentThreadId());
            line.String("fn", static_cast<const char*>(SlotValue(g_fnSlot)));
            FaultMembers(line, record);
            g_trace.Write(line.Finish());
        });
    }
    SetLastError(error);
    return EXCEPTION_CONTINUE_SEARCH;
}

void NoteRelease(BSTR text) {
    const DWORD tid = GetCurrentThreadId();
    if (SlotValue(g_callbackSlot) == text) {
        Record([&] {
            {
                std::lock_guard hold(g_tallyLock);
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
    std::lock_guard hold(g_tallyLock);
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

// The callback's own time: the stamp counter once its rate is known, the
// performance counter before.
std::int64_t CallbackClock(bool stamps) {
    return stamps ? TraceFile::Stamp() : TraceFile::Now();
}

// Counts a callback with its text copied into Units on this frame; false,
// with nothing counted, when the text fills them and a longer copy is due.
template <std::size_t Units>
bool CountCallback(BSTR amount, const CallbackSample& counted, bool heapCheck) {
    char16_t copy[Units];
    const CallbackArgument argument = CopyCallbackArgument(amount, copy, Units, heapCheck);
    if (argument.filled && Units < kTextLimit + 1) {
        return false;
    }
    CallbackSample sample = counted;
    sample.text = std::u16string_view(copy, argument.copied);
    sample.improper = !argument.proper;
    std::lock_guard hold(g_tallyLock);
    g_callbacks.Add(sample);
    g_tallied.store(true, std::memory_order_release);
    return true;
}

// A text longer than an amount: its copy takes a frame of 8 KiB, whose
// probe every short amount would pay if it were the common path's.
[[gnu::noinline]] void CountLongCallback(BSTR amount, const CallbackSample& counted,
                                         bool heapCheck) {
    CountCallback<kTextLimit + 1>(amount, counted, heapCheck);
}

void __stdcall CallbackWrapper(BSTR amount) {
    const DWORD error = ThreadLastError();
    const pelvar::DepositCallback host = g_hostCallback.load(std::memory_order_acquire);
    const DWORD tid = ThreadId();
    const bool afterFree = g_freed.load(std::memory_order_relaxed);
    // Counted and its text copied before the host may free it (which it
    // must not); the host's time is added after. On the driver's thread
    // nothing more than that copy and a count: no wait for the disk, and the
    // heap asked about only the first few of each interval.
    const bool recording = g_trace.Recording();
    const bool stamps = TraceFile::StampRateKnown();
    const std::int64_t start = CallbackClock(stamps);
    if (recording) {
        Record([&] {
            const bool heapCheck = g_heapChecks.load(std::memory_order_relaxed) < kHeapChecked;
            if (heapCheck) {
                g_heapChecks.fetch_add(1, std::memory_order_relaxed);
            }
            CallbackSample sample;
            sample.tid = tid;
            sample.t = stamps ? TraceFile::StampTime(start) : start;
            sample.afterFree = afterFree;
            if (!CountCallback<64>(amount, sample, heapCheck)) {
                CountLongCallback(amount, sample, heapCheck);
            }
        });
    }
    void* const previous = SlotValue(g_callbackSlot);
    SetSlot(g_callbackSlot, amount ? static_cast<void*>(amount) : kNullArgument);
    SetThreadLastError(error);
    if (host) {
        host(amount);
    }
    const DWORD after = ThreadLastError();
    const std::int64_t took =
        stamps ? TraceFile::StampToUs(TraceFile::Stamp() - start) : TraceFile::Now() - start;
    SetSlot(g_callbackSlot, previous);
    // Under a microsecond the host's time adds nothing to the counts.
    if (recording && took > 0) {
        std::lock_guard hold(g_tallyLock);
        g_callbacks.AddHostTime(tid, took);
        g_tallied.store(true, std::memory_order_release);
    }
    if (afterFree && !g_afterFreeReported.exchange(true)) {
        Finding("callbacks", "FAIL",
                "the driver called back " + std::to_string(MsSinceFree()) +
                    " ms after PelvarFree returned");
    }
    EnsureWriter();
    SetThreadLastError(after);
}

BOOL CALLBACK StartOnce(INIT_ONCE*, void*, void**) {
    const std::wstring folder = ModuleFolder(g_self);
    const std::string program = ModulePath(nullptr);
    std::wstring traces;
    try {
        traces = TracesFolder(folder);
    } catch (...) {
    }
    if (!traces.empty() &&
        g_trace.Open(traces, ProgramStem(program), GetCurrentProcessId(), g_loadUtc)) {
        Record([&] {
            std::string lines = JsonLine("header")
                                    .Number("t", 0)
                                    .String("program", program)
                                    .Unsigned("pid", GetCurrentProcessId())
                                    .String("start", IsoUtc({g_loadUtc.wYear, g_loadUtc.wMonth,
                                                             g_loadUtc.wDay, g_loadUtc.wHour,
                                                             g_loadUtc.wMinute, g_loadUtc.wSecond}))
                                    .Number("bits", sizeof(void*) * 8)
                                    .String("system", SystemVersion())
                                    .String("decimal", DecimalSeparator())
                                    .String("spy", DRVTEST_VERSION_STRING)
                                    .Finish();
            lines += JsonLine("load").Number("t", 0).Finish();
            g_trace.Write(lines);
        });
    }

    const std::wstring vendorPath = folder + L"\\MurroTolvane.vendor.dll";
    const std::int64_t before = TraceFile::Now();
    g_vendor = LoadLibraryExW(vendorPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD loadError = GetLastError();
    const std::int64_t loadUs = TraceFile::Now() - before;
    if (g_vendor) {
        auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(
            reinterpret_cast<unsigned char*>(g_vendor) +
            reinterpret_cast<IMAGE_DOS_HEADER*>(g_vendor)->e_lfanew);
        g_vendorBase = reinterpret_cast<std::uintptr_t>(g_vendor);
        g_vendorEnd = g_vendorBase + nt->OptionalHeader.SizeOfImage;
        g_exports.getCallBack = pelvar::LookUp(g_vendor, pelvar::kGetCallBack);
        g_exports.login = pelvar::LookUp(g_vendor, pelvar::kPelvarLogin);
        g_exports.logout = pelvar::LookUp(g_vendor, pelvar::kPelvarLogout);
        g_exports.reBegin = pelvar::LookUp(g_vendor, pelvar::kPelvarReBegin);
        g_exports.finishPayment = pelvar::LookUp(g_vendor, pelvar::kPelvarFinishPayment);
        g_exports.finishChange = pelvar::LookUp(g_vendor, pelvar::kPelvarFinishChange);
        g_exports.getOverallStatus = pelvar::LookUp(g_vendor, pelvar::kPelvarGetOverallStatus);
        g_exports.getMoneyStatus = pelvar::LookUp(g_vendor, pelvar::kPelvarGetMoneyStatus);
        g_exports.free = pelvar::LookUp(g_vendor, pelvar::kPelvarFree);
        Record([&] {
            g_trace.Write("{\"ev\":\"vendor\",\"t\":" + std::to_string(TraceFile::Now()) +
                          ",\"path\":\"" +
                          [&] {
                              std::string escaped;
                              AppendJsonEscaped(escaped, WideToUtf8(vendorPath));
                              return escaped;
                          }() +
                          "\"," + VendorFileMembers(vendorPath) +
                          ",\"bits\":" + std::to_string(sizeof(void*) * 8) +
                          ",\"loadMs\":" + std::to_string(loadUs / 1000) + "}\r\n");
        });
    } else {
        Record([&] {
            g_trace.Write(JsonLine("vendor-missing")
                              .Number("t", TraceFile::Now())
                              .String("path", WideToUtf8(vendorPath))
                              .String("error", SystemMessage(loadError))
                              .Finish());
        });
    }

    if (g_trace.Recording()) {
        g_faultHandler = AddVectoredExceptionHandler(1, &OnException);
        UseQuickCopy(g_faultHandler != nullptr);
        std::string why;
        g_watching = g_watch.Start(&ReleaseHook, why);
        Record([&] {
            JsonLine line("watch");
            line.Number("t", TraceFile::Now()).Bool("releases", g_watching);
            if (!g_watching) {
                line.String("why", why);
            }
            g_trace.Write(line.Finish());
        });
    }
    g_startedOnce.store(true);
    return TRUE;
}

} // namespace

FloatingPoint ReadFloatingPoint() {
    return {ReadX87ControlWord(), ReadMxcsr()};
}

const VendorExports& Start() {
    // The host's last-error must reach the vendor as the host left it.
    const DWORD error = GetLastError();
    InitOnceExecuteOnce(&g_started, &StartOnce, nullptr, nullptr);
    SetLastError(error);
    return g_exports;
}

namespace {

// The members of a return line that describe an out-variable string the
// driver handed out, which is then remembered to be matched with its release.
void DescribeOutString(BSTR text, LineBuffer& line) {
    if (!text) {
        line.Add(",\"string\":{\"ptr\":\"0x0\"}");
        return;
    }
    // The quick look says whether it is proper; only a string that is not
    // gets the full inspection, which says why.
    const QuickInspection quick = InspectQuickly(text);
    StringInspection full;
    if (!quick.proper) {
        full = InspectString(text);
    }
    const bool proper = quick.proper || full.proper;
    const std::u16string_view shown = quick.proper ? quick.text : std::u16string_view(full.text);
    line.Add(",\"string\":{\"ptr\":\"")
        .AddHex(reinterpret_cast<std::uintptr_t>(text), kPointerDigits)
        .Add("\"");
    if (proper) {
        line.Add(",\"length\":").AddUnsigned(shown.size()).Add(",\"proper\":true");
    } else {
        std::string problem;
        AppendJsonEscaped(problem, full.problem);
        line.Add(",\"proper\":false,\"problem\":\"").Add(problem).Add("\"");
    }
    line.Add(",\"text\":\"").AddEscaped(shown, kTextLimit).Add("\"");
    if (shown.size() > kTextLimit) {
        line.Add(",\"cut\":").AddUnsigned(shown.size());
    }
    line.Add("}");
    if (g_watching) {
        std::lock_guard hold(g_tallyLock);
        if (!g_outStrings.Insert(reinterpret_cast<std::uintptr_t>(text)) &&
            g_outStrings.Size() >= kOutStringsKept) {
            ++g_outStringsForgotten;
        }
    }
}

} // namespace

Call::Call(std::string_view fn, std::string_view argsJson)
    : fn_(fn), seq_(g_seq.fetch_add(1) + 1), tid_(GetCurrentThreadId()),
      previousSeq_(static_cast<long>(reinterpret_cast<std::uintptr_t>(SlotValue(g_seqSlot)))) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    if (g_freed.load()) {
        Finding("host-order", "FAIL",
                std::string(fn) + " was called " + std::to_string(MsSinceFree()) +
                    " ms after PelvarFree returned");
    }
    Record([&] {
        // What the callbacks and releases did so far goes first, so the trace
        // reads in order, and in the same write: the call line's write is
        // what every call waits for. The export's name and the apartment are
        // plain identifiers: nothing in them needs escaping.
        const std::int64_t now = TraceFile::NowCheaply();
        LineBuffer line;
        TakeTalliesInto(line, now);
        line.Add("{\"ev\":\"call\",\"seq\":")
            .Add(std::int64_t{seq_})
            .Add(",\"t\":")
            .Add(now)
            .Add(",\"tid\":")
            .AddUnsigned(tid_)
            .Add(",\"fn\":\"")
            .Add(fn)
            .Add("\",\"args\":")
            .Add(argsJson)
            .Add(",\"apartment\":\"")
            .Add(ApartmentName())
            .Add("\"}\r\n");
        g_trace.Write(line.View());
    });
}

Call::~Call() {
    SetSlot(g_seqSlot, reinterpret_cast<void*>(static_cast<std::uintptr_t>(previousSeq_)));
}

void Call::Enter() {
    SetSlot(g_seqSlot, reinterpret_cast<void*>(static_cast<std::uintptr_t>(seq_)));
    SetSlot(g_fnSlot, const_cast<char*>(fn_.data()));
    before_ = ReadFloatingPoint();
    // The stamp counter once its rate is known: the performance counter is
    // a call into the system, three of them a tenth of what a call costs.
    stamped_ = TraceFile::StampRateKnown();
    start_ = stamped_ ? TraceFile::Stamp() : TraceFile::Now();
}

void Call::Return(std::string_view members) {
    Returned(members, nullptr);
}

void Call::ReturnWithString(BSTR text) {
    Returned({}, &text);
}

void Call::Returned(std::string_view members, const BSTR* out) {
    const std::int64_t endStamp = stamped_ ? TraceFile::Stamp() : 0;
    const std::int64_t end = stamped_ ? TraceFile::StampTime(endStamp) : TraceFile::Now();
    const std::int64_t took = stamped_ ? TraceFile::StampToUs(endStamp - start_) : end - start_;
    const FloatingPoint after = ReadFloatingPoint();
    SetSlot(g_seqSlot, reinterpret_cast<void*>(static_cast<std::uintptr_t>(previousSeq_)));
    Record([&] {
        LineBuffer line;
        line.Add("{\"ev\":\"return\",\"seq\":")
            .Add(std::int64_t{seq_})
            .Add(",\"t\":")
            .Add(end)
            .Add(",\"tid\":")
            .AddUnsigned(tid_)
            .Add(",\"fn\":\"")
            .Add(fn_)
            .Add("\",\"us\":")
            .Add(took)
            .Add(members);
        if (out) {
            DescribeOutString(*out, line);
        }
        if (after.x87 != before_.x87 || after.mxcsr != before_.mxcsr) {
            line.Add(",\"fpu\":{\"x87Before\":\"" + HexValue(before_.x87, 4) +
                     "\",\"x87After\":\"" + HexValue(after.x87, 4) + "\",\"mxcsrBefore\":\"" +
                     HexValue(before_.mxcsr, 4) + "\",\"mxcsrAfter\":\"" +
                     HexValue(after.mxcsr, 4) + "\"}");
        }
        line.Add("}\r\n");
        PostReturn(line.View(), end);
    });
}

std::size_t PointerText(const void* p, char* into) {
    static_assert(kPointerText <= kHexText);
    return HexText(reinterpret_cast<std::uintptr_t>(p), kPointerDigits, into);
}

void Finding(const char* check, const char* verdict, const std::string& reason) {
    Record([&] {
        g_trace.Write(JsonLine("finding")
                          .Number("t", TraceFile::Now())
                          .String("check", check)
                          .String("verdict", verdict)
                          .String("reason", reason)
                          .Finish());
    });
}

pelvar::DepositCallback WrapCallback(pelvar::DepositCallback host) {
    g_hostCallback.store(host, std::memory_order_release);
    if (!host) {
        return nullptr;
    }
    g_lastHostCallback = host;
    if (!g_thunk) {
        return &CallbackWrapper;
    }
    return reinterpret_cast<pelvar::DepositCallback>(static_cast<void*>(g_thunk->code));
}

void FreeReturned(long seq) {
    g_freedAt.store(TraceFile::Now());
    g_freed.store(true);
    StopWriter();
    Flush();
    Record([&] {
        g_trace.Write(JsonLine("free").Number("seq", seq).Number("t", TraceFile::Now()).Finish());
    });
}

void CountSkipped() {
    g_calls.fetch_add(1, std::memory_order_relaxed);
}

std::int64_t MsSinceFree() {
    return (TraceFile::Now() - g_freedAt.load()) / 1000;
}

void OnLoad(HMODULE self) {
    g_self = self;
    TraceFile::MarkLoad();
    GetSystemTime(&g_loadUtc);
    g_seqSlot = TlsAlloc();
    g_fnSlot = TlsAlloc();
    g_callbackSlot = TlsAlloc();
    g_thunk = static_cast<CallbackThunk*>(VirtualAlloc(
        nullptr, sizeof(CallbackThunk), MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    if (g_thunk) {
        // jmp [slot]: rip-relative on 64-bit, absolute on 32-bit.
        const unsigned char jump[] = {0xFF, 0x25};
        std::memcpy(g_thunk->code, jump, sizeof jump);
#ifdef _WIN64
        const std::int32_t displacement = static_cast<std::int32_t>(
            offsetof(CallbackThunk, slot) - (sizeof jump + sizeof(std::int32_t)));
#else
        const auto displacement =
            static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(&g_thunk->slot));
#endif
        std::memcpy(g_thunk->code + sizeof jump, &displacement, sizeof displacement);
        g_thunk->slot = reinterpret_cast<void*>(&CallbackWrapper);
        FlushInstructionCache(GetCurrentProcess(), g_thunk, sizeof(CallbackThunk));
    }
}

void OnUnload(bool processEnding) {
    g_unloading.store(true);
    if (!g_startedOnce.load()) {
        return;
    }
    const std::int64_t now = TraceFile::Now();
    Record([&] {
        std::string lines;
        std::size_t unreleased = 0;
        // At process end the other threads are gone, perhaps holding the
        // lock: then what they counted is left out rather than waited for
        // long.
        bool held = true;
        if (processEnding) {
            held = g_tallyLock.try_lock_for(kProcessEndTallyWaitMs);
        } else {
            g_tallyLock.lock();
        }
        if (held) {
            lines = g_callbacks.TakeLines(now) + g_releases.TakeLine(now);
            unreleased = g_outStrings.Size() + g_outStringsForgotten;
            g_tallyLock.unlock();
        }
        JsonLine line(processEnding ? "end" : "unload");
        line.Number("t", now).Bool("freed", g_freed.load());
        if (processEnding) {
            line.Bool("loaded", true);
        }
        line.Number("calls", g_calls.load());
        if (g_watching && held) {
            line.Unsigned("unreleased", unreleased);
        }
        lines += line.Finish();
        if (processEnding) {
            g_trace.WriteAtProcessEnd(lines);
        } else {
            g_trace.Write(lines);
        }
    });
    if (processEnding) {
        return;
    }
    g_watch.Stop();
    if (g_faultHandler) {
        UseQuickCopy(false);
        RemoveVectoredExceptionHandler(g_faultHandler);
    }
    if (g_thunk) {
        g_thunk->slot = reinterpret_cast<void*>(g_lastHostCallback);
    }
    if (g_vendor) {
        FreeLibrary(g_vendor);
    }
}

} // namespace spy
