#include "spy/report/ReportText.h"

#include "spy/report/Checks.h"

SpyReport MakeSpyReport(const Trace& trace, const std::string& tool, const std::string& path,
                        double seconds) {
    const std::vector<CheckResult> results = CheckTrace(trace);
    RunSummary run;
    run.checker = tool;
    run.dllPath = path;
    run.pathProperty = "trace";
    run.seconds = seconds;
    run.suite = "DrvSpy";
    run.heading = "reading";
    run.keeps = ContractWord(results);
    run.breaks = run.keeps;
    run.textsHeading = "The session";
    const TraceHeader& header = trace.header;
    run.driverTexts.emplace_back("program", header.program + " (pid " + std::to_string(header.pid) +
                                                ", " + std::to_string(header.bits) + "-bit)");
    run.driverTexts.emplace_back("started", header.start);
    run.properties.emplace_back("program", header.program);
    run.driverTexts.emplace_back("system", header.system + ", decimal separator '" +
                                               std::string(1, header.decimal) + "'");
    for (const TraceEvent& e : trace.events) {
        if (e.kind == EventKind::Vendor) {
            run.driverTexts.emplace_back("vendor's driver", std::string(trace.RemarkOf(e).text));
            run.properties.emplace_back("vendor", std::string(trace.RemarkOf(e).text));
            break;
        }
    }
    SpyReport report;
    report.text = FormatReport(run, results);
    const std::vector<std::string> notes = TraceNotes(trace);
    if (!notes.empty()) {
        report.text += "\nNotes\n";
        for (const std::string& note : notes) {
            report.text += "  " + note + "\n";
        }
    }
    report.junit = FormatJUnit(run, results);
    report.exitCode = ExitCodeFor(results);
    return report;
}
