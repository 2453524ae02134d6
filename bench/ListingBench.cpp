// Report to lines, natively: the one-pass MoneyReportToLines against the
// per-index field loop it replaced, where every field access scans its text
// again from the start.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/Figures.h"
#include "bench/Report.h"
#include "helpers/MoneyListing.h"
#include "helpers/Error.h"
#include "helpers/Numbers.h"
#include "helpers/Text.h"

namespace {

// Plain ASCII words in the order fel, tom, lag, hog, full, ok; OnePass and main pass these same
// ones to MoneyReportToLines.
const LevelWords kWords{"Fel", "Tom", "Lag", "Hog", "Full", "OK"};
constexpr char kSeparator = ',';

// Maps a one-letter level code to its word; anything else (empty, longer, or an unknown letter)
// comes back unchanged, so "H" gives "Hog" and "Q" stays "Q".
std::string LevelWord(const std::string& letter) {
    if (letter.size() == 1) {
        switch (letter[0]) {
        case 'X':
            return kWords.fel;
        case 'E':
            return kWords.tom;
        case 'L':
            return kWords.lag;
        case 'H':
            return kWords.hog;
        case 'F':
            return kWords.full;
        case 'O':
            return kWords.ok;
        default:
            break;
        }
    }
    return letter;
}

// Reads sections 1 and 2 on ';', entries on ',' (k from 1 to the section's comma count) and value
// and rest on ':', each by a GetField call that rescans its text, so entry k costs in proportion
// to k and n entries about n squared.
MoneyListing FieldLoopReportToLines(const std::string& report) {
    MoneyListing listing;
    for (int s = 1; s <= 2; ++s) {
        const std::string section = GetField(report, s, ';');
        const std::int64_t n = CountChar(",", section);
        for (std::int64_t k = 1; k <= n; ++k) {
            const std::string entry = GetField(section, k, ',');
            const std::string valueText = GetField(entry, 1, ':');
            const std::string rest = GetField(entry, 2, ':');
            double value = 0;
            // The first value that cannot be read ends the listing: lines made so far stay, with
            // the error text set, and main requires the one pass to agree on both.
            try {
                value = HundredthsToDouble(ReadNumber(valueText, kSeparator));
            } catch (const Error& error) {
                listing.error = error.what();
                return listing;
            }
            // The letter is rest's first character, or empty when rest is; dropping its length
            // keeps the count, so rest "H7" ends the line with "7st Hog".
            const std::string letter = rest.substr(0, 1);
            std::string line = FormatGeneral(value, kSeparator);
            line += s == 1 ? " " : "kr ";
            line += rest.substr(letter.size());
            line += "st ";
            line += LevelWord(letter);
            listing.lines.push_back(std::move(line));
        }
    }
    return listing;
}

// Builds each size's report once, on first request; the reference stays valid because std::map
// never moves its nodes.
const std::string& Report(int entries) {
    static std::map<int, std::string> reports;
    auto [it, added] = reports.try_emplace(entries);
    if (added) {
        it->second = MakeMoneyReport(entries);
    }
    return it->second;
}

void OnePass(benchmark::State& state) {
    const std::string& report = Report(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(MoneyReportToLines(report, kSeparator, kWords));
    }
}

void FieldLoop(benchmark::State& state) {
    const std::string& report = Report(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(FieldLoopReportToLines(report));
    }
}

// The machine is noisy: CPU time, median of five, except for the field loop
// at 100 000 entries, whose one run takes seconds.
BENCHMARK(OnePass)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(FieldLoop)->Arg(10)->Arg(1000)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(
    benchmark::kMicrosecond);
// One iteration without repetitions, so its single iteration run is what Collector takes for this
// size.
BENCHMARK(FieldLoop)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU time per iteration by "name/entries": the median where there are
// repetitions, the one run otherwise.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string key = run.run_name.function_name + "/" + run.run_name.args;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // A median always overwrites; an iteration run counts only while its key has none, so
            // the first one stays.
            const bool single = run.run_type == Run::RT_Iteration && !seconds.count(key);
            if ((median || single) && run.iterations > 0) {
                // CPU seconds per iteration: 0.5 s accumulated over 1 iteration gives 0.5.
                seconds[key] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    // Same lines from both, or the figures would compare different work.
    for (int entries : {10, 1000, 20000}) {
        const MoneyListing a = MoneyReportToLines(Report(entries), kSeparator, kWords);
        const MoneyListing b = FieldLoopReportToLines(Report(entries));
        // The line count must also equal entries, so two listings that both come out empty are not
        // taken as agreeing.
        if (a.lines != b.lines || a.error != b.error ||
            a.lines.size() != static_cast<std::size_t>(entries)) {
            std::fprintf(stderr, "the two report-to-lines disagree at %d entries\n", entries);
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    auto at = [&](const char* name, int entries) {
        // operator[] gives 0 for a size with no result, which the checks below skip.
        return collector.seconds[std::string(name) + "/" + std::to_string(entries)];
    };
    for (int entries : {10, 1000, 100000}) {
        const double loop = at("FieldLoop", entries);
        const double ours = at("OnePass", entries);
        if (loop <= 0 || ours <= 0) {
            continue;
        }
        Plot("listing_field_loop", entries, loop);
        Plot("listing_one_pass", entries, ours);
        const bool targeted = entries == 100000;
        Figure("report to lines, " + Grouped(entries) + " entries: field loop vs one pass",
               Duration(loop), Duration(ours), Number(loop / ours, "x faster"),
               targeted ? ">= 100x faster" : "-", targeted ? Met(loop / ours >= 100) : "-");
        if (targeted) {
            // Below 1 is met: 200x faster gives 100 / 200 = 0.5.
            Margin("lines: speed-up", 100 / (loop / ours));
        }
    }
    const double small = at("OnePass", 1000);
    const double large = at("OnePass", 100000);
    if (small > 0 && large > 0) {
        Figure("report to lines, one pass: 1 000 -> 100 000 entries", Duration(small),
               Duration(large), Number(large / small, "x the time"), "<= 150x (linear 100x)",
               Met(large / small <= 150));
        // Growth over a 100-fold size against the 150x limit: 120x gives 0.8.
        Margin("lines: growth", large / small / 150);
    }
    return 0;
}
