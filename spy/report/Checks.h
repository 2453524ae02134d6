#pragma once
// Portable: no Windows header may be included here.
// The checks of a trace: both sides of the contract judged from what the
// POS program and the driver said to each other. Every row in every report,
// in one order: the driver's side with DrvCheck's names and rules where the
// same, then the POS program's side.
#include <optional>
#include <string>
#include <vector>

#include "contract/Report.h"
#include "spy/report/Trace.h"

// Whether the program that writes the trace runs now. The reader cannot
// tell from the file: DrvSpy asks the system (spy/tool/Liveness.h), a test
// says. Without it a trace is judged as ended.
struct TraceLife {
    bool running = false;
    // Now, in microseconds since 1970-01-01 UTC: how long a call of a
    // running program has waited is said from it.
    std::optional<long long> nowUnixUs;
};

// "commands", "strings", "money-report", "callbacks", "floating-point",
// "host-order", "host-release", "host-strings", "host-threads",
// "host-callback", "host-payment", "process".
const std::vector<std::string>& TraceCheckNames();

// The rows, in TraceCheckNames' order. A row names each distinct finding
// it made, the worst first, with how often; each WARN and FAIL observes the
// trace's lines around the events that gave it.
std::vector<CheckResult> CheckTrace(const Trace& trace, const TraceLife& life = {});

// Which side the failures are on, for the summary: "both sides keep the
// contract", "the driver breaks the contract", "the POS program breaks the
// contract", "both sides break the contract", and "the program ended
// inside a driver call" when only process failed.
std::string ContractWord(const std::vector<CheckResult>& results);

// The summary of the whole trace: a missing vendor's driver first (no side
// is judged on calls that reached none), a program still running, the
// side that broke the contract, and the longest wait of the POS program in
// a driver call when one froze it.
std::string TraceSummary(const Trace& trace, const std::vector<CheckResult>& results,
                         const TraceLife& life = {});

// What the reader should know beyond the rows: the stand-in stopped
// recording, the vendor's driver was missing, parts are missing.
std::vector<std::string> TraceNotes(const Trace& trace);

// "09:00:04.600 UTC" for the trace's clock t, from the header's start (the
// date too when it is not the start's day); empty when the header has no
// start this reads.
std::string WallClock(const TraceHeader& header, long long t);
