/*
 * Reads a trace, one JSON object per line, into a Trace, part after part. PartParser takes a
 * part's bytes in pieces and splits them into lines. It checks the first line's format and part
 * number, then the header, and hands each known event to Reader. Reader fills the event and
 * appends its details to one of the trace's tables, keeping texts once in a shared TextPool.
 * ReadTrace follows each part's closing Next event to the next file, and a refused part undoes
 * everything it added. The ...Of accessors give an event's detail record, or an empty default one,
 * and LineOf fetches an event's raw line again.
 */
#include "spy/report/Trace.h"

#include <new>
#include <set>
#include <unordered_set>
#include <utility>

#include "contract/DriverText.h"
#include "spy/report/Json.h"

// Equal texts share one stored copy, because insert returns the existing element for a duplicate.
// Empty text is never stored and gives an empty view or Word().
class TextPool {
public:
    // Nodes stay where they are as the set grows: views into them hold.
    std::string_view Keep(std::string text) {
        if (text.empty()) {
            return {};
        }
        return *texts_.insert(std::move(text)).first;
    }

    Word KeepWord(std::string text) {
        return text.empty() ? Word() : Word(&*texts_.insert(std::move(text)).first);
    }

private:
    std::unordered_set<std::string> texts_;
};

namespace {

struct Name {
    const char* ev;
    EventKind kind;
};

// Maps each event name on a line to its kind. A name found here is read; any other is passed over
// by Line.
constexpr Name kNames[] = {
    {"header", EventKind::Header},
    {"vendor", EventKind::Vendor},
    {"vendor-missing", EventKind::VendorMissing},
    {"call", EventKind::Call},
    {"return", EventKind::Return},
    {"fault", EventKind::Fault},
    {"callbacks", EventKind::Callbacks},
    {"callback-fault", EventKind::CallbackFault},
    {"watch", EventKind::Watch},
    {"released", EventKind::Released},
    {"released-callback-string", EventKind::ReleasedCallbackString},
    {"load", EventKind::Load},
    {"free", EventKind::Free},
    {"unload", EventKind::Unload},
    {"end", EventKind::End},
    {"finding", EventKind::Finding},
    {"spy-error", EventKind::SpyError},
    {"next", EventKind::Next},
    {"continued", EventKind::Continued},
    {"watch-gap", EventKind::WatchGap},
    {"host-unload", EventKind::HostUnload},
    {"dropped", EventKind::Dropped},
};

// Reads the members of one event; the first one of the wrong type (or a
// required one missing) is the error.
class Members {
public:
    explicit Members(const JsonValue& object) : object_(object) {}

    const std::string& error() const { return error_; }

    // An absent or null member gives 0, and counts as an error only when required. A member of the
    // wrong type records an error but still gives 0, so reading goes on and only the first problem
    // is reported.
    long long Integer(const char* key, bool required = false) {
        const JsonValue* value = object_.Find(key);
        if (!value || value->IsNull()) {
            if (required) {
                Wrong(key, "is missing");
            }
            return 0;
        }
        const std::optional<long long> integer = value->Integer();
        if (!integer) {
            Wrong(key, "is no integer");
        }
        return integer.value_or(0);
    }

    // Absent and null both give nullopt. A member of the wrong type goes through Integer, which
    // records the error and yields 0, not nullopt.
    std::optional<long long> OptionalInteger(const char* key) {
        const JsonValue* value = object_.Find(key);
        if (!value || value->IsNull()) {
            return std::nullopt;
        }
        return Integer(key);
    }

    std::string Text(const char* key, bool required = false) {
        const JsonValue* value = object_.Find(key);
        if (!value || value->IsNull()) {
            if (required) {
                Wrong(key, "is missing");
            }
            return {};
        }
        const std::optional<std::string> text = value->Text();
        if (!text) {
            Wrong(key, "is no string");
        }
        return text.value_or(std::string());
    }

    // An absent or null member reads as false; a boolean member is never required.
    bool Boolean(const char* key) {
        const JsonValue* value = object_.Find(key);
        if (!value || value->IsNull()) {
            return false;
        }
        const std::optional<bool> boolean = value->Boolean();
        if (!boolean) {
            Wrong(key, "is neither true nor false");
        }
        return boolean.value_or(false);
    }

    // A member that must be an object when present.
    const JsonValue* Object(const char* key) {
        const JsonValue* value = object_.Find(key);
        if (!value || value->IsNull()) {
            return nullptr;
        }
        if (value->type() != JsonValue::Type::Object) {
            Wrong(key, "is no object");
            return nullptr;
        }
        return value;
    }

    // "0x..." as a number; a wrong form is an error.
    unsigned Hex(const char* key) {
        const std::string text = Text(key, true);
        unsigned value = 0;
        if (text.size() < 3 || text.size() > 10 || text.compare(0, 2, "0x") != 0) {
            Wrong(key, "is no hex number");
            return 0;
        }
        for (std::size_t i = 2; i < text.size(); ++i) {
            const char c = text[i];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                Wrong(key, "is no hex number");
                return 0;
            }
        }
        return value;
    }

private:
    // Keeps only the first error, so the message names the earliest bad member in reading order.
    void Wrong(const char* key, const char* what) {
        if (error_.empty()) {
            error_ = std::string("its \"") + key + "\" " + what;
        }
    }

    const JsonValue& object_;
    std::string error_;
};

// A null pointer, at whatever width the stand-in wrote it, as "0x0".
std::string Pointer(std::string text) {
    if (text.size() > 2 && text.compare(0, 2, "0x") == 0 &&
        text.find_first_not_of('0', 2) == std::string::npos) {
        return "0x0";
    }
    return text;
}

// Where one part's events and their members go; texts are kept once.
class Reader {
public:
    // The trace's pool must exist before a Reader is built; PartParser's constructor creates it.
    explicit Reader(Trace& trace) : trace_(trace), pool_(*trace.pool) {}

    std::string Read(const JsonValue& object, TraceEvent& event);

private:
    std::string_view Keep(std::string text) { return pool_.Keep(std::move(text)); }
    Word KeepWord(std::string text) { return pool_.KeepWord(std::move(text)); }

    // The detail's index in its table becomes event.detail; the ...Of accessors later find the
    // record by that index together with the event's kind.
    template <class T> static void Add(Blocks<T>& table, TraceEvent& event, T detail) {
        event.detail = static_cast<std::uint32_t>(table.size());
        table.push_back(std::move(detail));
    }

    Trace& trace_;
    TextPool& pool_;
};

// Fills event from the members its kind uses and returns the first problem, or an empty string. A
// problem makes Line count the line as damaged and drop the event.
std::string Reader::Read(const JsonValue& object, TraceEvent& event) {
    Members m(object);
    // Every kind may carry "t", and a missing one reads as 0.
    event.t = m.Integer("t");
    switch (event.kind) {
    case EventKind::Call: {
        event.seq = m.Integer("seq", true);
        event.tid = m.Integer("tid");
        event.fn = KeepWord(m.Text("fn", true));
        event.apartment = KeepWord(m.Text("apartment"));
        if (const JsonValue* args = m.Object("args")) {
            Members a(*args);
            CallArgs call;
            call.amount = a.OptionalInteger("amount");
            call.amountText = Keep(a.Text("amountText"));
            call.trailing = Keep(a.Text("trailing"));
            call.outValue = Keep(Pointer(a.Text("outValue")));
            if (!a.error().empty()) {
                return "args: " + a.error();
            }
            // Most calls have none of these: they take no room then.
            if (call.amount || !call.amountText.empty() || !call.trailing.empty() ||
                !call.outValue.empty()) {
                Add(trace_.args, event, call);
            }
        }
        break;
    }
    case EventKind::Return: {
        event.seq = m.Integer("seq", true);
        event.tid = m.Integer("tid");
        event.fn = KeepWord(m.Text("fn", true));
        event.us = m.Integer("us");
        ReturnValues values;
        values.result = m.OptionalInteger("result");
        if (const JsonValue* string = m.Object("string")) {
            Members s(*string);
            ReceivedString received;
            received.ptr = Keep(Pointer(s.Text("ptr", true)));
            received.proper = s.Boolean("proper");
            received.length = s.OptionalInteger("length").value_or(-1);
            received.text = Keep(s.Text("text"));
            // cut is true whenever the member is present, whatever its value, null included.
            received.cut = string->Find("cut") != nullptr;
            received.problem = Keep(s.Text("problem"));
            received.heldBy = s.OptionalInteger("heldBy").value_or(-1);
            // Pointer has already reduced a null of any width to "0x0", so one comparison covers
            // them all.
            if (received.ptr == "0x0") {
                received.proper = true; // a null string is read as empty
            }
            if (!s.error().empty()) {
                return "string: " + s.error();
            }
            values.string = received;
        }
        if (const JsonValue* fpu = m.Object("fpu")) {
            Members f(*fpu);
            FpuChange change;
            change.x87Before = f.Hex("x87Before");
            change.x87After = f.Hex("x87After");
            change.mxcsrBefore = f.Hex("mxcsrBefore");
            change.mxcsrAfter = f.Hex("mxcsrAfter");
            if (!f.error().empty()) {
                return "fpu: " + f.error();
            }
            values.fpu = change;
        }
        // A return with none of these members takes no table slot.
        if (values.result || values.string || values.fpu) {
            Add(trace_.values, event, values);
        }
        break;
    }
    case EventKind::Fault:
    case EventKind::CallbackFault: {
        if (event.kind == EventKind::Fault) {
            event.seq = m.Integer("seq", true);
            event.fn = KeepWord(m.Text("fn", true));
        }
        event.tid = m.Integer("tid");
        FaultPlace fault;
        fault.code = Keep(m.Text("code", true));
        fault.name = Keep(m.Text("name"));
        fault.module = Keep(m.Text("module"));
        fault.offset = Keep(m.Text("offset"));
        Add(trace_.faults, event, fault);
        break;
    }
    case EventKind::Callbacks: {
        event.tid = m.Integer("tid");
        CallbackCounts tally;
        tally.count = m.Integer("count", true);
        tally.first = Keep(m.Text("first"));
        tally.last = Keep(m.Text("last"));
        tally.maxHostUs = m.Integer("maxHostUs");
        tally.totalHostUs = m.Integer("totalHostUs");
        tally.afterFree = m.Integer("afterFree");
        tally.improper = m.Integer("improper");
        Add(trace_.tallies, event, tally);
        break;
    }
    case EventKind::Watch: {
        Remark remark;
        remark.releases = m.Boolean("releases");
        remark.order = m.Boolean("order");
        remark.text = Keep(m.Text("why"));
        Add(trace_.remarks, event, remark);
        break;
    }
    case EventKind::WatchGap: {
        Remark remark;
        remark.check = Keep(m.Text("module"));
        remark.text = Keep(m.Text("why"));
        Add(trace_.remarks, event, remark);
        break;
    }
    case EventKind::HostUnload: {
        event.tid = m.Integer("tid");
        LibraryEnd end;
        end.freed = m.Boolean("freed");
        Add(trace_.ends, event, end);
        break;
    }
    case EventKind::Dropped: {
        LibraryEnd end;
        // A Dropped event's required count is stored in LibraryEnd's dropped field.
        end.dropped = m.Integer("count", true);
        Add(trace_.ends, event, end);
        break;
    }
    case EventKind::Released: {
        ReleasedPtrs released;
        released.count = m.Integer("count", true);
        // Read straight from the object, since Members has no reader for arrays. A bad "ptrs"
        // returns its own message before any member error.
        if (const JsonValue* ptrs = object.Find("ptrs")) {
            if (ptrs->type() != JsonValue::Type::Array) {
                return "its \"ptrs\" is no array";
            }
            for (const JsonValue& ptr : ptrs->Items()) {
                std::optional<std::string> text = ptr.Text();
                if (!text) {
                    return "its \"ptrs\" holds something other than strings";
                }
                released.ptrs.push_back(Keep(std::move(*text)));
            }
        }
        if (!m.error().empty()) {
            return m.error();
        }
        Add(trace_.released, event, std::move(released));
        break;
    }
    case EventKind::ReleasedCallbackString: {
        event.tid = m.Integer("tid");
        ReleasedPtrs released;
        released.ptrs.push_back(Keep(m.Text("ptr", true)));
        Add(trace_.released, event, std::move(released));
        break;
    }
    case EventKind::Free:
        event.seq = m.Integer("seq");
        break;
    case EventKind::Unload:
    case EventKind::End: {
        LibraryEnd end;
        end.freed = m.Boolean("freed");
        // An Unload is always taken as loaded; an End takes its "loaded" member.
        end.loaded = event.kind == EventKind::Unload || m.Boolean("loaded");
        end.calls = m.Integer("calls");
        end.unreleased = m.OptionalInteger("unreleased");
        end.dropped = m.Integer("dropped");
        Add(trace_.ends, event, end);
        break;
    }
    case EventKind::Finding: {
        Remark remark;
        remark.check = Keep(m.Text("check"));
        remark.verdict = Keep(m.Text("verdict"));
        remark.text = Keep(m.Text("reason"));
        Add(trace_.remarks, event, remark);
        break;
    }
    case EventKind::SpyError:
    case EventKind::VendorMissing:
    case EventKind::Vendor:
    case EventKind::Next:
    case EventKind::Continued: {
        // Each of these kinds keeps one text under its own key, and only Next's "to" is required.
        const char* key = event.kind == EventKind::SpyError        ? "what"
                          : event.kind == EventKind::VendorMissing ? "error"
                          : event.kind == EventKind::Vendor        ? "path"
                          : event.kind == EventKind::Next          ? "to"
                                                                   : "from";
        Remark remark;
        remark.text = Keep(m.Text(key, event.kind == EventKind::Next));
        // Only the first Vendor event fills trace_.vendor, and only when its path read without an
        // error. Its path is also kept as a remark like the others.
        if (event.kind == EventKind::Vendor && !trace_.vendor && m.error().empty()) {
            VendorFacts vendor;
            vendor.path = std::string(remark.text);
            vendor.size = m.OptionalInteger("size").value_or(-1);
            vendor.sha256 = m.Text("sha256");
            vendor.fileVersion = m.Text("fileVersion");
            vendor.productVersion = m.Text("productVersion");
            vendor.bits = m.Integer("bits");
            trace_.vendor = std::move(vendor);
        }
        Add(trace_.remarks, event, remark);
        break;
    }
    // A Header or Load event keeps no detail record.
    case EventKind::Header:
    case EventKind::Load:
        break;
    }
    return m.error();
}

// Every header member is optional; the first one of a wrong type is the error that refuses the
// part.
std::string ReadHeader(const JsonValue& object, TraceHeader& header) {
    Members m(object);
    header.program = m.Text("program");
    header.pid = m.Integer("pid");
    header.start = m.Text("start");
    header.bits = m.Integer("bits");
    header.system = m.Text("system");
    header.spy = m.Text("spy");
    header.created = m.OptionalInteger("created");
    // An absent or empty "decimal" reads as empty and so gives '.'; "," gives ','.
    const std::string decimal = m.Text("decimal");
    // The console reads amounts by a one-byte separator; a longer one (or a
    // character outside ASCII) is not what it compares with.
    header.decimal = decimal.size() == 1 ? decimal[0] : '.';
    return m.error();
}

std::string LineName(std::size_t part, std::size_t line) {
    return (part > 1 ? "part " + std::to_string(part) + " line " : "line ") + std::to_string(line);
}

} // namespace

namespace {

// No line the stand-in writes comes near this (its texts are cut at 4 096
// code units); a longer one is damage, and its bytes are counted, not held.
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
// Damaged lines named one by one; beyond these they are counted.
constexpr std::size_t kDamagedNamed = 16;

// A trace's file name as a plain name beside the trace, or empty: a trace
// from elsewhere must not name a path for DrvSpy to open or show.
std::string PlainTraceName(const std::string& name) {
    // Accepts only a non-empty name of at most 255 bytes, with no '\\', '/' or ':' and no control
    // byte, ending in ".drvspy" with something before it. "a.drvspy" passes; ".drvspy" and
    // "x/a.drvspy" give empty.
    const std::string suffix = ".drvspy";
    if (name.empty() || name.size() > 255 || name.find_first_of("\\/:") != std::string::npos ||
        name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return {};
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) {
            return {};
        }
    }
    return name;
}

// The first part's name from a later part's: "<stem>.partN.drvspy" or
// "<stem>.drvspy" -> "<stem>.drvspy".
std::string FirstPartName(const std::string& name) {
    const std::string plain = PlainTraceName(name);
    if (plain.empty()) {
        return {};
    }
    // Drops the 7 bytes of ".drvspy".
    std::string stem = plain.substr(0, plain.size() - 7);
    const std::size_t dot = stem.rfind(".part");
    // "Pos.part3.drvspy" gives stem "Pos.part3", cut to "Pos". ".part" needs at least one byte
    // after it, all digits, so "Pos.partx" and "Pos.part" stay whole.
    if (dot != std::string::npos && dot + 5 < stem.size() &&
        stem.find_first_not_of("0123456789", dot + 5) == std::string::npos) {
        stem.resize(dot);
    }
    return stem.empty() ? std::string() : stem + ".drvspy";
}

// One part's lines as its bytes come, a piece at a time: a line split
// between two pieces is carried over, so no part needs to be in memory whole.
class PartParser {
public:
    // part_ is one past the parts already accepted. A later part starts with headerSeen_ true,
    // since only the first part holds the header. before_ records every table's size so that
    // Refuse can cut them back.
    PartParser(Trace& trace, std::string name)
        : trace_(trace), name_(std::move(name)), part_(trace.partNames.size() + 1),
          headerSeen_(part_ > 1), before_{trace.events.size(),  trace.args.size(),
                                          trace.values.size(),  trace.faults.size(),
                                          trace.tallies.size(), trace.released.size(),
                                          trace.ends.size(),    trace.remarks.size(),
                                          trace.damaged.size(), trace.damagedCount} {
        if (!trace_.pool) {
            trace_.pool = std::make_shared<TextPool>();
        }
    }

    // Splits at LF. Bytes are copied into carry_ only when a line spans pieces; a line wholly
    // inside one piece is read in place. Once a line passes kMaxLineBytes its bytes are only
    // counted. Feeding stops once the part is refused.
    void Feed(std::string_view bytes) {
        while (!bytes.empty() && error_.empty()) {
            const std::size_t end = bytes.find('\n');
            const std::string_view piece =
                end == std::string_view::npos ? bytes : bytes.substr(0, end);
            lineBytes_ += piece.size();
            if (lineBytes_ > kMaxLineBytes) {
                // Swapping with an empty string frees carry_'s buffer, which clear would keep.
                std::string().swap(carry_);
            } else if (end == std::string_view::npos || !carry_.empty()) {
                carry_.append(piece);
            }
            if (end == std::string_view::npos) {
                at_ += bytes.size();
                break;
            }
            if (lineBytes_ > kMaxLineBytes) {
                LongLine();
            } else {
                Line(carry_.empty() ? piece : std::string_view(carry_), lineStart_);
            }
            carry_.clear();
            at_ += end + 1;
            lineStart_ = at_;
            lineBytes_ = 0;
            bytes.remove_prefix(end + 1);
            // Line offsets are stored as 32-bit values in TraceEvent, so a part reaching 4 GiB is
            // refused.
            if (at_ >= UINT32_MAX && error_.empty()) {
                Refuse("a part of 4 GiB or more is no part of a trace");
            }
        }
    }

    // Call after the last Feed. Checks run in this order: a first part that said it was a later
    // one, no format line, then no header. Bytes after the last LF are never parsed as a line.
    TraceReading Finish() {
        TraceReading reading;
        if (error_.empty() && laterPart_ > 0) {
            LaterPartAlone({});
        } else if (error_.empty() && !formatSeen_) {
            Refuse(lineBytes_ > kMaxLineBytes
                       ? "its first line is " + GroupedNumber(static_cast<long long>(lineBytes_)) +
                             " bytes long, far longer than any line of a trace"
                       : "it holds no complete line");
        } else if (error_.empty() && !headerSeen_) {
            Refuse("it has no header");
        }
        if (!error_.empty()) {
            reading.error = error_;
            return reading;
        }
        // The name is added only for an accepted part, so the next PartParser's part_ counts
        // accepted parts alone.
        trace_.partNames.push_back(name_);
        // A line without its end was being written when the host died.
        trace_.cutOff = lineBytes_ > 0;
        reading.ok = true;
        return reading;
    }

    // A part that proves no part of the trace leaves the trace as it was.
    void Refuse(std::string error) {
        trace_.events.truncate(before_.events);
        trace_.args.truncate(before_.args);
        trace_.values.truncate(before_.values);
        trace_.faults.truncate(before_.faults);
        trace_.tallies.truncate(before_.tallies);
        trace_.released.truncate(before_.released);
        trace_.ends.truncate(before_.ends);
        trace_.remarks.truncate(before_.remarks);
        trace_.damaged.resize(before_.damaged);
        trace_.damagedCount = before_.damagedCount;
        error_ = std::move(error);
    }

private:
    struct Sizes {
        std::size_t events, args, values, faults, tallies, released, ends, remarks, damaged,
            damagedCount;
    };

    // A line of a part that is a trace, passed over and named: the rest of
    // the trace is still worth its report.
    void Damage(std::string why) {
        ++trace_.damagedCount;
        if (trace_.damaged.size() < kDamagedNamed) {
            trace_.damaged.push_back(DamagedLine{static_cast<std::uint32_t>(part_),
                                                 static_cast<std::uint32_t>(lineNumber_),
                                                 trace_.events.size(), std::move(why)});
        }
    }

    void LongLine() {
        ++lineNumber_;
        const std::string why = "is " + GroupedNumber(static_cast<long long>(lineBytes_)) +
                                " bytes long, far longer than any line of a trace";
        // Before the format line and header, or in a first part that said it was a later one, a
        // long line refuses the whole part. After them it is only damage.
        if (!formatSeen_ || !headerSeen_ || laterPart_ > 0) {
            return Refuse(LineName(part_, lineNumber_) + " " + why);
        }
        Damage(why);
    }

    // A later part given as the first: say which file to give instead, from
    // the part it continues.
    void LaterPartAlone(const std::string& from) {
        std::string text = "it says it is part " + std::to_string(laterPart_) +
                           " of a trace where part 1 should follow: DrvSpy report reads a trace "
                           "from its first part";
        const std::string first = FirstPartName(from);
        text += first.empty() ? std::string(" (the file without .partN in its name)")
                              : ", " + first + ", and follows its parts from there";
        Refuse(text);
    }

    // line: without its LF; offset: where it starts in the part.
    void Line(std::string_view line, std::size_t offset) {
        ++lineNumber_;
        // A CR before the LF is dropped, so CRLF lines read the same.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (lineNumber_ == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") {
            // An editor's mark: the lines after it are still the stand-in's.
            line.remove_prefix(3);
            offset += 3;
            Damage("starts with a byte-order mark, which the stand-in never writes: the file "
                   "was saved again by another program");
        }
        // Blank lines are skipped, yet still counted in lineNumber_, so later line numbers match
        // the file.
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            return;
        }
        const JsonParse parse = ParseJson(line);
        if (!parse.value || parse.value->type() != JsonValue::Type::Object) {
            const std::string why =
                "is no JSON object" + (parse.value ? std::string() : ": " + parse.error);
            // A bad line before the format line and header leaves the file unproved as a trace, so
            // it is refused rather than damaged.
            if (!formatSeen_ || !headerSeen_ || laterPart_ > 0) {
                return Refuse(LineName(part_, lineNumber_) + " " + why);
            }
            return Damage(why);
        }
        const JsonValue& object = *parse.value;
        // The first non-blank line must name format "drvspy-trace" with a version from 1 to
        // kTraceFormatVersion. A missing "part" counts as 1.
        if (!formatSeen_) {
            const std::optional<long long> version = object.IntegerAt("version");
            if (object.TextAt("format") != "drvspy-trace" || !version) {
                return Refuse("its first line does not name the drvspy-trace format");
            }
            if (*version > kTraceFormatVersion || *version < 1) {
                return Refuse("it is a trace of format version " + std::to_string(*version) +
                              "; this DrvSpy reads version " + std::to_string(kTraceFormatVersion));
            }
            const long long claimed = object.IntegerAt("part").value_or(1);
            if (claimed != static_cast<long long>(part_)) {
                // A file read first that claims part N > 1 is remembered. Its next line, expected
                // to be "continued", supplies the file to name in the refusal.
                if (part_ == 1 && claimed > 1) {
                    // Its continued line names the part before it.
                    laterPart_ = claimed;
                    formatSeen_ = true;
                    return;
                }
                return Refuse("it says it is part " + std::to_string(claimed) +
                              " of a trace where part " + std::to_string(part_) + " should follow");
            }
            formatSeen_ = true;
            return;
        }
        // In such a file the line after the format line ends the reading in every case.
        if (laterPart_ > 0) {
            return LaterPartAlone(object.TextAt("ev") == "continued"
                                      ? object.TextAt("from").value_or(std::string())
                                      : std::string());
        }
        const std::optional<std::string> ev = object.TextAt("ev");
        if (!ev) {
            if (!headerSeen_) {
                return Refuse(LineName(part_, lineNumber_) + " has no event name");
            }
            return Damage("has no event name");
        }
        const Name* name = nullptr;
        for (const Name& candidate : kNames) {
            if (*ev == candidate.ev) {
                name = &candidate;
            }
        }
        if (!name) {
            // An unknown event name is skipped without counting as damage.
            return; // a newer minor addition
        }
        // The first known event must be the header. It is both read into trace_.header and kept as
        // an event.
        if (!headerSeen_) {
            if (name->kind != EventKind::Header) {
                return Refuse(LineName(part_, lineNumber_) + " should be the trace's header");
            }
            const std::string problem = ReadHeader(object, trace_.header);
            if (!problem.empty()) {
                return Refuse(LineName(part_, lineNumber_) + ", the header: " + problem);
            }
            headerSeen_ = true;
        }
        TraceEvent event;
        event.kind = name->kind;
        event.part = static_cast<std::uint32_t>(part_);
        event.line = static_cast<std::uint32_t>(lineNumber_);
        event.lineOffset = static_cast<std::uint32_t>(offset);
        event.lineLength = static_cast<std::uint32_t>(line.size());
        // The header is seen by now, so a bad member damages only this line and the part is still
        // read.
        const std::string problem = Reader(trace_).Read(object, event);
        if (!problem.empty()) {
            return Damage("(" + *ev + "): " + problem);
        }
        trace_.events.push_back(event);
    }

    Trace& trace_;
    const std::string name_;
    const std::size_t part_;
    bool formatSeen_ = false;
    bool headerSeen_;
    long long laterPart_ = 0; // the part number a first part gave instead of 1
    const Sizes before_;
    std::size_t lineNumber_ = 0;
    std::size_t at_ = 0;        // bytes fed
    std::size_t lineStart_ = 0; // where the line being read starts
    std::size_t lineBytes_ = 0; // its bytes so far
    std::string carry_;         // the start of a line whose end is still to come
    std::string error_;
};

} // namespace

// Parses a part given whole. Its text is kept in trace.parts only when there is no readAgain
// callback, so LineOf can slice lines from it.
TraceReading AppendTracePart(Trace& trace, std::string text, const std::string& name) {
    PartParser parser(trace, name);
    parser.Feed(text);
    const TraceReading reading = parser.Finish();
    if (reading.ok && !trace.readAgain) {
        trace.parts.push_back(std::move(text));
    }
    return reading;
}

// Only a trace whose last event is Next has a next part. "." or ".." or any name that is not a
// plain trace file beside it gives empty, which ends the chain.
std::string NextPartName(const Trace& trace) {
    if (trace.events.empty() || trace.events.back().kind != EventKind::Next) {
        return {};
    }
    const std::string name(trace.RemarkOf(trace.events.back()).text);
    return name == "." || name == ".." ? std::string() : PlainTraceName(name);
}

namespace {

// A wrong kind or an out-of-range index gives a static empty record, so callers always get a valid
// reference.
template <class T> const T& DetailIn(const Blocks<T>& table, const TraceEvent& event, bool ofKind) {
    static const T none{};
    return ofKind && event.detail < table.size() ? table[event.detail] : none;
}

} // namespace

const CallArgs& Trace::ArgsOf(const TraceEvent& call) const {
    return DetailIn(args, call, call.kind == EventKind::Call);
}

const ReturnValues& Trace::ValuesOf(const TraceEvent& ret) const {
    return DetailIn(values, ret, ret.kind == EventKind::Return);
}

const FaultPlace& Trace::FaultOf(const TraceEvent& fault) const {
    return DetailIn(faults, fault,
                    fault.kind == EventKind::Fault || fault.kind == EventKind::CallbackFault);
}

const CallbackCounts& Trace::TallyOf(const TraceEvent& callbacks) const {
    return DetailIn(tallies, callbacks, callbacks.kind == EventKind::Callbacks);
}

const ReleasedPtrs& Trace::ReleasedOf(const TraceEvent& event) const {
    return DetailIn(released, event,
                    event.kind == EventKind::Released ||
                        event.kind == EventKind::ReleasedCallbackString);
}

const LibraryEnd& Trace::EndOf(const TraceEvent& end) const {
    return DetailIn(ends, end,
                    end.kind == EventKind::Unload || end.kind == EventKind::End ||
                        end.kind == EventKind::HostUnload || end.kind == EventKind::Dropped);
}

// Only the kinds whose Read stored a Remark look in remarks; every other kind gets the empty
// default.
const Remark& Trace::RemarkOf(const TraceEvent& event) const {
    switch (event.kind) {
    case EventKind::Watch:
    case EventKind::Finding:
    case EventKind::SpyError:
    case EventKind::VendorMissing:
    case EventKind::Vendor:
    case EventKind::Next:
    case EventKind::Continued:
    case EventKind::WatchGap:
        return DetailIn(remarks, event, true);
    default:
        return DetailIn(remarks, event, false);
    }
}

// readAgain is set first, so parts' texts are never held and LineOf reads lines from the source
// again. The first part has an empty name. Later parts follow NextPartName until none is left, a
// name repeats or kMaxTraceParts is reached. A failed later part leaves the earlier ones in place
// and the reading ok.
TraceReading ReadTrace(TraceSource& source, Trace& trace) {
    TraceReading reading;
    try {
        trace.readAgain = [&source](const std::string& part, std::size_t offset,
                                    std::size_t length) {
            return source.ReadPartAgain(part, offset, length);
        };
        std::string error;
        {
            PartParser first(trace, {});
            if (!source.ReadPart(
                    {}, [&first](std::string_view bytes) { first.Feed(bytes); }, error)) {
                reading.error = "cannot be read: " + error;
                return reading;
            }
            reading = first.Finish();
        }
        if (!reading.ok) {
            return reading;
        }
        std::set<std::string> seen;
        for (std::string next = NextPartName(trace);
             !next.empty() && trace.partNames.size() < kMaxTraceParts; next = NextPartName(trace)) {
            if (!seen.insert(next).second) {
                break;
            }
            PartParser part(trace, next);
            if (!source.ReadPart(
                    next, [&part](std::string_view bytes) { part.Feed(bytes); }, error)) {
                // A failed read may have fed part of the file, so Refuse removes whatever it
                // added.
                part.Refuse(error);
                break;
            }
            if (!part.Finish().ok) {
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        // A trace too big for this process is still a trace: say which.
        reading.ok = false;
        // sizeof(void*) * 8 is this process's width, 32 or 64, which picks the message's hint.
        reading.outOfMemory = true;
        reading.error = TooLargeToRead(static_cast<int>(sizeof(void*) * 8));
    }
    return reading;
}

// Only a 32-bit process gets the hint to use the 64-bit DrvSpy.exe.
std::string TooLargeToRead(int bits) {
    std::string text = "the trace is too large to read in this process's memory";
    if (bits == 32) {
        text += "; the 64-bit DrvSpy.exe reads it on a 64-bit Windows";
    }
    return text;
}

// Part numbers start at 1; 0 or a part beyond those accepted gives empty. The line comes from the
// source again when readAgain is set, or else from the part's stored text.
std::string LineOf(const Trace& trace, const TraceEvent& event) {
    const std::size_t part = event.part;
    if (part == 0 || part > trace.partNames.size()) {
        return {};
    }
    if (trace.readAgain) {
        return trace.readAgain(trace.partNames[part - 1], event.lineOffset, event.lineLength);
    }
    if (part > trace.parts.size()) {
        return {};
    }
    return trace.parts[part - 1].substr(event.lineOffset, event.lineLength);
}
