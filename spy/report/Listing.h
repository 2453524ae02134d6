#pragma once
// Portable: no Windows header may be included here.
// The lines of `DrvSpy list`: one per trace, newest first.
#include <string>
#include <vector>

#include "spy/report/Checks.h"
#include "spy/report/Trace.h"

struct ListedTrace {
    std::string fileName;
    bool ok = false;
    std::string error;   // why it is no trace, when !ok
    Trace trace;         // when ok
    TraceLife life = {}; // whether its program runs now
};

// "2026-12-17 09:00:00Z  Pos (pid 4711)  42 driver calls  1 FAIL, 2 WARN  Pos-4711-....drvspy";
// a file that is no trace lists as "not a trace: <why>" with its name; a
// running program's trace says "running", one whose vendor's driver was
// missing says so instead of judging calls that did nothing.
std::string ListLine(const ListedTrace& listed);

// Newest first by the start in the header (then by file name, newest
// suffix first); files that are no trace last.
void SortNewestFirst(std::vector<ListedTrace>& listed);
