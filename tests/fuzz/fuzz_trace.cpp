// The trace reader and the checks on arbitrary bytes: a cut, corrupted or
// made-up trace is refused or reported, never a crash. A NUL byte splits
// the input into a trace's parts. Read a few bytes at a time from a source,
// as DrvSpy reads files, the trace is the same as read whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contract/Report.h"
#include "spy/report/Checks.h"
#include "spy/report/Listing.h"
#include "spy/report/Trace.h"

namespace {

// The parts in their order, whatever name the trace gives the next one.
class Pieces : public TraceSource {
public:
    Pieces(std::vector<std::string> parts, std::size_t piece)
        : parts_(std::move(parts)), piece_(piece) {}

    bool ReadPart(const std::string& name, const std::function<void(std::string_view)>& take,
                  std::string& error) override {
        const std::size_t at = name.empty() ? 0 : next_;
        next_ = at + 1;
        if (at >= parts_.size()) {
            error = "missing";
            return false;
        }
        const std::string_view text = parts_[at];
        for (std::size_t from = 0; from < text.size(); from += piece_) {
            take(text.substr(from, piece_));
        }
        names_.push_back(name);
        return true;
    }

    std::string ReadPartAgain(const std::string& name, std::size_t offset,
                              std::size_t length) override {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) {
                return parts_[i].substr(offset, length);
            }
        }
        std::abort(); // the reader asked again for a part it never read
    }

private:
    std::vector<std::string> parts_;
    std::size_t piece_;
    std::size_t next_ = 0;
    std::vector<std::string> names_;
};

std::string Rows(const Trace& trace) {
    RunSummary run;
    const std::vector<CheckResult> results = CheckTrace(trace);
    run.breaks = ContractWord(results);
    std::string text = FormatReport(run, results);
    for (const std::string& note : TraceNotes(trace)) {
        text += note + "\n";
    }
    return text;
}

// The same input read whole, part by part as ReadTrace follows them.
void ReadInPieces(std::string_view input) {
    if (input.empty()) {
        return;
    }
    const std::size_t piece = 1 + static_cast<unsigned char>(input[0]) % 16;
    std::vector<std::string> parts;
    for (std::string_view rest = input.substr(1);;) {
        const std::size_t nul = rest.find('\0');
        parts.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(nul + 1);
    }
    Trace whole;
    TraceReading expected = AppendTracePart(whole, parts[0]);
    std::set<std::string> seen;
    std::size_t next = 1;
    for (std::string name = NextPartName(whole);
         expected.ok && !name.empty() && whole.partNames.size() < kMaxTraceParts &&
         seen.insert(name).second && next < parts.size();
         name = NextPartName(whole)) {
        if (!AppendTracePart(whole, parts[next++], name).ok) {
            break;
        }
    }
    Pieces source(parts, piece);
    Trace read;
    const TraceReading reading = ReadTrace(source, read);
    if (reading.ok != expected.ok || reading.error != expected.error) {
        std::abort();
    }
    if (!reading.ok) {
        return;
    }
    if (read.events.size() != whole.events.size() || read.cutOff != whole.cutOff ||
        Rows(read) != Rows(whole)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ReadInPieces(input);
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
    (void)ListLine(ListedTrace{"fuzz.drvspy", true, "", trace, {}});
    return 0;
}
