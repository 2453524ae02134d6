#pragma once
// DrvSpy list and report: trace files read from the disk, with their parts.
#include <string>

#include "spy/tool/Files.h"

// The report was made but its JUnit file could not be written: the text
// still goes to stdout, the reason to stderr, and the exit code is 2.
class ReportWithoutJunit : public CannotDo {
public:
    ReportWithoutJunit(std::string text, const std::string& why)
        : CannotDo(why), text_(std::move(text)) {}
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// The report of one trace (and the parts it continues in), for stdout;
// junit: a file for the JUnit XML, or empty: never a file the report
// reads, nor an existing file that is no JUnit report. Sets exitCode to 0
// or 1; throws CannotDo for a file that is no trace or such a junit (exit
// code 2), ReportWithoutJunit when the JUnit file cannot be written.
std::string ReportTraceFile(const std::string& path, const std::string& junit, int& exitCode);

// The lines of the traces in folder (empty: the default one), newest first.
std::string ListTraceFolder(const std::string& folder);
