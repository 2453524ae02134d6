#pragma once
// Portable: no Windows header may be included here.
// A trace as the diff compares it. Each trace is first read and judged as
// `DrvSpy report` reads and judges it (its rows, its notes, the parts it
// continues in), and that reading is let go before the calls are read
// again with only what the diff compares kept per call, each text once: so
// the two traces' calls together take less than the reading of the larger,
// and the diff holds no more than the report does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contract/Report.h"
#include "spy/report/Trace.h"

// A text kept once, by its number; 0 is the empty text.
using TextId = std::uint32_t;

class TextTable {
public:
    TextTable() = default;
    TextTable(const TextTable&) = delete;
    TextTable& operator=(const TextTable&) = delete;
    TextTable(TextTable&&) = default;
    TextTable& operator=(TextTable&&) = default;

    TextId Keep(std::string_view text);
    std::string_view Text(TextId id) const {
        return id == 0 || id > texts_.size() ? std::string_view() : texts_[id - 1];
    }

private:
    Blocks<std::string> texts_; // no element moves: the index's views hold
    std::unordered_map<std::string_view, TextId> index_;
};

enum CallFlag : std::uint16_t {
    kCallReturned = 1 << 0,
    kCallFaulted = 1 << 1,
    kCallHasResult = 1 << 2,
    kCallHasString = 1 << 3,
    kCallNullString = 1 << 4,
    kCallProper = 1 << 5,
    kCallCut = 1 << 6,          // the string's text is cut: its end is not in the trace
    kCallOutPassed = 1 << 7,    // an out-variable's value was recorded
    kCallOutNotEmpty = 1 << 8,  // ... and it held a string
    kCallHasFpu = 1 << 9,       // the control words changed in the call
    kCallTrailingSet = 1 << 10, // the 8 bytes after the amount are not zero
    kCallHasAmount = 1 << 11,
};

// What is rarer than a call: a fault, a payment's amount, a changed
// floating-point state.
struct CallExtra {
    TextId faultCode = 0, faultName = 0, faultModule = 0, faultOffset = 0;
    long long amount = 0;
    TextId amountText = 0, trailing = 0;
    unsigned x87Before = 0, x87After = 0, mxcsrBefore = 0, mxcsrAfter = 0;
};

struct DiffCall {
    long long seq = 0;
    std::uint32_t thread = 0; // in CallTrace::threads
    std::uint32_t us = 0;     // the duration, at most about 71 minutes
    TextId fn = 0, apartment = 0;
    TextId text = 0, problem = 0; // of the string it returned
    std::uint32_t extra = kNoDetail;
    std::int32_t length = -1; // the string's, in characters
    std::int32_t result = 0;
    std::uint16_t flags = 0;

    bool Has(CallFlag flag) const { return (flags & flag) != 0; }
};

struct DiffThread {
    long long tid = 0;
    std::vector<std::uint32_t> calls; // in CallTrace::calls, in the thread's order
};

struct VendorInfo {
    std::string path, fileVersion, sha256;
    bool missing = false;
};

struct CallTrace {
    TraceHeader header;
    VendorInfo vendor;
    std::vector<CheckResult> rows;  // the report's, in its order
    std::vector<std::string> notes; // the report's
    // The parts the report read, with where their last event's line ends: a
    // trace still being written is compared as far as it was judged.
    std::vector<std::string> partNames;
    std::vector<std::size_t> partEnds;

    Blocks<DiffCall> calls; // in the order of their call lines
    Blocks<CallExtra> extras;
    std::vector<DiffThread> threads; // in the order of their first call
    long long callbacks = 0;
    TextTable texts;

    std::string_view Text(TextId id) const { return texts.Text(id); }
    const CallExtra& ExtraOf(const DiffCall& call) const;
};

// The report's reading of one trace: its rows, notes and parts. Fails as
// ReadTrace does (not a trace, or too large for this process).
TraceReading JudgeTrace(TraceSource& source, CallTrace& trace);

// Then its calls, from the parts JudgeTrace found.
TraceReading ReadCalls(TraceSource& source, CallTrace& trace);

// Both traces in the order that holds the least at once: each judged and
// let go, then the calls of both. failed: 0 for a, 1 for b, when not ok.
TraceReading ReadBothTraces(TraceSource& a, TraceSource& b, CallTrace& ta, CallTrace& tb,
                            int& failed);
