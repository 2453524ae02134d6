#include "spy/standin/Session.h"

#include <cstring>
#include <mutex>

#include "contract/StringInspection.h"
#include "drvtest_version.h"
#include "helpers/FloatingPointRegisters.h"
#include "spy/record/JsonLine.h"
#include "spy/record/LineBuffer.h"
#include "spy/record/TraceName.h"
#include "spy/record/TraceValues.h"
#include "spy/standin/CallbackWrapper.h"
#include "spy/standin/FaultHandler.h"
#include "spy/standin/HostFacts.h"
#include "spy/standin/QuickInspection.h"
#include "spy/standin/Releases.h"
#include "spy/standin/SessionState.h"
#include "spy/standin/Settings.h"
#include "spy/standin/Thunks.h"
#include "spy/standin/Writer.h"
#include "spy/standin/VendorLoad.h"

namespace spy {
namespace {

SYSTEMTIME g_loadUtc{};
INIT_ONCE g_started = INIT_ONCE_STATIC_INIT;
std::atomic<bool> g_startedOnce{false};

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
                                    .Unsigned("created", ProcessCreated())
                                    .Number("bits", sizeof(void*) * 8)
                                    .String("system", SystemVersion())
                                    .String("decimal", DecimalSeparator())
                                    .String("spy", DRVTEST_VERSION_STRING)
                                    .Finish();
            lines += JsonLine("load").Number("t", 0).Finish();
            g_trace.Write(lines);
        });
    }

    LoadVendor(folder);

    if (g_trace.Recording()) {
        InstallFaultHandler();
        StartReleaseWatch();
    }
    g_startedOnce.store(true);
    return TRUE;
}

// The unload's (or the process end's) lines: what was counted, and the
// library's end with what the stand-in kept.
void WriteLastLines(bool processEnding) {
    const std::int64_t now = TraceFile::Now();
    Record([&] {
        std::string lines;
        std::uint64_t unreleased = 0;
        bool held = false;
        if (TallyHold hold; hold) {
            held = true;
            lines = g_callbacks.TakeLines(now) + g_releases.TakeLine(now);
            unreleased = UnreleasedLocked();
        }
        // At the process's end a thread the system ended may have held a
        // lock: what it would have let through is missing, and says so.
        const std::uint64_t dropped = g_trace.Dropped();
        if (dropped > 0) {
            lines += JsonLine("dropped").Number("t", now).Unsigned("count", dropped).Finish();
        }
        JsonLine line(processEnding ? "end" : "unload");
        line.Number("t", now).Bool("freed", g_freed.load());
        if (processEnding) {
            line.Bool("loaded", true);
        }
        line.Number("calls", g_calls.load());
        if (ReleasesWatched() && held) {
            line.Unsigned("unreleased", unreleased);
        }
        if (dropped > 0) {
            line.Unsigned("dropped", dropped);
        }
        lines += line.Finish();
        if (processEnding) {
            g_trace.WriteAtProcessEnd(lines);
        } else {
            g_trace.Write(lines);
        }
    });
}

} // namespace

FloatingPoint ReadFloatingPoint() {
    return {ReadX87ControlWord(), ReadMxcsr()};
}

const VendorExports& Start() {
    // The host's last-error must reach the vendor as the host left it.
    const DWORD error = GetLastError();
    InitOnceExecuteOnce(&g_started, &StartOnce, nullptr, nullptr);
    WatchNewModules(true);
    SetLastError(error);
    return g_exports;
}

namespace {

// The members of a return line that describe an out-variable string the
// driver handed out, which is then remembered to be matched with its release.
void DescribeOutString(BSTR text, long seq, LineBuffer& line) {
    if (!text) {
        line.Add(",\"string\":{\"ptr\":\"0x0\"}");
        return;
    }
    // The quick look says whether it is proper; only a string that is not
    // gets the full inspection, which says why.
    const std::int64_t heldBy = HandedOut(text, seq);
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
    if (heldBy != 0) {
        line.Add(",\"heldBy\":").Add(heldBy);
    }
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
}

} // namespace

Call::Call(std::string_view fn, std::string_view argsJson)
    : fn_(fn), seq_(g_seq.fetch_add(1) + 1), tid_(GetCurrentThreadId()),
      previousSeq_(static_cast<long>(reinterpret_cast<std::uintptr_t>(SlotValue(g_seqSlot)))) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    // The host goes on with the library it freed a reference of.
    if (g_unloadAsked.load(std::memory_order_relaxed)) {
        g_unloadAsked.store(false);
    }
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
            DescribeOutString(*out, seq_, line);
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

void FreeReturned(long seq) {
    g_freedAt.store(TraceFile::Now());
    g_freed.store(true);
    // An ordinary call, outside the loader lock unless a DllMain of the
    // host's makes it: then the writer's end cannot be waited for, and its
    // reference may delay the unload past the host's FreeLibrary.
    StopWriter(!LoaderLockHeld());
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

void WINAPI BeforeHostFreeLibrary(HMODULE module) {
    if (module != g_self || g_unloading.load() || TraceFile::ProcessEnding()) {
        return;
    }
    const DWORD error = GetLastError();
    g_unloadAsked.store(true);
    // Without the writer's reference this FreeLibrary unloads the stand-in
    // (and the vendor's driver) as it would the driver itself. Where it
    // cannot be waited for, the trace says when the host asked.
    if (!StopWriter(!LoaderLockHeld())) {
        Record([] {
            g_trace.Write(JsonLine("host-unload")
                              .Number("t", TraceFile::Now())
                              .Unsigned("tid", GetCurrentThreadId())
                              .Bool("freed", g_freed.load())
                              .Finish());
        });
    }
    SetLastError(error);
}

void OnLoad(HMODULE self) {
    g_self = self;
    TraceFile::MarkLoad();
    GetSystemTime(&g_loadUtc);
    g_seqSlot = TlsAlloc();
    g_fnSlot = TlsAlloc();
    g_callbackSlot = TlsAlloc();
    MakeThunks(
        Wrapper(), reinterpret_cast<void*>(&BeforeHostFreeLibrary),
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "FreeLibrary")));
    BeginReleaseWatch(FreeLibraryThunk());
}

void OnUnload(bool processEnding) {
    g_unloading.store(true);
    if (g_startedOnce.load()) {
        WriteLastLines(processEnding);
    }
    if (processEnding) {
        // The process's memory and slots go with it; nothing else runs.
        return;
    }
    const bool restored = StopReleaseWatch();
    RemoveFaultHandler();
    ForgetWriter();
    FreeVendor();
    // An entry left leading to the FreeLibrary thunk still works: the thunk
    // goes straight on to the system's.
    (void)restored;
    EndThunks(LastHostCallback(), g_vendorBase);
    // The slots are the process's: a host that loads and unloads the driver
    // again and again would use them all up.
    for (DWORD* slot : {&g_seqSlot, &g_fnSlot, &g_callbackSlot}) {
        if (*slot != TLS_OUT_OF_INDEXES) {
            TlsFree(*slot);
            *slot = TLS_OUT_OF_INDEXES;
        }
    }
}

} // namespace spy
