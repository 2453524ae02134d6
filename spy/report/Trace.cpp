#include "spy/report/Trace.h"

#include <utility>

#include "spy/report/Json.h"

namespace {

struct Name {
    const char* ev;
    EventKind kind;
};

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
};

// Reads the members of one event; the first one of the wrong type (or a
// required one missing) is the error.
class Members {
public:
    explicit Members(const JsonValue& object) : object_(object) {}

    const std::string& error() const { return error_; }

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

std::string ReadEvent(const JsonValue& object, TraceEvent& event) {
    Members m(object);
    event.t = m.Integer("t");
    switch (event.kind) {
    case EventKind::Call: {
        event.seq = m.Integer("seq", true);
        event.tid = m.Integer("tid");
        event.fn = m.Text("fn", true);
        event.apartment = m.Text("apartment");
        if (const JsonValue* args = m.Object("args")) {
            Members a(*args);
            event.amount = a.OptionalInteger("amount");
            event.amountText = a.Text("amountText");
            event.trailing = a.Text("trailing");
            event.outValue = Pointer(a.Text("outValue"));
            if (!a.error().empty()) {
                return "args: " + a.error();
            }
        }
        break;
    }
    case EventKind::Return: {
        event.seq = m.Integer("seq", true);
        event.tid = m.Integer("tid");
        event.fn = m.Text("fn", true);
        event.us = m.Integer("us");
        event.result = m.OptionalInteger("result");
        if (const JsonValue* string = m.Object("string")) {
            Members s(*string);
            ReceivedString received;
            received.ptr = Pointer(s.Text("ptr", true));
            received.proper = s.Boolean("proper");
            received.length = s.OptionalInteger("length").value_or(-1);
            received.text = s.Text("text");
            received.cut = string->Find("cut") != nullptr;
            received.problem = s.Text("problem");
            if (received.ptr == "0x0") {
                received.proper = true; // a null string is read as empty
            }
            if (!s.error().empty()) {
                return "string: " + s.error();
            }
            event.string = std::move(received);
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
            event.fpu = change;
        }
        break;
    }
    case EventKind::Fault:
    case EventKind::CallbackFault:
        if (event.kind == EventKind::Fault) {
            event.seq = m.Integer("seq", true);
            event.fn = m.Text("fn", true);
        }
        event.tid = m.Integer("tid");
        event.code = m.Text("code", true);
        event.name = m.Text("name");
        event.module = m.Text("module");
        event.offset = m.Text("offset");
        break;
    case EventKind::Callbacks:
        event.tid = m.Integer("tid");
        event.count = m.Integer("count", true);
        event.first = m.Text("first");
        event.last = m.Text("last");
        event.maxHostUs = m.Integer("maxHostUs");
        event.totalHostUs = m.Integer("totalHostUs");
        event.afterFree = m.Integer("afterFree");
        event.improper = m.Integer("improper");
        break;
    case EventKind::Watch:
        event.releases = m.Boolean("releases");
        event.text = m.Text("why");
        break;
    case EventKind::Released: {
        event.count = m.Integer("count", true);
        if (const JsonValue* ptrs = object.Find("ptrs")) {
            if (ptrs->type() != JsonValue::Type::Array) {
                return "its \"ptrs\" is no array";
            }
            for (const JsonValue& ptr : ptrs->Items()) {
                const std::optional<std::string> text = ptr.Text();
                if (!text) {
                    return "its \"ptrs\" holds something other than strings";
                }
                event.ptrs.push_back(*text);
            }
        }
        break;
    }
    case EventKind::ReleasedCallbackString:
        event.tid = m.Integer("tid");
        event.ptrs.push_back(m.Text("ptr", true));
        break;
    case EventKind::Free:
        event.seq = m.Integer("seq");
        break;
    case EventKind::Unload:
    case EventKind::End:
        event.freed = m.Boolean("freed");
        event.loaded = event.kind == EventKind::Unload || m.Boolean("loaded");
        event.calls = m.Integer("calls");
        event.unreleased = m.OptionalInteger("unreleased");
        break;
    case EventKind::Finding:
        event.check = m.Text("check");
        event.verdict = m.Text("verdict");
        event.text = m.Text("reason");
        break;
    case EventKind::SpyError:
        event.text = m.Text("what");
        break;
    case EventKind::VendorMissing:
        event.text = m.Text("error");
        break;
    case EventKind::Vendor:
        event.text = m.Text("path");
        break;
    case EventKind::Next:
        event.text = m.Text("to", true);
        break;
    case EventKind::Continued:
        event.text = m.Text("from");
        break;
    case EventKind::Header:
    case EventKind::Load:
        break;
    }
    return m.error();
}

std::string ReadHeader(const JsonValue& object, TraceHeader& header) {
    Members m(object);
    header.program = m.Text("program");
    header.pid = m.Integer("pid");
    header.start = m.Text("start");
    header.bits = m.Integer("bits");
    header.system = m.Text("system");
    header.spy = m.Text("spy");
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

TraceReading AppendTracePart(Trace& trace, std::string text) {
    TraceReading reading;
    const std::size_t part = trace.parts.size() + 1;
    std::vector<TraceEvent> events;
    bool formatSeen = false;
    bool headerSeen = part > 1;
    bool cutOff = false;
    std::size_t lineNumber = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        ++lineNumber;
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            // A line without its end was being written when the host died.
            cutOff = true;
            break;
        }
        std::size_t length = end - at;
        if (length > 0 && text[end - 1] == '\r') {
            --length;
        }
        const std::string_view line = std::string_view(text).substr(at, length);
        const std::size_t offset = at;
        at = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            continue;
        }
        const JsonParse parse = ParseJson(line);
        const std::string where = LineName(part, lineNumber);
        if (!parse.value || parse.value->type() != JsonValue::Type::Object) {
            reading.error =
                where + " is no JSON object" + (parse.value ? std::string() : ": " + parse.error);
            return reading;
        }
        const JsonValue& object = *parse.value;
        if (!formatSeen) {
            const std::optional<long long> version = object.IntegerAt("version");
            if (object.TextAt("format") != "drvspy-trace" || !version) {
                reading.error = "its first line does not name the drvspy-trace format";
                return reading;
            }
            if (*version > kTraceFormatVersion || *version < 1) {
                reading.error = "it is a trace of format version " + std::to_string(*version) +
                                "; this DrvSpy reads version " +
                                std::to_string(kTraceFormatVersion);
                return reading;
            }
            if (object.IntegerAt("part").value_or(1) != static_cast<long long>(part)) {
                reading.error = "it says it is part " +
                                std::to_string(object.IntegerAt("part").value_or(0)) +
                                " of a trace where part " + std::to_string(part) + " should follow";
                return reading;
            }
            formatSeen = true;
            continue;
        }
        const std::optional<std::string> ev = object.TextAt("ev");
        if (!ev) {
            reading.error = where + " has no event name";
            return reading;
        }
        const Name* name = nullptr;
        for (const Name& candidate : kNames) {
            if (*ev == candidate.ev) {
                name = &candidate;
            }
        }
        if (!name) {
            continue; // a newer minor addition
        }
        if (!headerSeen) {
            if (name->kind != EventKind::Header) {
                reading.error = where + " should be the trace's header";
                return reading;
            }
            const std::string problem = ReadHeader(object, trace.header);
            if (!problem.empty()) {
                reading.error = where + ", the header: " + problem;
                return reading;
            }
            headerSeen = true;
        }
        TraceEvent event;
        event.kind = name->kind;
        event.part = part;
        event.line = lineNumber;
        event.lineOffset = offset;
        event.lineLength = length;
        const std::string problem = ReadEvent(object, event);
        if (!problem.empty()) {
            reading.error = where + " (" + *ev + "): " + problem;
            return reading;
        }
        events.push_back(std::move(event));
    }
    if (!formatSeen) {
        reading.error = "it holds no complete line";
        return reading;
    }
    if (!headerSeen) {
        reading.error = "it has no header";
        return reading;
    }
    trace.events.insert(trace.events.end(), std::make_move_iterator(events.begin()),
                        std::make_move_iterator(events.end()));
    trace.parts.push_back(std::move(text));
    trace.cutOff = cutOff;
    reading.ok = true;
    return reading;
}

std::string NextPartName(const Trace& trace) {
    if (trace.events.empty() || trace.events.back().kind != EventKind::Next) {
        return {};
    }
    const std::string& name = trace.events.back().text;
    // Only a file beside this one: a trace from elsewhere must not name a
    // path for DrvSpy to open.
    const std::string suffix = ".drvspy";
    if (name.empty() || name.size() > 255 || name.find_first_of("\\/:") != std::string::npos ||
        name == "." || name == ".." || name.size() <= suffix.size() ||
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

std::string_view LineOf(const Trace& trace, const TraceEvent& event) {
    if (event.part == 0 || event.part > trace.parts.size()) {
        return {};
    }
    return std::string_view(trace.parts[event.part - 1]).substr(event.lineOffset, event.lineLength);
}
