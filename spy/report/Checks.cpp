#include "spy/report/Checks.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "contract/DriverText.h"
#include "contract/FloatingPointChange.h"
#include "contract/MoneyReportRules.h"

namespace {

// DrvCheck's limit for a command; a POS program's window freezes as long.
constexpr long long kSlowCallUs = 2'000'000;
// A callback longer than this holds up the driver's thread.
constexpr long long kSlowCallbackUs = 100'000;
constexpr std::size_t kAround = 2; // events shown before and after
constexpr std::size_t kShownLineBytes = 300;

std::string Plural(long long n, const char* one, const char* many) {
    return GroupedNumber(n) + " " + (n == 1 ? one : many);
}

std::string Ms(long long us) {
    if (us < 0) {
        us = 0;
    }
    if (us < 10'000) {
        const long long tenths = (us + 50) / 100;
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " ms";
    }
    return GroupedNumber((us + 500) / 1000) + " ms";
}

std::string AndMore(long long more, const char* one, const char* many) {
    return more > 0 ? " (and " + Plural(more, one, many) + ")" : std::string();
}

std::string FaultText(const FaultPlace& f) {
    std::string text(f.name.empty() ? "exception" : f.name);
    text += " (" + std::string(f.code) + ")";
    if (!f.module.empty()) {
        text += " at " + std::string(f.module) +
                (f.offset.empty() ? std::string() : "+" + std::string(f.offset));
    } else {
        text += " outside every module";
    }
    return text;
}

std::string CallName(const TraceEvent& call) {
    return std::string(call.fn) + " (call " + std::to_string(call.seq) + ")";
}

// What a call became: its return, or its fault.
struct CallInfo {
    std::size_t call = SIZE_MAX;
    std::size_t ret = SIZE_MAX;
    std::size_t fault = SIZE_MAX;
};

class Judge {
public:
    explicit Judge(const Trace& trace) : trace_(trace) {
        const Blocks<TraceEvent>& events = trace.events;
        FindCalls();
        for (std::size_t i = 0; i < events.size(); ++i) {
            const TraceEvent& e = events[i];
            switch (e.kind) {
            case EventKind::Return:
            case EventKind::Fault: {
                // What a call became comes after its line; one before it is
                // not of this call.
                CallInfo* info = Find(e.seq);
                if (!info || info->call > i) {
                    break;
                }
                std::size_t& what = e.kind == EventKind::Return ? info->ret : info->fault;
                if (what == SIZE_MAX) {
                    what = i;
                }
                break;
            }
            case EventKind::Free:
                freeAt_ = std::min(freeAt_, i);
                break;
            case EventKind::Unload:
            case EventKind::End:
                lifeEnd_ = std::min(lifeEnd_, i);
                break;
            case EventKind::Watch:
                watch_ = i;
                break;
            case EventKind::VendorMissing:
                vendorMissing_ = i;
                break;
            default:
                break;
            }
        }
    }

    std::vector<CheckResult> Run() {
        std::vector<CheckResult> results;
        results.push_back(Commands());
        results.push_back(Strings());
        results.push_back(MoneyReport());
        results.push_back(Callbacks());
        results.push_back(FloatingPoint());
        results.push_back(HostOrder());
        results.push_back(HostRelease());
        results.push_back(HostStrings());
        results.push_back(HostThreads());
        results.push_back(HostCallback());
        results.push_back(HostPayment());
        results.push_back(Process());
        const std::vector<std::string>& names = TraceCheckNames();
        for (std::size_t i = 0; i < results.size(); ++i) {
            results[i].name = names[i];
        }
        return results;
    }

private:
    const TraceEvent& At(std::size_t i) const { return trace_.events[i]; }

    // The first call line of each seq, in the file's order, and an index of
    // them by seq: a long trace has millions of calls, and a tree's node
    // for each would hold more than the calls themselves.
    void FindCalls() {
        std::size_t count = 0;
        for (const TraceEvent& e : trace_.events) {
            count += e.kind == EventKind::Call;
        }
        std::vector<std::pair<long long, std::size_t>> lines; // seq, event
        lines.reserve(count);
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            if (At(i).kind == EventKind::Call) {
                lines.emplace_back(At(i).seq, i);
            }
        }
        std::stable_sort(lines.begin(), lines.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        lines.erase(std::unique(lines.begin(), lines.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    lines.end());
        std::sort(lines.begin(), lines.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
        calls_.reserve(lines.size());
        bySeq_.reserve(lines.size());
        for (const auto& [seq, at] : lines) {
            bySeq_.emplace_back(seq, calls_.size());
            calls_.push_back(CallInfo{at, SIZE_MAX, SIZE_MAX});
        }
        std::sort(bySeq_.begin(), bySeq_.end());
    }

    CallInfo* Find(long long seq) {
        const auto found =
            std::lower_bound(bySeq_.begin(), bySeq_.end(), std::make_pair(seq, std::size_t{0}));
        return found != bySeq_.end() && found->first == seq ? &calls_[found->second] : nullptr;
    }
    // The members of an event's kind.
    const CallArgs& Args(const TraceEvent& call) const { return trace_.ArgsOf(call); }
    const ReturnValues& Values(const TraceEvent& ret) const { return trace_.ValuesOf(ret); }
    const CallbackTally& Tally(const TraceEvent& callbacks) const {
        return trace_.TallyOf(callbacks);
    }
    const LibraryEnd& End(const TraceEvent& end) const { return trace_.EndOf(end); }
    std::string FaultAt(std::size_t i) const { return FaultText(trace_.FaultOf(At(i))); }

    // The lines around event i, each named by where it is in the trace.
    std::vector<std::string> Around(std::size_t i) const {
        std::vector<std::string> lines;
        const std::size_t from = i > kAround ? i - kAround : 0;
        const std::size_t to = std::min(trace_.events.size(), i + kAround + 1);
        for (std::size_t k = from; k < to; ++k) {
            const TraceEvent& e = At(k);
            std::string line = LineOf(trace_, e);
            std::string more;
            if (line.size() > kShownLineBytes) {
                std::size_t cut = kShownLineBytes;
                while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
                    --cut;
                }
                line.resize(cut);
                more = " ...";
            }
            lines.push_back((k == i ? "> " : "  ") +
                            (e.part > 1 ? "part " + std::to_string(e.part) + " " : std::string()) +
                            "line " + std::to_string(e.line) + ": " + line + more);
        }
        return lines;
    }

    static CheckResult Row(Verdict verdict, std::string reason) {
        CheckResult row;
        row.verdict = verdict;
        row.reason = std::move(reason);
        return row;
    }

    CheckResult Finding(Verdict verdict, std::string reason, std::size_t at) const {
        CheckResult row = Row(verdict, std::move(reason));
        row.observed = Around(at);
        return row;
    }

    CheckResult NoCalls(const char* what) const {
        if (vendorMissing_ != SIZE_MAX) {
            return Row(Verdict::NotSeen, std::string(what) +
                                             ": the vendor's driver was missing, so no call "
                                             "reached a driver");
        }
        return Row(Verdict::NotSeen, std::string(what) + ": the trace holds no driver call");
    }

    CheckResult Commands() const {
        if (calls_.empty()) {
            return NoCalls("nothing to judge");
        }
        std::size_t firstFault = SIZE_MAX;
        long long faults = 0, slow = 0, returned = 0;
        std::size_t slowest = SIZE_MAX;
        for (const CallInfo& info : calls_) {
            if (info.fault != SIZE_MAX) {
                ++faults;
                firstFault = std::min(firstFault, info.fault);
            }
            if (info.ret != SIZE_MAX) {
                ++returned;
                const long long us = At(info.ret).us;
                slow += us > kSlowCallUs;
                if (slowest == SIZE_MAX || us > At(slowest).us) {
                    slowest = info.ret;
                }
            }
        }
        if (firstFault != SIZE_MAX) {
            const TraceEvent& f = At(firstFault);
            return Finding(Verdict::Fail,
                           std::string(f.fn) + ": " + FaultAt(firstFault) +
                               AndMore(faults - 1, "more fault", "more faults"),
                           firstFault);
        }
        if (slow > 0) {
            const TraceEvent& s = At(slowest);
            return Finding(Verdict::Warn,
                           std::string(s.fn) + " took " + Ms(s.us) + " (more than " +
                               Ms(kSlowCallUs) + "): the POS program waits that long" +
                               (slow > 1 ? " (" + Plural(slow, "call", "calls") + " over " +
                                               Ms(kSlowCallUs) + ")"
                                         : std::string()),
                           slowest);
        }
        if (returned == 0) {
            return Row(Verdict::NotSeen, "no call came back (see process)");
        }
        return Row(Verdict::Pass, Plural(returned, "call", "calls") + " returned, the slowest " +
                                      std::string(At(slowest).fn) + " in " + Ms(At(slowest).us));
    }

    // Whether ptr was released between events from and to (exclusive).
    // Unknown (and so taken as released) when releases are not watched or a
    // released line lists fewer pointers than it counts.
    bool ReleasedBetween(std::string_view ptr, std::size_t from, std::size_t to) const {
        if (!ReleasesWatched()) {
            return true;
        }
        for (std::size_t k = from + 1; k < to; ++k) {
            const TraceEvent& e = At(k);
            if (e.kind != EventKind::Released) {
                continue;
            }
            const ReleasedPtrs& released = trace_.ReleasedOf(e);
            if (released.count > static_cast<long long>(released.ptrs.size()) ||
                std::find(released.ptrs.begin(), released.ptrs.end(), ptr) != released.ptrs.end()) {
                return true;
            }
        }
        return false;
    }

    bool ReleasesWatched() const {
        return watch_ != SIZE_MAX && trace_.RemarkOf(At(watch_)).releases;
    }

    CheckResult Strings() const {
        long long strings = 0, nulls = 0, problems = 0;
        std::size_t first = SIZE_MAX;
        std::string reason;
        std::map<std::string_view, std::size_t> lastHandedOut; // ptr -> its return event
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            if (e.kind == EventKind::Callbacks && Tally(e).improper > 0) {
                ++problems;
                if (first == SIZE_MAX) {
                    first = i;
                    reason = "the driver called back with " +
                             Plural(Tally(e).improper, "argument that is", "arguments that are") +
                             " not a proper automation string";
                }
                continue;
            }
            if (e.kind != EventKind::Return || !Values(e).string) {
                continue;
            }
            ++strings;
            const ReceivedString& s = *Values(e).string;
            if (s.ptr == "0x0") {
                ++nulls;
                continue;
            }
            std::string problem;
            if (!s.proper) {
                problem = s.problem.empty() ? "is not a proper automation string"
                                            : std::string(s.problem);
            } else if (const auto seen = lastHandedOut.find(s.ptr);
                       seen != lastHandedOut.end() && !ReleasedBetween(s.ptr, seen->second, i)) {
                // The POS program frees each string it gets: the same
                // allocation twice would be freed twice.
                problem = "is the same allocation that " + CallName(At(seen->second)) +
                          " returned, not yet released: the POS program would free it twice";
            }
            lastHandedOut[s.ptr] = i;
            if (!problem.empty()) {
                ++problems;
                if (first == SIZE_MAX) {
                    first = i;
                    reason = CallName(e) + " returned a string that " + problem;
                }
            }
        }
        if (first != SIZE_MAX) {
            return Finding(Verdict::Fail, reason + AndMore(problems - 1, "more", "more"), first);
        }
        if (strings == 0) {
            return calls_.empty() ? NoCalls("no string came back")
                                  : Row(Verdict::NotSeen, "no string came back in the trace");
        }
        std::string text =
            Plural(strings, "string", "strings") + ", each a proper automation string";
        if (nulls > 0) {
            text += "; " + Plural(nulls, "null string", "null strings") + " read as empty";
        }
        return Row(Verdict::Pass, text);
    }

    CheckResult MoneyReport() const {
        const LevelWords words{"Fel", "Tom", "Låg", "Hög", "Full", "OK"};
        const char separator = trace_.header.decimal;
        long long reports = 0, entries = 0, cut = 0;
        std::size_t warnAt = SIZE_MAX;
        std::string warning;
        long long moreWarnings = 0;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            if (e.kind != EventKind::Return || e.fn != "PelvarGetMoneyStatus") {
                continue;
            }
            const std::optional<ReceivedString>& string = Values(e).string;
            if (!string || string->ptr == "0x0" || (!string->proper && string->text.empty())) {
                continue;
            }
            if (string->cut) {
                ++cut; // the end of the report is not in the trace
                continue;
            }
            ++reports;
            const MoneyReportFindings findings = AnalyseMoneyReport(string->text, separator, words);
            if (findings.failure) {
                return Finding(Verdict::Fail, CallName(e) + ": " + *findings.failure, i);
            }
            entries = findings.entries;
            const long long found =
                static_cast<long long>(findings.warnings.size()) + findings.moreWarnings;
            if (found > 0 && warnAt == SIZE_MAX) {
                warnAt = i;
                warning = CallName(e) + ": " + findings.warnings.front();
                moreWarnings += found - 1;
            } else {
                moreWarnings += found;
            }
        }
        if (warnAt != SIZE_MAX) {
            return Finding(Verdict::Warn,
                           warning + AndMore(moreWarnings, "more finding", "more findings"),
                           warnAt);
        }
        if (reports == 0) {
            return Row(Verdict::NotSeen, cut > 0
                                             ? "every money report was longer than the trace keeps"
                                             : "no money report in the trace");
        }
        return Row(Verdict::Pass,
                   Plural(reports, "money report", "money reports") + ", the last with " +
                       Plural(entries, "entry", "entries") +
                       ", read by the console's rules (decimal separator '" +
                       std::string(1, separator) + "')" +
                       (cut > 0 ? "; " + Plural(cut, "longer one", "longer ones") + " not judged"
                                : std::string()));
    }

    CheckResult Callbacks() const {
        long long total = 0, afterFree = 0;
        std::set<long long> threads;
        std::size_t firstAfter = SIZE_MAX;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            if (e.kind != EventKind::Callbacks) {
                continue;
            }
            total += Tally(e).count;
            threads.insert(e.tid);
            if (Tally(e).afterFree > 0) {
                afterFree += Tally(e).afterFree;
                firstAfter = std::min(firstAfter, i);
            }
        }
        if (afterFree > 0) {
            return Finding(Verdict::Fail,
                           "called back " + Plural(afterFree, "time", "times") +
                               " after PelvarFree had returned: the POS program may already have "
                               "unloaded the library and gone",
                           firstAfter);
        }
        if (total == 0) {
            return Row(Verdict::NotSeen, "no callback in the trace");
        }
        return Row(
            Verdict::Pass,
            Plural(total, "callback", "callbacks") + " on " +
                Plural(static_cast<long long>(threads.size()), "thread", "threads") +
                (freeAt_ != SIZE_MAX ? "; none after PelvarFree" : "; PelvarFree was not called"));
    }

    CheckResult FloatingPoint() const {
        long long returned = 0, changed = 0;
        std::size_t first = SIZE_MAX;
        std::string change;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            if (e.kind != EventKind::Return) {
                continue;
            }
            ++returned;
            const std::optional<FpuChange>& fpu = Values(e).fpu;
            if (!fpu) {
                continue;
            }
            const std::string words = DescribeFloatingPointChange(
                {static_cast<std::uint16_t>(fpu->x87Before), fpu->mxcsrBefore},
                {static_cast<std::uint16_t>(fpu->x87After), fpu->mxcsrAfter});
            if (words.empty()) {
                continue; // only status bits changed
            }
            ++changed;
            if (first == SIZE_MAX) {
                first = i;
                change = std::string(e.fn) + " left the " + words;
            }
        }
        if (first != SIZE_MAX) {
            return Finding(Verdict::Warn,
                           change + " (the POS program computes with it from then on)" +
                               AndMore(changed - 1, "more call", "more calls"),
                           first);
        }
        if (returned == 0) {
            return calls_.empty() ? NoCalls("nothing to judge")
                                  : Row(Verdict::NotSeen, "no call came back (see process)");
        }
        return Row(Verdict::Pass, Plural(returned, "call", "calls") +
                                      " left the x87 control word and MXCSR as they found them");
    }

    CheckResult HostOrder() const {
        if (freeAt_ == SIZE_MAX) {
            return Row(Verdict::NotSeen, "PelvarFree did not return in the trace");
        }
        long long after = 0;
        std::size_t first = SIZE_MAX;
        for (std::size_t i = freeAt_ + 1; i < trace_.events.size(); ++i) {
            if (At(i).kind == EventKind::Call) {
                ++after;
                first = std::min(first, i);
            }
        }
        if (first != SIZE_MAX) {
            const TraceEvent& c = At(first);
            return Finding(Verdict::Fail,
                           std::string(c.fn) + " was called " + Ms(c.t - At(freeAt_).t) +
                               " after PelvarFree had returned: the driver has let go of "
                               "everything by then" +
                               AndMore(after - 1, "more call", "more calls"),
                           first);
        }
        return Row(Verdict::Pass, "no call after PelvarFree returned");
    }

    CheckResult HostRelease() const {
        if (lifeEnd_ == SIZE_MAX) {
            return Row(Verdict::NotSeen,
                       "the trace ends before the library was unloaded or the program ended "
                       "(see process)");
        }
        const TraceEvent& e = At(lifeEnd_);
        const LibraryEnd& end = End(e);
        if (e.kind == EventKind::Unload && !end.freed) {
            return Finding(Verdict::Fail,
                           "the library was unloaded without PelvarFree: the driver's threads and "
                           "device are left running",
                           lifeEnd_);
        }
        if (e.kind == EventKind::End && end.loaded && !end.freed) {
            return Finding(Verdict::Warn,
                           "the program ended with the library loaded and no PelvarFree: the "
                           "device is not closed",
                           lifeEnd_);
        }
        if (freeAt_ != SIZE_MAX) {
            return Row(Verdict::Pass,
                       std::string("PelvarFree returned ") + Ms(e.t - At(freeAt_).t) +
                           (e.kind == EventKind::Unload ? " before the library was unloaded"
                                                        : " before the program ended"));
        }
        return Row(Verdict::Pass,
                   e.kind == EventKind::Unload ? "the library was unloaded" : "the program ended");
    }

    CheckResult HostStrings() const {
        std::size_t callbackRelease = SIZE_MAX, notEmpty = SIZE_MAX;
        long long callbackReleases = 0, notEmpties = 0, outCalls = 0, callbacks = 0;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            if (e.kind == EventKind::ReleasedCallbackString) {
                ++callbackReleases;
                callbackRelease = std::min(callbackRelease, i);
            } else if (e.kind == EventKind::Callbacks) {
                callbacks += Tally(e).count;
            } else if (e.kind == EventKind::Call && !Args(e).outValue.empty()) {
                ++outCalls;
                if (Args(e).outValue != "0x0") {
                    ++notEmpties;
                    notEmpty = std::min(notEmpty, i);
                }
            }
        }
        if (callbackRelease != SIZE_MAX) {
            return Finding(Verdict::Fail,
                           "the POS program released the callback's string " +
                               std::string(trace_.ReleasedOf(At(callbackRelease)).ptrs.front()) +
                               ": the driver still owns it" +
                               AndMore(callbackReleases - 1, "more", "more"),
                           callbackRelease);
        }
        if (notEmpty != SIZE_MAX) {
            const TraceEvent& c = At(notEmpty);
            return Finding(Verdict::Warn,
                           CallName(c) + " was passed an out-variable holding " +
                               std::string(Args(c).outValue) + ": that string is lost" +
                               AndMore(notEmpties - 1, "more call", "more calls"),
                           notEmpty);
        }
        const std::string_view why =
            watch_ != SIZE_MAX ? trace_.RemarkOf(At(watch_)).text : std::string_view();
        const std::string notWatched =
            !ReleasesWatched() ? "releases not watched" +
                                     (!why.empty() ? " (" + std::string(why) + ")" : std::string())
                               : std::string();
        if (lifeEnd_ != SIZE_MAX && notWatched.empty()) {
            const TraceEvent& e = At(lifeEnd_);
            if (End(e).unreleased.value_or(0) > 0) {
                return Finding(Verdict::Warn,
                               Plural(*End(e).unreleased, "string", "strings") +
                                   " received and not released when " +
                                   (e.kind == EventKind::Unload ? "the library was unloaded"
                                                                : "the program ended"),
                               lifeEnd_);
            }
        }
        if (outCalls == 0 && callbacks == 0) {
            return Row(Verdict::NotSeen, "no out-variable passed and no callback in the trace");
        }
        std::string text = Plural(outCalls, "out-variable", "out-variables") + " passed empty";
        if (!notWatched.empty()) {
            text += "; " + notWatched;
        } else if (lifeEnd_ != SIZE_MAX) {
            text += "; every string received was released";
        }
        return Row(Verdict::Pass, text);
    }

    CheckResult HostThreads() const {
        if (calls_.empty()) {
            return NoCalls("nothing to judge");
        }
        std::map<long long, std::size_t> running; // seq -> call event, in the file's order
        std::set<long long> threads;
        std::size_t overlap = SIZE_MAX, overlapWith = SIZE_MAX, notSta = SIZE_MAX;
        long long overlaps = 0, notStas = 0;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            if (e.kind == EventKind::Return || e.kind == EventKind::Fault) {
                running.erase(e.seq);
                continue;
            }
            if (e.kind != EventKind::Call) {
                continue;
            }
            threads.insert(e.tid);
            for (const auto& [seq, at] : running) {
                if (At(at).tid != e.tid) {
                    ++overlaps;
                    if (overlap == SIZE_MAX) {
                        overlap = i;
                        overlapWith = at;
                    }
                    break;
                }
            }
            if (!e.apartment.empty() && e.apartment != "sta") {
                ++notStas;
                notSta = std::min(notSta, i);
            }
            running[e.seq] = i;
        }
        if (overlap != SIZE_MAX) {
            const TraceEvent& a = At(overlapWith);
            const TraceEvent& b = At(overlap);
            return Finding(Verdict::Warn,
                           CallName(b) + " on thread " + std::to_string(b.tid) + " ran while " +
                               CallName(a) + " on thread " + std::to_string(a.tid) +
                               " had not returned: the driver expects one call at a time" +
                               AndMore(overlaps - 1, "more", "more"),
                           overlap);
        }
        if (notSta != SIZE_MAX) {
            const TraceEvent& c = At(notSta);
            const std::string apartment = c.apartment == "none"
                                              ? "COM not initialised"
                                              : "a " + std::string(c.apartment) + " apartment";
            return Finding(Verdict::Warn,
                           CallName(c) + " came from thread " + std::to_string(c.tid) + " in " +
                               apartment +
                               ", not a single-threaded apartment: the console and most drivers "
                               "assume one" +
                               AndMore(notStas - 1, "more call", "more calls"),
                           notSta);
        }
        return Row(Verdict::Pass,
                   "one call at a time from " +
                       Plural(static_cast<long long>(threads.size()), "thread", "threads") +
                       ", each a single-threaded apartment");
    }

    CheckResult HostCallback() const {
        long long total = 0, slow = 0, faults = 0;
        std::size_t slowest = SIZE_MAX, fault = SIZE_MAX;
        long long maxUs = 0;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            if (e.kind == EventKind::CallbackFault) {
                ++faults;
                fault = std::min(fault, i);
            } else if (e.kind == EventKind::Callbacks) {
                total += Tally(e).count;
                if (Tally(e).maxHostUs > kSlowCallbackUs) {
                    ++slow;
                }
                if (slowest == SIZE_MAX || Tally(e).maxHostUs > maxUs) {
                    slowest = i;
                    maxUs = Tally(e).maxHostUs;
                }
            }
        }
        if (fault != SIZE_MAX) {
            return Finding(Verdict::Fail,
                           "the POS program's callback faulted on the driver's thread " +
                               std::to_string(At(fault).tid) + ": " + FaultAt(fault) +
                               AndMore(faults - 1, "more fault", "more faults"),
                           fault);
        }
        if (slow > 0) {
            return Finding(Verdict::Warn,
                           "the POS program's callback took " + Ms(maxUs) + " (more than " +
                               Ms(kSlowCallbackUs) + ") on the driver's thread " +
                               std::to_string(At(slowest).tid) + ", which waits for it" +
                               (slow > 1 ? " (in " + Plural(slow, "interval", "intervals") + ")"
                                         : std::string()),
                           slowest);
        }
        if (total == 0) {
            return Row(Verdict::NotSeen, "no callback in the trace");
        }
        return Row(Verdict::Pass, Plural(total, "callback", "callbacks") +
                                      " handled, the slowest in " + Ms(maxUs));
    }

    CheckResult HostPayment() const {
        long long payments = 0, wrong = 0;
        std::size_t first = SIZE_MAX;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            if (e.kind != EventKind::Call || e.fn != "PelvarFinishPayment") {
                continue;
            }
            ++payments;
            if (Args(e).trailing.find_first_not_of('0') != std::string_view::npos) {
                ++wrong;
                first = std::min(first, i);
            }
        }
        if (first != SIZE_MAX) {
            const TraceEvent& c = At(first);
            return Finding(Verdict::Fail,
                           CallName(c) + " for " +
                               (Args(c).amountText.empty() ? std::string("an amount")
                                                           : std::string(Args(c).amountText)) +
                               " had " + std::string(Args(c).trailing) +
                               " in the 8 bytes after the amount, where the contract says zero" +
                               AndMore(wrong - 1, "more payment", "more payments"),
                           first);
        }
        if (payments == 0) {
            return Row(Verdict::NotSeen, "no PelvarFinishPayment in the trace");
        }
        return Row(Verdict::Pass, Plural(payments, "payment", "payments") +
                                      ", each with 8 zero bytes after the amount");
    }

    CheckResult Process() const {
        // The calls that never came back: the last of them is where it ended.
        std::size_t open = SIZE_MAX, lastCall = SIZE_MAX;
        for (const CallInfo& info : calls_) {
            lastCall = info.call;
            if (info.ret == SIZE_MAX && info.fault == SIZE_MAX) {
                open = info.call;
            }
        }
        const bool ended = lifeEnd_ != SIZE_MAX;
        if (!ended && lastCall != SIZE_MAX && calls_.back().ret == SIZE_MAX) {
            // Cut off right after a call that never returned: the program died inside it.
            const CallInfo& info = calls_.back();
            std::string reason = "the program ended inside " + std::string(At(lastCall).fn) +
                                 " (call " + std::to_string(At(lastCall).seq) + ", thread " +
                                 std::to_string(At(lastCall).tid) + ")";
            std::size_t at = lastCall;
            if (info.fault != SIZE_MAX) {
                reason += " after " + FaultAt(info.fault);
                at = info.fault;
            }
            return Finding(Verdict::Fail, reason, at);
        }
        if (open != SIZE_MAX) {
            const TraceEvent& c = At(open);
            return Finding(Verdict::Fail,
                           "the program ended inside " + std::string(c.fn) + " (call " +
                               std::to_string(c.seq) + ", thread " + std::to_string(c.tid) + ")",
                           open);
        }
        if (!ended) {
            const std::size_t last = trace_.events.empty() ? 0 : trace_.events.size() - 1;
            return Finding(Verdict::Warn,
                           "the trace ends without the library's unload or the program's end: "
                           "the program was ended from outside or crashed between driver calls",
                           last);
        }
        return Row(Verdict::Pass, At(lifeEnd_).kind == EventKind::Unload
                                      ? "the library was unloaded, no call left running"
                                      : "the program ended, no call left running");
    }

    const Trace& trace_;
    std::vector<CallInfo> calls_;                          // in the order of their call lines
    std::vector<std::pair<long long, std::size_t>> bySeq_; // seq, its place in calls_
    std::size_t freeAt_ = SIZE_MAX;
    std::size_t lifeEnd_ = SIZE_MAX;
    std::size_t watch_ = SIZE_MAX;
    std::size_t vendorMissing_ = SIZE_MAX;
};

} // namespace

const std::vector<std::string>& TraceCheckNames() {
    static const std::vector<std::string> names = {
        "commands",       "strings",       "money-report", "callbacks",
        "floating-point", "host-order",    "host-release", "host-strings",
        "host-threads",   "host-callback", "host-payment", "process"};
    return names;
}

std::vector<CheckResult> CheckTrace(const Trace& trace) {
    return Judge(trace).Run();
}

std::string ContractWord(const std::vector<CheckResult>& results) {
    bool driver = false, host = false, process = false;
    for (const CheckResult& result : results) {
        if (result.verdict != Verdict::Fail) {
            continue;
        }
        if (result.name == "process") {
            process = true; // a crash or a kill: the rows above say whose
        } else if (result.name.rfind("host-", 0) == 0) {
            host = true;
        } else {
            driver = true;
        }
    }
    if (driver && host) {
        return "both sides break the contract";
    }
    if (driver) {
        return "the driver breaks the contract";
    }
    if (host) {
        return "the POS program breaks the contract";
    }
    if (process) {
        return "the program ended inside a driver call";
    }
    return "both sides keep the contract";
}

std::vector<std::string> TraceNotes(const Trace& trace) {
    std::vector<std::string> notes;
    for (const TraceEvent& e : trace.events) {
        const std::string where =
            (e.part > 1 ? "part " + std::to_string(e.part) + " " : std::string()) + "line " +
            std::to_string(e.line);
        if (e.kind == EventKind::SpyError) {
            notes.push_back("the stand-in stopped recording at " + where + ": " +
                            std::string(trace.RemarkOf(e).text) +
                            " (the calls went on; the rows judge what was recorded)");
        } else if (e.kind == EventKind::VendorMissing) {
            notes.push_back("the vendor's driver was missing at " + where + ": " +
                            std::string(trace.RemarkOf(e).text) + " (every export did nothing)");
        }
    }
    if (!trace.events.empty() && trace.events.back().kind == EventKind::Next) {
        notes.push_back("the trace continues in " +
                        std::string(trace.RemarkOf(trace.events.back()).text) +
                        ", which was not read");
    }
    return notes;
}
