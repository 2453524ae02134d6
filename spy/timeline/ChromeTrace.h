#pragma once
// Portable: no Windows header may be included here.
// A trace in the trace event format of the browsers' tracing page, which
// the common trace viewers open: each call a complete event on its thread,
// the callbacks as counters, faults and findings as instant events, the
// threads named. Times in microseconds since the stand-in's load.
#include <string>
#include <string_view>
#include <vector>

#include "contract/Report.h"
#include "spy/report/Trace.h"

// rows: CheckTrace's; each WARN and FAIL is an instant event where its
// observed lines point.
std::string MakeChromeTrace(const Trace& trace, const std::vector<CheckResult>& rows);

// Whether a file's first bytes are those of a file MakeChromeTrace wrote.
bool IsChromeTraceExport(std::string_view head);
