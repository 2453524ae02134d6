/*
 * Judges a recorded driver trace against the call contract and turns it into twelve report rows, a
 * one-line summary and notes. CheckTrace builds a Judge, whose constructor indexes the events
 * once: the first call line of each seq with its return, fault, callback fault and the same
 * thread's next call, plus the landmark lines (free, unload or end, watch, watch gap, vendor
 * missing). Run then calls the twelve checks in the order of TraceCheckNames. Each check gathers
 * its findings in a Findings, which merges repeats by key, and Result turns the worst of them into
 * a row with the trace lines around it. TraceSummary builds a second Judge for the freeze and
 * vendor-missing tests, and WallClock turns event times into UTC text.
 */
#include "spy/report/Checks.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

#include "contract/CallRules.h"
#include "contract/DriverText.h"
#include "contract/FloatingPointChange.h"
#include "contract/MoneyReportRules.h"

namespace {

// A callback longer than this holds up the driver's thread.
constexpr long long kSlowCallbackUs = 100'000;
// Around shows the event itself and up to this many on each side, so each finding shown has at
// most five lines.
constexpr std::size_t kAround = 2; // events shown before and after
// A trace line longer than this many bytes is cut in Around, moved back to the start of a UTF-8
// character, and marked with " ...".
constexpr std::size_t kShownLineBytes = 300;
// Distinct findings a row names; more are counted.
constexpr std::size_t kMaxKinds = 24;
// Findings after the first whose lines are shown too.
constexpr std::size_t kMoreShown = 3;

// The singular word is used only for exactly 1, so 0 and negative counts take the plural. The
// number goes through GroupedNumber.
std::string Plural(long long n, const char* one, const char* many) {
    return GroupedNumber(n) + " " + (n == 1 ? one : many);
}

// Formats microseconds as milliseconds. A negative value is first clamped to 0.
std::string Ms(long long us) {
    if (us < 0) {
        us = 0;
    }
    // Below 10 ms one rounded decimal is kept. 1,234 us gives tenths (1,234+50)/100 = 12, so "1.2
    // ms". 9,960 us gives tenths 100, which reads "10.0 ms".
    if (us < 10'000) {
        const long long tenths = (us + 50) / 100;
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " ms";
    }
    // From 10 ms on, whole milliseconds are rounded half up: 12,345 us gives (12,345+500)/1,000 =
    // 12, passed to GroupedNumber.
    return GroupedNumber((us + 500) / 1000) + " ms";
}

// A wait a person feels: "2.5 s", "25 s".
std::string Seconds(long long us) {
    // Under 10 s one decimal is kept: 2,460,000 us gives tenths (2,460,000+50,000)/100,000 = 25,
    // so "2.5 s". Only this branch clamps, because the other branch is reached only by values of
    // at least 10 s.
    if (us < 10'000'000) {
        const long long tenths = (std::max(us, 0LL) + 50'000) / 100'000;
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
    }
    return GroupedNumber((us + 500'000) / 1'000'000) + " s";
}

// Gives an empty string when more is 0 or less, so a finding seen once adds nothing. Otherwise the
// extra count is wrapped as " (and ...)" through Plural.
std::string AndMore(long long more, const char* one, const char* many) {
    return more > 0 ? " (and " + Plural(more, one, many) + ")" : std::string();
}

// An empty name reads as "exception", and an empty offset leaves the "+" out. An empty module says
// the fault was outside every module.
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

// Names a call by its function and seq. Findings and rows use this form to name a call.
std::string CallName(const TraceEvent& call) {
    return std::string(call.fn) + " (call " + std::to_string(call.seq) + ")";
}

// "00 00 00 00 01 00 00 00" from the trace's 16 hex digits.
std::string Bytes(std::string_view hex) {
    // Groups the hex two digits at a time, separated by spaces. An odd last digit is dropped, and
    // input with no full pair comes back unchanged.
    std::string text;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        text += (text.empty() ? "" : " ") + std::string(hex.substr(i, 2));
    }
    return text.empty() ? std::string(hex) : text;
}

// Days since 1970-01-01 of a date of the Gregorian calendar, and back.
long long DaysFromCivil(long long y, long long m, long long d) {
    // Months are counted from March, so the leap day ends the year. January and February belong to
    // the year before, so y moves back one for them.
    y -= m <= 2;
    // Floor division into 400-year eras, so years before 0 land in a negative era and yoe stays in
    // 0..399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    // Day of the March-based year. For January (m=1) the month index is 10, and (153*10+2)/5 = 306
    // days come before its first day.
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // Day of the era: 365 per year, plus one leap day every 4 years, minus one every 100 (the
    // 400-year rule is the era itself).
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days. Subtracting 719468 moves day 0 from the March-based origin to 1970.
    return era * 146097 + doe - 719468;
}

std::string CivilFromDays(long long z) {
    // The inverse of DaysFromCivil: shift to the March-based count, split into eras, then undo
    // each step above.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // Year of the era, removing the leap days that come before doe so that a plain division by 365
    // gives the year.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp is the March-based month, with 0 for March. It is mapped back to 1..12 below, and January
    // and February move the year forward one.
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp + (mp < 10 ? 3 : -9);
    const long long y = yoe + era * 400 + (m <= 2);
    char text[32];
    // The fields are zero-padded so the text can be compared with the first ten characters of the
    // header's start in WallClock.
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", y, m, d);
    return text;
}

// The header's start in microseconds since 1970, UTC.
std::optional<long long> StartUnixUs(const TraceHeader& header) {
    const std::string& s = header.start;
    // Only the exact 20-character form, with '-', 'T', ':' and a final 'Z' at fixed places, is
    // accepted. Anything else gives no wall clock at all, and places lose their time.
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':' || s[19] != 'Z') {
        return std::nullopt;
    }
    long long v[6] = {};
    // Six fixed-width digit fields: the year (4 digits) at 0, then month, day, hour, minute and
    // second (2 digits each).
    const std::size_t at[6] = {0, 5, 8, 11, 14, 17};
    const std::size_t width[6] = {4, 2, 2, 2, 2, 2};
    for (int k = 0; k < 6; ++k) {
        for (std::size_t i = at[k]; i < at[k] + width[k]; ++i) {
            if (s[i] < '0' || s[i] > '9') {
                return std::nullopt;
            }
            v[k] = v[k] * 10 + (s[i] - '0');
        }
    }
    // Month must be 1..12, day 1..31, hour at most 23, minute at most 59 and second at most 60.
    // Otherwise there is no start.
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60) {
        return std::nullopt;
    }
    // Example: hour 01, minute 00, second 10 add (1*60+0)*60,000,000 + 10,000,000 = 3,610,000,000
    // us to the start of the day.
    return ((DaysFromCivil(v[0], v[1], v[2]) * 24 + v[3]) * 60 + v[4]) * 60'000'000 +
           v[5] * 1'000'000;
}

// What a call became: its return, its fault, or a fault in the POS
// program's callback that left it; and its thread's next call.
struct CallInfo {
    // Each member is an event index into trace.events, SIZE_MAX while none is known. call is the
    // first call line of the seq.
    std::size_t call = SIZE_MAX;
    std::size_t ret = SIZE_MAX;
    std::size_t fault = SIZE_MAX;
    // Only the first callback fault that Inside ties to this call is kept, and InsideText matches
    // exactly that event.
    std::size_t callbackFault = SIZE_MAX;
    // Set by FindCalls. A later call on the same thread closes this one for Inside, Waiting and
    // Process.
    std::size_t next = SIZE_MAX; // the next call line of the same thread
};

// The findings of one row, each kind once with how often it came.
class Findings {
public:
    // key decides which findings merge. count includes the first occurrence, and one and many name
    // the extra occurrences in the row's text through AndMore.
    struct Kind {
        Verdict verdict;
        std::string key;
        std::string text; // said of the first event of its kind
        std::size_t at;   // that event
        long long count;
        const char* one;
        const char* many;
        bool placed; // its event's call, thread and time are said
    };

    // text() is asked only for a kind not seen before.
    template <class Text>
    void Add(Verdict verdict, const std::string& key, std::size_t at, Text&& text,
             const char* one = "more", const char* many = "more", long long count = 1,
             bool placed = true) {
        // A linear search, kept short because a row holds at most kMaxKinds kinds. A repeat only
        // adds to count and never calls text.
        for (Kind& kind : kinds_) {
            if (kind.key == key) {
                kind.count += count;
                return;
            }
        }
        // Past 24 distinct kinds a new kind is only counted in others_, and its text is never
        // built. Kinds already kept still count up.
        if (kinds_.size() >= kMaxKinds) {
            ++others_;
            return;
        }
        // text() runs only here, inside Add, so the references its lambda captures need to live
        // only through this call.
        kinds_.push_back(Kind{verdict, key, text(), at, count, one, many, placed});
    }

    bool Empty() const { return kinds_.empty(); }
    bool Has(const std::string& key) const {
        for (const Kind& kind : kinds_) {
            if (kind.key == key) {
                return true;
            }
        }
        return false;
    }
    // The worst first, then in the order of the trace.
    std::vector<Kind> Sorted() const {
        std::vector<Kind> sorted = kinds_;
        // stable_sort keeps ties in the order they were added. Fails come first, then everything
        // else (warnings and any other verdict) by event index.
        std::stable_sort(sorted.begin(), sorted.end(), [](const Kind& a, const Kind& b) {
            const bool af = a.verdict == Verdict::Fail, bf = b.verdict == Verdict::Fail;
            return af != bf ? af : a.at < b.at;
        });
        return sorted;
    }
    long long Others() const { return others_; }

private:
    std::vector<Kind> kinds_;
    long long others_ = 0;
};

class Judge {
public:
    // FindCalls must run first, because the loop below looks calls up by seq and by position in
    // calls_.
    Judge(const Trace& trace, const TraceLife& life) : trace_(trace), life_(life) {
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
                // A return or fault line with an unknown seq, or one that comes before the seq's
                // first call line, is ignored.
                if (!info || info->call > i) {
                    break;
                }
                // Only the first return and the first fault after the call line are kept. Later
                // duplicates leave them as they are.
                std::size_t& what = e.kind == EventKind::Return ? info->ret : info->fault;
                if (what == SIZE_MAX) {
                    what = i;
                }
                break;
            }
            case EventKind::CallbackFault:
                // A callback fault is tied to a call through Inside. When no open call is found it
                // stays unattached, and InsideText says nothing for it.
                if (CallInfo* inside = Inside(i)) {
                    if (inside->callbackFault == SIZE_MAX) {
                        inside->callbackFault = i;
                    }
                }
                break;
            case EventKind::Free:
                // The earliest free line. HostOrder only tests whether one exists, and Callbacks
                // and Process read it the same way.
                freeAt_ = std::min(freeAt_, i);
                break;
            case EventKind::Unload:
            case EventKind::End:
                // The first unload or end line closes the library's life for every check. Later
                // ones are ignored here.
                lifeEnd_ = std::min(lifeEnd_, i);
                break;
            case EventKind::Watch:
                if (watch_ == SIZE_MAX) {
                    watch_ = i;
                }
                break;
            case EventKind::VendorMissing:
                // Unlike the other landmarks this one is overwritten, so it holds the last
                // vendor-missing line. The checks only test whether one exists.
                vendorMissing_ = i;
                break;
            case EventKind::WatchGap:
                firstGap_ = std::min(firstGap_, i);
                break;
            default:
                break;
            }
        }
    }

    // The twelve rows are pushed in the order of TraceCheckNames, which then names them by
    // position. Adding or moving a check means changing both together.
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

    // The longest the POS program waited in one driver call, when that froze
    // it: returned, or still waiting in a running program.
    std::string Freeze() const {
        // Finds the returned call with the largest us. A call still waited in by a running program
        // wins if it has waited longer.
        long long longest = 0;
        std::size_t at = SIZE_MAX;
        for (const CallInfo& info : calls_) {
            if (info.ret != SIZE_MAX && At(info.ret).us > longest) {
                longest = At(info.ret).us;
                at = info.call;
            }
        }
        if (const std::optional<std::pair<std::size_t, long long>> waiting = Waiting();
            waiting && waiting->second > longest) {
            longest = waiting->second;
            at = waiting->first;
        }
        // Nothing is said unless the longest wait is over kSlowCallUs. With no wait above zero, at
        // stays SIZE_MAX.
        if (at == SIZE_MAX || longest <= kSlowCallUs) {
            return {};
        }
        return "the POS program waited " + Seconds(longest) + " in " + CallName(At(at));
    }

    // True only when the trace has a vendor-missing line and no call at all. TraceSummary then
    // judges neither side.
    bool VendorMissing() const { return vendorMissing_ != SIZE_MAX && calls_.empty(); }

private:
    const TraceEvent& At(std::size_t i) const { return trace_.events[i]; }

    // The first call line of each seq, in the file's order, and an index of
    // them by seq: a long trace has millions of calls, and a tree's node
    // for each would hold more than the calls themselves.
    void FindCalls() {
        // Counting first lets the vector reserve once, since a long trace may hold millions of
        // call lines.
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
        // stable_sort by seq keeps the lines of one seq in file order, so unique keeps the first
        // call line of each seq and drops the repeats.
        std::stable_sort(lines.begin(), lines.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        lines.erase(std::unique(lines.begin(), lines.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    lines.end());
        // Back into file order, so calls_ is sorted by event index. Inside's upper_bound relies on
        // this order.
        std::sort(lines.begin(), lines.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
        calls_.reserve(lines.size());
        bySeq_.reserve(lines.size());
        std::map<long long, std::size_t> lastOfThread; // tid -> its place in calls_
        // Links each call to its thread's next call line through lastOfThread, which maps a tid to
        // the previous call's place in calls_. Thread 7 calling at events 3 and 9 gives the first
        // call next = 9.
        for (const auto& [seq, at] : lines) {
            bySeq_.emplace_back(seq, calls_.size());
            CallInfo info;
            info.call = at;
            const auto last = lastOfThread.find(At(at).tid);
            if (last != lastOfThread.end()) {
                calls_[last->second].next = at;
            }
            lastOfThread[At(at).tid] = calls_.size();
            calls_.push_back(info);
        }
        // Sorted by seq, which is unique after the erase above, so Find can use a binary search.
        std::sort(bySeq_.begin(), bySeq_.end());
    }

    CallInfo* Find(long long seq) {
        // Searches with (seq, 0), the smallest pair for that seq. Since each seq appears once, an
        // equal first member means the call is found.
        const auto found =
            std::lower_bound(bySeq_.begin(), bySeq_.end(), std::make_pair(seq, std::size_t{0}));
        return found != bySeq_.end() && found->first == seq ? &calls_[found->second] : nullptr;
    }
    // A const lookup through the non-const Find, which reads and changes nothing.
    const CallInfo* FindCall(long long seq) const { return const_cast<Judge*>(this)->Find(seq); }

    // The call a POS program's callback that faulted at event i ran inside:
    // one that had begun and not yet returned, on that thread if there is
    // one (the driver called back synchronously), else the latest one.
    CallInfo* Inside(std::size_t i) {
        // The calls begun before it, latest first: a call still open at a
        // callback is among the last few, and a flood of faulting callbacks
        // must not walk the whole trace each.
        constexpr std::size_t kLookBack = 256;
        // calls_ is in file order, so upper_bound gives the first call whose line comes after i.
        // The walk goes back from there.
        const auto from =
            std::upper_bound(calls_.begin(), calls_.end(), i,
                             [](std::size_t at, const CallInfo& info) { return at < info.call; });
        CallInfo* any = nullptr;
        std::size_t looked = 0;
        // At most kLookBack calls are examined, open or not, so a call still open further back is
        // not found.
        for (auto it = from; it != calls_.begin() && looked < kLookBack; ++looked) {
            CallInfo& info = *--it;
            // A call is open at i when neither its return, nor its fault, nor its thread's next
            // call came before i. A call at 10 that returns at 40 is open for a callback fault at
            // 25.
            const bool open = (info.ret == SIZE_MAX || info.ret > i) &&
                              (info.fault == SIZE_MAX || info.fault > i) &&
                              (info.next == SIZE_MAX || info.next > i);
            if (!open) {
                continue;
            }
            // An open call on the same thread wins at once. Otherwise the first open call met is
            // kept, which is the latest one.
            if (At(info.call).tid == At(i).tid) {
                return &info;
            }
            if (!any) {
                any = &info;
            }
        }
        return any;
    }

    // The members of an event's kind.
    const CallArgs& Args(const TraceEvent& call) const { return trace_.ArgsOf(call); }
    const ReturnValues& Values(const TraceEvent& ret) const { return trace_.ValuesOf(ret); }
    const CallbackCounts& Tally(const TraceEvent& callbacks) const {
        return trace_.TallyOf(callbacks);
    }
    const LibraryEnd& End(const TraceEvent& end) const { return trace_.EndOf(end); }
    // Formats the fault data of event i. Driver faults and callback faults both use it.
    std::string FaultAt(std::size_t i) const { return FaultText(trace_.FaultOf(At(i))); }

    // Where event i is: its call, thread and time, as far as it has them.
    std::string Place(std::size_t i) const {
        const TraceEvent& e = At(i);
        std::string text;
        // Only call, return and fault lines with a non-negative seq name a call. Thread 0 is left
        // out.
        if (e.seq >= 0 && (e.kind == EventKind::Call || e.kind == EventKind::Return ||
                           e.kind == EventKind::Fault)) {
            text = "call " + std::to_string(e.seq);
        }
        if (e.tid != 0) {
            text += (text.empty() ? "" : ", ") + std::string("thread ") + std::to_string(e.tid);
        }
        // Empty when the header's start cannot be read, so the place may shrink to the call and
        // thread, or vanish.
        const std::string wall = WallClock(trace_.header, e.t);
        if (!wall.empty()) {
            text += (text.empty() ? "" : ", ") + wall;
        }
        return text.empty() ? std::string() : " [" + text + "]";
    }

    // What a line's numbers mean, where the line alone does not say it.
    std::string Gloss(const TraceEvent& e) const {
        // A call's trailing hex is split into byte pairs. A return with a result says "true" for
        // any non-zero value.
        if (e.kind == EventKind::Call && !Args(e).trailing.empty()) {
            return "  (the 8 bytes after the amount: " + Bytes(Args(e).trailing) + ")";
        }
        if (e.kind == EventKind::Return && Values(e).result) {
            return std::string("  (result: ") + (*Values(e).result != 0 ? "true" : "false") + ")";
        }
        return {};
    }

    // The lines around event i, each named by where it is in the trace.
    std::vector<std::string> Around(std::size_t i) const {
        std::vector<std::string> lines;
        if (trace_.events.empty()) {
            return lines;
        }
        // An index past the end is clamped to the last event.
        i = std::min(i, trace_.events.size() - 1);
        // Up to kAround events on each side, fewer at either end of the trace.
        const std::size_t from = i > kAround ? i - kAround : 0;
        const std::size_t to = std::min(trace_.events.size(), i + kAround + 1);
        for (std::size_t k = from; k < to; ++k) {
            const TraceEvent& e = At(k);
            std::string line = LineOf(trace_, e);
            std::string more;
            if (line.size() > kShownLineBytes) {
                std::size_t cut = kShownLineBytes;
                // Moves the cut back while the byte at it is a UTF-8 continuation byte (10xxxxxx),
                // so no multi-byte character is split.
                while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
                    --cut;
                }
                line.resize(cut);
                more = " ...";
            }
            // "> " marks event i. A part number is shown only for parts after the first.
            lines.push_back((k == i ? "> " : "  ") +
                            (e.part > 1 ? "part " + std::to_string(e.part) + " " : std::string()) +
                            "line " + std::to_string(e.line) + ": " + line + more + Gloss(e));
        }
        return lines;
    }

    // Fills in only verdict and reason. Run sets the name, and Result adds the observed lines.
    static CheckResult Row(Verdict verdict, std::string reason) {
        CheckResult row;
        row.verdict = verdict;
        row.reason = std::move(reason);
        return row;
    }

    // The row of what was found, or otherwise when nothing was.
    CheckResult Result(const Findings& findings, CheckResult otherwise) const {
        // With no finding, the caller's row is returned unchanged.
        if (findings.Empty()) {
            return otherwise;
        }
        const std::vector<Findings::Kind> kinds = findings.Sorted();
        // The row takes the verdict of the first sorted kind, which is Fail whenever any kind
        // failed.
        CheckResult row = Row(kinds.front().verdict, {});
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            const Findings::Kind& kind = kinds[k];
            // Each kind reads as its text, then AndMore of count-1 extra occurrences, then its
            // place in brackets when placed is set.
            const std::string said = kind.text + AndMore(kind.count - 1, kind.one, kind.many) +
                                     (kind.placed ? Place(kind.at) : std::string());
            row.reason += (k == 0 ? "" : "; ") + said;
            // The first kind's surroundings open the observed lines. The next kMoreShown kinds get
            // a "-- verdict: text" header and their own lines, and later kinds appear only in the
            // reason.
            if (k == 0) {
                row.observed = Around(kind.at);
            } else if (k <= kMoreShown) {
                row.observed.push_back(std::string("-- ") + VerdictWord(kind.verdict) + ": " +
                                       said);
                for (std::string& line : Around(kind.at)) {
                    row.observed.push_back(std::move(line));
                }
            }
        }
        // Kinds dropped past kMaxKinds are only counted here.
        if (findings.Others() > 0) {
            row.reason += "; " + Plural(findings.Others(), "more finding", "more findings") +
                          " of other kinds";
        }
        return row;
    }

    CheckResult NoCalls(const char* what) const {
        // The two wordings tell a trace where the driver was missing from one with no call at all.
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
        Findings findings;
        long long slow = 0, returned = 0;
        std::size_t slowest = SIZE_MAX;
        for (const CallInfo& info : calls_) {
            // Each faulting call adds a Fail. The key joins function, code, module and offset, so
            // the same fault in the same place merges into one kind counted per call.
            if (info.fault != SIZE_MAX) {
                const TraceEvent& f = At(info.fault);
                const FaultPlace& place = trace_.FaultOf(f);
                findings.Add(
                    Verdict::Fail,
                    "fault " + std::string(f.fn) + " " + std::string(place.code) + " " +
                        std::string(place.module) + " " + std::string(place.offset),
                    info.fault, [&] { return std::string(f.fn) + ": " + FaultAt(info.fault); },
                    "more call", "more calls");
            }
            if (info.ret != SIZE_MAX) {
                ++returned;
                const long long us = At(info.ret).us;
                // slow counts returns over kSlowCallUs. slowest keeps the return line with the
                // largest us.
                slow += us > kSlowCallUs;
                if (slowest == SIZE_MAX || us > At(slowest).us) {
                    slowest = info.ret;
                }
            }
        }
        // One "slow" finding covers all slow calls, naming the slowest. SlowCallReason receives
        // the count.
        if (slow > 0) {
            const TraceEvent& s = At(slowest);
            findings.Add(Verdict::Warn, "slow", slowest,
                         [&] { return SlowCallReason(s.fn, s.us, slow, "the POS program"); });
        }
        // Must come before the pass row, which reads At(slowest): with no return, slowest is
        // SIZE_MAX. Faults found still make the row.
        if (returned == 0) {
            return Result(findings, Row(Verdict::NotSeen, "no call came back (see process)"));
        }
        return Result(findings, Row(Verdict::Pass,
                                    Plural(returned, "call", "calls") + " returned, the slowest " +
                                        std::string(At(slowest).fn) + " in " + Ms(At(slowest).us)));
    }

    // Whether ptr was released between events from and to (exclusive), by
    // the file's order: only for a trace that does not record the order
    // itself. Unknown (and so taken as released) when a released line
    // lists fewer pointers than it counts.
    bool ReleasedBetween(std::string_view ptr, std::size_t from, std::size_t to) const {
        // Scans every event strictly between from and to, so each check costs up to the distance
        // between the two returns.
        for (std::size_t k = from + 1; k < to; ++k) {
            const TraceEvent& e = At(k);
            if (e.kind != EventKind::Released) {
                continue;
            }
            const ReleasedPtrs& released = trace_.ReleasedOf(e);
            // A released line that counts more pointers than it lists may hide ptr, so it is taken
            // as a release. Reuse is then not reported on missing data.
            if (released.count > static_cast<long long>(released.ptrs.size()) ||
                std::find(released.ptrs.begin(), released.ptrs.end(), ptr) != released.ptrs.end()) {
                return true;
            }
        }
        return false;
    }

    bool ReleasesWatched() const {
        // Both flags come from the remark of the first watch line. With no watch line, releases
        // count as not watched.
        return watch_ != SIZE_MAX && trace_.RemarkOf(At(watch_)).releases;
    }
    // The stand-in itself decided whether a reused pointer had been released.
    bool OrderRecorded() const { return ReleasesWatched() && trace_.RemarkOf(At(watch_)).order; }

    // The first module whose releases were not watched, before event i.
    std::size_t WatchGapBefore(std::size_t i) const { return firstGap_ < i ? firstGap_ : SIZE_MAX; }

    std::string GapText(std::size_t gap) const {
        const Remark& remark = trace_.RemarkOf(At(gap));
        // Falls back to "a module" when the remark names none. The remark's text is added in
        // parentheses when it has one.
        return "the releases of " +
               (remark.check.empty() ? std::string("a module") : std::string(remark.check)) +
               " were not watched" +
               (remark.text.empty() ? std::string() : " (" + std::string(remark.text) + ")");
    }

    // Uses the function name when the seq has a call line, else only the number.
    std::string CallNameOf(long long seq) const {
        const CallInfo* info = FindCall(seq);
        return info ? CallName(At(info->call)) : "call " + std::to_string(seq);
    }

    CheckResult Strings() const {
        Findings findings;
        long long strings = 0, nulls = 0;
        // There are two ways to find reuse: the trace's own heldBy when the order was recorded, or
        // else the file's order of released lines when releases were watched. Otherwise there is
        // no reuse test.
        const bool ordered = OrderRecorded();
        std::map<std::string_view, std::size_t> lastHandedOut; // ptr -> its return event
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            // Improper callback arguments make one Fail kind. Such a line is no return, so the
            // loop moves on.
            if (e.kind == EventKind::Callbacks && Tally(e).improper > 0) {
                findings.Add(Verdict::Fail, "improper callback", i, [&] {
                    return "the driver called back with " +
                           Plural(Tally(e).improper, "argument that is", "arguments that are") +
                           " not a proper automation string";
                });
                continue;
            }
            if (e.kind != EventKind::Return || !Values(e).string) {
                continue;
            }
            ++strings;
            const ReceivedString& s = *Values(e).string;
            // A null string is counted apart and read as empty. It is neither judged proper nor
            // checked for reuse.
            if (s.ptr == "0x0") {
                ++nulls;
                continue;
            }
            if (!s.proper) {
                findings.Add(Verdict::Fail, "improper", i, [&] {
                    return CallName(e) + " returned a string that " +
                           (s.problem.empty() ? std::string("is not a proper automation string")
                                              : std::string(s.problem));
                });
            }
            // The POS program frees each string it gets: the same allocation
            // handed out twice would be freed twice. Only the stand-in saw
            // whether its release came before the reuse: the released lines
            // are written later, in intervals, and a busy allocator reuses an
            // address before they are.
            if (ordered) {
                // heldBy is the seq of an earlier call whose string at this address was not yet
                // released. A negative value means none.
                if (s.heldBy >= 0) {
                    // A watch gap before this return may hide the release, so the finding drops to
                    // a warning.
                    const std::size_t gap = WatchGapBefore(i);
                    if (gap == SIZE_MAX) {
                        findings.Add(Verdict::Fail, "held", i, [&] {
                            return CallName(e) +
                                   " returned a string that is the same allocation that " +
                                   CallNameOf(s.heldBy) +
                                   " returned, not yet released: the POS program would free it "
                                   "twice";
                        });
                    } else {
                        findings.Add(Verdict::Warn, "held unwatched", i, [&] {
                            return CallName(e) + " returned a string at the same address as " +
                                   CallNameOf(s.heldBy) +
                                   ", whose release the stand-in had not seen; but " +
                                   GapText(gap) + ", so the POS program may have released it there";
                        });
                    }
                }
            } else if (ReleasesWatched()) {
                // lastHandedOut remembers the latest return that gave out each address, and is
                // updated after every check.
                const auto seen = lastHandedOut.find(s.ptr);
                // Reuse is suspect only when no released line between the two returns names the
                // pointer.
                if (seen != lastHandedOut.end() && !ReleasedBetween(s.ptr, seen->second, i)) {
                    findings.Add(Verdict::Warn, "reused unordered", i, [&] {
                        return CallName(e) + " returned a string at the same address as " +
                               CallName(At(seen->second)) +
                               ", with no release of it before in the trace; this trace does not "
                               "record whether a release came before the reuse (an older "
                               "stand-in), so whether the POS program would free it twice is "
                               "not known";
                    });
                }
                lastHandedOut[s.ptr] = i;
            }
        }
        // With no string and no finding, the row is not seen. An improper-callback finding alone
        // still makes a row.
        if (findings.Empty() && strings == 0) {
            return calls_.empty() ? NoCalls("no string came back")
                                  : Row(Verdict::NotSeen, "no string came back in the trace");
        }
        std::string text =
            Plural(strings, "string", "strings") + ", each a proper automation string";
        if (nulls > 0) {
            text += "; " + Plural(nulls, "null string", "null strings") + " read as empty";
        }
        return Result(findings, Row(Verdict::Pass, text));
    }

    CheckResult MoneyReport() const {
        // The level words and the header's decimal separator are the rules AnalyseMoneyReport
        // reads each report by.
        const LevelWords words{"Fel", "Tom", "Låg", "Hög", "Full", "OK"};
        const char separator = trace_.header.decimal;
        long long reports = 0, entries = 0, cut = 0;
        Findings findings;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            if (e.kind != EventKind::Return || e.fn != "PelvarGetMoneyStatus") {
                continue;
            }
            const std::optional<ReceivedString>& string = Values(e).string;
            // Null strings, and improper strings that carry no text, are not reports.
            if (!string || string->ptr == "0x0" || (!string->proper && string->text.empty())) {
                continue;
            }
            // A report that the trace cut short is counted apart and not judged.
            if (string->cut) {
                ++cut; // the end of the report is not in the trace
                continue;
            }
            ++reports;
            const MoneyReportFindings found = AnalyseMoneyReport(string->text, separator, words);
            // A failure ends the judging of this report. The key holds the failure text, so each
            // different failure is its own kind.
            if (found.failure) {
                findings.Add(
                    Verdict::Fail, "failure " + *found.failure, i,
                    [&] { return CallName(e) + ": " + *found.failure; }, "more report",
                    "more reports");
                continue;
            }
            // entries is overwritten for each report judged without failure, so the pass row
            // speaks of the last such report.
            entries = found.entries;
            // All warnings of a report go in as one count under the shared "warning" key, showing
            // the first. Two listed plus three more gives count 5, and AndMore then shows 4 more
            // findings.
            const long long count =
                static_cast<long long>(found.warnings.size()) + found.moreWarnings;
            if (count > 0) {
                findings.Add(
                    Verdict::Warn, "warning", i,
                    [&] { return CallName(e) + ": " + found.warnings.front(); }, "more finding",
                    "more findings", count);
            }
        }
        if (findings.Empty() && reports == 0) {
            return Row(Verdict::NotSeen, cut > 0
                                             ? "every money report was longer than the trace keeps"
                                             : "no money report in the trace");
        }
        return Result(findings, Row(Verdict::Pass,
                                    Plural(reports, "money report", "money reports") +
                                        ", the last with " + Plural(entries, "entry", "entries") +
                                        ", read by the console's rules (decimal separator '" +
                                        std::string(1, separator) + "')" +
                                        (cut > 0 ? "; " + Plural(cut, "longer one", "longer ones") +
                                                       " not judged"
                                                 : std::string())));
    }

    CheckResult Callbacks() const {
        long long total = 0, hostFaults = 0, afterFree = 0;
        std::size_t firstAfter = SIZE_MAX;
        std::set<long long> threads;
        Findings findings;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            // Callback faults add their thread to the set but not to total; the host-callback row
            // judges them.
            if (e.kind == EventKind::CallbackFault) {
                // The driver called back; the fault is the POS program's own.
                ++hostFaults;
                threads.insert(e.tid);
                continue;
            }
            if (e.kind != EventKind::Callbacks) {
                continue;
            }
            total += Tally(e).count;
            if (Tally(e).count > 0) {
                threads.insert(e.tid);
            }
            // afterFree sums the callbacks after the free over all tally lines. The first such
            // line anchors the finding.
            if (Tally(e).afterFree > 0) {
                afterFree += Tally(e).afterFree;
                firstAfter = std::min(firstAfter, i);
            }
        }
        // A callback after the free is the only failure here and ends the check. The empty default
        // row is never used, because findings is not empty.
        if (afterFree > 0) {
            findings.Add(Verdict::Fail, "after free", firstAfter, [&] {
                return "called back " + Plural(afterFree, "time", "times") +
                       " after PelvarFree had returned: the POS program may already have "
                       "unloaded the library and gone";
            });
            return Result(findings, {});
        }
        const std::string hostFaulted =
            hostFaults > 0 ? "; in " + Plural(hostFaults, "callback", "callbacks") +
                                 " the POS program's own callback faulted (see host-callback)"
                           : std::string();
        if (total == 0 && hostFaults == 0) {
            return Row(Verdict::NotSeen, "no callback in the trace");
        }
        // There were only callback faults and no counted callback, so the row names just the
        // threads.
        if (total == 0) {
            return Row(Verdict::Pass,
                       "the driver called back on " +
                           Plural(static_cast<long long>(threads.size()), "thread", "threads") +
                           hostFaulted);
        }
        // freeAt_ only says whether a free line exists. The after-free test above already showed
        // that no callback came after it.
        return Row(
            Verdict::Pass,
            Plural(total, "callback", "callbacks") + " on " +
                Plural(static_cast<long long>(threads.size()), "thread", "threads") +
                (freeAt_ != SIZE_MAX ? "; none after PelvarFree" : "; PelvarFree was not called") +
                hostFaulted);
    }

    CheckResult FloatingPoint() const {
        long long returned = 0;
        Findings findings;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            // Every return counts toward the pass text, even one without floating-point data.
            if (e.kind != EventKind::Return) {
                continue;
            }
            ++returned;
            const std::optional<FpuChange>& fpu = Values(e).fpu;
            if (!fpu) {
                continue;
            }
            // The x87 words are narrowed to 16 bits for DescribeFloatingPointChange. An empty
            // description skips the return.
            const std::string words = DescribeFloatingPointChange(
                {static_cast<std::uint16_t>(fpu->x87Before), fpu->mxcsrBefore},
                {static_cast<std::uint16_t>(fpu->x87After), fpu->mxcsrAfter});
            if (words.empty()) {
                continue; // only status bits changed
            }
            // The description is the key, so calls that leave the same change merge into one kind.
            findings.Add(
                Verdict::Warn, words, i,
                [&] {
                    return std::string(e.fn) + " left the " + words +
                           " (the POS program computes with it from then on)";
                },
                "more call", "more calls");
        }
        if (findings.Empty() && returned == 0) {
            return calls_.empty() ? NoCalls("nothing to judge")
                                  : Row(Verdict::NotSeen, "no call came back (see process)");
        }
        return Result(findings,
                      Row(Verdict::Pass, Plural(returned, "call", "calls") +
                                             " left the x87 control word and MXCSR as they "
                                             "found them"));
    }

    CheckResult HostOrder() const {
        if (freeAt_ == SIZE_MAX) {
            return Row(Verdict::NotSeen, "PelvarFree did not return in the trace");
        }
        // The host's own unload ends a session: a call after it is a load
        // of its own, judged from its start.
        Findings findings;
        std::size_t free = SIZE_MAX;
        bool reloaded = false;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            // free holds the latest free line of the current session. A host unload clears it, so
            // a call after a reload is not after a free.
            if (e.kind == EventKind::Free) {
                free = i;
            } else if (e.kind == EventKind::HostUnload) {
                free = SIZE_MAX;
                reloaded = true;
            } else if (e.kind == EventKind::Call && free != SIZE_MAX) {
                // Each call after a free in its session fails, timed from that free. A call 2,000
                // us after it reads "2.0 ms".
                findings.Add(
                    Verdict::Fail, "after free", i,
                    [&] {
                        return std::string(e.fn) + " was called " + Ms(e.t - At(free).t) +
                               " after PelvarFree had returned: the driver has let go of "
                               "everything by then";
                    },
                    "more call", "more calls");
            }
        }
        // The wording names the unload when a reload happened, since calls after it were judged
        // against their own session.
        return Result(findings, Row(Verdict::Pass, reloaded ? "no call after PelvarFree returned "
                                                              "before the library was unloaded"
                                                            : "no call after PelvarFree returned"));
    }

    CheckResult HostRelease() const {
        // With the vendor's driver missing and no call, no side is judged. counted takes the
        // largest call count of any unload or end line.
        if (vendorMissing_ != SIZE_MAX && calls_.empty()) {
            long long counted = 0;
            for (const TraceEvent& e : trace_.events) {
                if (e.kind == EventKind::Unload || e.kind == EventKind::End) {
                    counted = std::max(counted, End(e).calls);
                }
            }
            return Row(Verdict::NotSeen,
                       "the vendor's driver was missing: " +
                           (counted > 0 ? "the " + Plural(counted, "call", "calls") +
                                              " the POS program made"
                                        : std::string("the POS program's calls")) +
                           " did nothing, so no side is judged on them or on the unload");
        }
        Findings findings;
        // Sessions end at the host's own unload; the stand-in's unload or
        // end closes the last one.
        bool freed = false, hostUnloaded = false, callsSince = false;
        std::size_t free = SIZE_MAX, lastHostUnload = SIZE_MAX;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            // freed belongs to the session and is reset at each host unload. free keeps the last
            // free line of the whole trace.
            if (e.kind == EventKind::Free) {
                freed = true;
                free = i;
            } else if (e.kind == EventKind::Call) {
                callsSince = true;
            } else if (e.kind == EventKind::HostUnload) {
                // The first session's flag is the stand-in's; later ones
                // have their own free line or none.
                if (!(freed || (!hostUnloaded && End(e).freed))) {
                    findings.Add(
                        Verdict::Fail, "unloaded", i,
                        [] {
                            return std::string("the library was unloaded without PelvarFree: the "
                                               "driver's threads and device are left running");
                        },
                        "more time", "more times");
                }
                hostUnloaded = true;
                lastHostUnload = i;
                freed = false;
                callsSince = false;
            }
        }
        const bool ended = lifeEnd_ != SIZE_MAX;
        // The end or unload line decides only when the last session was not closed by a host
        // unload with no call after it.
        if (ended && !(hostUnloaded && !callsSince)) {
            // The stand-in's own word for the session the host did not unload.
            const TraceEvent& e = At(lifeEnd_);
            const LibraryEnd& end = End(e);
            // Same rule as above: the line's own freed flag counts only while no host unload has
            // happened.
            const bool wasFreed = freed || (!hostUnloaded && end.freed);
            // An unload without a free fails. An end while still loaded and not freed only warns.
            if (e.kind == EventKind::Unload && !wasFreed) {
                findings.Add(Verdict::Fail, "unloaded", lifeEnd_, [] {
                    return std::string("the library was unloaded without PelvarFree: the "
                                       "driver's threads and device are left running");
                });
            } else if (e.kind == EventKind::End && end.loaded && !wasFreed) {
                findings.Add(Verdict::Warn, "ended loaded", lifeEnd_, [] {
                    return std::string("the program ended with the library loaded and no "
                                       "PelvarFree: the device is not closed");
                });
            }
        }
        // With no end, no host unload and no finding, the row says whether the program is still
        // running.
        if (!ended && !hostUnloaded && findings.Empty()) {
            return Row(Verdict::NotSeen,
                       life_.running ? "the program is still running with the library loaded"
                                     : "the trace ends before the library was unloaded or the "
                                       "program ended (see process)");
        }
        std::string pass;
        // last is the event that closed the last session: the last host unload when no call
        // followed it, else the first unload or end line.
        const std::size_t last = hostUnloaded && !callsSince ? lastHostUnload : lifeEnd_;
        const bool unload = last != SIZE_MAX && At(last).kind != EventKind::End;
        if (last == SIZE_MAX) {
            pass = "the library was unloaded";
        } else if (free != SIZE_MAX && free < last) {
            pass = "PelvarFree returned " + Ms(At(last).t - At(free).t) +
                   (unload ? " before the library was unloaded" : " before the program ended");
        } else {
            pass = unload ? "the library was unloaded" : "the program ended";
        }
        return Result(findings, Row(Verdict::Pass, pass));
    }

    CheckResult HostStrings() const {
        Findings findings;
        long long outCalls = 0, callbacks = 0;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            // Releasing the callback's string fails, naming the first pointer the line lists.
            if (e.kind == EventKind::ReleasedCallbackString) {
                findings.Add(Verdict::Fail, "callback string", i, [&] {
                    return "the POS program released the callback's string " +
                           std::string(trace_.ReleasedOf(e).ptrs.front()) +
                           ": the driver still owns it";
                });
            } else if (e.kind == EventKind::Callbacks) {
                callbacks += Tally(e).count;
            } else if (e.kind == EventKind::CallbackFault) {
                ++callbacks;
            } else if (e.kind == EventKind::Call && !Args(e).outValue.empty()) {
                ++outCalls;
                if (Args(e).outValue != "0x0") {
                    findings.Add(
                        Verdict::Warn, "not empty", i,
                        [&] {
                            return CallName(e) + " was passed an out-variable holding " +
                                   std::string(Args(e).outValue) + ": that string is lost";
                        },
                        "more call", "more calls");
                }
            }
        }
        // The watch line's remark text explains why releases were not watched.
        const std::string_view why =
            watch_ != SIZE_MAX ? trace_.RemarkOf(At(watch_)).text : std::string_view();
        const std::string notWatched =
            !ReleasesWatched() ? "releases not watched" +
                                     (!why.empty() ? " (" + std::string(why) + ")" : std::string())
                               : std::string();
        // Unreleased strings are judged only when releases were watched and an unload or end line
        // exists.
        if (lifeEnd_ != SIZE_MAX && notWatched.empty()) {
            const TraceEvent& e = At(lifeEnd_);
            if (End(e).unreleased.value_or(0) > 0) {
                // Looking for a gap before the trace's end means any gap at all makes the count
                // uncertain, and the text says so.
                const std::size_t gap = WatchGapBefore(trace_.events.size());
                findings.Add(Verdict::Warn, "unreleased", lifeEnd_, [&] {
                    return Plural(*End(e).unreleased, "string", "strings") +
                           " received and not released when " +
                           (e.kind == EventKind::Unload ? "the library was unloaded"
                                                        : "the program ended") +
                           (gap != SIZE_MAX
                                ? " (" + GapText(gap) + ": some may have been released there)"
                                : std::string());
                });
            }
        }
        if (findings.Empty() && outCalls == 0 && callbacks == 0) {
            return Row(Verdict::NotSeen, "no out-variable passed and no callback in the trace");
        }
        std::string text =
            outCalls == 0 ? std::string("no out-variable passed")
                          : Plural(outCalls, "out-variable", "out-variables") + " passed empty";
        if (!notWatched.empty()) {
            text += "; " + notWatched;
        } else if (lifeEnd_ != SIZE_MAX) {
            text += "; every string received was released";
        }
        return Result(findings, Row(Verdict::Pass, text));
    }

    CheckResult HostThreads() const {
        if (calls_.empty()) {
            return NoCalls("nothing to judge");
        }
        // running holds each call not yet returned, by seq. A return or fault line erases it.
        std::map<long long, std::size_t> running; // seq -> call event, in the file's order
        std::set<long long> threads;
        Findings findings;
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
            // A thread's new call ends its last one, also one an exception
            // left without a return.
            for (auto it = running.begin(); it != running.end();) {
                // Erases the thread's own earlier calls, so calls that follow each other on one
                // thread never count as an overlap.
                it = At(it->second).tid == e.tid ? running.erase(it) : std::next(it);
            }
            // Any call left belongs to another thread. The finding names the one with the smallest
            // seq.
            if (!running.empty()) {
                const TraceEvent& a = At(running.begin()->second);
                findings.Add(Verdict::Warn, "overlap", i, [&] {
                    return CallName(e) + " on thread " + std::to_string(e.tid) + " ran while " +
                           CallName(a) + " on thread " + std::to_string(a.tid) +
                           " had not returned: the driver expects one call at a time";
                });
            }
            // An empty apartment is not judged. "none" means COM was not initialised on that
            // thread.
            if (!e.apartment.empty() && e.apartment != "sta") {
                findings.Add(
                    Verdict::Warn, "apartment", i,
                    [&] {
                        const std::string apartment =
                            e.apartment == "none" ? "COM not initialised"
                                                  : "a " + std::string(e.apartment) + " apartment";
                        return CallName(e) + " came from thread " + std::to_string(e.tid) + " in " +
                               apartment +
                               ", not a single-threaded apartment: the console and most drivers "
                               "assume one";
                    },
                    "more call", "more calls");
            }
            running[e.seq] = i;
        }
        return Result(findings,
                      Row(Verdict::Pass,
                          "one call at a time from " +
                              Plural(static_cast<long long>(threads.size()), "thread", "threads") +
                              ", each a single-threaded apartment"));
    }

    // ", inside PelvarReBegin (call 3)" for a POS program's callback that
    // faulted while a driver call ran.
    std::string InsideText(std::size_t fault) const {
        // Linear over all calls. Only the call that the constructor tied to this exact fault
        // matches, so a second fault inside the same call gets no text.
        for (const CallInfo& info : calls_) {
            if (info.callbackFault == fault) {
                return ", inside " + CallName(At(info.call));
            }
        }
        return {};
    }

    CheckResult HostCallback() const {
        long long total = 0, slow = 0;
        std::size_t slowest = SIZE_MAX;
        long long maxUs = 0;
        Findings findings;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            // Each distinct fault place (code, module and offset) is one Fail kind, counted per
            // fault.
            if (e.kind == EventKind::CallbackFault) {
                const FaultPlace& place = trace_.FaultOf(e);
                findings.Add(
                    Verdict::Fail,
                    std::string(place.code) + " " + std::string(place.module) + " " +
                        std::string(place.offset),
                    i,
                    [&] {
                        return "the POS program's callback faulted on the driver's thread " +
                               std::to_string(e.tid) + ": " + FaultAt(i) + InsideText(i);
                    },
                    "more fault", "more faults");
            } else if (e.kind == EventKind::Callbacks) {
                total += Tally(e).count;
                // A tally line counts as slow when its longest host callback took over 100 ms. The
                // line with the largest maximum is kept for the text.
                if (Tally(e).maxHostUs > kSlowCallbackUs) {
                    ++slow;
                }
                if (slowest == SIZE_MAX || Tally(e).maxHostUs > maxUs) {
                    slowest = i;
                    maxUs = Tally(e).maxHostUs;
                }
            }
        }
        // One slow warning names the worst callback. When more than one line was slow, their
        // number is added.
        if (slow > 0) {
            findings.Add(Verdict::Warn, "slow", slowest, [&] {
                return "the POS program's callback took " + Ms(maxUs) + " (more than " +
                       Ms(kSlowCallbackUs) + ") on the driver's thread " +
                       std::to_string(At(slowest).tid) + ", which waits for it" +
                       (slow > 1 ? " (in " + Plural(slow, "interval", "intervals") + ")"
                                 : std::string());
            });
        }
        if (findings.Empty() && total == 0) {
            return Row(Verdict::NotSeen, "no callback in the trace");
        }
        return Result(findings, Row(Verdict::Pass, Plural(total, "callback", "callbacks") +
                                                       " handled, the slowest in " + Ms(maxUs)));
    }

    CheckResult HostPayment() const {
        long long payments = 0;
        Findings findings;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            // Only PelvarFinishPayment call lines are judged.
            if (e.kind != EventKind::Call || e.fn != "PelvarFinishPayment") {
                continue;
            }
            ++payments;
            // Any character other than '0' in the trailing hex fails. The amount text is shown
            // when the call line has it.
            if (Args(e).trailing.find_first_not_of('0') != std::string_view::npos) {
                findings.Add(
                    Verdict::Fail, "trailing", i,
                    [&] {
                        return CallName(e) + " for " +
                               (Args(e).amountText.empty() ? std::string("an amount")
                                                           : std::string(Args(e).amountText)) +
                               " had the bytes " + Bytes(Args(e).trailing) +
                               " after the amount, where the contract says 8 zero bytes";
                    },
                    "more payment", "more payments");
            }
        }
        if (findings.Empty() && payments == 0) {
            return Row(Verdict::NotSeen, "no PelvarFinishPayment in the trace");
        }
        return Result(findings,
                      Row(Verdict::Pass, Plural(payments, "payment", "payments") +
                                             ", each with 8 zero bytes after the amount"));
    }

    // The wall clock of trace time t in microseconds since 1970, if known.
    std::optional<long long> UnixUs(long long t) const {
        // The header is parsed again on each call. An unreadable start gives no wall clock.
        const std::optional<long long> start = StartUnixUs(trace_.header);
        return start ? std::optional<long long>(*start + t) : std::nullopt;
    }

    // In a running program: the call it has waited in longest and how long.
    std::optional<std::pair<std::size_t, long long>> Waiting() const {
        // Applies only to a program still running with no unload or end line. Otherwise no call is
        // waiting.
        if (!life_.running || lifeEnd_ != SIZE_MAX) {
            return std::nullopt;
        }
        std::optional<std::pair<std::size_t, long long>> longest;
        for (const CallInfo& info : calls_) {
            // A call still waited in has no return, fault, next call on its thread, or callback
            // fault.
            if (info.ret != SIZE_MAX || info.fault != SIZE_MAX || info.next != SIZE_MAX ||
                info.callbackFault != SIZE_MAX) {
                continue;
            }
            const std::optional<long long> began = UnixUs(At(info.call).t);
            // Without a readable start or a current time the wait is 0, so the first such call in
            // file order is chosen. A call that began 5,000,000 us before now waited 5,000,000.
            const long long waited =
                began && life_.nowUnixUs ? std::max(0LL, *life_.nowUnixUs - *began) : 0;
            if (!longest || waited > longest->second) {
                longest = std::make_pair(info.call, waited);
            }
        }
        return longest;
    }

    // The first damaged line after event i, if any: a return may be in it.
    const DamagedLine* DamagedAfter(std::size_t i) const {
        // Returns the first entry of the damaged list whose before index is past i.
        for (const DamagedLine& damaged : trace_.damaged) {
            if (damaged.before > i) {
                return &damaged;
            }
        }
        return nullptr;
    }

    static std::string LineText(std::uint32_t part, std::uint32_t line) {
        return (part > 1 ? "part " + std::to_string(part) + " line " : "line ") +
               std::to_string(line);
    }

    // Whether events that show the program going on follow event i.
    bool WentOnAfter(std::size_t i) const {
        // A call, return, unload, end, host unload or free line after i shows that the program
        // went on. Other kinds do not count.
        for (std::size_t k = i + 1; k < trace_.events.size(); ++k) {
            switch (At(k).kind) {
            case EventKind::Call:
            case EventKind::Return:
            case EventKind::Unload:
            case EventKind::End:
            case EventKind::HostUnload:
            case EventKind::Free:
                return true;
            default:
                break;
            }
        }
        return false;
    }

    CheckResult Process() const {
        Findings findings;
        const bool ended = lifeEnd_ != SIZE_MAX;
        // running means the program is alive and no unload or end line has closed its trace.
        const bool running = life_.running && !ended;
        const std::size_t lastEvent = trace_.events.empty() ? 0 : trace_.events.size() - 1;
        // The stand-in stopped recording; the trace continues in a part not read.
        std::size_t stopped = SIZE_MAX;
        // The first SpyError line marks where recording stopped.
        for (std::size_t i = 0; i < trace_.events.size() && stopped == SIZE_MAX; ++i) {
            if (At(i).kind == EventKind::SpyError) {
                stopped = i;
            }
        }
        // A last line of kind Next means the trace continues in a part that was not read.
        const bool unread = !trace_.events.empty() && At(lastEvent).kind == EventKind::Next;

        // What the stand-in could not write, and lines it could not read.
        long long dropped = 0;
        std::size_t droppedAt = SIZE_MAX;
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            const TraceEvent& e = At(i);
            // Takes the largest dropped count given by any dropped, end or unload line, anchored
            // at that line.
            if ((e.kind == EventKind::Dropped || e.kind == EventKind::End ||
                 e.kind == EventKind::Unload) &&
                End(e).dropped > dropped) {
                dropped = End(e).dropped;
                droppedAt = i;
            }
        }
        if (dropped > 0) {
            findings.Add(Verdict::Warn, "dropped", droppedAt, [&] {
                return Plural(dropped, "record was", "records were") +
                       " dropped at the process's end (the stand-in could not take its lock in "
                       "time): they are missing from the trace";
            });
        }
        if (!trace_.damaged.empty()) {
            // Only the first damaged line is shown, anchored at the event before it and not
            // placed. damagedCount gives the total.
            const DamagedLine& first = trace_.damaged.front();
            findings.Add(
                Verdict::Warn, "damaged", first.before > 0 ? first.before - 1 : 0,
                [&] {
                    std::string text = LineText(first.part, first.line) + " " + first.why;
                    // A damaged first line whose reason starts with "starts with" gets no
                    // passed-over remark.
                    if (first.line != 1 || first.why.rfind("starts with", 0) != 0) {
                        text += ": it was passed over, and the rows judge the lines around it";
                    }
                    if (trace_.damagedCount > 1) {
                        text += " (" + GroupedNumber(static_cast<long long>(trace_.damagedCount)) +
                                " damaged lines in all)";
                    }
                    return text;
                },
                "", "", 1, false);
        }

        // Calls that never came back. One that an exception left (the
        // driver's fault, or one in the POS program's own callback) is no
        // death when the program went on; neither is one whose thread
        // called again.
        std::size_t lastCall = SIZE_MAX;
        // calls_ is in file order, so lastCall ends as the latest call line.
        for (const CallInfo& info : calls_) {
            lastCall = info.call;
        }
        std::vector<std::string> leftByException;
        for (const CallInfo& info : calls_) {
            if (info.ret != SIZE_MAX) {
                continue;
            }
            const TraceEvent& c = At(info.call);
            // The earlier of the driver's fault and a callback fault, or SIZE_MAX when there is
            // neither.
            const std::size_t exception = std::min(info.fault, info.callbackFault);
            // A call left by an exception is no death when its thread called again or the program
            // went on after the exception. It is listed in the pass text.
            if (exception != SIZE_MAX && (info.next != SIZE_MAX || WentOnAfter(exception))) {
                leftByException.push_back(CallName(c) + " was left by " +
                                          (info.fault != SIZE_MAX && info.fault <= exception
                                               ? "a fault of the driver"
                                               : "a fault in the POS program's own callback") +
                                          ", and the program went on");
                continue;
            }
            // The thread called again although this call has no return. The return may be a
            // damaged line between the two calls.
            if (info.next != SIZE_MAX) {
                // Its return is missing in the middle of the trace.
                const DamagedLine* damaged = DamagedAfter(info.call);
                findings.Add(Verdict::Warn, "no return", info.call, [&] {
                    return CallName(c) + " has no return line, yet thread " +
                           std::to_string(c.tid) + " called again after it" +
                           (damaged && damaged->before <= info.next
                                ? ": its return may be the damaged " +
                                      LineText(damaged->part, damaged->line)
                                : std::string(": it was left without returning"));
                });
                continue;
            }
            // A running program's open calls are handled by Waiting below.
            if (running) {
                continue; // said below: still waiting in it, or gone on past it
            }
            // Only a stop after the call line makes its end unknown. A stop before it does not.
            if (stopped != SIZE_MAX && stopped > info.call) {
                // Its return came, if it came, after the stand-in stopped.
                findings.Add(Verdict::Warn, "not recorded", stopped, [&] {
                    return "the stand-in stopped recording while " + CallName(c) +
                           " ran: how it and the program ended is not in the trace";
                });
                continue;
            }
            if (unread) {
                findings.Add(Verdict::Warn, "not read", lastEvent, [&] {
                    return "the trace goes on in a part that was not read: how " + CallName(c) +
                           " and the program ended is not in the parts read";
                });
                continue;
            }
            // The program ended inside it.
            std::string reason = "the program ended inside " + std::string(c.fn) + " (call " +
                                 std::to_string(c.seq) + ", thread " + std::to_string(c.tid) + ")";
            // at anchors the finding at the call, the driver's fault, or the callback fault.
            std::size_t at = info.call;
            // The driver's fault is chosen when it came no later than the callback fault.
            if (info.fault != SIZE_MAX && info.fault <= exception) {
                reason += " after " + FaultAt(info.fault);
                at = info.fault;
            } else if (exception != SIZE_MAX) {
                reason += " after a fault in the POS program's own callback on the driver's "
                          "thread " +
                          std::to_string(At(exception).tid) + ": " + FaultAt(exception);
                at = exception;
            } else if (!ended && info.call == lastCall) {
                // Its return may have been waiting for the writer when the
                // program was ended from outside: the file cannot tell.
                reason += ", or just after it returned";
            }
            // With no exception, a damaged line after the call may hold its return, so the finding
            // drops to a warning.
            const DamagedLine* damaged = exception == SIZE_MAX ? DamagedAfter(info.call) : nullptr;
            if (damaged) {
                findings.Add(Verdict::Warn, "ended inside?", at, [&] {
                    return reason + ", unless its return is the damaged " +
                           LineText(damaged->part, damaged->line);
                });
            } else {
                findings.Add(
                    Verdict::Fail, "ended inside", at, [&] { return reason; },
                    "more call left running", "more calls left running");
            }
        }

        if (running) {
            // A running program's row is not seen. It states what is known so far, and only a wait
            // over kSlowCallUs warns.
            const std::optional<std::pair<std::size_t, long long>> waiting = Waiting();
            std::string text = "the program is still running";
            if (waiting) {
                const TraceEvent& c = At(waiting->first);
                text += "; waiting in " + CallName(c) +
                        (life_.nowUnixUs && UnixUs(c.t) ? " for " + Seconds(waiting->second)
                                                        : std::string(" since it was called"));
                if (waiting->second > kSlowCallUs) {
                    findings.Add(Verdict::Warn, "waiting", waiting->first,
                                 [&] { return text + ": the POS program is frozen in it"; });
                }
            }
            return Result(findings, Row(Verdict::NotSeen, text));
        }
        // A stop or an unread part still gets one warning when no call was open, unless a per-call
        // warning was added above.
        if (!ended && stopped != SIZE_MAX && !findings.Has("not recorded")) {
            findings.Add(Verdict::Warn, "not recorded", stopped, [] {
                return std::string("the stand-in stopped recording (see the notes): how the "
                                   "program ended is not in the trace");
            });
        } else if (!ended && unread && !findings.Has("not read")) {
            findings.Add(Verdict::Warn, "not read", lastEvent, [] {
                return std::string("the trace goes on in a part that was not read: how the "
                                   "program ended is not in the parts read");
            });
        }
        const bool died = findings.Has("ended inside") || findings.Has("ended inside?");
        // Not ended, not stopped, nothing unread and no death inside a call: the trace was cut
        // between calls.
        if (!ended && stopped == SIZE_MAX && !unread && !died) {
            // Cut off between calls, or in the POS program's own callback.
            std::size_t hostFault = SIZE_MAX;
            // Walks back from the last event. A callback fault found before any call or return
            // line suggests the program died of it.
            for (std::size_t i = trace_.events.size(); i-- > 0;) {
                if (At(i).kind == EventKind::CallbackFault) {
                    hostFault = i;
                    break;
                }
                if (At(i).kind == EventKind::Call || At(i).kind == EventKind::Return) {
                    break;
                }
            }
            if (hostFault != SIZE_MAX) {
                findings.Add(Verdict::Warn, "cut", hostFault, [&] {
                    return "the trace ends without the library's unload or the program's end, "
                           "after the POS program's own callback faulted on the driver's "
                           "thread " +
                           std::to_string(At(hostFault).tid) + ": " + FaultAt(hostFault) +
                           ": the program most likely died of it";
                });
            } else {
                findings.Add(Verdict::Warn, "cut", lastEvent, [] {
                    return std::string("the trace ends without the library's unload or the "
                                       "program's end: the program was ended from outside or "
                                       "crashed between driver calls");
                });
            }
        }
        // A trace that was not ended passes as "the trace ends". The calls left by exceptions are
        // added to whichever pass text applies.
        std::string pass = !ended ? std::string("the trace ends")
                           : At(lifeEnd_).kind == EventKind::Unload
                               ? "the library was unloaded, no call left running"
                               : "the program ended, no call left running";
        for (const std::string& left : leftByException) {
            pass += "; " + left;
        }
        return Result(findings, Row(Verdict::Pass, pass));
    }

    const Trace& trace_;
    const TraceLife& life_;
    std::vector<CallInfo> calls_;                          // in the order of their call lines
    std::vector<std::pair<long long, std::size_t>> bySeq_; // seq, its place in calls_
    // Earliest free line, or SIZE_MAX when there is none.
    std::size_t freeAt_ = SIZE_MAX;
    // Earliest unload or end line, which closes the library's life for every check.
    std::size_t lifeEnd_ = SIZE_MAX;
    // First watch line. Its remark holds the releases and order flags and the reason text.
    std::size_t watch_ = SIZE_MAX;
    // Last vendor-missing line.
    std::size_t vendorMissing_ = SIZE_MAX;
    std::size_t firstGap_ = SIZE_MAX; // the first watch-gap
};

} // namespace

// Names in the order Run pushes its rows. ContractWord reads names starting with "host-" as the
// POS program's side and "process" as a group of its own.
const std::vector<std::string>& TraceCheckNames() {
    static const std::vector<std::string> names = {
        "commands",       "strings",       "money-report", "callbacks",
        "floating-point", "host-order",    "host-release", "host-strings",
        "host-threads",   "host-callback", "host-payment", "process"};
    return names;
}

// Each call builds a new index of the whole trace.
std::vector<CheckResult> CheckTrace(const Trace& trace, const TraceLife& life) {
    return Judge(trace, life).Run();
}

std::string ContractWord(const std::vector<CheckResult>& results) {
    bool driver = false, host = false, process = false;
    for (const CheckResult& result : results) {
        // Only failed rows count, so warnings never change the word.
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
    // Both sides failing outranks either side alone. A failed process row speaks only when neither
    // side failed.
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

std::string TraceSummary(const Trace& trace, const std::vector<CheckResult>& results,
                         const TraceLife& life) {
    // Builds its own Judge, indexing the trace again, for VendorMissing and Freeze.
    const Judge judge(trace, life);
    std::string text;
    if (judge.VendorMissing()) {
        text = "the vendor's driver was missing: the POS program's calls did nothing, and no "
               "side is judged on them";
    } else {
        text = ContractWord(results);
        const std::string freeze = judge.Freeze();
        if (!freeze.empty()) {
            // A freeze replaces the all-kept wording and is appended to any other.
            text = text == "both sides keep the contract" ? freeze : text + "; " + freeze;
        }
    }
    bool ended = false;
    // Scans every event, but only whether any unload or end line exists matters.
    for (const TraceEvent& e : trace.events) {
        ended = ended || e.kind == EventKind::Unload || e.kind == EventKind::End;
    }
    // A running program with no unload or end line is said first.
    if (life.running && !ended) {
        text = "the program is still running; " + text;
    }
    return text;
}

std::vector<std::string> TraceNotes(const Trace& trace) {
    std::vector<std::string> notes;
    for (const TraceEvent& e : trace.events) {
        // Same place text as Around: the part is named only for parts after the first.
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
        } else if (e.kind == EventKind::WatchGap) {
            const Remark& remark = trace.RemarkOf(e);
            notes.push_back(
                "the releases of " +
                (remark.check.empty() ? std::string("a module") : std::string(remark.check)) +
                " were not watched from " + where +
                (remark.text.empty() ? std::string() : ": " + std::string(remark.text)));
        }
    }
    // The Next line's remark text names where the trace continues.
    if (!trace.events.empty() && trace.events.back().kind == EventKind::Next) {
        notes.push_back("the trace continues in " +
                        std::string(trace.RemarkOf(trace.events.back()).text) +
                        ", which was not read");
    }
    return notes;
}

std::string WallClock(const TraceHeader& header, long long t) {
    const std::optional<long long> start = StartUnixUs(header);
    if (!start) {
        return {};
    }
    const long long at = *start + t;
    // Floor division into days. A negative remainder moves back one day, so at = -1 gives day -1
    // and "23:59:59.999 UTC".
    long long day = at / 86'400'000'000LL;
    long long rest = at % 86'400'000'000LL;
    if (rest < 0) {
        rest += 86'400'000'000LL;
        --day;
    }
    // Example: at = 90,061,001,000 us gives day 1, rest 3,661,001,000 and ms 3,661,001, so
    // "01:01:01.001 UTC".
    const long long ms = rest / 1000;
    char time[32];
    std::snprintf(time, sizeof time, "%02lld:%02lld:%02lld.%03lld UTC", ms / 3'600'000,
                  ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
    const std::string date = CivilFromDays(day);
    // The date is left out when it equals the date part of the header's start.
    return date == header.start.substr(0, 10) ? std::string(time) : date + " " + time;
}
