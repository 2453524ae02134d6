#pragma once
// Portable: no Windows header may be included here.
// Two traces compared by the contract's rules: per difference what it
// means. A is the trace before (the old driver, the recording), B the one
// after. The rules are in spy/diff/README.md.
#include <cstddef>
#include <string>
#include <vector>

#include "spy/diff/Align.h"
#include "spy/diff/CallTrace.h"

enum class DiffVerdict { Regression, Fix, Changed, Allowed };

// "REGRESSION", "FIX", "CHANGED", "ALLOWED".
const char* DiffVerdictWord(DiffVerdict verdict);

struct Difference {
    DiffVerdict verdict = DiffVerdict::Changed;
    std::string what; // one line: where and what, e.g. "thread 1, PelvarLogin: ..."
    // The call (or row) on each side, "- A ..." and "+ B ...", and any
    // check row that changed with it.
    std::vector<std::string> lines;
    std::string rule; // the check row it breaks or keeps, else empty
    // Where it is: trace-level ones first, then in A's order of calls.
    bool traceLevel = false;
    long long keyA = -1, keyB = -1;
    int afterA = 0; // 1: after the A call of keyA (a call only in B)
};

struct DiffOptions {
    // A duration is an allowed difference within this factor either way,
    // or when the two differ by less than floorUs.
    double timeFactor = 3.0;
    long long floorUs = 1000;
    // The most differences of each verdict listed; the rest only counted.
    std::size_t shownPerVerdict = 1000;
    AlignLimits align;
};

struct TraceDiff {
    std::vector<Difference> shown; // in the traces' order
    std::size_t regressions = 0, fixes = 0, changed = 0, allowed = 0;
    std::size_t notShown = 0;
    // Threads whose calls were too different for the exact alignment, by
    // their number from 1.
    std::vector<std::size_t> windowedThreads;
};

TraceDiff DiffTraces(const CallTrace& a, const CallTrace& b, const DiffOptions& options = {});

// "1 regression, 0 fixes, 2 changed, allowed differences not shown"
std::string DiffSummary(const TraceDiff& diff);

struct DiffReport {
    std::string text;  // for stdout
    std::string junit; // one testcase per difference, a regression as a failure
    int exitCode = 0;  // 0 no regression, 1 a regression
};

// tool: "DrvSpy 1.0.0 (64-bit)"; pathA, pathB: the traces as the user named them.
DiffReport MakeDiffReport(const CallTrace& a, const CallTrace& b, const TraceDiff& diff,
                          const DiffOptions& options, const std::string& tool,
                          const std::string& pathA, const std::string& pathB, double seconds);
