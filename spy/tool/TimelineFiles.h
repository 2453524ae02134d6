#pragma once
// DrvSpy report --html and export --chrome: the technician's page and the
// file for trace viewers, written beside (never over) the trace.
#include <string>

// The report of the trace at path for stdout, its page written to html and
// its JUnit XML to junit (when not empty). Neither may be a file the report
// reads, nor the other one, nor an existing file that is not an earlier
// output of its kind. Sets exitCode to 0 or 1 as report; throws CannotDo
// (exit code 2) for a file that is no trace or such an output, and
// ReportWithoutJunit when an output cannot be written.
std::string ReportTraceWithPage(const std::string& path, const std::string& junit,
                                const std::string& html, int& exitCode);

// The trace at path in the trace event format, written to chrome (the same
// rule for the file); one line for stdout. exitCode as report's.
std::string ExportTraceFile(const std::string& path, const std::string& chrome, int& exitCode);
