/*
 * Converts a parsed Trace and its check rows into one JSON document in the Chrome trace event
 * format. A Writer walks the events once, in order. A call is remembered by its seq until a return
 * or fault with that seq turns it into a complete slice. Faults, findings and life events become
 * instants, callback tallies become counters, and each thread is named when first seen. Calls
 * still open at the end are closed at the trace's latest time, and then the rows' findings are
 * added. The output starts with a fixed mark, which IsChromeTraceExport recognises.
 */
#include "spy/timeline/ChromeTrace.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "spy/timeline/Escape.h"
#include "spy/timeline/Timeline.h"

namespace {

// The first bytes of every export: how DrvSpy knows its own file again.
constexpr std::string_view kMark = "{\"otherData\":{\"writer\":\"DrvSpy export\"";

// Everything after the last backslash or slash, or the whole string when there is none:
// "C:\pos\app.exe" gives "app.exe".
std::string FileName(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Writer {
public:
    // Only references are kept, so the trace and the output string must outlive the Writer; the
    // output is appended to, not replaced.
    Writer(const Trace& trace, std::string& out) : trace_(trace), out_(out) {}

    void Write(const std::vector<CheckResult>& rows) {
        const TraceHeader& header = trace_.header;
        pid_ = std::to_string(header.pid);
        // The mark is written without its closing brace, so program, start and bits join the same
        // otherData object.
        out_ += kMark;
        out_ += ",\"program\":" + JsonQuoted(header.program) +
                ",\"start\":" + JsonQuoted(header.start) +
                ",\"bits\":" + std::to_string(header.bits) +
                "},\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
        Meta("process_name", 0, FileName(header.program) + " (pid " + pid_ + ")");
        // The largest time of any event, not the last one's, so an unended call's slice reaches
        // the latest moment the trace saw.
        long long last = 0;
        for (const TraceEvent& e : trace_.events) {
            last = std::max(last, e.t);
        }
        for (std::size_t i = 0; i < trace_.events.size(); ++i) {
            Take(trace_.events[i]);
        }
        // Calls the trace ends inside (or that an exception left) last to its end.
        std::vector<std::pair<long long, std::size_t>> open(pending_.begin(), pending_.end());
        // pending_ is unordered, so sorting by seq writes the unended calls in the order they were
        // made.
        std::sort(open.begin(), open.end());
        for (const auto& call : open) {
            const TraceEvent& e = trace_.events[call.second];
            Complete(e, std::max(last, e.t), "\"ended\":\"no return in the trace\"");
        }
        // Each finding is drawn at the event it names, titled with the row's verdict word and
        // check name.
        for (const RowFinding& finding : FindingsOfRows(trace_, rows)) {
            const TraceEvent& e = trace_.events[finding.event];
            Instant(std::string(VerdictWord(finding.row->verdict)) + " " + finding.row->name,
                    "finding", e,
                    "\"side\":" + JsonQuoted(SideWord(SideOfCheck(finding.row->name))) +
                        ",\"finding\":" + JsonQuoted(finding.said));
        }
        out_ += "\n]}\n";
    }

private:
    // Separates events with a comma and a newline; the first event gets none.
    void Begin() {
        out_ += first_ ? "" : ",\n";
        first_ = false;
    }

    // A metadata event naming the process (tid 0) or a thread; its ts is fixed at 0.
    void Meta(const char* name, long long tid, const std::string& value) {
        Begin();
        out_ += "{\"ph\":\"M\",\"name\":\"" + std::string(name) + "\",\"pid\":" + pid_ +
                ",\"tid\":" + std::to_string(tid) +
                ",\"ts\":0,\"args\":{\"name\":" + JsonQuoted(value) + "}}";
    }

    void Thread(const TraceEvent& e, const std::string& what) {
        // emplace inserts only the first time a tid is seen, so a thread keeps the name from its
        // first call or callback event, and later suffixes never rename it.
        if (named_.emplace(e.tid, true).second) {
            Meta("thread_name", e.tid, "thread " + std::to_string(e.tid) + what);
        }
    }

    // dur is clamped at 0, so a return stamped before its call gives a zero-length slice. more is
    // appended raw inside args and must already be valid JSON members.
    void Complete(const TraceEvent& call, long long end, const std::string& more) {
        Begin();
        out_ += "{\"ph\":\"X\",\"cat\":\"call\",\"name\":" + JsonQuoted(call.fn.view()) +
                ",\"pid\":" + pid_ + ",\"tid\":" + std::to_string(call.tid) +
                ",\"ts\":" + std::to_string(call.t) +
                ",\"dur\":" + std::to_string(std::max(end - call.t, 0LL)) +
                ",\"args\":{\"seq\":" + std::to_string(call.seq);
        const CallArgs& args = trace_.ArgsOf(call);
        if (!args.amountText.empty()) {
            out_ += ",\"amount\":" + JsonQuoted(args.amountText);
        }
        if (!more.empty()) {
            out_ += "," + more;
        }
        out_ += "}}";
    }

    // scope: "t" on the event's thread, "p" for the process, "g" for all.
    void Instant(const std::string& name, const char* category, const TraceEvent& e,
                 const std::string& args, const char* scope = nullptr) {
        Begin();
        if (!scope) {
            // Events with a thread id are drawn on their thread; events with tid 0 are drawn at
            // process scope.
            scope = e.tid != 0 ? "t" : "p";
        }
        out_ += "{\"ph\":\"i\",\"cat\":\"" + std::string(category) +
                "\",\"name\":" + JsonQuoted(name) + ",\"s\":\"" + scope + "\",\"pid\":" + pid_ +
                ",\"tid\":" + std::to_string(e.tid) + ",\"ts\":" + std::to_string(e.t) +
                ",\"args\":{" + args + "}}";
    }

    // The args of a returned call: its duration in us, the result if recorded, and the received
    // string. A pointer of "0x0" writes null and suppresses the problem text.
    std::string Returned(const TraceEvent& ret) const {
        std::string text = "\"us\":" + std::to_string(ret.us);
        const ReturnValues& values = trace_.ValuesOf(ret);
        if (values.result) {
            text += ",\"result\":" + std::to_string(*values.result);
        }
        if (values.string) {
            const ReceivedString& s = *values.string;
            text += ",\"string\":" + (s.ptr == "0x0" ? std::string("null") : JsonQuoted(s.text));
            if (!s.proper && s.ptr != "0x0") {
                text += ",\"problem\":" + JsonQuoted(s.problem);
            }
            if (s.heldBy >= 0) {
                text += ",\"heldBy\":" + std::to_string(s.heldBy);
            }
        }
        return text;
    }

    static std::string FaultArgs(const FaultPlace& fault, const char* side) {
        return "\"side\":" + JsonQuoted(side) + ",\"code\":" + JsonQuoted(fault.code) +
               ",\"fault\":" + JsonQuoted(fault.name) + ",\"module\":" + JsonQuoted(fault.module) +
               ",\"offset\":" + JsonQuoted(fault.offset);
    }

    // index_ advances for every event, handled or not, so it always equals the event's position in
    // trace_.events, which pending_ relies on.
    void Take(const TraceEvent& e) {
        switch (e.kind) {
        case EventKind::Call:
            Thread(e, e.apartment.empty() ? std::string()
                                          : " (" + std::string(e.apartment.view()) + ")");
            // A second call with the same seq replaces the first before its return arrives, and
            // the first call's slice is then never written.
            pending_[e.seq] = index_;
            break;
        case EventKind::Return: {
            const auto found = pending_.find(e.seq);
            // A return with no remembered call, such as one whose call came before the trace
            // began, writes nothing.
            if (found != pending_.end()) {
                Complete(trace_.events[found->second], e.t, Returned(e));
                pending_.erase(found);
            }
            break;
        }
        case EventKind::Fault: {
            // A fault closes the call it interrupted as a faulted slice and is also shown as an
            // instant on the driver's side.
            const auto found = pending_.find(e.seq);
            if (found != pending_.end()) {
                Complete(trace_.events[found->second], e.t, "\"ended\":\"faulted\"");
                pending_.erase(found);
            }
            Instant("fault in " + std::string(e.fn.view()), "fault", e,
                    FaultArgs(trace_.FaultOf(e), SideWord(Side::Driver)));
            break;
        }
        case EventKind::CallbackFault:
            Thread(e, " (the driver's callbacks)");
            // A callback fault is put on the POS program's side, on the thread named as the
            // driver's callbacks.
            Instant("the POS program's callback faulted", "fault", e,
                    FaultArgs(trace_.FaultOf(e), SideWord(Side::PosProgram)));
            break;
        case EventKind::Callbacks: {
            const CallbackCounts& tally = trace_.TallyOf(e);
            Thread(e, " (the driver's callbacks)");
            Begin();
            // Counter events: viewers plot count, and the deposited amount below it, as values
            // that change over time.
            out_ += "{\"ph\":\"C\",\"name\":\"callbacks\",\"pid\":" + pid_ +
                    ",\"tid\":" + std::to_string(e.tid) + ",\"ts\":" + std::to_string(e.t) +
                    ",\"args\":{\"count\":" + std::to_string(tally.count) + "}}";
            if (!tally.last.empty()) {
                char amount[48];
                // AmountOf turns the tally's last amount text into a number, shown with four
                // decimals.
                std::snprintf(amount, sizeof amount, "%.4f", AmountOf(tally.last));
                Begin();
                out_ += "{\"ph\":\"C\",\"name\":\"deposited amount\",\"pid\":" + pid_ +
                        ",\"tid\":" + std::to_string(e.tid) + ",\"ts\":" + std::to_string(e.t) +
                        ",\"args\":{\"amount\":" + amount + "}}";
            }
            // Raised only when some callback came after PelvarFree or was improper.
            if (tally.afterFree > 0 || tally.improper > 0) {
                Instant("callbacks the driver should not have made", "finding", e,
                        "\"side\":" + JsonQuoted(SideWord(Side::Driver)) +
                            ",\"afterFree\":" + std::to_string(tally.afterFree) +
                            ",\"improper\":" + std::to_string(tally.improper));
            }
            break;
        }
        case EventKind::Finding: {
            const Remark& remark = trace_.RemarkOf(e);
            Instant("the stand-in saw " + std::string(remark.verdict) + " " +
                        std::string(remark.check),
                    "finding", e,
                    "\"side\":" + JsonQuoted(SideWord(SideOfCheck(remark.check))) +
                        ",\"reason\":" + JsonQuoted(remark.text),
                    "g");
            break;
        }
        case EventKind::Load:
        case EventKind::Vendor:
        case EventKind::VendorMissing:
        case EventKind::Free:
        case EventKind::HostUnload:
        case EventKind::Unload:
        case EventKind::End:
        case EventKind::SpyError:
        case EventKind::Dropped:
            Life(e);
            break;
        // Any other kind is skipped, but index_ still counts it.
        default:
            break;
        }
        ++index_;
    }

    void Life(const TraceEvent& e) {
        // kNames holds exactly the kinds Take sends here; at() would throw for any other kind.
        static const std::map<EventKind, const char*> kNames = {
            {EventKind::Load, "load"},
            {EventKind::Vendor, "the vendor's driver loaded"},
            {EventKind::VendorMissing, "the vendor's driver missing"},
            {EventKind::Free, "PelvarFree"},
            {EventKind::HostUnload, "the POS program's unload"},
            {EventKind::Unload, "unload"},
            {EventKind::End, "the process's end"},
            {EventKind::SpyError, "the stand-in stopped recording"},
            {EventKind::Dropped, "records dropped"},
        };
        std::string args;
        // Only these kinds carry args; every other life event is written with an empty args
        // object.
        if (e.kind == EventKind::SpyError || e.kind == EventKind::VendorMissing) {
            args = "\"why\":" + JsonQuoted(trace_.RemarkOf(e).text);
        } else if (e.kind == EventKind::Unload || e.kind == EventKind::End ||
                   e.kind == EventKind::HostUnload) {
            const LibraryEnd& end = trace_.EndOf(e);
            args = std::string("\"freed\":") + (end.freed ? "true" : "false") +
                   ",\"calls\":" + std::to_string(end.calls);
        } else if (e.kind == EventKind::Dropped) {
            args = "\"count\":" + std::to_string(trace_.EndOf(e).dropped);
        }
        // Life events are drawn at process scope, whichever thread wrote them.
        Instant(kNames.at(e.kind), "life", e, args, "p");
    }

    const Trace& trace_;
    std::string& out_;
    std::string pid_;
    bool first_ = true;
    std::size_t index_ = 0;
    // Calls waiting for their return or fault; entries left at the end are the unended calls.
    std::unordered_map<long long, std::size_t> pending_; // seq -> its call's event
    // Thread ids already named; only the keys matter.
    std::unordered_map<long long, bool> named_;
};

} // namespace

std::string MakeChromeTrace(const Trace& trace, const std::vector<CheckResult>& rows) {
    std::string out;
    // A temporary Writer appends the whole document into out.
    Writer(trace, out).Write(rows);
    return out;
}

// Compares only the head's first bytes. A head shorter than the mark fails, because substr then
// returns all of it, which is shorter than the mark.
bool IsChromeTraceExport(std::string_view head) {
    return head.substr(0, kMark.size()) == kMark;
}
