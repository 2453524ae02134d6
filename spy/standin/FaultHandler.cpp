#include "spy/standin/FaultHandler.h"

#include <windows.h>

#include <cstdint>

#include "helpers/Address.h"
#include "helpers/ExceptionName.h"
#include "spy/record/JsonLine.h"
#include "spy/record/TraceValues.h"
#include "spy/standin/QuickInspection.h"
#include "spy/standin/SessionState.h"

namespace spy {
namespace {

void* g_faultHandler = nullptr;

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

} // namespace

bool InstallFaultHandler() {
    g_faultHandler = AddVectoredExceptionHandler(1, &OnException);
    UseQuickCopy(g_faultHandler != nullptr);
    return g_faultHandler != nullptr;
}

void RemoveFaultHandler() {
    if (g_faultHandler) {
        UseQuickCopy(false);
        RemoveVectoredExceptionHandler(g_faultHandler);
        g_faultHandler = nullptr;
    }
}

} // namespace spy
