#pragma once
// Portable: no Windows header may be included here.
// A trace laid out on a time axis of a fixed number of columns (pixels): a
// lane per host thread with its calls, the driver's callbacks per column,
// the marks of faults and findings by the side at fault, and the library's
// life. A trace of days holds millions of calls; a lane with more calls than
// columns is kept per column (how many, how long busy, the longest call),
// so what is drawn grows with the width, never with the trace.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "contract/Report.h"
#include "spy/report/Trace.h"

// Who a mark blames: the check's side, or the process itself (it ended
// inside a call, the stand-in stopped recording).
enum class Side { Driver, PosProgram, Process };

// "the driver", "the POS program", "the process".
const char* SideWord(Side side);

// The side a check's row or a stand-in's finding names: the host-* checks
// are the POS program's, process its own, the others the driver's.
Side SideOfCheck(std::string_view check);

// One bar of a lane: a call, or (aggregated) the calls that began in one
// column.
struct LaneBar {
    long long start = 0, end = 0; // microseconds since the load
    std::string fn;               // the call's export; aggregated: the longest call's
    std::size_t calls = 1;
    long long busyUs = 0; // aggregated: the time the calls took together
    std::string title;    // what a hover shows
};

struct Lane {
    long long tid = 0; // 0: the lane of the threads beyond the shown ones
    std::string name;  // "thread 1234 (sta)"
    std::size_t calls = 0;
    bool aggregated = false;
    std::vector<LaneBar> bars;
};

// The driver's callbacks of one column.
struct CallbackColumn {
    std::size_t column = 0;
    long long count = 0; // of the lines that ended in it
    // The callbacks of the columns each line's interval covered, shared out:
    // a column narrower than the interval must not show a spike.
    double spread = 0;
    std::string last;  // the highest deposited amount announced in it, as the driver wrote it
    double amount = 0; // that amount read as a number (0 when it reads as none)
};

// Faults and findings of one side in one column.
struct Mark {
    std::size_t column = 0;
    long long t = 0;
    Side side = Side::Driver;
    bool fail = true; // a FAIL or a fault; else a WARN
    std::size_t count = 1;
    std::string title;
};

// The load, the vendor's driver, PelvarFree, the unloads, the end.
struct LifeMark {
    long long t = 0;
    std::string label; // a word on the axis: "load", "PelvarFree", "unload" ...
    std::string title;
};

struct Timeline {
    long long begin = 0, end = 1; // the axis, microseconds since the load
    std::size_t columns = 0;
    std::vector<Lane> lanes;
    std::vector<CallbackColumn> callbacks;
    long long callbackCount = 0;
    std::vector<Mark> marks;
    std::vector<LifeMark> life;
    std::size_t lifeLeftOut = 0;      // beyond the ones kept
    std::vector<std::string> exports; // those the trace called, for the legend
    std::size_t calls = 0;

    // The column of t on the axis, 0 .. columns - 1.
    std::size_t ColumnOf(long long t) const;
};

inline constexpr std::size_t kMaxLanes = 16;
inline constexpr std::size_t kMaxLifeMarks = 200;
inline constexpr std::size_t kMaxExports = 24;

// rows: the report's rows (CheckTrace): each WARN and FAIL is marked where
// its observed lines point ("> line N"), with the side its check names.
Timeline MakeTimeline(const Trace& trace, const std::vector<CheckResult>& rows,
                      std::size_t columns);

// The event of a part's line, or SIZE_MAX: the events are in the file's order.
std::size_t EventAtLine(const Trace& trace, std::uint32_t part, std::uint32_t line);

// The events each WARN and FAIL row's observed lines point at, with the row.
struct RowFinding {
    std::size_t event = 0;
    const CheckResult* row = nullptr;
    std::string said; // the finding's own words (the row's reason, or its "-- " line)
};
std::vector<RowFinding> FindingsOfRows(const Trace& trace, const std::vector<CheckResult>& rows);

// A deposited amount as the driver wrote it ("370,00 kr", "12.50") read as a
// number, with either decimal separator; 0 when it holds no digits.
double AmountOf(std::string_view text);
