// The trace reader: what is a trace, what is refused and why, and that a
// line cut off by a crash is passed over.
#include "contract/DriverText.h"
#include "spy/report/Checks.h"
#include "spy/report/Json.h"
#include "spy/report/Trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

// The first line of a first part; every trace text in these tests starts with it, and each trace
// line ends in CR LF.
const std::string kFormat = "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":1}\r\n";
// The same first line for a second part. It is refused when read alone, but accepted after a first
// part that names it.
const std::string kPart2Format = "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":2}\r\n";
// A header whose pid 4711, program path and "," decimal the tests read back; the doubled
// backslashes are JSON escapes that read as single ones.
const std::string kHeader =
    "{\"ev\":\"header\",\"t\":0,\"program\":\"C:\\\\Kassa\\\\Pos.exe\",\"pid\":4711,"
    "\"start\":\"2026-12-17T09:00:00Z\",\"bits\":32,\"system\":\"10.0.19045\","
    "\"decimal\":\",\",\"spy\":\"1.0.0\"}\r\n";

// ParseJson gives either a value or an error, never both, so each case checks that the value is
// present exactly when the error text is empty.
TEST(SpyJson, ValuesAndRefusals) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Accepted: the smallest 64-bit integer, surrounding spaces, an exponent, and a lone high
    // surrogate before a plain letter. Refused: empty and cut text, a trailing comma, a leading
    // zero, text after the object, a raw tab inside a string, a cut UTF-8 sequence, unknown or
    // short escapes, unquoted keys, a misspelt literal, a point with no digit after it, and 40
    // unclosed brackets.
    const std::vector<Case> cases = {
        {R"({"a":1,"b":[true,false,null],"c":{"d":"x"}})", true},
        {R"(  {"a":-9223372036854775808}  )", true},
        {R"({"a":1.5e3})", true},
        {R"({"a":"\u00e5\ud83d\ude00\ud800x"})", true},
        {"", false},
        {"{", false},
        {R"({"a":1,})", false},
        {R"({"a":01})", false},
        {R"({"a":1} x)", false},
        {R"({"a":"tab	in"})", false},
        {"{\"a\":\"\xC3\"}", false},
        {R"({"a":"\x"})", false},
        {R"({"a":"\u12"})", false},
        {R"({a:1})", false},
        {R"({"a":tru})", false},
        {R"({"a":1.})", false},
        {std::string(40, '['), false},
    };
    for (const Case& c : cases) {
        const JsonParse parse = ParseJson(c.text);
        EXPECT_EQ(parse.value.has_value(), c.ok) << c.text << ": " << parse.error;
        EXPECT_EQ(parse.error.empty(), c.ok) << c.text;
    }
}

// The accessors return nullopt instead of converting when the field has another type, as "f" for
// IntegerAt and "n" for TextAt show.
TEST(SpyJson, ReadsWhatTheTraceHolds) {
    const JsonParse parse = ParseJson(
        R"({"n":-12,"big":92233720368547758070,"f":2.5,"s":"\u00e5\ud83d\ude00\udc00\"","b":true,"d":1,"d":2})");
    ASSERT_TRUE(parse.value) << parse.error;
    const JsonValue& v = *parse.value;
    EXPECT_EQ(v.IntegerAt("n"), -12);
    EXPECT_EQ(v.IntegerAt("big"), std::nullopt); // beyond 64 bits: no integer
    EXPECT_EQ(v.IntegerAt("f"), std::nullopt);
    EXPECT_EQ(v.TextAt("s"), "\xC3\xA5\xF0\x9F\x98\x80\xEF\xBF\xBD\"");
    EXPECT_EQ(v.BooleanAt("b"), true);
    // "d" appears twice and its first value, 1, is the one read.
    EXPECT_EQ(v.IntegerAt("d"), 1);
    EXPECT_EQ(v.TextAt("n"), std::nullopt);
    EXPECT_EQ(v.Find("missing"), nullptr);
}

// Only the start of each error is compared, so a case gives just the part of the message it is
// about.
TEST(SpyTrace, RefusesWhatIsNoTrace) {
    struct Case {
        std::string name, text, error;
    };
    // The long-line case has 3 << 20 = 3 145 728 bytes of x plus the CR, 3 145 729, because the LF
    // ends the line and is not counted. A later part read alone names the first part from its
    // "continued" line's "from", with a .partN removed, as the part 3 case shows. When that line
    // is missing, the error says what such a name looks like.
    const std::vector<Case> cases = {
        {"empty", "", "it holds no complete line"},
        {"only a cut line", "{\"format\":\"drvspy-trace\"", "it holds no complete line"},
        {"another format", "{\"format\":\"other\",\"version\":1}\r\n" + kHeader,
         "its first line does not name the drvspy-trace format"},
        {"a newer version", "{\"format\":\"drvspy-trace\",\"version\":2,\"part\":1}\r\n" + kHeader,
         "it is a trace of format version 2; this DrvSpy reads version 1"},
        {"a later part alone", "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":2}\r\n",
         "it says it is part 2 of a trace where part 1 should follow"},
        {"no header", kFormat + "{\"ev\":\"load\",\"t\":0}\r\n",
         "line 2 should be the trace's header"},
        {"header only cut", kFormat, "it has no header"},
        {"a damaged header", kFormat + "{\"ev\":\"header\",\"pid\":\"x\"}\r\n",
         "line 2, the header: its \"pid\" is no integer"},
        {"garbage for a header", kFormat + "MZ\x90\r\n", "line 2 is no JSON object"},
        {"a first line far too long", std::string(3u << 20, 'x') + "\r\n",
         "line 1 is 3 145 729 bytes long"},
        {"a second part named alone",
         kPart2Format +
             "{\"ev\":\"continued\",\"t\":9,\"from\":\"Pos-1-20261217-090000.drvspy\"}\r\n",
         "it says it is part 2 of a trace where part 1 should follow: DrvSpy report reads a "
         "trace from its first part, Pos-1-20261217-090000.drvspy, and follows its parts"},
        {"a third part named alone",
         "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":3}\r\n"
         "{\"ev\":\"continued\",\"t\":9,\"from\":\"Pos-1-20261217-090000.part2.drvspy\"}\r\n",
         "it says it is part 3 of a trace where part 1 should follow: DrvSpy report reads a "
         "trace from its first part, Pos-1-20261217-090000.drvspy,"},
        {"a later part alone whose next line is lost", kPart2Format,
         "it says it is part 2 of a trace where part 1 should follow: DrvSpy report reads a "
         "trace from its first part (the file without .partN in its name)"},
    };
    for (const Case& c : cases) {
        Trace trace;
        // Refusal comes back through ok and error, not as an exception.
        const TraceReading reading = AppendTracePart(trace, c.text);
        EXPECT_FALSE(reading.ok) << c.name;
        EXPECT_EQ(reading.error.substr(0, c.error.size()), c.error) << c.name;
    }
}

// A damaged line costs that line, not the trace: the report judges the rest
// and names the line.
TEST(SpyTrace, ADamagedLineIsPassedOverAndNamed) {
    // A good call after the damaged line shows that reading goes on past it.
    const std::string call = "{\"ev\":\"call\",\"seq\":1,\"t\":9,\"tid\":7,\"fn\":\"PelvarFree\","
                             "\"args\":{},\"apartment\":\"sta\"}\r\n";
    struct Case {
        std::string name, damaged, why;
    };
    // The 20 MB case has 27 bytes before the run of a, then 20 971 520 bytes of a, the closing
    // quote and brace, and the CR: 20 971 550 in all.
    const std::vector<Case> cases = {
        {"garbage line", "MZ\x90\r\n", "is no JSON object"},
        {"array line", "[1,2]\r\n", "is no JSON object"},
        {"half a line, then the next", "{\"ev\":\"return\",\"seq\":1,\"t\"{\"ev\":\"x\"}\r\n",
         "is no JSON object"},
        {"no event name", "{\"t\":1}\r\n", "has no event name"},
        {"call without seq", "{\"ev\":\"call\",\"fn\":\"PelvarFree\"}\r\n",
         "(call): its \"seq\" is missing"},
        {"wrong type", "{\"ev\":\"call\",\"seq\":\"1\",\"fn\":\"PelvarFree\"}\r\n",
         "(call): its \"seq\" is no integer"},
        {"bad fpu",
         "{\"ev\":\"return\",\"seq\":1,\"fn\":\"PelvarFree\",\"fpu\":{\"x87Before\":"
         "\"027f\",\"x87After\":\"0x037f\",\"mxcsrBefore\":\"0x1f80\","
         "\"mxcsrAfter\":\"0x1f80\"}}\r\n",
         "(return): fpu: its \"x87Before\" is no hex number"},
        {"bad ptrs", "{\"ev\":\"released\",\"count\":1,\"ptrs\":[1]}\r\n",
         "(released): its \"ptrs\" holds something other than strings"},
        {"a line of 20 MB",
         "{\"ev\":\"callbacks\",\"first\":\"" + std::string(20u << 20, 'a') + "\"}\r\n",
         "is 20 971 550 bytes long, far longer than any line of a trace"},
    };
    for (const Case& c : cases) {
        Trace trace;
        // The lines are 1 format, 2 header, 3 damaged, 4 call, so the call keeps its own number 4
        // even though the line before it yields no event.
        const TraceReading reading = AppendTracePart(trace, kFormat + kHeader + c.damaged + call);
        ASSERT_TRUE(reading.ok) << c.name << ": " << reading.error;
        ASSERT_EQ(trace.events.size(), 2u) << c.name; // header, call
        EXPECT_EQ(trace.events[1].line, 4u) << c.name;
        ASSERT_EQ(trace.damaged.size(), 1u) << c.name;
        EXPECT_EQ(trace.damaged[0].line, 3u) << c.name;
        // before is 1, which matches the one event, the header, read ahead of the damaged line.
        EXPECT_EQ(trace.damaged[0].before, 1u) << c.name;
        EXPECT_EQ(trace.damaged[0].why.substr(0, c.why.size()), c.why) << c.name;
        // The report's last row names the damaged line by number with the same reason text.
        const std::vector<CheckResult> rows = CheckTrace(trace);
        EXPECT_NE(rows.back().reason.find("line 3 " + c.why), std::string::npos)
            << c.name << ": " << rows.back().reason;
    }
}

TEST(SpyTrace, AByteOrderMarkIsNamedAndTheTraceRead) {
    Trace trace;
    const TraceReading reading = AppendTracePart(trace, "\xEF\xBB\xBF" + kFormat + kHeader);
    ASSERT_TRUE(reading.ok) << reading.error;
    ASSERT_EQ(trace.damaged.size(), 1u);
    EXPECT_EQ(trace.damaged[0].line, 1u);
    EXPECT_EQ(trace.header.pid, 4711);
}

TEST(SpyTrace, PassesOverWhatANewerStandInAddsAndACutLine) {
    Trace trace;
    // Lines: 1 format, 2 empty, 3 header, 4 load with unknown fields, 5 an unknown event ending in
    // a bare LF, 6 the call, then a return with no line end. The empty line, the unknown event and
    // the cut return give no event, and the cut return sets cutOff.
    const std::string text =
        kFormat + "\r\n" + kHeader +
        "{\"ev\":\"load\",\"t\":0,\"new\":[1,{\"x\":2}]}\r\n"
        "{\"ev\":\"something-new\",\"t\":5}\n"
        "{\"ev\":\"call\",\"seq\":1,\"t\":9,\"tid\":7,\"fn\":\"PelvarLogin\","
        "\"args\":{\"first\":\"*\",\"firstLength\":1},\"apartment\":\"sta\"}\r\n"
        "{\"ev\":\"return\",\"seq\":1,\"t\":12,\"fn\":\"Pelv";
    const TraceReading reading = AppendTracePart(trace, text);
    ASSERT_TRUE(reading.ok) << reading.error;
    EXPECT_TRUE(trace.cutOff);
    ASSERT_EQ(trace.events.size(), 3u); // header, load, call
    EXPECT_EQ(trace.header.program, "C:\\Kassa\\Pos.exe");
    EXPECT_EQ(trace.header.decimal, ',');
    const TraceEvent& call = trace.events[2];
    EXPECT_EQ(call.kind, EventKind::Call);
    EXPECT_EQ(call.line, 6u);
    EXPECT_EQ(call.fn, "PelvarLogin");
    EXPECT_EQ(call.apartment, "sta");
    // LineOf gives the call's raw line back from the trace text, without its CR.
    EXPECT_EQ(LineOf(trace, call).substr(0, 20), "{\"ev\":\"call\",\"seq\":1");
    EXPECT_EQ(LineOf(trace, call).back(), '}'); // no CR
}

TEST(SpyTrace, PartsFollowOneAnother) {
    Trace trace;
    // A "next" event's "to" names the following part, which NextPartName hands out. Once the
    // second part has ended with an end event, there is no next part.
    ASSERT_TRUE(AppendTracePart(trace, kFormat + kHeader +
                                           "{\"ev\":\"next\",\"t\":9,\"to\":\"Pos-1-20261217-"
                                           "090000.part2.drvspy\"}\r\n")
                    .ok);
    EXPECT_EQ(NextPartName(trace), "Pos-1-20261217-090000.part2.drvspy");
    const TraceReading second = AppendTracePart(
        trace, "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":2}\r\n"
               "{\"ev\":\"continued\",\"t\":9,\"from\":\"Pos-1-20261217-090000.drvspy\"}\r\n"
               "{\"ev\":\"end\",\"t\":10,\"freed\":false,\"loaded\":true,\"calls\":0}\r\n");
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(trace.events.back().kind, EventKind::End);
    // Each event keeps the number of the part it came from.
    EXPECT_EQ(trace.events.back().part, 2u);
    EXPECT_EQ(NextPartName(trace), "");
}

TEST(SpyTrace, ANextPartIsOnlyAFileBesideThisOne) {
    // None of these is a plain .drvspy name beside the trace: there are relative and absolute
    // paths, a subfolder, another extension, an extension with no name, an empty name, and a
    // control character once the JSON escape is read.
    const std::vector<std::string> refused = {
        "..\\..\\Windows\\win.ini", "C:\\x.drvspy", "sub/x.drvspy", "x.txt", ".drvspy", "",
        "a\\u0001.drvspy"};
    for (const std::string& name : refused) {
        Trace trace;
        std::string escaped;
        // Backslashes are doubled so that the JSON string reads as the name itself.
        for (char c : name) {
            escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
        // The trace is still read; only the next part's name is withheld.
        ASSERT_TRUE(AppendTracePart(trace, kFormat + kHeader + "{\"ev\":\"next\",\"to\":\"" +
                                               escaped + "\"}\r\n")
                        .ok)
            << name;
        EXPECT_EQ(NextPartName(trace), "") << name;
    }
}

// Parts held as texts, handed over as the tool hands over a file's bytes;
// a part named in throws marks where memory runs out.
class HeldParts : public TraceSource {
public:
    // The first part is held under the empty name, the name under which it is asked for.
    std::map<std::string, std::string> parts; // by name, the first part's empty
    // The default names no held part, so nothing throws unless a test sets this.
    std::string throwsAt = "-";
    // Each entry has the form name@offset.
    std::vector<std::string> asked; // the parts read again, with their offsets

    // A few bytes at a time: lines go across the pieces.
    bool ReadPart(const std::string& name, const std::function<void(std::string_view)>& take,
                  std::string& error) override {
        // Throwing std::bad_alloc here is how a test makes memory run out while that part is read.
        if (name == throwsAt) {
            throw std::bad_alloc();
        }
        const auto part = parts.find(name);
        if (part == parts.end()) {
            // A missing part fails with a system-style message, which ReadTrace puts after "cannot
            // be read: ".
            error = "The system cannot find the file specified.";
            return false;
        }
        const std::string_view text = part->second;
        // Handing over 7 bytes at a time makes most lines span several calls of take, so the
        // reader has to join the pieces itself.
        for (std::size_t at = 0; at < text.size(); at += 7) {
            take(text.substr(at, 7));
        }
        return true;
    }

    std::string ReadPartAgain(const std::string& name, std::size_t offset,
                              std::size_t length) override {
        // The request is logged before the lookup, so even a missing part leaves a record.
        asked.push_back(name + "@" + std::to_string(offset));
        const auto part = parts.find(name);
        // An unknown part gives an empty line rather than a failure.
        return part == parts.end() ? std::string() : part->second.substr(offset, length);
    }
};

const std::string kSecond = "Pos-1-20261217-090000.part2.drvspy";
const std::string kNext = "{\"ev\":\"next\",\"t\":9,\"to\":\"" + kSecond + "\"}\r\n";
const std::string kPart2 = "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":2}\r\n";
// A call that never came back: process gives a FAIL with the lines around it.
const std::string kLastCall = "{\"ev\":\"call\",\"seq\":1,\"t\":10,\"tid\":7,\"fn\":\"PelvarFree\","
                              "\"args\":{},\"apartment\":\"sta\"}";

TEST(SpyTrace, ReadsPartsFromItsSourceAndTheirLinesAgain) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> parts;
        std::size_t events;   // read, header included
        std::string lastPart; // where the last event is
    };
    // In "the next part is none", the named part says it is part 3, not 2. The trace keeps only
    // the first part's header and next line, 2 events, and the bad lines after that are never
    // judged. A part that names itself is read once, which gives header, next and its own next
    // line: 3 events.
    const std::vector<Case> cases = {
        {"one part", {{"", kFormat + kHeader + kLastCall + "\r\n"}}, 2, ""},
        {"two parts",
         {{"", kFormat + kHeader + kNext}, {kSecond, kPart2 + kLastCall + "\r\n"}},
         3,
         kSecond},
        {"the next part is missing", {{"", kFormat + kHeader + kNext}}, 2, ""},
        // The trace ends at its next line.
        {"the next part is none",
         {{"", kFormat + kHeader + kNext},
          {kSecond, "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":3}\r\n" + kLastCall +
                        "\r\n" +
                        "{\"ev\":\"released\",\"t\":1,\"count\":1,\"ptrs\":[\"0x1\"]}\r\n" +
                        "{\"ev\":\"return\",\"seq\":1,\"fn\":\"PelvarFree\",\"fpu\":7}\r\n"}},
         2,
         ""},
        {"a part that names itself",
         {{"", kFormat + kHeader + kNext},
          {kSecond, kPart2 + "{\"ev\":\"next\",\"t\":9,\"to\":\"" + kSecond + "\"}\r\n"}},
         3,
         kSecond},
    };
    for (const Case& c : cases) {
        HeldParts source;
        source.parts = c.parts;
        Trace trace;
        const TraceReading reading = ReadTrace(source, trace);
        ASSERT_TRUE(reading.ok) << c.name << ": " << reading.error;
        ASSERT_EQ(trace.events.size(), c.events) << c.name;
        // After reading, no part text and no per-event store is kept; LineOf fetches lines anew.
        EXPECT_TRUE(trace.parts.empty()) << c.name << ": a part's text kept";
        EXPECT_TRUE(trace.released.empty()) << c.name;
        EXPECT_TRUE(trace.values.empty()) << c.name;
        const TraceEvent& last = trace.events.back();
        const std::string line = LineOf(trace, last);
        // LineOf asks the source again for the event's lineOffset and lineLength, so the last
        // request must name that event's part and offset.
        EXPECT_EQ(line, c.parts.at(c.lastPart).substr(last.lineOffset, last.lineLength)) << c.name;
        EXPECT_EQ(line.substr(0, 6), "{\"ev\":") << c.name;
        EXPECT_EQ(source.asked.back(), c.lastPart + "@" + std::to_string(last.lineOffset))
            << c.name;
    }
}

// The reader holds no line longer than any the stand-in writes, also when
// its bytes come a few at a time; what follows it is read as before.
TEST(SpyTrace, ALongLineInPiecesIsCountedNotHeld) {
    HeldParts source;
    // 2 << 20 bytes of a is more than the reader holds for one line, yet far less than the 20 MB
    // case, and it arrives in 7-byte pieces.
    const std::string longLine =
        "{\"ev\":\"callbacks\",\"first\":\"" + std::string(2u << 20, 'a') + "\"}\r\n";
    source.parts = {{"", kFormat + kHeader + longLine + kLastCall + "\r\n"}};
    Trace trace;
    ASSERT_TRUE(ReadTrace(source, trace).ok);
    ASSERT_EQ(trace.damaged.size(), 1u);
    EXPECT_EQ(trace.damaged[0].line, 3u);
    // The reported length is the line without its LF, with the CR counted.
    EXPECT_EQ(trace.damaged[0].why, "is " +
                                        GroupedNumber(static_cast<long long>(longLine.size() - 1)) +
                                        " bytes long, far longer than any line of a trace");
    ASSERT_EQ(trace.events.size(), 2u);
    EXPECT_EQ(trace.events[1].line, 4u);
    EXPECT_EQ(LineOf(trace, trace.events[1]), kLastCall);
}

TEST(SpyTrace, TheLinesAroundAFindingAreReadAgain) {
    HeldParts source;
    // The second part holds one call with no return, so the process row fails and shows that line.
    source.parts = {{"", kFormat + kHeader + kNext}, {kSecond, kPart2 + kLastCall + "\r\n"}};
    Trace trace;
    ASSERT_TRUE(ReadTrace(source, trace).ok);
    const std::vector<CheckResult> rows = CheckTrace(trace);
    const CheckResult& process = rows.back();
    ASSERT_EQ(process.verdict, Verdict::Fail);
    ASSERT_FALSE(process.observed.empty());
    EXPECT_EQ(process.observed.back(), "> part 2 line 2: " + kLastCall);
}

TEST(SpyTrace, RunningOutOfMemoryIsNoRefusal) {
    struct Case {
        std::string name, throwsAt;
    };
    // With an empty throwsAt the first part throws; with kSecond the throw comes only after the
    // first part has named the next.
    const std::vector<Case> cases = {{"reading the first part", ""},
                                     {"reading a later part", kSecond}};
    for (const Case& c : cases) {
        HeldParts source;
        source.parts = {{"", kFormat + kHeader + kNext}, {kSecond, kPart2}};
        source.throwsAt = c.throwsAt;
        Trace trace;
        const TraceReading reading = ReadTrace(source, trace);
        EXPECT_FALSE(reading.ok) << c.name;
        EXPECT_TRUE(reading.outOfMemory) << c.name;
        // The expected message depends on the pointer width of the running build, 32 or 64 bits.
        EXPECT_EQ(reading.error, TooLargeToRead(static_cast<int>(sizeof(void*) * 8))) << c.name;
    }
    // A source with no parts at all fails on the first part with a plain read error, not as out of
    // memory.
    HeldParts unreadable;
    Trace trace;
    const TraceReading reading = ReadTrace(unreadable, trace);
    EXPECT_FALSE(reading.outOfMemory);
    EXPECT_EQ(reading.error, "cannot be read: The system cannot find the file specified.");
}

TEST(SpyTrace, TheThirtyTwoBitDrvSpyNamesTheSixtyFourBitOne) {
    EXPECT_EQ(TooLargeToRead(64), "the trace is too large to read in this process's memory");
    // Only the 32-bit message points to the 64-bit tool.
    EXPECT_EQ(TooLargeToRead(32), "the trace is too large to read in this process's memory; the "
                                  "64-bit DrvSpy.exe reads it on a 64-bit Windows");
}

} // namespace
