#pragma once
// Portable: no Windows header may be included here.
// A DrvSpy trace (spy/TraceFormat.md) read into its events. Only what the
// checks and the listing need is kept per event; the lines themselves stay
// in the trace's text, to be shown around a finding.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr long long kTraceFormatVersion = 1;

enum class EventKind {
    Header,
    Vendor,
    VendorMissing,
    Call,
    Return,
    Fault,
    Callbacks,
    CallbackFault,
    Watch,
    Released,
    ReleasedCallbackString,
    Load,
    Free,
    Unload,
    End,
    Finding,
    SpyError,
    Next,
    Continued,
};

// A string the driver handed out through an out-variable.
struct ReceivedString {
    std::string ptr; // "0x0" for a null string
    bool proper = false;
    long long length = -1; // characters, from the length prefix
    std::string text;      // as written: printable, possibly cut
    bool cut = false;
    std::string problem; // why it is not proper
};

struct FpuChange {
    unsigned x87Before = 0, x87After = 0, mxcsrBefore = 0, mxcsrAfter = 0;
};

struct TraceEvent {
    EventKind kind = EventKind::Load;
    std::size_t part = 1;                       // which part of the trace, from 1
    std::size_t line = 0;                       // its line in that part, from 1
    std::size_t lineOffset = 0, lineLength = 0; // of that line in the part's text
    long long t = 0;                            // microseconds since the stand-in's load
    long long seq = -1;
    long long tid = 0;
    std::string fn;

    // call
    std::string apartment;
    std::optional<long long> amount;
    std::string amountText;
    std::string trailing; // 16 hex digits
    std::string outValue; // the out-variable's value when passed
    // return
    long long us = 0;
    std::optional<long long> result;
    std::optional<ReceivedString> string;
    std::optional<FpuChange> fpu;
    // fault, callback-fault
    std::string code, name, module, offset;
    // callbacks, released
    long long count = 0, maxHostUs = 0, totalHostUs = 0, afterFree = 0, improper = 0;
    std::string first, last;
    std::vector<std::string> ptrs; // released; also the one ptr of released-callback-string
    // watch
    bool releases = false;
    // unload, end
    bool freed = false, loaded = false;
    long long calls = 0;
    std::optional<long long> unreleased;
    // finding (check, verdict, reason), spy-error and vendor-missing (text),
    // watch (text: why), next and continued (text: the other part's file name)
    std::string check, verdict, text;
};

struct TraceHeader {
    std::string program; // the host's full path
    long long pid = 0;
    std::string start; // "2026-12-17T09:00:00Z"
    long long bits = 0;
    std::string system;
    char decimal = '.';
    std::string spy;
};

struct Trace {
    TraceHeader header;
    std::vector<TraceEvent> events; // in the order of the file(s)
    // Each part's text, for the lines around a finding.
    std::vector<std::string> parts;
    bool cutOff = false; // the last part's last line had no CR LF
};

struct TraceReading {
    bool ok = false;
    std::string error; // why it is not a trace (or a newer format), for the one line on stderr
};

// Adds one part (the whole file's bytes) to trace: the first part must carry
// the header, a later one must number itself as the next. A line that is no
// JSON object, or an event of a known name whose members are of the wrong
// type, makes it no trace; unknown events and members are passed over.
TraceReading AppendTracePart(Trace& trace, std::string text);

// The file name the last part says the trace continues in (its "next"
// line), when that is a plain file name of a trace; else empty.
std::string NextPartName(const Trace& trace);

// The text of an event's line, without its line end.
std::string_view LineOf(const Trace& trace, const TraceEvent& event);
