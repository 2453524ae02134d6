/*
 * Turns a parsed trace and the report's rows into a Timeline in one Builder pass. Survey runs
 * first and fixes the axis end, the lanes and which lanes are aggregated, which ColumnOf and
 * AddBar rely on. Take then walks the events in file order, pairing each call with its return or
 * fault through pending_, and turning faults, callback tallies, findings and life events into
 * bars, marks and life marks. Afterwards calls left open get bars to the axis end, the rows'
 * findings become marks, the aggregated buckets become bars and the per-column callback map
 * becomes the ordered callbacks vector.
 */
#include "spy/timeline/Timeline.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "spy/report/Checks.h"
#include "spy/timeline/Escape.h"

namespace {

// What a hover shows of a finding's words: a row's reason runs long.
constexpr std::size_t kTitleBytes = 480;
// The stand-in writes the callbacks of each thread once per 100 ms.
constexpr long long kCallbackIntervalUs = 100000;

// "call 7, thread 1234, 09:00:04.600 UTC"
std::string Where(const Trace& trace, const TraceEvent& e) {
    // Each part is left out when it carries nothing: a negative seq, a tid of 0; the time falls
    // back to raw microseconds, "t 4 600 000 us", when WallClock gives nothing.
    std::string text;
    if (e.seq >= 0) {
        text = "call " + std::to_string(e.seq);
    }
    if (e.tid != 0) {
        text += (text.empty() ? "" : ", ") + std::string("thread ") + std::to_string(e.tid);
    }
    const std::string wall = WallClock(trace.header, e.t);
    text += (text.empty() ? "" : ", ") + (wall.empty() ? "t " + Grouped(e.t) + " us" : wall);
    return text;
}

// A call's details: its export, where it was, its arguments judged, how it
// ended.
std::string CallTitle(const Trace& trace, const TraceEvent& call, const TraceEvent* ret,
                      const std::string& ending) {
    // ret is null for a call that faulted or never returned; then only the call itself and its
    // ending are told.
    std::string text = std::string(call.fn.view()) + ", " + Where(trace, call);
    const CallArgs& args = trace.ArgsOf(call);
    if (!args.amountText.empty()) {
        text += ", amount " + std::string(args.amountText);
    }
    if (ret) {
        text += ": " + Grouped(ret->us) + " us";
        const ReturnValues& values = trace.ValuesOf(*ret);
        if (values.result) {
            text += ", result " + std::to_string(*values.result);
        }
        if (values.string) {
            const ReceivedString& s = *values.string;
            // A pointer written as 0x0 is told as a null string instead of its text.
            text += s.ptr == "0x0"
                        ? std::string(", a null string")
                        : ", \"" + Shortened(s.text, 60) + "\"" +
                              (s.proper ? "" : " (not proper: " + std::string(s.problem) + ")");
            if (s.heldBy >= 0) {
                text += ", the same string as call " + std::to_string(s.heldBy) +
                        " handed out, not yet released";
            }
        }
        if (values.fpu) {
            text += ", the floating-point settings changed";
        }
    }
    if (!ending.empty()) {
        text += ": " + ending;
    }
    return text;
}

std::string FaultText(const FaultPlace& fault) {
    std::string text = std::string(fault.code);
    if (!fault.name.empty()) {
        text += " " + std::string(fault.name);
    }
    if (!fault.module.empty()) {
        text += " in " + std::string(fault.module);
        if (!fault.offset.empty()) {
            text += "+" + std::string(fault.offset);
        }
    }
    return text;
}

class Builder {
public:
    // At least one column, so ColumnOf's columns - 1 never wraps and the column width in
    // TakeCallbacks is never a division by zero.
    Builder(const Trace& trace, std::size_t columns) : trace_(trace) {
        timeline_.columns = std::max<std::size_t>(columns, 1);
    }

    Timeline Build(const std::vector<CheckResult>& rows) {
        // Survey must come first: it sets timeline_.end, the lanes and the buckets that ColumnOf
        // and AddBar use during the walk.
        Survey();
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            Take(i);
        }
        // Calls still pending had neither return nor fault; their bars run to the axis end. The
        // wording depends on whether the trace was cut off or no unload or end event was seen.
        for (const auto& open : pending_) {
            const TraceEvent& call = trace_.events[open.second];
            AddBar(call, timeline_.end, nullptr,
                   trace_.cutOff || !ended_ ? "no return: the trace ends inside it, or just after "
                                              "it returned"
                                            : "no return");
        }
        // Row findings are marked after the walk and merge into the same per-column marks as the
        // faults found during it.
        for (const RowFinding& finding : FindingsOfRows(trace_, rows)) {
            const TraceEvent& e = trace_.events[finding.event];
            AddMark(e.t, SideOfCheck(finding.row->name), finding.row->verdict == Verdict::Fail,
                    std::string(VerdictWord(finding.row->verdict)) + " " + finding.row->name +
                        ": " + finding.said);
        }
        // Only once every bar is added can the aggregated buckets be turned into bars.
        FinishLanes();
        // callbacks_ is an ordered map, so the vector comes out sorted by column, which the
        // fill-forward loop below relies on.
        for (auto& column : callbacks_) {
            timeline_.callbacks.push_back(std::move(column.second));
        }
        // A column that only shares in a later line's interval shows the
        // amount of the column before it.
        for (std::size_t i = 1; i < timeline_.callbacks.size(); ++i) {
            CallbackColumn& c = timeline_.callbacks[i];
            if (c.last.empty() && c.count == 0) {
                c.last = timeline_.callbacks[i - 1].last;
                c.amount = timeline_.callbacks[i - 1].amount;
            }
        }
        // Sorted last: markAt_ holds indices into marks, which a sort before the last AddMark
        // would break.
        std::sort(timeline_.marks.begin(), timeline_.marks.end(),
                  [](const Mark& a, const Mark& b) { return a.column < b.column; });
        return std::move(timeline_);
    }

private:
    // The axis, the threads and how many calls each made.
    void Survey() {
        // last becomes the axis end; begin stays 0, the load.
        long long last = 0;
        std::vector<long long> order;
        std::unordered_map<long long, std::size_t> calls;
        std::unordered_map<long long, std::string_view> apartment;
        for (const TraceEvent& e : trace_.events) {
            last = std::max(last, e.t);
            if (e.kind != EventKind::Call) {
                continue;
            }
            ++timeline_.calls;
            // A thread's first call fixes its place in order and its apartment text.
            if (calls[e.tid]++ == 0) {
                order.push_back(e.tid);
                apartment[e.tid] = e.apartment.view();
            }
            // A made-up trace may name a new export in every call: the
            // legend keeps the first few.
            if (timeline_.exports.size() < kMaxExports && exportSeen_.insert(e.fn.view()).second) {
                timeline_.exports.emplace_back(e.fn.view());
            }
        }
        // At least 1, so a trace whose events all sit at 0 still has an axis of nonzero length.
        timeline_.end = std::max<long long>(last, 1);
        // The busiest threads get a lane each; the rest share one.
        std::vector<long long> shown = order;
        // With more than kMaxLanes threads, the kMaxLanes - 1 busiest keep lanes and one is left
        // for the rest; stable_sort keeps ties in first-call order. With 20 threads, 15 get their
        // own lane and a sixteenth is named "5 other threads".
        if (order.size() > kMaxLanes) {
            std::stable_sort(shown.begin(), shown.end(),
                             [&](long long a, long long b) { return calls[a] > calls[b]; });
            shown.resize(kMaxLanes - 1);
        }
        // Lanes follow first-call order, not busyness.
        for (const long long tid : order) {
            if (std::find(shown.begin(), shown.end(), tid) == shown.end()) {
                continue;
            }
            laneOf_[tid] = timeline_.lanes.size();
            Lane lane;
            lane.tid = tid;
            lane.name = "thread " + std::to_string(tid);
            if (!apartment[tid].empty()) {
                lane.name += " (" + std::string(apartment[tid]) + ")";
            }
            lane.calls = calls[tid];
            timeline_.lanes.push_back(std::move(lane));
        }
        if (order.size() > shown.size()) {
            Lane rest;
            rest.name = std::to_string(order.size() - shown.size()) + " other threads";
            for (const long long tid : order) {
                // Every leftover thread maps to the shared lane's index; that lane's tid stays 0.
                if (!laneOf_.count(tid)) {
                    rest.calls += calls[tid];
                    laneOf_[tid] = timeline_.lanes.size();
                }
            }
            timeline_.lanes.push_back(std::move(rest));
        }
        buckets_.resize(timeline_.lanes.size());
        for (std::size_t l = 0; l < timeline_.lanes.size(); ++l) {
            Lane& lane = timeline_.lanes[l];
            // A lane with more calls than columns keeps one bucket per column instead of one bar
            // per call: 5 000 calls over 1 000 columns give at most 1 000 bars.
            lane.aggregated = lane.calls > timeline_.columns;
            if (lane.aggregated) {
                buckets_[l].resize(timeline_.columns);
            }
        }
    }

    void Take(std::size_t i) {
        const TraceEvent& e = trace_.events[i];
        switch (e.kind) {
        case EventKind::Call:
            // Keyed by seq: a later call with the same seq replaces the earlier pending one, which
            // then gets no bar.
            pending_[e.seq] = i;
            break;
        case EventKind::Return: {
            const auto found = pending_.find(e.seq);
            // A return whose seq has no pending call is dropped.
            if (found != pending_.end()) {
                AddBar(trace_.events[found->second], e.t, &e, {});
                pending_.erase(found);
            }
            break;
        }
        case EventKind::Fault: {
            const std::string fault = FaultText(trace_.FaultOf(e));
            const auto found = pending_.find(e.seq);
            // A fault closes its pending call as a faulted bar and is marked either way, whether
            // or not a call was open.
            if (found != pending_.end()) {
                AddBar(trace_.events[found->second], e.t, nullptr, "faulted: " + fault);
                pending_.erase(found);
            }
            AddMark(e.t, Side::Driver, true,
                    "fault in " + std::string(e.fn.view()) + ": " + fault + " [" +
                        Where(trace_, e) + "]");
            break;
        }
        case EventKind::CallbackFault:
            AddMark(e.t, Side::PosProgram, true,
                    "the POS program's callback faulted: " + FaultText(trace_.FaultOf(e)) + " [" +
                        Where(trace_, e) + "]");
            break;
        case EventKind::Callbacks: {
            const CallbackCounts& tally = trace_.TallyOf(e);
            TakeCallbacks(e, tally);
            if (tally.afterFree > 0) {
                AddMark(e.t, Side::Driver, true,
                        Grouped(tally.afterFree) + " callbacks after PelvarFree returned [" +
                            Where(trace_, e) + "]");
            }
            if (tally.improper > 0) {
                AddMark(e.t, Side::Driver, true,
                        Grouped(tally.improper) + " callback arguments not proper strings [" +
                            Where(trace_, e) + "]");
            }
            break;
        }
        case EventKind::Finding: {
            const Remark& remark = trace_.RemarkOf(e);
            // The verdict is compared as text: anything other than "FAIL" is marked as a warning.
            AddMark(e.t, SideOfCheck(remark.check), remark.verdict == "FAIL",
                    "the stand-in saw " + std::string(remark.verdict) + " " +
                        std::string(remark.check) + ": " + Shortened(remark.text, kTitleBytes) +
                        " [" + Where(trace_, e) + "]");
            break;
        }
        case EventKind::Load:
            AddLife(e, "load", "the stand-in was loaded");
            break;
        case EventKind::Vendor: {
            std::string text = "the vendor's driver was loaded";
            if (trace_.vendor) {
                text += ": " + trace_.vendor->path;
            }
            AddLife(e, "vendor", text);
            break;
        }
        case EventKind::VendorMissing:
            AddLife(e, "no vendor",
                    "the vendor's driver was missing: " + std::string(trace_.RemarkOf(e).text));
            break;
        case EventKind::Free:
            AddLife(e, "PelvarFree", "PelvarFree returned");
            break;
        case EventKind::HostUnload:
            AddLife(e, "host unload",
                    std::string("the POS program unloaded the library") +
                        (trace_.EndOf(e).freed ? "" : " without PelvarFree before it"));
            break;
        case EventKind::Unload:
            // Unload and End set ended_, so a call still open at the end is told as plain "no
            // return" unless the trace was cut off.
            ended_ = true;
            AddLife(e, "unload",
                    std::string("the library was unloaded, ") + Grouped(trace_.EndOf(e).calls) +
                        " calls" + (trace_.EndOf(e).freed ? "" : ", without PelvarFree"));
            break;
        case EventKind::End:
            ended_ = true;
            AddLife(e, "end",
                    std::string("the process ended") +
                        (trace_.EndOf(e).loaded ? " with the library loaded" : "") + ", " +
                        Grouped(trace_.EndOf(e).calls) + " calls");
            break;
        case EventKind::SpyError:
            AddLife(e, "spy error",
                    "the stand-in stopped recording: " + std::string(trace_.RemarkOf(e).text));
            break;
        case EventKind::Dropped:
            AddLife(e, "dropped",
                    Grouped(trace_.EndOf(e).dropped) + " records dropped at the process's end");
            break;
        default:
            break;
        }
    }

    void TakeCallbacks(const TraceEvent& e, const CallbackCounts& tally) {
        // A line with no callbacks creates no column in callbacks_.
        if (tally.count <= 0) {
            return;
        }
        timeline_.callbackCount += tally.count;
        const std::size_t column = timeline_.ColumnOf(e.t);
        // A line counts the 100 ms before its time: each column it covers
        // gets the part of its count that fell into its own time.
        const long long from = e.t - kCallbackIntervalUs;
        const double span = static_cast<double>(timeline_.end - timeline_.begin);
        const double width = span / static_cast<double>(timeline_.columns);
        for (std::size_t c = timeline_.ColumnOf(from); c <= column; ++c) {
            const double start =
                static_cast<double>(timeline_.begin) + width * static_cast<double>(c);
            const double overlap = std::min(start + width, static_cast<double>(e.t)) -
                                   std::max(start, static_cast<double>(from));
            callbacks_[c].column = c;
            callbacks_[c].spread += static_cast<double>(tally.count) *
                                    std::clamp(overlap / kCallbackIntervalUs, 0.0, 1.0);
        }
        CallbackColumn& at = callbacks_[column];
        at.count += tally.count;
        // The highest amount of the column: a column holding several sales
        // shows the largest, not whichever came last.
        const double amount = AmountOf(tally.last);
        // An amount at least as high as the column's replaces it, so of equal amounts the later
        // text wins; an empty text never replaces one.
        if (!tally.last.empty() && (at.last.empty() || amount >= at.amount)) {
            at.last = Shortened(tally.last, 80);
            at.amount = amount;
        }
    }

    void AddBar(const TraceEvent& call, long long end, const TraceEvent* ret,
                const std::string& ending) {
        const auto lane = laneOf_.find(call.tid);
        if (lane == laneOf_.end()) {
            return;
        }
        // A return time earlier than its call's is raised to the call's, so no bar has negative
        // length.
        end = std::max(end, call.t);
        Lane& into = timeline_.lanes[lane->second];
        if (!into.aggregated) {
            LaneBar bar;
            bar.start = call.t;
            bar.end = end;
            bar.fn = std::string(call.fn.view());
            bar.busyUs = end - call.t;
            bar.title = CallTitle(trace_, call, ret, ending);
            into.bars.push_back(std::move(bar));
            return;
        }
        // An aggregated call goes to the bucket of the column it began in, even when it ends in a
        // later one.
        Bucket& bucket = buckets_[lane->second][timeline_.ColumnOf(call.t)];
        const long long took = end - call.t;
        if (bucket.bar.calls == 0) {
            bucket.bar.start = call.t;
            bucket.bar.calls = 0;
        }
        ++bucket.bar.calls;
        bucket.bar.end = std::max(bucket.bar.end, end);
        bucket.bar.busyUs += took;
        // A call that ended badly stands for its column over a longer one.
        const bool worse = !ending.empty() && !bucket.badEnding;
        // The title comes from the first call, from the first badly ended call, or from a longer
        // call whose ending is as bad as the current pick's: once a bucket holds a bad ending,
        // only a longer bad ending replaces it, and a clean call never does.
        if (bucket.bar.calls == 1 || worse ||
            (took > bucket.longest && (ending.empty() == !bucket.badEnding))) {
            bucket.longest = took;
            bucket.badEnding = bucket.badEnding || !ending.empty();
            bucket.bar.fn = std::string(call.fn.view());
            bucket.bar.title = CallTitle(trace_, call, ret, ending);
        }
    }

    void FinishLanes() {
        for (std::size_t l = 0; l < timeline_.lanes.size(); ++l) {
            Lane& lane = timeline_.lanes[l];
            if (!lane.aggregated) {
                continue;
            }
            for (Bucket& bucket : buckets_[l]) {
                if (bucket.bar.calls == 0) {
                    continue;
                }
                // bar.fn and bar.title still hold the chosen call's; the title gets the bucket's
                // totals in front.
                LaneBar bar = std::move(bucket.bar);
                bar.title = Grouped(static_cast<long long>(bar.calls)) + " calls from " +
                            WallOrT(bar.start) + ", together " + Grouped(bar.busyUs) + " us; " +
                            (bucket.badEnding ? "among them " : "the longest: ") + bar.title;
                lane.bars.push_back(std::move(bar));
            }
            // The buckets are freed once they are bars.
            buckets_[l].clear();
            buckets_[l].shrink_to_fit();
        }
    }

    std::string WallOrT(long long t) const {
        const std::string wall = WallClock(trace_.header, t);
        return wall.empty() ? "t " + Grouped(t) + " us" : wall;
    }

    void AddMark(long long t, Side side, bool fail, std::string title) {
        // Marks merge per column and side: a second driver fault in the same column only raises
        // count; a fail arriving at a warn's mark takes over its title, other later titles are
        // dropped.
        const std::size_t column = timeline_.ColumnOf(t);
        const auto key = std::make_pair(column, static_cast<int>(side));
        const auto found = markAt_.find(key);
        if (found != markAt_.end()) {
            Mark& mark = timeline_.marks[found->second];
            ++mark.count;
            if (fail && !mark.fail) {
                mark.fail = true;
                mark.title = Shortened(title, kTitleBytes);
            }
            return;
        }
        Mark mark;
        mark.column = column;
        mark.t = t;
        mark.side = side;
        mark.fail = fail;
        mark.title = Shortened(title, kTitleBytes);
        markAt_[key] = timeline_.marks.size();
        timeline_.marks.push_back(std::move(mark));
    }

    void AddLife(const TraceEvent& e, const char* label, const std::string& text) {
        // Beyond kMaxLifeMarks only the count of left-out marks grows.
        if (timeline_.life.size() >= kMaxLifeMarks) {
            ++timeline_.lifeLeftOut;
            return;
        }
        LifeMark mark;
        mark.t = e.t;
        mark.label = label;
        mark.title = Shortened(text, kTitleBytes) + " [" + Where(trace_, e) + "]";
        timeline_.life.push_back(std::move(mark));
    }

    struct Bucket {
        // Aggregate order is start, end, fn, calls, busyUs, title, so calls starts at 0 here,
        // unlike LaneBar's default of 1; AddBar and FinishLanes read calls 0 as an empty bucket.
        LaneBar bar{0, 0, {}, 0, 0, {}};
        long long longest = -1;
        bool badEnding = false;
    };

    const Trace& trace_;
    Timeline timeline_;
    // Each thread that made a call maps to a lane index; threads beyond the shown ones share the
    // last lane's index.
    std::unordered_map<long long, std::size_t> laneOf_;
    std::unordered_set<std::string_view> exportSeen_;
    std::unordered_map<long long, std::size_t> pending_; // seq -> its call's event
    // Indexed like the lanes; only aggregated lanes get a bucket per column.
    std::vector<std::vector<Bucket>> buckets_;
    // (column, side) to the index of that mark in timeline_.marks.
    std::map<std::pair<std::size_t, int>, std::size_t> markAt_;
    // Keyed by column, so only columns that got callbacks exist.
    std::map<std::size_t, CallbackColumn> callbacks_;
    bool ended_ = false;
};

} // namespace

const char* SideWord(Side side) {
    switch (side) {
    case Side::Driver:
        return "the driver";
    case Side::PosProgram:
        return "the POS program";
    case Side::Process:
        return "the process";
    }
    // Reached only for a value outside the enum.
    return "the process";
}

Side SideOfCheck(std::string_view check) {
    // substr copes with names shorter than five characters.
    if (check.substr(0, 5) == "host-") {
        return Side::PosProgram;
    }
    return check == "process" ? Side::Process : Side::Driver;
}

std::size_t Timeline::ColumnOf(long long t) const {
    // Times at or before begin go to column 0 and times at or past end to the last: with begin 0,
    // end 1 000 and 100 columns, t 555 gives 55.5, so column 55, and t 1 000 gives 100, held at
    // 99.
    if (t <= begin) {
        return 0;
    }
    const long double share = static_cast<long double>(t - begin) /
                              static_cast<long double>(std::max<long long>(end - begin, 1));
    const auto column = static_cast<std::size_t>(share * static_cast<long double>(columns));
    return std::min(column, columns - 1);
}

std::size_t EventAtLine(const Trace& trace, std::uint32_t part, std::uint32_t line) {
    // A lower-bound search on (part, line), which needs the events sorted by part and then line;
    // the event found must match both, else SIZE_MAX.
    std::size_t low = 0, high = trace.events.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        const TraceEvent& e = trace.events[mid];
        if (e.part < part || (e.part == part && e.line < line)) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low < trace.events.size() && trace.events[low].part == part &&
        trace.events[low].line == line) {
        return low;
    }
    return SIZE_MAX;
}

namespace {

// "> line 12: ..." or "> part 2 line 12: ...": the event a finding is at.
bool PointedLine(const std::string& observed, std::uint32_t& part, std::uint32_t& line) {
    if (observed.compare(0, 2, "> ") != 0) {
        return false;
    }
    std::size_t at = 2;
    const auto number = [&](std::uint32_t& value) {
        const std::size_t from = at;
        unsigned long long n = 0;
        // Reading stops once the value reaches UINT32_MAX; digits left over then fail the
        // following ' ' or ':' check, so an overlong number points nowhere.
        while (at < observed.size() && observed[at] >= '0' && observed[at] <= '9' &&
               n < UINT32_MAX) {
            n = n * 10 + static_cast<unsigned>(observed[at] - '0');
            ++at;
        }
        value = static_cast<std::uint32_t>(std::min<unsigned long long>(n, UINT32_MAX));
        return at > from;
    };
    // Without a "part " prefix the line is taken as part 1's.
    part = 1;
    if (observed.compare(at, 5, "part ") == 0) {
        at += 5;
        if (!number(part) || observed.compare(at, 1, " ") != 0) {
            return false;
        }
        ++at;
    }
    if (observed.compare(at, 5, "line ") != 0) {
        return false;
    }
    at += 5;
    return number(line) && observed.compare(at, 1, ":") == 0;
}

} // namespace

std::vector<RowFinding> FindingsOfRows(const Trace& trace, const std::vector<CheckResult>& rows) {
    std::vector<RowFinding> found;
    for (const CheckResult& row : rows) {
        // Only WARN and FAIL rows are marked.
        if (row.verdict != Verdict::Fail && row.verdict != Verdict::Warn) {
            continue;
        }
        // The first finding's lines come first, its words lead the reason.
        std::string said = row.reason.substr(0, row.reason.find("; "));
        for (const std::string& observed : row.observed) {
            // A "-- " line names the finding that the pointed lines after it belong to.
            if (observed.compare(0, 3, "-- ") == 0) {
                said = observed.substr(3);
                continue;
            }
            std::uint32_t part = 0, line = 0;
            if (!PointedLine(observed, part, line)) {
                continue;
            }
            const std::size_t event = EventAtLine(trace, part, line);
            // A line with no event in the trace is skipped.
            if (event != SIZE_MAX) {
                found.push_back(RowFinding{event, &row, said});
            }
        }
    }
    return found;
}

double AmountOf(std::string_view text) {
    std::size_t at = 0;
    // Leading text such as a currency sign is skipped up to the first digit.
    while (at < text.size() && !(text[at] >= '0' && text[at] <= '9')) {
        ++at;
    }
    std::string digits;
    std::size_t decimals = std::string::npos;
    // Spaces and apostrophes inside are skipped as group marks, and a separator counts only when a
    // digit follows. For "1.234,50" the digits are 123450 and the last separator leaves decimals
    // at 4, so the value is 1234.5; "370,00 kr" gives 37000 with decimals 3, so 370.
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if ((c == ',' || c == '.') && at + 1 < text.size() && text[at + 1] >= '0' &&
                   text[at + 1] <= '9') {
            decimals = digits.size(); // the last separator is the decimal one
        } else if (c != ' ' && c != '\'') {
            break;
        }
    }
    double value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    if (decimals != std::string::npos) {
        for (std::size_t i = decimals; i < digits.size(); ++i) {
            value /= 10;
        }
    }
    return value;
}

Timeline MakeTimeline(const Trace& trace, const std::vector<CheckResult>& rows,
                      std::size_t columns) {
    // A Builder serves one build: Build moves its timeline out.
    return Builder(trace, columns).Build(rows);
}
