/*
 * Builds the one-line listing of each trace and orders those lines. ListLine runs the full
 * CheckTrace and counts the FAIL and WARN rows. It then joins the start, program name, pid, driver
 * call count and findings. SortNewestFirst sets the order of the ListedTrace entries before they
 * are listed.
 */
#include "spy/report/Listing.h"

#include <algorithm>

#include "contract/DriverText.h"
#include "spy/report/Checks.h"

namespace {

// Cuts at the last backslash or slash, so paths with either separator work. An empty path, or one
// ending in a separator, shows as "?".
std::string ProgramName(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? "?" : name;
}

// The calls the POS program made: written ones, or (when the vendor's driver
// was missing and calls were only counted) the count at its end.
long long DriverCalls(const Trace& trace) {
    // The larger count wins: for example, 3 written call lines and an End event that counted 40
    // calls give 40.
    long long written = 0, counted = -1;
    for (const TraceEvent& e : trace.events) {
        if (e.kind == EventKind::Call) {
            ++written;
        } else if (e.kind == EventKind::Unload || e.kind == EventKind::End) {
            counted = std::max(counted, trace.EndOf(e).calls);
        }
    }
    return std::max(written, counted);
}

// Turns the 'T' of an ISO date-time into a space; an empty start reads as "(no start)".
std::string Start(const std::string& iso) {
    std::string text = iso;
    std::replace(text.begin(), text.end(), 'T', ' ');
    return text.empty() ? "(no start)" : text;
}

} // namespace

std::string ListLine(const ListedTrace& listed) {
    if (!listed.ok) {
        return "not a trace: " + listed.error + "  " + listed.fileName;
    }
    const Trace& trace = listed.trace;
    const std::vector<CheckResult> results = CheckTrace(trace, listed.life);
    // Counts rows, not findings: one row with several failures adds one FAIL.
    long long fails = 0, warns = 0;
    for (const CheckResult& result : results) {
        fails += result.verdict == Verdict::Fail;
        warns += result.verdict == Verdict::Warn;
    }
    std::string findings;
    for (const TraceEvent& e : trace.events) {
        if (e.kind == EventKind::VendorMissing) {
            findings = "vendor's driver missing";
            break;
        }
    }
    bool ended = false;
    for (const TraceEvent& e : trace.events) {
        ended = ended || e.kind == EventKind::Unload || e.kind == EventKind::End;
    }
    // A trace that already holds an Unload or End event is not called running, even when its
    // program still runs.
    if (listed.life.running && !ended) {
        findings += (findings.empty() ? "" : ", ") + std::string("running");
    }
    if (fails > 0) {
        findings += (findings.empty() ? "" : ", ") + std::to_string(fails) + " FAIL";
    }
    if (warns > 0) {
        findings += (findings.empty() ? "" : ", ") + std::to_string(warns) + " WARN";
    }
    const long long calls = DriverCalls(trace);
    return Start(trace.header.start) + "  " + ProgramName(trace.header.program) + " (pid " +
           std::to_string(trace.header.pid) + ")  " + GroupedNumber(calls) +
           (calls == 1 ? " driver call  " : " driver calls  ") +
           (findings.empty() ? "no findings" : findings) + "  " + listed.fileName;
}

void SortNewestFirst(std::vector<ListedTrace>& listed) {
    // stable_sort keeps the input order of equal entries. Readable traces come first, by start
    // text in descending order (newest first for ISO text), then by file name descending.
    std::stable_sort(listed.begin(), listed.end(), [](const ListedTrace& a, const ListedTrace& b) {
        if (a.ok != b.ok) {
            return a.ok;
        }
        if (a.ok && a.trace.header.start != b.trace.header.start) {
            return a.trace.header.start > b.trace.header.start;
        }
        return a.fileName > b.fileName;
    });
}
