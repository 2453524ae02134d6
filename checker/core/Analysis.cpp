/*
 * Turns what a check observed into a Judgement: a verdict, a one-line reason and the observed
 * lines the report lists. Each Judge function tests its cases in a fixed order and returns at the
 * first one that settles the verdict, so a fault or skip hides later warnings. JudgeCycles uses
 * JudgeGrowth to decide whether a sampled figure keeps rising. NoteFree turns PelvarFree's
 * CallOutcome into the ReleaseObservation that JudgeRelease reads. The formatting helpers render
 * counts with GroupedNumber and times rounded to whole milliseconds or tenths.
 */
#include "checker/core/Analysis.h"

#include <algorithm>
#include <cmath>

#include "checker/core/CheckTable.h"
#include "contract/DriverText.h"

Growth JudgeGrowth(const std::vector<int>& cycles, const std::vector<double>& samples,
                   double threshold) {
    Growth growth;
    const std::size_t n = std::min(cycles.size(), samples.size());
    // With fewer than 8 usable samples, judged stays false; JudgeCycles turns that into a Warn.
    if (n < 8) {
        return growth;
    }
    // The first quarter is skipped as warm-up and the rest is split in three. For example, n=10
    // gives start 2 and part 2, so the parts cover indices 2-3, 4-5 and 6-9.
    const std::size_t start = n / 4;
    const std::size_t part = (n - start) / 3;
    auto median = [&](std::size_t from, std::size_t count) {
        std::vector<double> values(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                   samples.begin() + static_cast<std::ptrdiff_t>(from + count));
        std::sort(values.begin(), values.end());
        // For an even count, this picks the upper of the two middle values.
        return values[values.size() / 2];
    };
    const double m1 = median(start, part);
    const double m2 = median(start + part, part);
    // The third part takes whatever the integer division left over, so it can be longer than the
    // first two.
    const double m3 = median(start + 2 * part, n - start - 2 * part);
    const int span = cycles[n - 1] - cycles[start];
    growth.judged = true;
    // The rate runs from the first post-warm-up sample to the last, divided by the cycles between
    // them. A sample of 100 at cycle 5 and 160 at cycle 20 gives 60/15 = 4 per cycle.
    growth.perCycle = span > 0 ? (samples[n - 1] - samples[start]) / span : 0;
    // The medians must rise strictly through all three parts and the rate must reach the
    // threshold. A steady rate below the threshold, or a single jump, does not count as growth.
    growth.keepsGrowing = m1 < m2 && m2 < m3 && growth.perCycle >= threshold;
    return growth;
}

std::string Milliseconds(double ms) {
    // Adding 0.5 before truncating rounds non-negative times to the nearest millisecond: 12.5
    // gives "13 ms".
    return GroupedNumber(static_cast<long long>(ms + 0.5)) + " ms";
}

std::string Plural(long long n, const char* one, const char* many) {
    return GroupedNumber(n) + " " + (n == 1 ? one : many);
}

std::string Tenths(double value, bool sign) {
    // Rounding to whole tenths first keeps the carry right: 1.96 becomes 20 tenths, printed as
    // "2.0".
    const long long tenths = std::llround(value * 10);
    // The whole and decimal parts are taken from the magnitude, so -0.4 prints as "-0.4" and the
    // sign is not lost to a zero whole part.
    const long long whole = (tenths < 0 ? -tenths : tenths) / 10;
    // The sign follows the rounded value, so -0.04 rounds to 0 and prints "+0.0" when a sign is
    // asked for, never "-0.0".
    const std::string head = tenths < 0 ? "-" : sign ? "+" : "";
    return head + std::to_string(whole) + "." +
           std::to_string((tenths < 0 ? -tenths : tenths) % 10);
}

namespace {

std::string Count(std::size_t n, const char* one, const char* many) {
    return Plural(static_cast<long long>(n), one, many);
}

// " (and 2 more)" after the first of several findings.
std::string AndMore(long long more, const char* one, const char* many) {
    return more > 0 ? " (and " + Plural(more, one, many) + ")" : "";
}

} // namespace

// The time and the slow-call warning apply only when the library loaded; a failure reports only
// the system's text and code.
Judgement JudgeLoad(bool loaded, double ms, const std::string& systemMessage, unsigned long error) {
    Judgement j;
    if (!loaded) {
        j.verdict = Verdict::Fail;
        j.reason = "the system could not load it: " + systemMessage + " (error " +
                   std::to_string(error) + ")";
        return j;
    }
    j.reason = "loaded by its full path in " + Milliseconds(ms) + "; its entry point returned";
    // Slowness only lowers the verdict to Warn; the reason keeps the load time and adds why it
    // matters.
    if (ms > kSlowCallMs) {
        j.verdict = Verdict::Warn;
        j.reason += ": the console's window freezes that long at start and at each restart";
    }
    return j;
}

Judgement JudgeExports(const std::vector<ExportSeen>& exports) {
    Judgement j;
    std::vector<std::string> missing;
    for (const ExportSeen& e : exports) {
        // Every export gets a line first, so a failure can list the present ones beside the
        // missing ones.
        j.observed.push_back(e.name + (e.present ? ": present" : ": missing"));
        if (e.present) {
            continue;
        }
        missing.push_back(e.name);
        // A missing export found only under decorated names has each of those names appended to
        // its line.
        for (const std::string& decorated : e.decoratedAs) {
            j.observed.back() += " (exported only as " + decorated +
                                 ", a decorated name that no lookup by name finds)";
        }
    }
    // When nothing is missing, the per-export lines are dropped, so a pass lists no observations.
    if (missing.empty()) {
        j.reason = "all nine exports are present";
        j.observed.clear();
        return j;
    }
    j.verdict = Verdict::Fail;
    std::string names;
    for (const std::string& name : missing) {
        names += (names.empty() ? "" : ", ") + name;
    }
    // A partial miss gives a count with agreement, such as "2 of the nine exports are missing: A,
    // B"; the "all" wording is used only when every listed export is missing.
    j.reason =
        (missing.size() == exports.size()
             ? std::string("all nine exports are missing: ")
             : GroupedNumber(static_cast<long long>(missing.size())) + " of the nine exports " +
                   (missing.size() == 1 ? "is" : "are") + " missing: ") +
        names + " (the console skips what needs them; the contract has nine)";
    return j;
}

Judgement JudgeRegistration(bool found, const CallOutcome& call) {
    Judgement j;
    if (!found) {
        j.verdict = Verdict::Skip;
        j.reason = "GetCallBack is missing (see exports): the console gets no deposit notices";
        return j;
    }
    if (call.kind == CallOutcome::Faulted) {
        j.verdict = Verdict::Fail;
        j.reason = "GetCallBack: " + call.fault;
        return j;
    }
    j.reason = "GetCallBack took the callback and returned in " + Milliseconds(call.ms);
    if (call.ms > kSlowCallMs) {
        j.verdict = Verdict::Warn;
        j.reason += ": the console's window freezes that long";
    }
    return j;
}

Judgement JudgeCommands(const std::vector<CommandSeen>& calls) {
    Judgement j;
    int called = 0;
    const CommandSeen* firstFault = nullptr;
    int faults = 0;
    const CommandSeen* slowest = nullptr;
    int slow = 0;
    // Missing and Avoided calls still add their report line, but they are neither counted as
    // called nor considered for the slowest.
    for (const CommandSeen& call : calls) {
        j.observed.push_back(call.described);
        if (call.outcome.kind == CallOutcome::Faulted) {
            ++faults;
            // Only the first fault in call order is named; the rest are counted for the "(and N
            // more faults)" suffix.
            firstFault = firstFault ? firstFault : &call;
        }
        if (call.outcome.kind == CallOutcome::Returned ||
            call.outcome.kind == CallOutcome::Faulted) {
            ++called;
            if (!slowest || call.outcome.ms > slowest->outcome.ms) {
                slowest = &call;
            }
            // The comparison adds 1 or 0, counting every call, faulted ones included, that went
            // over the limit.
            slow += call.outcome.ms > kSlowCallMs;
        }
    }
    if (called == 0) {
        j.verdict = Verdict::Skip;
        j.reason = "no command could be called (see exports)";
        return j;
    }
    // A fault outranks slowness, so a run with both fails and does not mention the slow calls.
    if (firstFault) {
        j.verdict = Verdict::Fail;
        j.reason = firstFault->name + ": " + firstFault->outcome.fault +
                   AndMore(faults - 1, "more fault", "more faults");
        return j;
    }
    if (slow > 0) {
        j.verdict = Verdict::Warn;
        j.reason =
            SlowCallReason(slowest->name, static_cast<long long>(slowest->outcome.ms * 1000 + 0.5),
                           slow, "the console");
        return j;
    }
    j.reason = Plural(called, "call", "calls") + " returned, the slowest " + slowest->name +
               " in " + Milliseconds(slowest->outcome.ms);
    return j;
}

Judgement JudgeStrings(int strings, int nulls, const std::vector<std::string>& problems) {
    Judgement j;
    if (strings == 0) {
        j.verdict = Verdict::Skip;
        j.reason = "no string came back (see exports and commands)";
        return j;
    }
    // The problems become the observations before the verdict is chosen; a pass therefore lists
    // nothing.
    j.observed = problems;
    if (!problems.empty()) {
        j.verdict = Verdict::Fail;
        // Three problems give the first problem's text followed by " (and 2 more)".
        j.reason =
            problems.front() + AndMore(static_cast<long long>(problems.size() - 1), "more", "more");
        return j;
    }
    j.reason = Plural(strings, "string", "strings") +
               ", each a fresh allocation of the automation allocator, freed";
    if (nulls > 0) {
        j.reason += "; " + Plural(nulls, "null string", "null strings") + " read as empty";
    }
    return j;
}

Judgement JudgeMoneyReport(const std::optional<MoneyReportFindings>& found, char separator) {
    Judgement j;
    if (!found) {
        j.verdict = Verdict::Skip;
        j.reason = "no money report came back (see exports, commands and strings)";
        return j;
    }
    const MoneyReportFindings& findings = *found;
    // At most 40 report lines are listed: 45 lines give 40 entries plus "... and 5 more lines".
    constexpr std::size_t kListed = 40;
    for (std::size_t i = 0; i < findings.lines.size() && i < kListed; ++i) {
        j.observed.push_back("the console lists: " + findings.lines[i]);
    }
    if (findings.lines.size() > kListed) {
        j.observed.push_back("... and " +
                             Plural(static_cast<long long>(findings.lines.size() - kListed),
                                    "more line", "more lines"));
    }
    // A failure returns before the warnings are added, so a failing report lists only its lines.
    if (findings.failure) {
        j.verdict = Verdict::Fail;
        j.reason = *findings.failure;
        return j;
    }
    for (const std::string& warning : findings.warnings) {
        j.observed.push_back(warning);
    }
    if (findings.moreWarnings > 0) {
        j.observed.push_back("... and " +
                             Plural(findings.moreWarnings, "more finding", "more findings"));
    }
    if (!findings.warnings.empty()) {
        j.verdict = Verdict::Warn;
        j.reason =
            findings.warnings.front() +
            AndMore(static_cast<long long>(findings.warnings.size() - 1) + findings.moreWarnings,
                    "more finding", "more findings");
        return j;
    }
    j.reason = Plural(findings.entries, "entry", "entries") +
               " read by the console's rules (decimal separator '" + std::string(1, separator) +
               "')";
    return j;
}

Judgement JudgeCallbacks(const CallbacksSeen& seen) {
    Judgement j;
    std::vector<std::pair<long long, std::string>> kinds;
    // Kinds with a zero count are left out of the description.
    auto add = [&kinds](long long n, std::string text) {
        if (n > 0) {
            kinds.emplace_back(n, std::move(text));
        }
    };
    add(seen.insideExport, "on the calling thread inside an export");
    add(seen.outsideExport, "on the calling thread from a window message");
    add(seen.ownThreads,
        "on " + Plural(seen.threads, "thread", "threads") + " of the driver's own");
    std::string where;
    for (const auto& [n, text] : kinds) {
        where += (where.empty() ? "" : ", ") + (kinds.size() == 1 ? (n == 1 ? "" : "all ") + text
                                                                  : GroupedNumber(n) + " " + text);
    }
    if (seen.total == 0) {
        // No callback at all is not a failure; the verdict still depends on the checks after
        // PelvarFree.
        j.reason = "no callback during the checks (a unit without a customer may send none)";
    } else {
        j.reason = Plural(seen.total, "callback", "callbacks") + ": " + where;
        if (seen.firstAfterReBeginMs) {
            j.reason +=
                "; the first " + Milliseconds(*seen.firstAfterReBeginMs) + " after PelvarReBegin";
        }
    }
    j.observed.push_back(Plural(seen.beforeFree, "callback", "callbacks") + " before PelvarFree");
    // A bad argument fails the check and replaces the reason built so far.
    if (!seen.badArgument.empty()) {
        j.verdict = Verdict::Fail;
        j.reason = "the callback got an argument that " + seen.badArgument +
                   " (the console reads it as an automation string)";
        return j;
    }
    // Without a PelvarFree that was called, callbacks after it cannot be counted, so the check
    // stops short of judging them.
    if (!seen.free || *seen.free == CallOutcome::Missing) {
        j.reason += "; PelvarFree is missing, so nothing after it was checked";
        return j;
    }
    // A fault or an avoided call is left to the release check to judge.
    if (*seen.free != CallOutcome::Returned) {
        j.reason += "; PelvarFree did not return normally (see release)";
        return j;
    }
    // Any callback after PelvarFree returned fails, however few there were.
    if (seen.afterFree > 0) {
        j.verdict = Verdict::Fail;
        j.reason = "called back " + Plural(seen.afterFree, "time", "times") +
                   " after PelvarFree had returned: the console may already have unloaded "
                   "the library and gone";
        j.observed.push_back(Plural(seen.afterFree, "callback", "callbacks") + " within " +
                             Milliseconds(seen.watchMs) + " after PelvarFree returned");
        return j;
    }
    j.reason += "; none after PelvarFree";
    return j;
}

Judgement JudgeFloatingPoint(const std::vector<FloatingPointSeen>& calls) {
    Judgement j;
    if (calls.empty()) {
        j.verdict = Verdict::Skip;
        j.reason = "no call returned (see commands)";
        return j;
    }
    std::vector<std::string> changes;
    for (const FloatingPointSeen& call : calls) {
        // An empty description means the call left both control words as they were.
        const std::string change = DescribeFloatingPointChange(call.before, call.after);
        if (!change.empty()) {
            changes.push_back(call.who + " left the " + change);
        }
    }
    // Sorting and deduplicating removes repeated identical changes, so the reason names the
    // alphabetically first change, not the first in call order.
    std::sort(changes.begin(), changes.end());
    changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
    j.observed = changes;
    if (!changes.empty()) {
        j.verdict = Verdict::Warn;
        j.reason = changes.front() + " (the console puts it back; a POS program may not)" +
                   AndMore(static_cast<long long>(changes.size() - 1), "more", "more");
        return j;
    }
    j.reason = "no call changed the x87 control word or MXCSR (" +
               Plural(static_cast<long long>(calls.size()), "call", "calls") + " watched)";
    return j;
}

Judgement JudgeCycles(const CyclesSeen& seen) {
    Judgement j;
    if (!seen.avoided.empty()) {
        // The skip reason points to the check where the avoided export's earlier crash or hang was
        // reported.
        const bool free = seen.avoided == "PelvarFree";
        j.verdict = Verdict::Skip;
        j.reason = "could not run the cycles: " + seen.avoided +
                   " ended or hung the checker's process in an earlier run (see " +
                   CheckName(free ? CheckId::Release : CheckId::CallbackRegistration) +
                   "), and the console calls it in every cycle";
        return j;
    }
    const std::string cycle = "cycle " + std::to_string(seen.stoppedAt) + ": ";
    switch (seen.stop) {
    case CyclesSeen::Stop::NotLoaded:
        j.verdict = Verdict::Fail;
        j.reason = cycle + "the library did not load again (error " + seen.stopDetail + ")";
        return j;
    case CyclesSeen::Stop::RegistrationFaulted:
        j.verdict = Verdict::Fail;
        j.reason = cycle + "GetCallBack: " + seen.stopDetail;
        return j;
    case CyclesSeen::Stop::FreeFaulted:
        j.verdict = Verdict::Fail;
        j.reason = cycle + "PelvarFree: " + seen.stopDetail;
        return j;
    // A library that stays loaded makes every later cycle meaningless, but this is only a Warn,
    // matching JudgeRelease.
    case CyclesSeen::Stop::StillLoaded:
        j.verdict = Verdict::Warn;
        j.reason = cycle + "the library is still loaded after FreeLibrary, so the cycles "
                           "reload nothing (see release)";
        return j;
    case CyclesSeen::Stop::None:
        break;
    }
    std::vector<std::string> growing;
    std::string figuresText;
    for (const CycleFigure& figure : seen.figures) {
        // Thresholds are given in display units, so they are scaled to raw samples; the raw rate
        // is divided back by scale for display.
        const Growth growth = JudgeGrowth(seen.at, figure.samples, figure.threshold * figure.scale);
        const double first = figure.samples.empty() ? 0 : figure.samples.front() / figure.scale;
        const double last = figure.samples.empty() ? 0 : figure.samples.back() / figure.scale;
        // An empty unit means a plain count, so no space or unit is printed.
        const std::string unit = *figure.unit ? std::string(" ") + figure.unit : "";
        const std::string text = std::string(figure.name) + " " +
                                 Tenths(growth.perCycle / figure.scale, true) + unit +
                                 " per cycle (" + GroupedNumber(std::llround(first)) + " -> " +
                                 GroupedNumber(std::llround(last)) + unit + ")";
        j.observed.push_back(text);
        // A figure with zero threshold is only shown: it never makes the verdict fail and is left
        // out of the reason.
        if (figure.threshold > 0) {
            figuresText += std::string(figuresText.empty() ? "" : ", ") + text;
            if (growth.keepsGrowing) {
                growing.push_back(text);
            }
        }
        // Any figure with too few samples lowers the verdict to Warn; growth in a judged figure
        // still turns it into Fail below.
        if (!growth.judged) {
            j.verdict = Verdict::Warn;
        }
    }
    const std::string head =
        GroupedNumber(seen.cycles) + " load cycles in " + Milliseconds(seen.ms) + ": ";
    if (!growing.empty()) {
        j.verdict = Verdict::Fail;
        std::string what;
        for (const std::string& g : growing) {
            what += (what.empty() ? "" : "; ") + g;
        }
        j.reason =
            head + "keeps growing: " + what + " (the console would show it after many restarts)";
        return j;
    }
    // A Warn here can only come from figures that had too few samples.
    if (j.verdict == Verdict::Warn) {
        j.reason = head + "too few cycles to judge growth (8 samples needed); " + figuresText;
        return j;
    }
    j.reason = head + figuresText;
    return j;
}

Judgement JudgeFlood(const FloodSeen& seen) {
    Judgement j;
    // The average is calls per window scaled to a second, and the peak is the busiest 100 ms times
    // 10. For example, 500 calls in 2000 ms with a peak of 40 give "250/s on average, 400/s at the
    // peak".
    const std::string rate =
        GroupedNumber(std::llround(seen.calls * 1000.0 / seen.windowMs)) + "/s on average, " +
        GroupedNumber(static_cast<long long>(seen.peakPer100Ms) * 10) + "/s at the peak";
    j.observed.push_back(Plural(seen.calls, "callback", "callbacks") +
                         " outside the driver's calls in " + Milliseconds(seen.windowMs) + ": " +
                         rate);
    j.observed.push_back("the checker's window answered " + Plural(seen.pings, "ping", "pings") +
                         ", the slowest in " + Milliseconds(seen.worstMs));
    const std::string counted = Plural(seen.calls, "callback", "callbacks") + " in " +
                                Milliseconds(seen.windowMs) + " (" + rate + ")";
    // One unanswered ping fails the check, whatever the slowest answered time was.
    if (seen.unanswered > 0) {
        j.verdict = Verdict::Fail;
        j.reason = "the checker's window did not answer within " + Milliseconds(seen.timeoutMs) +
                   " while the driver called back: " + counted;
        return j;
    }
    j.reason = counted + "; the checker's window answered within " + Milliseconds(seen.worstMs);
    if (seen.worstMs > kSlowAnswerMs) {
        j.verdict = Verdict::Warn;
        j.reason += " (more than " + Milliseconds(kSlowAnswerMs) + ")";
    }
    return j;
}

void NoteFree(ReleaseObservation& seen, const CallOutcome& free) {
    using Free = ReleaseObservation::Free;
    // The time is recorded for every kind. Only a fault or an avoided call sets freeText, so
    // Missing and Returned leave it unchanged.
    seen.freeMs = free.ms;
    switch (free.kind) {
    case CallOutcome::Faulted:
        seen.free = Free::Faulted;
        seen.freeText = free.fault;
        break;
    case CallOutcome::Avoided:
        seen.free = Free::NotCalled;
        seen.freeText = "was not called: it ended or hung the checker's process in an earlier run";
        break;
    case CallOutcome::Missing:
        seen.free = Free::Missing;
        break;
    case CallOutcome::Returned:
        seen.free = Free::Returned;
        break;
    }
}

Judgement JudgeRelease(const ReleaseObservation& seen) {
    Judgement j;
    using Free = ReleaseObservation::Free;
    // The order matters: the PelvarFree outcome first, then live driver threads, then late timers
    // or code, and only then the unload result.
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
    // The driver's threads are listed only when the call itself returned or was missing.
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
    if (!seen.lateTimer.empty() || !seen.lateCode.empty()) {
        j.verdict = Verdict::Fail;
        // When both are set, the late timer is named instead of the late code.
        j.reason = (seen.lateTimer.empty() ? seen.lateCode : seen.lateTimer) +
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
    // Before an unload is tried, nothing has objected, so the verdict stays Pass with only the
    // head as its reason.
    if (!seen.unloadTried) {
        j.reason = head;
        return j;
    }
    // What passes here passed only as far as the system let it be watched.
    auto unwatched = [&seen](Judgement& judged) {
        if (seen.codeUnwatchable) {
            judged.verdict = Verdict::Warn;
            judged.reason += std::string("; ") + kCodeUnwatchable;
        }
        return judged;
    };
    if (!seen.unloaded) {
        j.verdict = Verdict::Warn;
        j.reason = head + "the library is still loaded after FreeLibrary (it holds a reference "
                          "to itself, so a restart does not reload it)";
        return unwatched(j);
    }
    j.reason = head + "unloaded in " + Milliseconds(seen.unloadMs) + ", and the process ran " +
               Milliseconds(seen.watchMs) + " after it";
    // Foreign threads outrank system ones: only the foreign ones raise a Warn, while lingering
    // system threads only add a note.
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
    return unwatched(j);
}
