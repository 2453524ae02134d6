#pragma once
// The Windows side of the call trace: the process's one recorder, its clock
// and threads, and the text forms of what crosses the boundary. The guard
// records through these; nothing else in the console does.
#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <exception>
#include <string>

#include "driver/Exports.h"
#include "helpers/Trace.h"

// Everything on the UI thread (loads, lookups, calls, faults, unloads) is
// recorded always: it costs nothing next to the driver call it describes, and
// the load at start happens before anyone could open the trace. Deposit
// callbacks, which a driver thread may send a million at a time, are recorded
// only while the trace window is open, so that otherwise they cost a branch.
TraceRecorder& DriverTrace();
void SetTraceCallbacks(bool on);

// Nanoseconds since the recorder started, from the performance counter.
std::int64_t TraceNow();

void TraceRecord(TraceKind kind, const char* exportName, std::string arguments, std::string result,
                 std::int64_t start, std::int64_t end) noexcept;
// A fault or other error the console caught and deliberately let go.
void TraceDiscarded(const std::exception& error) noexcept;

// Argument texts by type; a string's characters that the controls' code page
// cannot show are escaped.
std::string TraceArgument(BSTR text);
std::string TraceArgument(std::int64_t amount);
inline std::string TraceArgument(BSTR*) {
    return {}; // an output: its text is the result
}
inline std::string TraceArgument(pelvar::DepositCallback) {
    return "callback";
}
inline std::string TraceSecretArgument(BSTR text) {
    return text ? TraceMasked(SysStringLen(text)) : "null";
}

// What the driver is given in place of the console's callback: it records the
// notice, then calls the console's callback.
template <class T> T ForDriver(T value) {
    return value;
}
pelvar::DepositCallback ForDriver(pelvar::DepositCallback target);

std::string TraceResult(BSTR* out); // the text the driver stored
std::string TraceWideUtf8(const std::wstring& text);
