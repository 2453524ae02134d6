#pragma once
// Portable: no Windows header may be included here.
// The checks of a trace: both sides of the contract judged from what the
// POS program and the driver said to each other. Every row in every report,
// in one order: the driver's side with DrvCheck's names and rules where the
// same, then the POS program's side.
#include <string>
#include <vector>

#include "contract/Report.h"
#include "spy/report/Trace.h"

// "commands", "strings", "money-report", "callbacks", "floating-point",
// "host-order", "host-release", "host-strings", "host-threads",
// "host-callback", "host-payment", "process".
const std::vector<std::string>& TraceCheckNames();

// The rows, in TraceCheckNames' order. Each WARN and FAIL observes the
// trace's lines around the event that gave it.
std::vector<CheckResult> CheckTrace(const Trace& trace);

// Which side the failures are on, for the summary: "both sides keep the
// contract", "the driver breaks the contract", "the POS program breaks the
// contract", "both sides break the contract", and "the program ended
// inside a driver call" when only process failed.
std::string ContractWord(const std::vector<CheckResult>& results);

// What the reader should know beyond the rows: the stand-in stopped
// recording, the vendor's driver was missing, parts are missing.
std::vector<std::string> TraceNotes(const Trace& trace);
