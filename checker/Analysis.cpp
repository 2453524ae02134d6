/*
 * Turns what the checks measured into verdicts. JudgeGrowth decides from figures sampled over load
 * cycles whether one keeps rising. JudgeRelease decides from what the release check saw whether
 * the driver's library may be unloaded; the release check calls it once before the unload and once
 * after it, with the unload's results filled in.
 */
#include "checker/Analysis.h"

#include <algorithm>

#include "contract/DriverText.h"

// n is the shorter of the two lists, and below 8 samples the result stays unjudged. With n = 20
// the first 5 samples are warm-up and the medians are taken of samples 5-9, 10-14 and 15-19. The
// last part takes whatever the division leaves over: with n = 21 it holds 6 samples.
Growth JudgeGrowth(const std::vector<int>& cycles, const std::vector<double>& samples,
                   double threshold) {
    Growth growth;
    const std::size_t n = std::min(cycles.size(), samples.size());
    if (n < 8) {
        return growth;
    }
    const std::size_t start = n / 4;
    const std::size_t part = (n - start) / 3;
    auto median = [&](std::size_t from, std::size_t count) {
        std::vector<double> values(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                   samples.begin() + static_cast<std::ptrdiff_t>(from + count));
        std::sort(values.begin(), values.end());
        // For an even count this takes the upper of the two middle values: of 4 values, the one at
        // index 2.
        return values[values.size() / 2];
    };
    const double m1 = median(start, part);
    const double m2 = median(start + part, part);
    const double m3 = median(start + 2 * part, n - start - 2 * part);
    const int span = cycles[n - 1] - cycles[start];
    growth.judged = true;
    // The growth runs from the first sample after the warm-up to the last. Samples of 1000 at
    // cycle 5 and 1600 at cycle 20 give 40 per cycle. Equal cycle numbers give 0 rather than a
    // division by zero.
    growth.perCycle = span > 0 ? (samples[n - 1] - samples[start]) / span : 0;
    // Both conditions must hold: rising medians with less than threshold per cycle are not
    // reported, and neither is a large total rise whose medians do not climb part by part.
    growth.keepsGrowing = m1 < m2 && m2 < m3 && growth.perCycle >= threshold;
    return growth;
}

namespace {

std::string Milliseconds(double ms) {
    // Rounds half up for the non-negative times passed here, then groups the digits.
    return GroupedNumber(static_cast<long long>(ms + 0.5)) + " ms";
}

std::string Count(std::size_t n, const char* one, const char* many) {
    return GroupedNumber(static_cast<long long>(n)) + " " + (n == 1 ? one : many);
}

} // namespace

// The cases are tried in order of severity and each ends the judgement: first a fault or a skipped
// PelvarFree, then the driver's own threads still alive, then a late timer message. Only after
// these are the foreign and system threads added to observed and the unload's outcome considered.
Judgement JudgeRelease(const ReleaseObservation& seen) {
    Judgement j;
    using Free = ReleaseObservation::Free;
    if (seen.free == Free::Faulted) {
        j.verdict = Verdict::Fail;
        j.reason = "PelvarFree: " + seen.freeText +
                   "; the console then keeps the library loaded until it ends";
        return j;
    }
    if (seen.free == Free::NotCalled) {
        // It ended or hung an earlier child: never a pass.
        j.verdict = Verdict::Fail;
        j.reason = "PelvarFree " + seen.freeText;
        return j;
    }
    for (const std::string& t : seen.driverThreads) {
        j.observed.push_back(t);
    }
    if (!seen.driverThreads.empty()) {
        const std::size_t n = seen.driverThreads.size();
        j.verdict = Verdict::Fail;
        j.reason = Count(n, "thread", "threads") + " running the driver's code " +
                   (n == 1 ? "is" : "are") + " still alive " + Milliseconds(seen.graceMs) +
                   " after PelvarFree returned: unloading the library would crash the console "
                   "(not unloaded here)";
        return j;
    }
    if (!seen.lateTimer.empty()) {
        j.verdict = Verdict::Fail;
        j.reason = seen.lateTimer +
                   ": after the unload it would run freed code and crash the console (not "
                   "unloaded here)";
        return j;
    }
    for (const std::string& t : seen.foreignThreads) {
        j.observed.push_back(t);
    }
    for (const std::string& t : seen.systemThreads) {
        j.observed.push_back(t);
    }
    std::string head = seen.free == Free::Missing
                           ? "PelvarFree is missing; "
                           : "PelvarFree returned in " + Milliseconds(seen.freeMs) +
                                 " and left no thread in the driver's code; ";
    // Before the unload, a pass carries only head, which tells the caller that the unload may be
    // tried.
    if (!seen.unloadTried) {
        j.reason = head;
        return j;
    }
    if (!seen.unloaded) {
        j.verdict = Verdict::Warn;
        j.reason = head + "the library is still loaded after FreeLibrary (it holds a reference "
                          "to itself, so a restart does not reload it)";
        return j;
    }
    j.reason = head + "unloaded in " + Milliseconds(seen.unloadMs) + ", and the process ran " +
               Milliseconds(seen.watchMs) + " after it";
    // Foreign threads make it a warning. Threads the system started are only mentioned, and only
    // when there are no foreign ones.
    if (!seen.foreignThreads.empty()) {
        j.verdict = Verdict::Warn;
        j.reason += "; " + Count(seen.foreignThreads.size(), "thread", "threads") +
                    " started while it was loaded still " +
                    (seen.foreignThreads.size() == 1 ? "runs" : "run") +
                    " outside the system's modules: " + seen.foreignThreads.front();
    } else if (!seen.systemThreads.empty()) {
        j.reason += "; " + Count(seen.systemThreads.size(), "thread", "threads") +
                    " the system started on its behalf still " +
                    (seen.systemThreads.size() == 1 ? "runs" : "run") + ", none in its code";
    }
    return j;
}
