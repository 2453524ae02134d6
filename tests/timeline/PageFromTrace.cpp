// The technician's page of a trace file, made natively for the browser
// test: what `DrvSpy report TRACE --html FILE` writes, from the same code.
//   timeline_page TRACE PAGE.html
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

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
    const std::string page = MakeTimelinePage(trace, CheckTrace(trace), "DrvSpy (test)", argv[1]);
    std::ofstream out(argv[2], std::ios::binary);
    out << page;
    out.close();
    if (!out) {
        std::cerr << argv[2] << ": cannot be written\n";
        return 2;
    }
    return 0;
}
