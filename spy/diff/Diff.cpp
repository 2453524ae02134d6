/*
 * Compares two call traces and turns their differences into a text report, JUnit results and an
 * exit code. DiffTraces runs a Differ over both traces in a fixed order. First it compares the
 * headers. Then it pairs the threads by position, aligns each pair's calls and hands the calls
 * found on only one side to Gap and each aligned pair to Pair. Last, it reads the report rows of
 * both sides. Every difference passes through Add, which counts it by verdict and keeps only the
 * first few of each verdict. MakeDiffReport then prints the TraceDiff and turns each shown
 * difference into a check result, and only regressions fail.
 */
#include "spy/diff/Diff.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <tuple>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "contract/DriverText.h"
#include "contract/MoneyReportRules.h"

namespace {

// Printable cuts any text longer than this many bytes, backing up to a character start and adding
// " ...".
constexpr std::size_t kShownText = 160; // bytes of a text in a line
constexpr std::size_t kShownCalls = 5;  // calls listed of a run only on one side
// The only export whose returned string is judged by the money-report rules, compared against the
// call's export name.
constexpr char kMoneyExport[] = "PelvarGetMoneyStatus";

// Only exactly 1 takes the singular, so 0 reads "0 calls"; the number goes through GroupedNumber.
std::string Plural(long long n, const char* one, const char* many) {
    return GroupedNumber(n) + " " + (n == 1 ? one : many);
}

// One line's worth of a text from the trace (valid UTF-8, as the reader
// decoded it): control characters blanked, cut at a character's start.
std::string Printable(std::string_view text, std::size_t max = kShownText) {
    std::string out;
    const bool cut = text.size() > max;
    if (cut) {
        // text[max] exists because size > max. The cut backs up over UTF-8 continuation bytes
        // (10xxxxxx) so it never splits a character: with max 160 and byte 160 the second byte of
        // a two-byte character, at becomes 159 and bytes 0 to 158 are kept.
        std::size_t at = max;
        while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
            --at;
        }
        text = text.substr(0, at);
    }
    // The extra 4 bytes make room for the " ..." marker added when the text is cut.
    out.reserve(text.size() + 4);
    for (const char c : text) {
        // Bytes below 0x20 and DEL become spaces, so a text never breaks the line it is printed
        // in; bytes of multibyte characters pass unchanged.
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    }
    return cut ? out + " ..." : out;
}

std::string Quoted(std::string_view text) {
    return "\"" + Printable(text) + "\"";
}

// Three ranges: under 1 ms in whole microseconds, with negatives shown as 0; under 10 ms to a
// rounded tenth; above that in rounded, grouped milliseconds. For example, 1234 gives tenths
// (1234+50)/100 = 12, so "1.2 ms". 9960 gives 100 tenths, so "10.0 ms". 12345 gives
// (12345+500)/1000 = 12, so "12 ms".
std::string Ms(long long us) {
    if (us < 1000) {
        return std::to_string(us < 0 ? 0 : us) + " us";
    }
    if (us < 10'000) {
        const long long tenths = (us + 50) / 100;
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " ms";
    }
    return GroupedNumber((us + 500) / 1000) + " ms";
}

// Only the low 16 bits are shown, as four lowercase digits written from the last character back:
// 0x27F gives "0x027f", and higher bits are dropped.
std::string Hex4(unsigned value) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "0x0000";
    for (int i = 0; i < 4; ++i) {
        text[5 - i] = digits[(value >> (4 * i)) & 0xF];
    }
    return text;
}

// What one trace's call did, in the words of a line.
class Side {
public:
    // Holds a reference to the trace, so a Side must not outlive it. The name 'A' or 'B' picks the
    // line prefix in Head and the side named in Gap's text.
    Side(const CallTrace& trace, char name) : trace_(trace), name_(name) {}

    const CallTrace& trace() const { return trace_; }
    char name() const { return name_; }
    std::string_view Fn(const DiffCall& c) const { return trace_.Text(c.fn); }
    // c.thread indexes trace.threads; the id shown is the recorded tid, not the pairing number
    // used in Where.
    long long Tid(const DiffCall& c) const { return trace_.threads[c.thread].tid; }

    // Any name but 'A' gets B's "+" prefix. The call's own sequence number and thread id follow.
    std::string Head(const DiffCall& c) const {
        return std::string(name_ == 'A' ? "  - A  call " : "  + B  call ") + std::to_string(c.seq) +
               ", tid " + std::to_string(Tid(c)) + ": ";
    }

    // A fault with no name reads "exception". The offset is shown only together with a module, and
    // a fault with no module reads "outside every module".
    std::string Fault(const DiffCall& c) const {
        const CallExtra& x = trace_.ExtraOf(c);
        std::string text(trace_.Text(x.faultName).empty() ? "exception" : trace_.Text(x.faultName));
        text += " (" + std::string(trace_.Text(x.faultCode)) + ")";
        if (x.faultModule != 0) {
            text += " at " + std::string(trace_.Text(x.faultModule));
            if (x.faultOffset != 0) {
                text += "+" + std::string(trace_.Text(x.faultOffset));
            }
        } else {
            text += " outside every module";
        }
        return text;
    }

    // The checks run in order: no string, then a null string, then the quoted text, which may note
    // that it was cut or is not proper, with the problem text when one was recorded.
    std::string String(const DiffCall& c) const {
        if (!c.Has(kCallHasString)) {
            return "no string";
        }
        if (c.Has(kCallNullString)) {
            return "a null string";
        }
        std::string text = Quoted(trace_.Text(c.text));
        if (c.Has(kCallCut)) {
            text += " (cut in the trace)";
        }
        if (!c.Has(kCallProper)) {
            const std::string_view problem = trace_.Text(c.problem);
            text += " (not a proper string" +
                    (problem.empty() ? std::string() : ": " + Printable(problem)) + ")";
        }
        return text;
    }

    // Any nonzero result counts as success: -1 reads "returned -1 (success)" and only 0 reads as a
    // failure.
    std::string Result(const DiffCall& c) const {
        return "returned " + std::to_string(c.result) +
               (c.result != 0 ? " (success)" : " (failure)");
    }

    // The whole of what the call came to.
    std::string Outcome(const DiffCall& c) const {
        // A fault outranks everything else. A call that neither faulted nor returned is one the
        // trace ended inside. Otherwise a recorded result is shown in preference to a string, and
        // the duration always ends the line.
        if (c.Has(kCallFaulted)) {
            return std::string(Fn(c)) + ": " + Fault(c);
        }
        if (!c.Has(kCallReturned)) {
            return std::string(Fn(c)) + " never returned: the trace ends inside it";
        }
        std::string text(Fn(c));
        if (c.Has(kCallHasAmount)) {
            text += " of " + Amount(c);
        }
        if (c.Has(kCallHasResult)) {
            text += " " + Result(c);
        } else if (c.Has(kCallHasString)) {
            text += " returned " + String(c);
        } else {
            text += " returned";
        }
        return text + " in " + Ms(c.us);
    }

    // The amount's recorded text is preferred; when there is none, the integer amount is printed
    // instead.
    std::string Amount(const DiffCall& c) const {
        const CallExtra& x = trace_.ExtraOf(c);
        return x.amountText != 0 ? std::string(trace_.Text(x.amountText))
                                 : std::to_string(x.amount);
    }

    // Without the FPU flag the call left both control words as it found them, so no values are
    // printed.
    std::string Fpu(const DiffCall& c) const {
        if (!c.Has(kCallHasFpu)) {
            return "the control words as it found them";
        }
        const CallExtra& x = trace_.ExtraOf(c);
        return "x87 " + Hex4(x.x87Before) + " -> " + Hex4(x.x87After) + ", MXCSR " +
               Hex4(x.mxcsrBefore) + " -> " + Hex4(x.mxcsrAfter);
    }

    // The money report's failure by the console's rules, when the call
    // returned one that can be judged (a whole, proper, non-empty one).
    std::optional<std::string> MoneyFailure(const DiffCall& c) const {
        // Only the money export's call that returned a whole, proper, non-null string is judged; a
        // text id of 0 is the empty text and is skipped too.
        if (Fn(c) != kMoneyExport || !c.Has(kCallReturned) || !c.Has(kCallHasString) ||
            c.Has(kCallNullString) || !c.Has(kCallProper) || c.Has(kCallCut) || c.text == 0) {
            return std::nullopt;
        }
        // Built once on first use and passed, together with this trace's own decimal separator, to
        // AnalyseMoneyReport.
        static const LevelWords words{"Fel", "Tom", "Låg", "Hög", "Full", "OK"};
        // Yields the analysis's failure, which is empty when the report reads by the rules.
        return AnalyseMoneyReport(trace_.Text(c.text), trace_.header.decimal, words).failure;
    }

    // Counts only a call that returned and recorded a string whose proper flag is missing.
    bool ImproperString(const DiffCall& c) const {
        return c.Has(kCallReturned) && c.Has(kCallHasString) && !c.Has(kCallProper);
    }

private:
    const CallTrace& trace_;
    char name_;
};

// A rule of the contract that one call alone breaks; rule: its check row.
struct Break {
    // The name of the report's check row this break belongs to. Gap records it so that Rows can
    // attach the row's change to this difference.
    const char* rule;
    std::string what;
};

// At most one of fault, never-returned, improper string or unreadable money report applies, chosen
// in that order. A set trailing field is added on its own, so a call yields 0 to 2 breaks.
std::vector<Break> BreaksOf(const Side& side, const DiffCall& c) {
    std::vector<Break> breaks;
    if (c.Has(kCallFaulted)) {
        breaks.push_back({"commands", "a fault: " + side.Fault(c)});
    } else if (!c.Has(kCallReturned)) {
        breaks.push_back({"process", "the program ended inside it"});
    } else if (side.ImproperString(c)) {
        const std::string_view problem = side.trace().Text(c.problem);
        breaks.push_back(
            {"strings", "a string that is not proper" +
                            (problem.empty() ? std::string() : ": " + Printable(problem))});
    } else if (const std::optional<std::string> failure = side.MoneyFailure(c)) {
        breaks.push_back(
            {"money-report", "a money report the console's rules cannot read: " + *failure});
    }
    if (c.Has(kCallTrailingSet)) {
        breaks.push_back(
            {"host-payment", "the 8 bytes after the amount are not zero: " +
                                 std::string(side.trace().Text(side.trace().ExtraOf(c).trailing))});
    }
    return breaks;
}

// Where two money reports part: their first different entry.
std::string FirstDifferentEntry(std::string_view a, std::string_view b) {
    // Splits on commas. An empty text gives no entries, a trailing comma adds none ("1,2," gives
    // "1" and "2"), and a leading comma gives an empty first entry.
    auto entries = [](std::string_view text) {
        std::vector<std::string_view> list;
        while (!text.empty()) {
            const std::size_t comma = text.find(',');
            list.push_back(text.substr(0, comma));
            if (comma == std::string_view::npos) {
                break;
            }
            text.remove_prefix(comma + 1);
        }
        return list;
    };
    const std::vector<std::string_view> ea = entries(a), eb = entries(b);
    // SIZE_MAX marks that no entry differs yet; differ counts every differing position, not only
    // the first.
    std::size_t differ = 0, first = SIZE_MAX;
    for (std::size_t i = 0; i < std::max(ea.size(), eb.size()); ++i) {
        // A missing entry compares as empty, so "a" against "a,b" differs only at entry 2.
        const std::string_view x = i < ea.size() ? ea[i] : std::string_view();
        const std::string_view y = i < eb.size() ? eb[i] : std::string_view();
        if (x != y) {
            ++differ;
            first = std::min(first, i);
        }
    }
    // Equal entry lists give an empty result, which Strings takes as nothing to add.
    if (first == SIZE_MAX) {
        return {};
    }
    auto shown = [](const std::vector<std::string_view>& list, std::size_t i) {
        // Where one list is shorter, its side of the differing entry reads "nothing".
        return i < list.size() ? Quoted(list[i]) : std::string("nothing");
    };
    // Positions print 1-based. For example, "5,3,7" against "5,4,8" gives: entry 2 "3" -> "4" (2
    // entries differ).
    return "entry " + std::to_string(first + 1) + " " + shown(ea, first) + " -> " +
           shown(eb, first) +
           (differ > 1
                ? " (" + Plural(static_cast<long long>(differ), "entry", "entries") + " differ)"
                : std::string());
}

// What one aspect of a pair of calls is: its verdict and its values.
struct Aspect {
    // Pair turns each Regression or Fix aspect into a difference of its own and joins every
    // Changed aspect into one. An empty rule means no report row explains it.
    DiffVerdict verdict;
    std::string rule, what, a, b;
};

// Does one comparison: Run fills diff_ and moves it out, so each Differ is run once.
class Differ {
public:
    // options is held by reference and must outlive the Differ.
    Differ(const CallTrace& a, const CallTrace& b, const DiffOptions& options)
        : a_(a, 'A'), b_(b, 'B'), options_(options) {}

    // The order is needed. Rows reads regressionRules_ and fixRules_, which Gap and Pair fill
    // while Threads runs, and attaches row changes to differences already shown.
    TraceDiff Run() {
        Header();
        Threads();
        Rows();
        // The sort puts trace-level differences first. The rest go in order of A's sequence, with
        // calls only in B just after the A call they follow, then B's sequence; the stable sort
        // keeps insertion order for ties.
        std::stable_sort(
            diff_.shown.begin(), diff_.shown.end(), [](const Difference& x, const Difference& y) {
                if (x.traceLevel != y.traceLevel) {
                    return x.traceLevel;
                }
                return std::tie(x.keyA, x.afterA, x.keyB) < std::tie(y.keyA, y.afterA, y.keyB);
            });
        return std::move(diff_);
    }

private:
    // Every difference is counted under its verdict, and any verdict but Regression or Fix counts
    // as changed. Only the first shownPerVerdict of each are kept: with 50, the 51st regression
    // raises regressions and notShown but is not stored.
    void Add(Difference d) {
        std::size_t* count = d.verdict == DiffVerdict::Regression ? &diff_.regressions
                             : d.verdict == DiffVerdict::Fix      ? &diff_.fixes
                                                                  : &diff_.changed;
        ++*count;
        if (*count > options_.shownPerVerdict) {
            ++diff_.notShown;
            return;
        }
        diff_.shown.push_back(std::move(d));
    }

    // Trace-level differences carry no call keys and are never picked when Rows attaches a row's
    // change.
    void TraceLevel(DiffVerdict verdict, std::string what, std::string a, std::string b,
                    std::string rule = {}) {
        Difference d;
        d.verdict = verdict;
        d.what = std::move(what);
        d.lines = {"  - A  " + a, "  + B  " + b};
        d.rule = std::move(rule);
        d.traceLevel = true;
        Add(std::move(d));
    }

    // Compares the program, bitness, system version and decimal separator, each as printable text,
    // and the callback counts. The load time and process id are only counted as allowed.
    void Header() {
        const TraceHeader& ha = a_.trace().header;
        const TraceHeader& hb = b_.trace().header;
        const std::pair<const char*, std::pair<std::string, std::string>> fields[] = {
            {"the program", {ha.program, hb.program}},
            {"the bitness", {std::to_string(ha.bits) + "-bit", std::to_string(hb.bits) + "-bit"}},
            {"the system's version", {ha.system, hb.system}},
            {"the decimal separator",
             {"'" + std::string(1, ha.decimal) + "'", "'" + std::string(1, hb.decimal) + "'"}},
        };
        for (const auto& [what, values] : fields) {
            if (values.first != values.second) {
                TraceLevel(DiffVerdict::Changed, what, Printable(values.first),
                           Printable(values.second));
            }
        }
        // The time of the load and the process id differ from run to run.
        diff_.allowed += (ha.start != hb.start) + (ha.pid != hb.pid);
        if (a_.trace().callbacks != b_.trace().callbacks) {
            TraceLevel(DiffVerdict::Changed, "the callbacks",
                       Plural(a_.trace().callbacks, "callback", "callbacks"),
                       Plural(b_.trace().callbacks, "callback", "callbacks"));
        }
    }

    // The rows of the report on each side. One that a call's difference
    // below explains is told with that call, not counted twice.
    void Rows() {
        // Rows are matched by name. Rows only in A, and all rows only in B, are never reported.
        const std::vector<CheckResult>& ra = a_.trace().rows;
        const std::vector<CheckResult>& rb = b_.trace().rows;
        for (const CheckResult& x : ra) {
            const auto y = std::find_if(rb.begin(), rb.end(),
                                        [&x](const CheckResult& r) { return r.name == x.name; });
            // A row that has nothing to judge on one side (no money report
            // there) only follows from calls that one side made: those are
            // the differences.
            if (y == rb.end() || x.verdict == y->verdict || x.verdict == Verdict::NotSeen ||
                y->verdict == Verdict::NotSeen) {
                continue;
            }
            // A failure in B is a regression whatever A said; otherwise a failure in A is a fix;
            // any other change of verdict is only changed.
            const DiffVerdict verdict = y->verdict == Verdict::Fail  ? DiffVerdict::Regression
                                        : x.verdict == Verdict::Fail ? DiffVerdict::Fix
                                                                     : DiffVerdict::Changed;
            const std::string change = "check " + x.name + ": " + VerdictWord(x.verdict) + " -> " +
                                       VerdictWord(y->verdict);
            const std::set<std::string>& explained =
                verdict == DiffVerdict::Regression ? regressionRules_ : fixRules_;
            // A regression or fix whose row a call difference already broke is added as an "="
            // line to the first shown call difference with that verdict and rule, and is not
            // reported again.
            if (verdict != DiffVerdict::Changed && explained.count(x.name)) {
                for (Difference& d : diff_.shown) {
                    if (!d.traceLevel && d.verdict == verdict && d.rule == x.name) {
                        d.lines.push_back("  = " + change);
                        break;
                    }
                }
                continue;
            }
            // Each side's reason is cut at 300 bytes rather than the usual 160.
            TraceLevel(verdict, change,
                       std::string(VerdictWord(x.verdict)) + " " + Printable(x.reason, 300),
                       std::string(VerdictWord(y->verdict)) + " " + Printable(y->reason, 300),
                       x.name);
        }
    }

    // The threads of A and B paired by the order of their first call; the
    // exports each called aligned, in one numbering of the two traces' names.
    void Threads() {
        const CallTrace& ta = a_.trace();
        const CallTrace& tb = b_.trace();
        // Threads pair by their position in order of first call, up to the larger count. A thread
        // only on one side is aligned against nothing, so all its calls become a gap.
        const std::size_t count = std::max(ta.threads.size(), tb.threads.size());
        // Each export, and each export with the amount the host passed: a
        // day of sales is the same few exports over and over, and a run of
        // them shifted by one sale would be as long a common subsequence.
        std::unordered_map<std::string, std::uint32_t> names;
        // names is shared by both traces, so the same key gets the same number in A and B. With
        // amounts, a '\0' and the amount follow the export name: calls to one export with amounts
        // 100 and 250 differ in the first pass but match in the second. A missing thread gives an
        // empty list.
        auto symbols = [&names](const CallTrace& trace, const DiffThread* thread, bool amounts) {
            std::vector<std::uint32_t> list;
            if (thread) {
                list.reserve(thread->calls.size());
                std::string key;
                for (const std::uint32_t i : thread->calls) {
                    const DiffCall& c = trace.calls[i];
                    key = trace.Text(c.fn);
                    if (amounts && c.Has(kCallHasAmount)) {
                        key += '\0';
                        key += std::to_string(trace.ExtraOf(c).amount);
                    }
                    list.push_back(
                        names.emplace(key, static_cast<std::uint32_t>(names.size())).first->second);
                }
            }
            return list;
        };
        for (std::size_t n = 0; n < count; ++n) {
            const DiffThread* xa = n < ta.threads.size() ? &ta.threads[n] : nullptr;
            const DiffThread* xb = n < tb.threads.size() ? &tb.threads[n] : nullptr;
            // AlignSequences yields index pairs, ascending on both sides, and whether the
            // alignment was exact.
            Alignment alignment;
            {
                // First by the exports with their amounts, then the calls
                // left between by their exports alone (another amount).
                const std::vector<std::uint32_t> sa = symbols(ta, xa, true),
                                                 sb = symbols(tb, xb, true);
                // The block frees the amount-keyed lists before the export-only lists are built
                // for refinement.
                alignment = AlignSequences(sa, sb, options_.align);
            }
            alignment =
                Refined(std::move(alignment), symbols(ta, xa, false), symbols(tb, xb, false));
            // Only a thread present on both sides is noted as aligned in windows.
            if (!alignment.exact && xa && xb) {
                diff_.windowedThreads.push_back(n + 1);
            }
            const std::size_t na = xa ? xa->calls.size() : 0, nb = xb ? xb->calls.size() : 0;
            std::size_t i = 0, j = 0;
            const DiffCall* lastA = nullptr;
            // The pair (na, nb) acts as an end marker. It flushes the calls after the last real
            // match as a final gap, and the break below stops before it is treated as a pair.
            alignment.matches.emplace_back(static_cast<std::uint32_t>(na),
                                           static_cast<std::uint32_t>(nb));
            for (const auto& [mi, mj] : alignment.matches) {
                std::vector<const DiffCall*> onlyA, onlyB;
                // The calls between the previous match and this one exist on only one side.
                for (; i < mi; ++i) {
                    onlyA.push_back(&ta.calls[xa->calls[i]]);
                }
                for (; j < mj; ++j) {
                    onlyB.push_back(&tb.calls[xb->calls[j]]);
                }
                if (!onlyA.empty() || !onlyB.empty()) {
                    // lastA, the last A call paired so far (null before the first), places
                    // differences for calls only in B.
                    Gap(n + 1, lastA, onlyA, onlyB);
                }
                if (mi >= na || mj >= nb) {
                    break;
                }
                lastA = &ta.calls[xa->calls[mi]];
                // Thread numbers given to Gap and Pair are 1-based positions, not thread ids.
                Pair(n + 1, *lastA, tb.calls[xb->calls[mj]]);
                i = mi + 1;
                j = mj + 1;
            }
        }
    }

    // The calls an alignment left out on both sides between two of its
    // pairs, aligned again by other symbols.
    Alignment Refined(Alignment first, const std::vector<std::uint32_t>& a,
                      const std::vector<std::uint32_t>& b) const {
        // Re-aligns by export alone only those stretches both sides skipped between two matches,
        // and keeps every first-pass match. For example, with matches (0,0) and (3,3), a's 1..2
        // are aligned against b's 1..2 and the resulting indices are shifted back by 1.
        Alignment refined;
        // The result is exact only if the first pass and every gap's alignment were.
        refined.exact = first.exact;
        refined.matches.reserve(first.matches.size());
        first.matches.emplace_back(static_cast<std::uint32_t>(a.size()),
                                   static_cast<std::uint32_t>(b.size()));
        std::size_t i = 0, j = 0;
        for (const auto& [mi, mj] : first.matches) {
            // A stretch that skipped calls on one side only has nothing to pair and stays a gap.
            if (mi > i && mj > j) {
                const Alignment gap = AlignSequences(
                    std::vector<std::uint32_t>(a.begin() + i, a.begin() + mi),
                    std::vector<std::uint32_t>(b.begin() + j, b.begin() + mj), options_.align);
                refined.exact = refined.exact && gap.exact;
                for (const auto& [gi, gj] : gap.matches) {
                    refined.matches.emplace_back(static_cast<std::uint32_t>(gi + i),
                                                 static_cast<std::uint32_t>(gj + j));
                }
            }
            // The appended end marker is never copied into the result.
            if (mi < a.size() && mj < b.size()) {
                refined.matches.emplace_back(mi, mj);
            }
            i = mi + 1;
            j = mj + 1;
        }
        return refined;
    }

    // These are the sort keys. A call only in B is keyed by the A call before it, with afterA 1 so
    // it sorts after that A call's own differences; with no such call the key is -1.
    static void Place(Difference& d, const DiffCall* a, const DiffCall* b, const DiffCall* before) {
        d.keyA = a ? a->seq : before ? before->seq : -1;
        d.afterA = a ? 0 : 1;
        d.keyB = b ? b->seq : -1;
    }

    // thread is the 1-based pairing number; an empty fn leaves the export out.
    std::string Where(std::size_t thread, std::string_view fn) const {
        return "thread " + std::to_string(thread) + (fn.empty() ? "" : ", " + std::string(fn));
    }

    // Calls between two aligned ones that only one side made.
    void Gap(std::size_t thread, const DiffCall* before, const std::vector<const DiffCall*>& onlyA,
             const std::vector<const DiffCall*>& onlyB) {
        // Each break of a one-sided call becomes its own difference: a fix if the call was only in
        // A, a regression if only in B. Calls with no break are gathered into one changed
        // difference for the whole gap.
        std::vector<const DiffCall*> plainA, plainB;
        for (int s = 0; s < 2; ++s) {
            const Side& side = s == 0 ? a_ : b_;
            for (const DiffCall* c : s == 0 ? onlyA : onlyB) {
                const std::vector<Break> breaks = BreaksOf(side, *c);
                (s == 0 ? plainA : plainB).push_back(c);
                if (breaks.empty()) {
                    continue;
                }
                (s == 0 ? plainA : plainB).pop_back();
                for (const Break& br : breaks) {
                    Difference d;
                    d.verdict = s == 0 ? DiffVerdict::Fix : DiffVerdict::Regression;
                    d.rule = br.rule;
                    d.what = Where(thread, side.Fn(*c)) + ": a call only in " + side.name() +
                             (s == 0 ? ", which broke a rule there: " : ", which breaks a rule: ") +
                             br.what;
                    d.lines.push_back(side.Head(*c) + side.Outcome(*c));
                    Place(d, s == 0 ? c : nullptr, s == 0 ? nullptr : c, before);
                    (s == 0 ? fixRules_ : regressionRules_).insert(br.rule);
                    Add(std::move(d));
                }
            }
        }
        if (plainA.empty() && plainB.empty()) {
            return;
        }
        Difference d;
        d.verdict = DiffVerdict::Changed;
        // A single plain call is named by its export. Otherwise the counts are shown, e.g. "2
        // calls only in A, 3 only in B".
        if (plainA.size() + plainB.size() == 1) {
            const Side& side = plainA.empty() ? b_ : a_;
            const DiffCall* c = plainA.empty() ? plainB.front() : plainA.front();
            d.what = Where(thread, side.Fn(*c)) + ": a call only in " + side.name();
        } else {
            std::string counts;
            if (!plainA.empty()) {
                counts =
                    Plural(static_cast<long long>(plainA.size()), "call", "calls") + " only in A";
            }
            if (!plainB.empty()) {
                counts +=
                    (counts.empty() ? Plural(static_cast<long long>(plainB.size()), "call", "calls")
                                    : ", " + GroupedNumber(static_cast<long long>(plainB.size()))) +
                    " only in B";
            }
            d.what = Where(thread, {}) + ": " + counts;
        }
        for (int s = 0; s < 2; ++s) {
            const Side& side = s == 0 ? a_ : b_;
            const std::vector<const DiffCall*>& list = s == 0 ? plainA : plainB;
            // At most kShownCalls calls are listed per side. The rest are summed up with the
            // sequence number of that side's last call.
            for (std::size_t k = 0; k < list.size() && k < kShownCalls; ++k) {
                d.lines.push_back(side.Head(*list[k]) + side.Outcome(*list[k]));
            }
            if (list.size() > kShownCalls) {
                d.lines.push_back(std::string(s == 0 ? "  - A  " : "  + B  ") + "... and " +
                                  Plural(static_cast<long long>(list.size() - kShownCalls),
                                         "more call", "more calls") +
                                  ", to call " + std::to_string(list.back()->seq));
            }
        }
        // The gap is placed by the first plain call on each side.
        Place(d, plainA.empty() ? nullptr : plainA.front(),
              plainB.empty() ? nullptr : plainB.front(), before);
        Add(std::move(d));
    }

    // The same call on both sides: each rule kept or broken, each value.
    void Pair(std::size_t thread, const DiffCall& ca, const DiffCall& cb) {
        std::vector<Aspect> aspects;
        // Thread ids differing between runs already makes the pair count as one allowed
        // difference.
        bool allowed = a_.Tid(ca) != b_.Tid(cb);
        auto aspect = [&aspects](DiffVerdict verdict, std::string rule, std::string what,
                                 std::string a, std::string b) {
            aspects.push_back(
                {verdict, std::move(rule), std::move(what), std::move(a), std::move(b)});
        };
        // 0 means returned, 1 faulted, 2 neither (the trace ended inside it); a fault is checked
        // first.
        auto ended = [](const DiffCall& c) {
            return c.Has(kCallFaulted) ? 1 : c.Has(kCallReturned) ? 0 : 2;
        };
        const int ea = ended(ca), eb = ended(cb);
        // From returned to anything else is a regression, and the reverse a fix. Between a fault
        // and an ending inside the call it is only changed, with no rule.
        if (ea != eb) {
            if (ea == 0) {
                aspect(DiffVerdict::Regression, eb == 1 ? "commands" : "process",
                       eb == 1 ? "a fault where A returned"
                               : "the program ended inside it, where A returned",
                       a_.Outcome(ca), b_.Outcome(cb));
            } else if (eb == 0) {
                aspect(DiffVerdict::Fix, ea == 1 ? "commands" : "process",
                       ea == 1 ? "returns where A faulted"
                               : "returns where the program ended inside it in A",
                       a_.Outcome(ca), b_.Outcome(cb));
            } else {
                aspect(DiffVerdict::Changed, {},
                       eb == 1 ? "a fault where the program ended inside it in A"
                               : "the program ended inside it where A faulted",
                       a_.Outcome(ca), b_.Outcome(cb));
            }
        } else if (ea == 1) {
            const CallExtra& xa = a_.trace().ExtraOf(ca);
            const CallExtra& xb = b_.trace().ExtraOf(cb);
            // The same fault code and module at another offset is only allowed.
            if (a_.trace().Text(xa.faultCode) != b_.trace().Text(xb.faultCode) ||
                a_.trace().Text(xa.faultModule) != b_.trace().Text(xb.faultModule)) {
                aspect(DiffVerdict::Changed, {}, "another fault", a_.Fault(ca), b_.Fault(cb));
            } else {
                allowed |= a_.trace().Text(xa.faultOffset) != b_.trace().Text(xb.faultOffset);
            }
        } else if (ea == 0) {
            // Results, strings, floating-point state and times are compared only when both calls
            // returned.
            Returns(ca, cb, aspect, allowed);
        }
        Arguments(ca, cb, aspect, allowed);
        diff_.allowed += allowed;

        Difference changed;
        for (Aspect& x : aspects) {
            if (x.verdict == DiffVerdict::Changed) {
                changed.what += (changed.what.empty() ? "" : "; ") + x.what;
                changed.lines.push_back(a_.Head(ca) + x.a);
                changed.lines.push_back(b_.Head(cb) + x.b);
                continue;
            }
            Difference d;
            d.verdict = x.verdict;
            d.rule = x.rule;
            d.what = Where(thread, a_.Fn(ca)) + ": " + x.what;
            d.lines = {a_.Head(ca) + x.a, b_.Head(cb) + x.b};
            Place(d, &ca, &cb, nullptr);
            if (!x.rule.empty()) {
                (x.verdict == DiffVerdict::Regression ? regressionRules_ : fixRules_)
                    .insert(x.rule);
            }
            Add(std::move(d));
        }
        if (!changed.what.empty()) {
            changed.verdict = DiffVerdict::Changed;
            changed.what = Where(thread, a_.Fn(ca)) + ": " + changed.what;
            Place(changed, &ca, &cb, nullptr);
            Add(std::move(changed));
        }
    }

    // A result on only one side compares against the missing side's default 0. A 1 against a 0
    // fails where A succeeded, and a 1 against a 2 is only "another result".
    template <class AspectFn>
    void Returns(const DiffCall& ca, const DiffCall& cb, AspectFn& aspect, bool& allowed) {
        if (ca.Has(kCallHasResult) || cb.Has(kCallHasResult)) {
            const bool successA = ca.Has(kCallHasResult) && ca.result != 0;
            const bool successB = cb.Has(kCallHasResult) && cb.result != 0;
            if (ca.result != cb.result || ca.Has(kCallHasResult) != cb.Has(kCallHasResult)) {
                // The 16-bit booleans: success is any value but 0.
                aspect(successA && !successB ? DiffVerdict::Regression : DiffVerdict::Changed,
                       std::string(),
                       successA && !successB   ? "fails where A succeeded"
                       : !successA && successB ? "succeeds where A failed"
                                               : "another result",
                       a_.Result(ca), b_.Result(cb));
            }
        }
        if (ca.Has(kCallHasString) || cb.Has(kCallHasString)) {
            Strings(ca, cb, aspect, allowed);
        }
        if (ca.Has(kCallHasFpu) || cb.Has(kCallHasFpu)) {
            const CallExtra& xa = a_.trace().ExtraOf(ca);
            const CallExtra& xb = b_.trace().ExtraOf(cb);
            if (ca.Has(kCallHasFpu) != cb.Has(kCallHasFpu) || xa.x87After != xb.x87After ||
                xa.mxcsrAfter != xb.mxcsrAfter || xa.x87Before != xb.x87Before ||
                xa.mxcsrBefore != xb.mxcsrBefore) {
                aspect(DiffVerdict::Changed, std::string(), "the floating-point state it leaves",
                       a_.Fpu(ca), b_.Fpu(cb));
            }
        }
        // A time change counts only when it exceeds both the floor and the factor. With floorUs
        // 1000 and timeFactor 2, 3000 against 7000 us is a change (4000 >= 1000 and 7000 > 6000),
        // while 3000 against 5000 is allowed.
        if (ca.us != cb.us) {
            const double lo = std::min(ca.us, cb.us), hi = std::max(ca.us, cb.us);
            if (hi - lo >= static_cast<double>(options_.floorUs) && hi > lo * options_.timeFactor) {
                aspect(DiffVerdict::Changed, std::string(),
                       cb.us > ca.us ? "slower beyond the time factor"
                                     : "faster beyond the time factor",
                       "took " + Ms(ca.us), "took " + Ms(cb.us));
            } else {
                allowed = true;
            }
        }
    }

    template <class AspectFn>
    void Strings(const DiffCall& ca, const DiffCall& cb, AspectFn& aspect, bool& allowed) {
        // Properness is decided first: turning improper is a regression, turning proper is a fix,
        // and both improper is changed only if the text or problem differs. The money and text
        // comparisons below see only proper strings.
        const bool badA = a_.ImproperString(ca), badB = b_.ImproperString(cb);
        // Texts compare by content, not by id, since each trace numbers its own texts; the flags
        // and character length must match too.
        const bool sameText = ca.Has(kCallHasString) == cb.Has(kCallHasString) &&
                              ca.Has(kCallNullString) == cb.Has(kCallNullString) &&
                              ca.Has(kCallCut) == cb.Has(kCallCut) &&
                              a_.trace().Text(ca.text) == b_.trace().Text(cb.text) &&
                              ca.length == cb.length;
        if (!badA && badB) {
            const std::string_view problem = b_.trace().Text(cb.problem);
            aspect(DiffVerdict::Regression, "strings",
                   "a string that is no longer proper" +
                       (problem.empty() ? std::string() : ": " + Printable(problem)),
                   a_.String(ca), b_.String(cb));
            return;
        }
        if (badA && !badB) {
            aspect(DiffVerdict::Fix, "strings", "a proper string where A's was not", a_.String(ca),
                   b_.String(cb));
            return;
        }
        if (badA && badB) {
            if (!sameText || a_.trace().Text(ca.problem) != b_.trace().Text(cb.problem)) {
                aspect(DiffVerdict::Changed, std::string(), "another string that is not proper",
                       a_.String(ca), b_.String(cb));
            }
            return;
        }
        // Whether the money rules apply is decided by A's call's export name.
        const bool money = a_.Fn(ca) == kMoneyExport;
        // Identical texts are judged again only when the decimal separators differ, since each
        // side is read with its own trace's separator.
        if (money && (!sameText || a_.trace().header.decimal != b_.trace().header.decimal)) {
            const std::optional<std::string> failA = a_.MoneyFailure(ca);
            const std::optional<std::string> failB = b_.MoneyFailure(cb);
            if (!failA && failB) {
                aspect(DiffVerdict::Regression, "money-report",
                       "a money report the console's rules can no longer read: " + *failB,
                       a_.String(ca), b_.String(cb));
                return;
            }
            if (failA && !failB) {
                aspect(DiffVerdict::Fix, "money-report",
                       "a money report the console's rules read, where A's they could not",
                       a_.String(ca), b_.String(cb));
                return;
            }
        }
        // A money report's change names its first differing entry when one exists.
        if (!sameText) {
            std::string what = money ? "another money level" : "another status text";
            if (money) {
                const std::string entry =
                    FirstDifferentEntry(a_.trace().Text(ca.text), b_.trace().Text(cb.text));
                if (!entry.empty()) {
                    what += ": " + entry;
                }
            }
            aspect(DiffVerdict::Changed, std::string(), what, a_.String(ca), b_.String(cb));
        } else if (!ca.Has(kCallNullString) || !cb.Has(kCallNullString)) {
            allowed = true; // the pointers the driver handed out differ from run to run
        }
    }

    template <class AspectFn>
    void Arguments(const DiffCall& ca, const DiffCall& cb, AspectFn& aspect, bool& allowed) {
        const CallExtra& xa = a_.trace().ExtraOf(ca);
        const CallExtra& xb = b_.trace().ExtraOf(cb);
        // The flag, the integer amount and the amount's text must all match.
        if (ca.Has(kCallHasAmount) != cb.Has(kCallHasAmount) || xa.amount != xb.amount ||
            a_.trace().Text(xa.amountText) != b_.trace().Text(xb.amountText)) {
            aspect(DiffVerdict::Changed, std::string(), "another amount", "amount " + a_.Amount(ca),
                   "amount " + b_.Amount(cb));
        }
        const bool setA = ca.Has(kCallTrailingSet), setB = cb.Has(kCallTrailingSet);
        // Only the trailing flag changing is judged, with its rule; the same flag with other
        // recorded bytes is only allowed.
        if (setA != setB) {
            aspect(setB ? DiffVerdict::Regression : DiffVerdict::Fix, "host-payment",
                   setB ? "the 8 bytes after the amount are no longer zero"
                        : "the 8 bytes after the amount are zero again",
                   "8 bytes after the amount " + std::string(a_.trace().Text(xa.trailing)),
                   "8 bytes after the amount " + std::string(b_.trace().Text(xb.trailing)));
        } else if (a_.trace().Text(xa.trailing) != b_.trace().Text(xb.trailing)) {
            allowed = true; // what the host's register or stack held besides
        }
        // Only whether the out-variable held a string is compared; when both held one, that counts
        // as allowed.
        if (ca.Has(kCallOutNotEmpty) != cb.Has(kCallOutNotEmpty)) {
            auto out = [](const DiffCall& c) {
                return std::string(c.Has(kCallOutNotEmpty)
                                       ? "passed an out-variable holding a string"
                                       : "passed an empty out-variable");
            };
            aspect(DiffVerdict::Changed, std::string(), "the out-variable the host passed", out(ca),
                   out(cb));
        } else if (ca.Has(kCallOutNotEmpty)) {
            allowed = true;
        }
        if (a_.trace().Text(ca.apartment) != b_.trace().Text(cb.apartment)) {
            aspect(DiffVerdict::Changed, std::string(), "called from another apartment",
                   "apartment " + std::string(a_.trace().Text(ca.apartment)),
                   "apartment " + std::string(b_.trace().Text(cb.apartment)));
        }
    }

    Side a_, b_;
    const DiffOptions& options_;
    TraceDiff diff_;
    // Filled by Gap and Pair with the rules of call differences, and read by Rows.
    std::set<std::string> regressionRules_, fixRules_; // rules of the calls' differences
};

// Prints one header line per side. The vendor's hash is shown only when it has at least 12
// characters, and then only its first 12.
std::string SideLine(char name, const std::string& path, const CallTrace& t) {
    const TraceHeader& h = t.header;
    std::string line = std::string("  ") + name + ": " + path + ": " + Printable(h.program) + ", " +
                       std::to_string(h.bits) + "-bit, started " + Printable(h.start);
    if (t.vendor.missing) {
        line += "; the vendor's driver was missing";
    } else if (!t.vendor.path.empty()) {
        line += "; the vendor's driver " + (t.vendor.fileVersion.empty()
                                                ? std::string("(no version)")
                                                : Printable(t.vendor.fileVersion));
        if (t.vendor.sha256.size() >= 12) {
            line += " (sha256 " + Printable(t.vendor.sha256.substr(0, 12)) + "...)";
        }
    }
    return line + "; " + Plural(static_cast<long long>(t.calls.size()), "call", "calls") + " on " +
           Plural(static_cast<long long>(t.threads.size()), "thread", "threads");
}

} // namespace

const char* DiffVerdictWord(DiffVerdict verdict) {
    switch (verdict) {
    case DiffVerdict::Regression:
        return "REGRESSION";
    case DiffVerdict::Fix:
        return "FIX";
    case DiffVerdict::Changed:
        return "CHANGED";
    case DiffVerdict::Allowed:
        return "ALLOWED";
    }
    // Reached only for a value outside the enum's four cases, and then printed as changed.
    return "CHANGED";
}

TraceDiff DiffTraces(const CallTrace& a, const CallTrace& b, const DiffOptions& options) {
    return Differ(a, b, options).Run();
}

std::string DiffSummary(const TraceDiff& diff) {
    return Plural(static_cast<long long>(diff.regressions), "regression", "regressions") + ", " +
           Plural(static_cast<long long>(diff.fixes), "fix", "fixes") + ", " +
           GroupedNumber(static_cast<long long>(diff.changed)) +
           " changed, allowed differences not shown";
}

// Lays out the text report: the two side lines, the summary, the allowed count, each shown
// difference, the count not shown, then notes on windowed threads and from each trace. The same
// differences then become JUnit check results.
DiffReport MakeDiffReport(const CallTrace& a, const CallTrace& b, const TraceDiff& diff,
                          const DiffOptions& options, const std::string& tool,
                          const std::string& pathA, const std::string& pathB, double seconds) {
    DiffReport report;
    std::string& out = report.text;
    out = tool + " comparing A with B\n";
    out += SideLine('A', pathA, a) + "\n";
    out += SideLine('B', pathB, b) + "\n\n";
    out += DiffSummary(diff) + "\n";
    if (diff.allowed > 0) {
        // The factor is shown to one rounded decimal, with ".0" dropped: 1.5 gives "1.5" and 2.04
        // gives "2".
        const long long tenths = std::llround(options.timeFactor * 10);
        const std::string factor =
            std::to_string(tenths / 10) +
            (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : std::string());
        out += "(" +
               Plural(static_cast<long long>(diff.allowed), "allowed difference",
                      "allowed differences") +
               ": pointers, thread ids, the time of the load, durations within " + factor +
               "x or " + Ms(options.floorUs) + ")\n";
    }
    for (const Difference& d : diff.shown) {
        out += "\n" + std::string(DiffVerdictWord(d.verdict)) + "  " + d.what + "\n";
        for (const std::string& line : d.lines) {
            out += line + "\n";
        }
    }
    if (diff.notShown > 0) {
        out +=
            "\n... and " +
            Plural(static_cast<long long>(diff.notShown), "more difference", "more differences") +
            " not shown (the first " +
            GroupedNumber(static_cast<long long>(options.shownPerVerdict)) + " of each kind are)\n";
    }
    std::vector<std::string> notes;
    // Each thread aligned in windows gets a note, since a long one-sided run there may be paired
    // wrongly.
    for (const std::size_t thread : diff.windowedThreads) {
        notes.push_back("thread " + std::to_string(thread) + " differs in more than " +
                        GroupedNumber(static_cast<long long>(options.align.maxDifferences)) +
                        " calls: aligned " +
                        GroupedNumber(static_cast<long long>(options.align.window)) +
                        " calls at a time, so a long run only on one side may pair calls that "
                        "are not the same");
    }
    for (const std::string& note : a.notes) {
        notes.push_back("A: " + note);
    }
    for (const std::string& note : b.notes) {
        notes.push_back("B: " + note);
    }
    if (!notes.empty()) {
        out += "\nNotes\n";
        for (const std::string& note : notes) {
            out += "  " + note + "\n";
        }
    }

    RunSummary run;
    run.checker = tool;
    run.dllPath = pathB;
    run.pathProperty = "after";
    run.suite = "DrvSpy diff";
    run.seconds = seconds;
    // B is the run under test ("after"), and A's path goes under "before".
    run.properties = {{"before", pathA},
                      {"program", b.header.program},
                      {"vendor before", a.vendor.path + " " + a.vendor.fileVersion},
                      {"vendor after", b.vendor.path + " " + b.vendor.fileVersion}};
    std::vector<CheckResult> results;
    CheckResult summary;
    summary.name = "summary";
    summary.verdict = Verdict::Pass; // each regression is a failure of its own below
    summary.reason = DiffSummary(diff);
    results.push_back(summary);
    for (const Difference& d : diff.shown) {
        CheckResult r;
        // The verdict word starts the name so that entries with the same text but different
        // verdicts stay apart.
        r.name = std::string(DiffVerdictWord(d.verdict)) + " " + d.what;
        // Only regressions fail. Fixes and changes pass, so the summary row can pass too.
        r.verdict = d.verdict == DiffVerdict::Regression ? Verdict::Fail : Verdict::Pass;
        r.reason = d.what;
        r.observed = d.lines;
        results.push_back(std::move(r));
    }
    report.junit = FormatJUnit(run, results);
    // Any regression, shown or not, makes the exit code 1.
    report.exitCode = diff.regressions > 0 ? 1 : 0;
    return report;
}
