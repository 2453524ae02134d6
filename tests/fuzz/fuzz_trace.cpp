// The trace reader and the checks on arbitrary bytes: a cut, corrupted or
// made-up trace is refused or reported, never a crash. A NUL byte splits
// the input into a trace's parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "contract/Report.h"
#include "spy/report/Checks.h"
#include "spy/report/Listing.h"
#include "spy/report/Trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Trace trace;
    bool ok = false;
    while (!input.empty()) {
        const std::size_t nul = input.find('\0');
        const TraceReading reading = AppendTracePart(trace, std::string(input.substr(0, nul)));
        if (reading.ok != reading.error.empty()) {
            std::abort(); // a refusal must say why, and only a refusal
        }
        if (!reading.ok) {
            break;
        }
        ok = true;
        if (nul == std::string_view::npos) {
            break;
        }
        input.remove_prefix(nul + 1);
    }
    if (!ok) {
        return 0;
    }
    const std::vector<CheckResult> results = CheckTrace(trace);
    if (results.size() != TraceCheckNames().size()) {
        std::abort();
    }
    RunSummary run;
    run.checker = "DrvSpy";
    run.dllPath = "fuzz.drvspy";
    run.breaks = ContractWord(results);
    (void)FormatReport(run, results);
    (void)FormatJUnit(run, results);
    (void)TraceNotes(trace);
    (void)NextPartName(trace);
    (void)ListLine(ListedTrace{"fuzz.drvspy", true, "", trace});
    return 0;
}
