#pragma once
// DrvSpy list and report: trace files read from the disk, with their parts.
#include <string>

// The report of one trace (and the parts it continues in), for stdout;
// junit: a file for the JUnit XML, or empty. Sets exitCode to 0 or 1;
// throws CannotDo for a file that is no trace (exit code 2).
std::string ReportTraceFile(const std::string& path, const std::string& junit, int& exitCode);

// The lines of the traces in folder (empty: the default one), newest first.
std::string ListTraceFolder(const std::string& folder);
