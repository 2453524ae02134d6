#pragma once
// Portable: no Windows header may be included here.
// What `DrvSpy report` writes for one trace: the rows as DrvCheck's, the
// notes, and the exit code.
#include <string>
#include <vector>

#include "contract/Report.h"
#include "spy/report/Checks.h"
#include "spy/report/Trace.h"

struct SpyReport {
    std::string text;  // for stdout
    std::string junit; // JUnit XML of the same rows
    int exitCode = 0;  // 0 no FAIL, 1 a FAIL
};

// tool: "DrvSpy 1.0.0 (64-bit)"; path: the trace as the user named it;
// life: whether its program runs now.
SpyReport MakeSpyReport(const Trace& trace, const std::string& tool, const std::string& path,
                        double seconds, const TraceLife& life = {});
