// The technician's page of a trace file, made natively for the browser
// test: what `DrvSpy report TRACE --html FILE` writes, from the same code.
//   timeline_page TRACE PAGE.html    (the report's rows on stdout, one a line:
//                                     verdict, check, reason, tab-separated)
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "spy/report/Checks.h"
#include "spy/report/Trace.h"
#include "spy/timeline/TimelinePage.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: timeline_page TRACE PAGE.html\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
        std::cerr << argv[1] << ": cannot be read\n";
        return 2;
    }
    Trace trace;
    const TraceReading reading = AppendTracePart(trace, bytes.str());
    if (!reading.ok) {
        std::cerr << argv[1] << ": not a trace: " << reading.error << "\n";
        return 2;
    }
    const std::vector<CheckResult> rows = CheckTrace(trace);
    const std::string page = MakeTimelinePage(trace, rows, "DrvSpy (test)", argv[1]);
    // The rows as the page must show them, for the test to find in what the
    // browser read: a browser writes text back with only & < > escaped.
    for (const CheckResult& row : rows) {
        std::string reason;
        for (const char c : row.reason) {
            reason += c == '&'   ? "&amp;"
                      : c == '<' ? "&lt;"
                      : c == '>' ? "&gt;"
                                 : std::string(1, c);
        }
        std::cout << VerdictWord(row.verdict) << '\t' << row.name << '\t' << reason << '\n';
    }
    std::ofstream out(argv[2], std::ios::binary);
    out << page;
    out.close();
    if (!out) {
        std::cerr << argv[2] << ": cannot be written\n";
        return 2;
    }
    return 0;
}
