/*
 * Builds the call list of a trace by reading its parts twice. JudgeTrace reads the whole trace
 * through the report's checks and keeps its rows, notes and part names. It also records how far
 * each part's judged lines reach. ReadCalls then reads each part again through CallReader, which
 * turns call, return and fault lines into DiffCall entries, threads and kept texts, and ignores
 * any line past that reach. ReadBothTraces judges both traces before it reads the calls of either.
 */
#include "spy/diff/CallTrace.h"

#include <algorithm>
#include <new>
#include <utility>

#include "spy/report/Checks.h"
#include "spy/report/Json.h"

// Id 0 is the empty text; every other id is the text's place in texts_ plus one, and a repeated
// text gets the id it got first. The index key views the copy in texts_, not the caller's text,
// which need not outlive the call.
TextId TextTable::Keep(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    if (const auto found = index_.find(text); found != index_.end()) {
        return found->second;
    }
    texts_.push_back(std::string(text));
    const TextId id = static_cast<TextId>(texts_.size());
    index_.emplace(std::string_view(texts_.back()), id);
    return id;
}

// A call without an extra, or with an index past extras, reads as one default CallExtra that all
// callers share.
const CallExtra& CallTrace::ExtraOf(const DiffCall& call) const {
    static const CallExtra none{};
    return call.extra < extras.size() ? extras[call.extra] : none;
}

namespace {

// True for "0x" followed by at least one character, all zeros: "0x00000000" is true, while "0x"
// alone and "0x1" are false.
bool IsNullPointer(std::string_view text) {
    return text.size() > 2 && text.compare(0, 2, "0x") == 0 &&
           text.find_first_not_of('0', 2) == std::string_view::npos;
}

// Reads the text after its first two characters as hex digits of either case. A missing key gives
// 0, and "0x1A" gives 1 * 16 + 10 = 26. Beyond eight digits only the value of the last eight is
// kept.
unsigned HexAt(const JsonValue& object, const char* key) {
    const std::string text = object.TextAt(key).value_or(std::string());
    unsigned value = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        value <<= 4;
        value |= c >= 'a'   ? static_cast<unsigned>(c - 'a' + 10)
                 : c >= 'A' ? static_cast<unsigned>(c - 'A' + 10)
                            : static_cast<unsigned>(c - '0');
    }
    return value & 0xFFFFFFFFu;
}

// A value outside int32 takes the nearer bound, so 5,000,000,000 becomes INT32_MAX rather than
// wrapping.
std::int32_t Clamped32(long long value) {
    return static_cast<std::int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// The calls of one trace's parts, line by line as their bytes come. The
// lines were judged well-formed by the first reading; one that no longer
// is means the file changed in between.
class CallReader {
public:
    explicit CallReader(CallTrace& trace) : trace_(trace) {}

    // Called before each part's bytes: offsets restart at 0 for every part, and end is that part's
    // reach from JudgeTrace.
    void StartPart(std::size_t end) {
        partEnd_ = end;
        at_ = 0;
        carry_.clear();
    }

    // Chunks may split a line anywhere. An unfinished line waits in carry_, and at_ counts every
    // byte fed so far, so each line's offset is where it begins in the part.
    void Feed(std::string_view bytes) {
        while (!bytes.empty() && error_.empty()) {
            const std::size_t end = bytes.find('\n');
            if (end == std::string_view::npos) {
                carry_.append(bytes);
                at_ += bytes.size();
                return;
            }
            std::size_t start = at_;
            if (carry_.empty()) {
                Line(bytes.substr(0, end), start);
            } else {
                carry_.append(bytes.substr(0, end));
                // carry_ held carry_.size() - end bytes from earlier chunks, which at_ already
                // counts, so the line began that far back. Take chunks "abc" then "de\nf": at_ is
                // 3, carry_ becomes "abcde", start is 3 - (5 - 2) = 0, and at_ then moves to 6.
                start = at_ - (carry_.size() - end);
                Line(carry_, start);
                carry_.clear();
            }
            at_ += end + 1;
            bytes.remove_prefix(end + 1);
        }
    }

    const std::string& error() const { return error_; }

private:
    // A missing or non-string key gives 0, the same id as an empty string.
    TextId Keep(const JsonValue& object, const char* key) {
        const JsonValue* value = object.Find(key);
        if (!value || value->type() != JsonValue::Type::String) {
            return 0;
        }
        return trace_.texts.Keep(*value->Text());
    }

    void Line(std::string_view line, std::size_t offset) {
        // Lines after those the report judged: the host is still writing.
        if (offset >= partEnd_) {
            return;
        }
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            return;
        }
        // A damaged line the report passed over is passed over here too.
        const JsonParse parse = ParseJson(line);
        if (!parse.value || parse.value->type() != JsonValue::Type::Object) {
            return;
        }
        const JsonValue& object = *parse.value;
        // A line without a textual "ev", or with one not named below, adds nothing.
        const std::optional<std::string> ev = object.TextAt("ev");
        if (!ev) {
            return;
        }
        if (*ev == "call") {
            Call(object);
        } else if (*ev == "return") {
            Return(object);
        } else if (*ev == "fault") {
            Fault(object);
        } else if (*ev == "callbacks") {
            trace_.callbacks += object.IntegerAt("count").value_or(0);
        } else if (*ev == "vendor" && trace_.vendor.path.empty()) {
            trace_.vendor.path = object.TextAt("path").value_or(std::string());
            trace_.vendor.fileVersion = object.TextAt("fileVersion").value_or(std::string());
            trace_.vendor.sha256 = object.TextAt("sha256").value_or(std::string());
        } else if (*ev == "vendor-missing") {
            trace_.vendor.missing = true;
            trace_.vendor.path = object.TextAt("path").value_or(std::string());
        }
    }

    // Blocks hands out its elements const: a call and its extra are
    // completed in place as their later lines come, and are no const objects.
    CallExtra& Extra(DiffCall& call) {
        // Each call gets at most one extras entry, made at the first detail that needs one;
        // call.extra then holds its index.
        if (call.extra == kNoDetail) {
            call.extra = static_cast<std::uint32_t>(trace_.extras.size());
            trace_.extras.push_back(CallExtra{});
        }
        return const_cast<CallExtra&>(trace_.extras[call.extra]);
    }

    void Call(const JsonValue& object) {
        // A missing seq reads as 0, so calls that lack one share a single open slot.
        const long long seq = object.IntegerAt("seq").value_or(0);
        if (open_.count(seq)) {
            return; // a second line for a call still open: the first one counts
        }
        const long long tid = object.IntegerAt("tid").value_or(0);
        DiffCall call;
        call.seq = seq;
        call.fn = Keep(object, "fn");
        call.apartment = Keep(object, "apartment");
        // Threads are numbered from 0 in the order their tid first appears.
        auto thread = threadOf_.find(tid);
        if (thread == threadOf_.end()) {
            thread =
                threadOf_.emplace(tid, static_cast<std::uint32_t>(trace_.threads.size())).first;
            trace_.threads.push_back(DiffThread{tid, {}});
        }
        call.thread = thread->second;
        if (const JsonValue* args = object.Find("args");
            args && args->type() == JsonValue::Type::Object) {
            const std::optional<long long> amount = args->IntegerAt("amount");
            const TextId amountText = Keep(*args, "amountText");
            const std::string trailing = args->TextAt("trailing").value_or(std::string());
            // An extra is made only when the args carry an amount, an amountText or a trailing
            // text.
            if (amount || amountText != 0 || !trailing.empty()) {
                CallExtra& extra = Extra(call);
                extra.amount = amount.value_or(0);
                extra.amountText = amountText;
                extra.trailing = trace_.texts.Keep(trailing);
                if (amount) {
                    call.flags |= kCallHasAmount;
                }
                // Set only when trailing has a character other than '0', so an empty trailing or
                // "000" leaves it clear.
                if (trailing.find_first_not_of('0') != std::string::npos) {
                    call.flags |= kCallTrailingSet;
                }
            }
            if (const std::optional<std::string> out = args->TextAt("outValue")) {
                call.flags |= kCallOutPassed;
                if (!out->empty() && !IsNullPointer(*out)) {
                    call.flags |= kCallOutNotEmpty;
                }
            }
        }
        // Both take calls.size() before the push, which is the new call's index.
        open_.emplace(seq, static_cast<std::uint32_t>(trace_.calls.size()));
        trace_.threads[call.thread].calls.push_back(
            static_cast<std::uint32_t>(trace_.calls.size()));
        trace_.calls.push_back(call);
    }

    DiffCall& Open(std::uint32_t index) { return const_cast<DiffCall&>(trace_.calls[index]); }

    void Return(const JsonValue& object) {
        // Only a call that is still open ends here. The erase makes a later return or fault for
        // the same seq count for nothing.
        const auto found = open_.find(object.IntegerAt("seq").value_or(0));
        if (found == open_.end()) {
            return;
        }
        DiffCall& call = Open(found->second);
        open_.erase(found);
        call.flags |= kCallReturned;
        // A missing duration becomes 0, a negative one becomes 0, and one past 32 bits becomes
        // UINT32_MAX.
        call.us = static_cast<std::uint32_t>(
            std::clamp<long long>(object.IntegerAt("us").value_or(0), 0, UINT32_MAX));
        if (const std::optional<long long> result = object.IntegerAt("result")) {
            call.flags |= kCallHasResult;
            call.result = Clamped32(*result);
        }
        if (const JsonValue* string = object.Find("string");
            string && string->type() == JsonValue::Type::Object) {
            call.flags |= kCallHasString;
            const std::string ptr = string->TextAt("ptr").value_or(std::string());
            if (IsNullPointer(ptr)) {
                call.flags |= kCallNullString | kCallProper; // read as empty
            } else if (string->BooleanAt("proper").value_or(false)) {
                call.flags |= kCallProper;
            }
            if (string->Find("cut")) {
                call.flags |= kCallCut;
            }
            call.length = Clamped32(string->IntegerAt("length").value_or(-1));
            call.text = Keep(*string, "text");
            call.problem = Keep(*string, "problem");
        }
        if (const JsonValue* fpu = object.Find("fpu");
            fpu && fpu->type() == JsonValue::Type::Object) {
            call.flags |= kCallHasFpu;
            CallExtra& extra = Extra(call);
            extra.x87Before = HexAt(*fpu, "x87Before");
            extra.x87After = HexAt(*fpu, "x87After");
            extra.mxcsrBefore = HexAt(*fpu, "mxcsrBefore");
            extra.mxcsrAfter = HexAt(*fpu, "mxcsrAfter");
        }
    }

    void Fault(const JsonValue& object) {
        const auto found = open_.find(object.IntegerAt("seq").value_or(0));
        if (found == open_.end()) {
            return;
        }
        DiffCall& call = Open(found->second);
        open_.erase(found);
        call.flags |= kCallFaulted;
        CallExtra& extra = Extra(call);
        extra.faultCode = Keep(object, "code");
        extra.faultName = Keep(object, "name");
        extra.faultModule = Keep(object, "module");
        extra.faultOffset = Keep(object, "offset");
    }

    CallTrace& trace_;
    std::unordered_map<long long, std::uint32_t> open_;     // seq -> call, until it ends
    std::unordered_map<long long, std::uint32_t> threadOf_; // tid -> thread
    std::size_t partEnd_ = 0;
    std::size_t at_ = 0;
    std::string carry_;
    std::string error_;
};

TraceReading OutOfMemory() {
    TraceReading reading;
    reading.outOfMemory = true;
    // The message is given the pointer width in bits, which is 64 in a 64-bit build.
    reading.error = TooLargeToRead(static_cast<int>(sizeof(void*) * 8));
    return reading;
}

} // namespace

// Runs the report's full reading and checks. The parsed Trace is freed on return, and only its
// results and each part's reach stay in out.
TraceReading JudgeTrace(TraceSource& source, CallTrace& out) {
    try {
        Trace trace;
        TraceReading reading = ReadTrace(source, trace);
        if (!reading.ok) {
            return reading;
        }
        out.header = trace.header;
        out.rows = CheckTrace(trace);
        out.notes = TraceNotes(trace);
        out.partNames = trace.partNames;
        out.partEnds.assign(trace.partNames.size(), 0);
        for (const TraceEvent& e : trace.events) {
            // Events number parts from 1, so an event with part 0 or past the names is left out. A
            // part with no judged line keeps reach 0, and ReadCalls then takes none of its lines.
            if (e.part >= 1 && e.part <= out.partEnds.size()) {
                std::size_t& end = out.partEnds[e.part - 1];
                end = std::max<std::size_t>(end, std::size_t{e.lineOffset} + e.lineLength);
            }
        }
        return reading;
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
}

// JudgeTrace must run on the same source first, since it fills partNames and partEnds. One reader
// takes every part in order, so threads and open calls carry across parts.
TraceReading ReadCalls(TraceSource& source, CallTrace& trace) {
    TraceReading reading;
    try {
        CallReader reader(trace);
        for (std::size_t i = 0; i < trace.partNames.size(); ++i) {
            reader.StartPart(trace.partEnds[i]);
            std::string error;
            if (!source.ReadPart(
                    trace.partNames[i], [&reader](std::string_view bytes) { reader.Feed(bytes); },
                    error)) {
                reading.error = "cannot be read again: " + error;
                return reading;
            }
            if (!reader.error().empty()) {
                reading.error = reader.error();
                return reading;
            }
        }
        reading.ok = true;
        return reading;
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
}

TraceReading ReadBothTraces(TraceSource& a, TraceSource& b, CallTrace& ta, CallTrace& tb,
                            int& failed) {
    TraceSource* sources[] = {&a, &b};
    CallTrace* traces[] = {&ta, &tb};
    // Both traces are judged before the calls of either are read. failed becomes 0 for a and 1 for
    // b, and is set only on failure.
    for (int pass = 0; pass < 2; ++pass) {
        for (int side = 0; side < 2; ++side) {
            const TraceReading reading = pass == 0 ? JudgeTrace(*sources[side], *traces[side])
                                                   : ReadCalls(*sources[side], *traces[side]);
            if (!reading.ok) {
                failed = side;
                return reading;
            }
        }
    }
    TraceReading reading;
    reading.ok = true;
    return reading;
}
