/*
 * Turns one read trace into report text in DrvCheck's form, JUnit XML and an exit code.
 * MakeSpyReport runs CheckTrace once and fills a RunSummary with the summary, the session's facts
 * from the header and vendor record, and a per-function tally of 16-bit results. FormatReport,
 * FormatJUnit and ExitCodeFor then all work from that one results vector. The trace's notes are
 * added to the text only.
 */
#include "spy/report/ReportText.h"

#include <map>
#include <utility>

#include "contract/DriverText.h"

namespace {

// 1 gives "once", 2 gives "twice", and 3 gives "3 times", larger numbers taking GroupedNumber's
// grouping.
std::string Times(long long n) {
    return n == 1 ? "once" : n == 2 ? "twice" : GroupedNumber(n) + " times";
}

} // namespace

SpyReport MakeSpyReport(const Trace& trace, const std::string& tool, const std::string& path,
                        double seconds, const TraceLife& life) {
    const std::vector<CheckResult> results = CheckTrace(trace, life);
    RunSummary run;
    run.checker = tool;
    run.dllPath = path;
    run.pathProperty = "trace";
    run.seconds = seconds;
    run.suite = "DrvSpy";
    run.heading = "reading";
    run.keeps = TraceSummary(trace, results, life);
    // Both fields get the same sentence, since TraceSummary already says which side, if any, broke
    // the contract.
    run.breaks = run.keeps;
    run.textsHeading = "The session";
    // Only the first VendorMissing event is reported, and its line and text head the details.
    for (const TraceEvent& e : trace.events) {
        if (e.kind == EventKind::VendorMissing) {
            // Before every row: what the calls met was no driver at all.
            run.details.push_back("the vendor's driver was missing (line " +
                                  std::to_string(e.line) + ": " +
                                  std::string(trace.RemarkOf(e).text) +
                                  "): every call did nothing, and no side is judged on them");
            break;
        }
    }
    const TraceHeader& header = trace.header;
    run.driverTexts.emplace_back("program", header.program + " (pid " + std::to_string(header.pid) +
                                                ", " + std::to_string(header.bits) + "-bit)");
    run.driverTexts.emplace_back("started", header.start);
    if (life.running) {
        run.driverTexts.emplace_back("state", "still running");
    }
    run.properties.emplace_back("program", header.program);
    run.driverTexts.emplace_back("system", header.system + ", decimal separator '" +
                                               std::string(1, header.decimal) + "'");
    if (trace.vendor) {
        const VendorFacts& vendor = *trace.vendor;
        run.driverTexts.emplace_back("vendor's driver", vendor.path);
        run.properties.emplace_back("vendor", vendor.path);
        std::string size =
            vendor.size >= 0 ? GroupedNumber(vendor.size) + " bytes" : std::string("size unknown");
        if (!vendor.sha256.empty()) {
            size += ", SHA-256 " + vendor.sha256;
        }
        run.driverTexts.emplace_back("vendor's driver file", size);
        run.driverTexts.emplace_back(
            "vendor's driver version",
            vendor.fileVersion.empty() && vendor.productVersion.empty()
                ? std::string("no version resource")
                : "file " +
                      (vendor.fileVersion.empty() ? std::string("(none)") : vendor.fileVersion) +
                      ", product " +
                      (vendor.productVersion.empty() ? std::string("(none)")
                                                     : vendor.productVersion));
        // The size property is left out when unknown rather than written as -1. The other vendor
        // properties are written even when empty.
        if (vendor.size >= 0) {
            run.properties.emplace_back("vendorSize", std::to_string(vendor.size));
        }
        run.properties.emplace_back("vendorSha256", vendor.sha256);
        run.properties.emplace_back("vendorFileVersion", vendor.fileVersion);
        run.properties.emplace_back("vendorProductVersion", vendor.productVersion);
    }
    // The 16-bit results as the POS program reads them: true or false.
    std::map<std::string, std::pair<long long, long long>> results16; // fn -> true, false
    std::map<std::string, std::pair<bool, long long>> last;           // fn -> value, call
    // Counts only Return events that carry a result, and any nonzero result counts as true.
    // Results 1, 0, 1 for one function give "true twice, false once; the last true (call N)",
    // where N is the seq of the latest. std::map keeps the functions in name order.
    for (const TraceEvent& e : trace.events) {
        if (e.kind == EventKind::Return && trace.ValuesOf(e).result) {
            const bool value = *trace.ValuesOf(e).result != 0;
            auto& counts = results16[std::string(e.fn)];
            ++(value ? counts.first : counts.second);
            last[std::string(e.fn)] = {value, e.seq};
        }
    }
    for (const auto& [fn, counts] : results16) {
        std::string text;
        if (counts.first > 0) {
            text = "true " + Times(counts.first);
        }
        if (counts.second > 0) {
            text += (text.empty() ? "" : ", ") + std::string("false ") + Times(counts.second);
        }
        // last always holds fn, because both maps are written together for every counted return.
        const auto& [value, seq] = last[fn];
        text += "; the last " + std::string(value ? "true" : "false") + " (call " +
                std::to_string(seq) + ")";
        run.driverTexts.emplace_back(fn + " returned", text);
    }
    SpyReport report;
    // The notes are added to the text only; the JUnit output carries the rows alone.
    report.text = FormatReport(run, results);
    const std::vector<std::string> notes = TraceNotes(trace);
    if (!notes.empty()) {
        report.text += "\nNotes\n";
        for (const std::string& note : notes) {
            report.text += "  " + note + "\n";
        }
    }
    report.junit = FormatJUnit(run, results);
    // The exit code comes from the rows alone, so notes and the summary never change it.
    report.exitCode = ExitCodeFor(results);
    return report;
}
