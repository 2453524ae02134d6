/*
 * Turns one trace into files beside it: either the technician's HTML page with an optional JUnit
 * report, or a trace event export for browser viewers. Both commands follow the same order. They
 * resolve the trace path and check the outputs against it, read the trace through TraceFiles, and
 * build the text in memory. They then check the outputs again against every part actually read and
 * write each output atomically. Running out of memory while building becomes CannotDo, and
 * exitCode is set only after every write has succeeded.
 */
#include "spy/tool/TimelineFiles.h"

#include <windows.h>

#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "drvtest_version.h"
#include "helpers/Ansi.h"
#include "spy/report/ReportText.h"
#include "spy/timeline/ChromeTrace.h"
#include "spy/timeline/TimelinePage.h"
#include "spy/tool/Files.h"
#include "spy/tool/TraceFiles.h"
#include "spy/tool/InstallRules.h"
#include "spy/tool/Liveness.h"
#include "spy/tool/Traces.h"

namespace {

// The tool name stamped into the report and the page, for example "DrvSpy <version> (64-bit)" in a
// 64-bit build.
std::string Tool() {
    return std::string("DrvSpy ") + DRVTEST_VERSION_STRING + " (" + kSpyBits + ")";
}

// The trace read, or CannotDo.
void ReadOrRefuse(TraceFiles& files, Trace& trace, const std::string& given) {
    // Running out of memory is reported with the reader's error alone; any other failure is
    // reported as the file not being a trace.
    const TraceReading reading = ReadTrace(files, trace);
    if (reading.outOfMemory) {
        throw CannotDo(given + ": " + reading.error);
    }
    if (!reading.ok) {
        throw CannotDo(given + ": not a trace: " + reading.error);
    }
}

} // namespace

std::string ReportTraceWithPage(const std::string& given, const std::string& junit,
                                const std::string& html, int& exitCode) {
    const std::wstring path = TracePath(given);
    std::vector<OutputFile> outputs;
    if (!junit.empty()) {
        outputs.push_back(JunitOutput(junit, FullPath(Utf8ToWide(junit))));
    }
    outputs.push_back({html, FullPath(Utf8ToWide(html)), "the page", "the page",
                       "page DrvSpy wrote", "the page", IsTimelinePage});
    // Refused before the trace is read, and again once its parts are known.
    CheckOutputs(outputs, {path}, "report");
    // The clock starts before reading, so the seconds handed to the report cover both reading and
    // checking the trace.
    const ULONGLONG start = GetTickCount64();
    TraceFiles files(path);
    Trace trace;
    ReadOrRefuse(files, trace, given);
    SpyReport report;
    std::string page;
    // LifeOf is asked once, and that one answer goes to both the report and the page, so the two
    // judge the same running state.
    try {
        const TraceLife life = LifeOf(trace.header);
        report = MakeSpyReport(trace, Tool(), given,
                               static_cast<double>(GetTickCount64() - start) / 1000.0, life);
        page = MakeTimelinePage(trace, CheckTrace(trace, life), Tool(), given, life);
    } catch (const std::bad_alloc&) {
        throw CannotDo(given + ": " + TooLargeToRead(kSpyBitsNumber));
    }
    CheckOutputs(outputs, files.Read(), "report");
    // When a JUnit file was asked for, it is outputs.front() and is written before the page; the
    // page is always outputs.back().
    try {
        if (!junit.empty()) {
            WriteFileAtomically(outputs.front().path, report.junit);
        }
        WriteFileAtomically(outputs.back().path, page);
    } catch (const CannotDo& e) {
        // The report text travels with the write error, so the caller still has the report
        // although an output is missing.
        throw ReportWithoutJunit(report.text, e.what());
    }
    exitCode = report.exitCode;
    return report.text;
}

std::string ExportTraceFile(const std::string& given, const std::string& chrome, int& exitCode) {
    const std::wstring path = TracePath(given);
    const std::vector<OutputFile> outputs = {{chrome, FullPath(Utf8ToWide(chrome)), "the export",
                                              "the export", "trace export DrvSpy wrote",
                                              "the export", IsChromeTraceExport}};
    CheckOutputs(outputs, {path}, "report");
    TraceFiles files(path);
    Trace trace;
    ReadOrRefuse(files, trace, given);
    std::vector<CheckResult> rows;
    std::string text;
    try {
        rows = CheckTrace(trace, LifeOf(trace.header));
        text = MakeChromeTrace(trace, rows);
    } catch (const std::bad_alloc&) {
        throw CannotDo(given + ": " + TooLargeToRead(kSpyBitsNumber));
    }
    CheckOutputs(outputs, files.Read(), "report");
    WriteFileAtomically(outputs.front().path, text);
    // There is no SpyReport here, so the exit code comes from the check rows directly.
    exitCode = ExitCodeFor(rows);
    std::size_t calls = 0;
    // Only call events count towards the number on the summary line; events of other kinds are
    // left out of the count.
    for (const TraceEvent& e : trace.events) {
        calls += e.kind == EventKind::Call ? 1 : 0;
    }
    return "Wrote " + chrome + ": " + std::to_string(calls) +
           " calls for the browser's tracing page or Perfetto; the report: " + ContractWord(rows) +
           "\n";
}
