// The technician's page and the export for trace viewers: the export read
// back by the format's rules, a hostile trace that must not get markup into
// the page, and a long trace whose page must stay small.
#include "spy/report/Checks.h"
#include "spy/report/Json.h"
#include "spy/timeline/ChromeTrace.h"
#include "spy/tool/Command.h"
#include "spy/timeline/Escape.h"
#include "spy/timeline/Timeline.h"
#include "spy/timeline/TimelinePage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Ends every line, the last included, with CR LF, the line end the trace writer uses.
std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

// Has no line end of its own; Lines adds it.
const std::string kFormat = "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":1}";

// The default path is already in JSON-escaped form: four backslashes in the source are two in the
// line and one after reading. Callers that pass a path must escape it themselves, as
// HostileSession does.
std::string Header(const std::string& program = "C:\\\\Kassa\\\\Pos.exe") {
    return "{\"ev\":\"header\",\"t\":0,\"program\":\"" + program +
           "\",\"pid\":4711,\"start\":\"2026-12-17T09:00:00Z\",\"bits\":32,\"system\":"
           "\"10.0.19045\",\"decimal\":\",\",\"spy\":\"1.0.0\"}";
}

// Splices fn and args into the line as they are, without escaping. fn must already be valid inside
// a JSON string, and args defaults to an empty object.
std::string Call(long long seq, long long t, long long tid, const std::string& fn,
                 const std::string& args = "{}") {
    return "{\"ev\":\"call\",\"seq\":" + std::to_string(seq) + ",\"t\":" + std::to_string(t) +
           ",\"tid\":" + std::to_string(tid) + ",\"fn\":\"" + fn + "\",\"args\":" + args +
           ",\"apartment\":\"sta\"}";
}

// extra is raw text placed right after the us member, so it must start with a comma when given.
std::string Return(long long seq, long long t, long long tid, const std::string& fn, long long us,
                   const std::string& extra = "") {
    return "{\"ev\":\"return\",\"seq\":" + std::to_string(seq) + ",\"t\":" + std::to_string(t) +
           ",\"tid\":" + std::to_string(tid) + ",\"fn\":\"" + fn +
           "\",\"us\":" + std::to_string(us) + extra + "}";
}

// Reads one part into a fresh Trace. A failed read marks the test failed but still returns what
// was read.
Trace Read(const std::string& text) {
    Trace trace;
    const TraceReading reading = AppendTracePart(trace, text);
    EXPECT_TRUE(reading.ok) << reading.error;
    return trace;
}

// Two threads, one of them calling the driver again from inside a call (a
// callback that asks for the status), a fault, callbacks, a finding of
// each side, PelvarFree and the unload.
std::string Session() {
    // Threads 100 and 300 call the driver; callbacks arrive on 2222. Call 3 runs from 2000 to 2500
    // inside call 2, which runs from 1000 to 9000 on the same thread. Call 4 faults and never
    // returns. Call 5 returns pointer 0x5000 again, held by 3, the reused string. Call 7 is still
    // open at the unload.
    return Lines({
        kFormat,
        Header(),
        "{\"ev\":\"load\",\"t\":0}",
        "{\"ev\":\"watch\",\"releases\":true,\"order\":true}",
        Call(1, 100, 100, "GetCallBack", "{\"callback\":\"0x401000\"}"),
        Return(1, 300, 100, "GetCallBack", 200),
        Call(2, 1000, 100, "PelvarFinishPayment",
             "{\"amount\":1000000,\"amountText\":\"100.0000\",\"trailing\":\"0000000000000000\"}"),
        Call(3, 2000, 100, "PelvarGetOverallStatus", "{\"out\":\"0x7000\",\"outValue\":\"0x0\"}"),
        Return(3, 2500, 100, "PelvarGetOverallStatus", 500,
               ",\"string\":{\"ptr\":\"0x5000\",\"length\":3,\"text\":\"Bra\",\"proper\":true}"),
        "{\"ev\":\"callbacks\",\"t\":5000,\"tid\":2222,\"count\":3,\"first\":\"10,00 kr\","
        "\"last\":\"30,00 kr\",\"firstT\":1100,\"lastT\":4900,\"maxHostUs\":10,\"totalHostUs\":"
        "30,\"afterFree\":0,\"improper\":0,\"released\":0}",
        Return(2, 9000, 100, "PelvarFinishPayment", 8000),
        Call(4, 9500, 300, "PelvarGetMoneyStatus", "{\"out\":\"0x7100\",\"outValue\":\"0x0\"}"),
        "{\"ev\":\"fault\",\"seq\":4,\"t\":9600,\"tid\":300,\"fn\":\"PelvarGetMoneyStatus\","
        "\"code\":\"0xc0000005\",\"name\":\"access violation\",\"address\":\"0x1\",\"module\":"
        "\"MurroTolvane.vendor.dll\",\"offset\":\"0x1a2b\"}",
        Call(5, 9700, 100, "PelvarGetOverallStatus", "{\"out\":\"0x7000\",\"outValue\":\"0x0\"}"),
        Return(5, 9800, 100, "PelvarGetOverallStatus", 100,
               ",\"string\":{\"ptr\":\"0x5000\",\"heldBy\":3,\"length\":3,\"text\":\"Bra\","
               "\"proper\":true}"),
        "{\"ev\":\"callback-fault\",\"t\":9900,\"tid\":2222,\"code\":\"0xc0000005\",\"name\":"
        "\"access violation\",\"address\":\"0x2\",\"module\":\"Pos.exe\",\"offset\":\"0x44\"}",
        Call(6, 10000, 100, "PelvarFree"),
        Return(6, 10100, 100, "PelvarFree", 100),
        "{\"ev\":\"free\",\"seq\":6,\"t\":10100}",
        Call(7, 10200, 300, "PelvarLogout"),
        "{\"ev\":\"unload\",\"t\":11000,\"freed\":true,\"calls\":7,\"unreleased\":0}",
    });
}

// Looks up a member of an object; the result is null when the member is absent.
const JsonValue* Member(const JsonValue& object, const char* name) {
    return object.Find(name);
}

// Checks the export against the event format's own rules: each event's phase, timestamps, pid and
// tid.
TEST(SpyTimelineChrome, TheExportKeepsTheFormatsRules) {
    const Trace trace = Read(Session());
    const std::vector<CheckResult> rows = CheckTrace(trace);
    const std::string text = MakeChromeTrace(trace, rows);
    const JsonParse parse = ParseJson(text);
    ASSERT_TRUE(parse.value) << parse.error;
    const JsonValue* events = Member(*parse.value, "traceEvents");
    ASSERT_TRUE(events && events->type() == JsonValue::Type::Array);

    // One complete event, kept to check later that the slices on each thread nest.
    struct Slice {
        long long ts, dur;
        std::string name;
    };
    std::map<long long, std::vector<Slice>> slices; // by thread
    std::map<std::string, int> phases;
    std::set<long long> named;
    std::vector<std::string> instants;
    // Every event needs a phase, a ts, a tid, and pid 4711, the pid in the header.
    for (const JsonValue& e : events->Items()) {
        const auto ph = e.TextAt("ph");
        ASSERT_TRUE(ph);
        ASSERT_TRUE(e.IntegerAt("ts")) << *ph;
        ASSERT_EQ(e.IntegerAt("pid"), 4711);
        ASSERT_TRUE(e.IntegerAt("tid"));
        ++phases[*ph];
        // Complete events carry a duration that must be present and not negative.
        if (*ph == "X") {
            const auto dur = e.IntegerAt("dur");
            ASSERT_TRUE(dur && *dur >= 0);
            slices[*e.IntegerAt("tid")].push_back(
                {*e.IntegerAt("ts"), *dur, e.TextAt("name").value_or("")});
        } else if (*ph == "M" && e.TextAt("name") == "thread_name") {
            named.insert(*e.IntegerAt("tid"));
        } else if (*ph == "C") {
            const JsonValue* args = e.Find("args");
            ASSERT_TRUE(args && args->type() == JsonValue::Type::Object);
        } else if (*ph == "i") {
            const auto scope = e.TextAt("s");
            ASSERT_TRUE(scope == "t" || scope == "p" || scope == "g");
            instants.push_back(e.TextAt("name").value_or(""));
        } else {
            // Any other phase must be metadata; other M events, besides thread names, are allowed.
            ASSERT_EQ(*ph, "M");
        }
    }
    // Seven calls, the one left open by the unload lasting to the end.
    EXPECT_EQ(phases["X"], 7);
    EXPECT_EQ(phases["C"], 2); // the count and the deposited amount
    // Thread 2222 gets a name too, although it only receives callbacks.
    EXPECT_EQ(named, (std::set<long long>{100, 300, 2222}));
    // Slices of a thread nest: each lies wholly inside the one open around it.
    for (auto& [tid, list] : slices) {
        // Sorts by start and, on equal starts, longest first, so an enclosing slice comes before
        // one that starts at the same moment inside it.
        std::sort(list.begin(), list.end(), [](const Slice& a, const Slice& b) {
            return a.ts != b.ts ? a.ts < b.ts : a.dur > b.dur;
        });
        // A stack of end times for the slices still open. Slices that ended at or before the next
        // start are popped first. The top then must not end before that slice does. Example: call
        // 3 (2000 to 2500) meets call 2's end of 9000 on top, and 2500 is at most 9000.
        std::vector<long long> open; // their ends
        for (const Slice& s : list) {
            while (!open.empty() && open.back() <= s.ts) {
                open.pop_back();
            }
            if (!open.empty()) {
                EXPECT_LE(s.ts + s.dur, open.back()) << s.name << " on thread " << tid;
            }
            open.push_back(s.ts + s.dur);
        }
    }
    // rfind with position 0 only matches at the start, so this tests whether an instant's name
    // begins with the prefix.
    const auto has = [&](const std::string& prefix) {
        return std::any_of(instants.begin(), instants.end(),
                           [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("fault in PelvarGetMoneyStatus"));
    EXPECT_TRUE(has("the POS program's callback faulted"));
    EXPECT_TRUE(has("FAIL strings")) << text; // the reused string
    EXPECT_TRUE(has("PelvarFree"));
    EXPECT_TRUE(has("unload"));
    // The export has to be recognized as an export and not as a page, so each kind of output can
    // be told apart.
    EXPECT_TRUE(IsChromeTraceExport(text));
    EXPECT_FALSE(IsTimelinePage(text));
}

// Texts that try to end a string, an element or an attribute, or to start
// a script, in every place a trace's text reaches the page.
const char* const kHostile = "</title><script>alert(1)</script><img src=x onerror=alert(2)>"
                             "\\\" onmouseover=\\\"alert(3)\\\" ' &amp; \\u2028 \\u0001";

// Puts the hostile text into every field a trace text can fill. It is written with JSON escapes,
// so each line still parses, and reading turns them into double quotes, a line separator and the
// control character 01.
std::string HostileSession() {
    const std::string h = kHostile;
    return Lines({
        kFormat,
        Header("C:\\\\" + h + "\\\\Pos.exe"),
        "{\"ev\":\"load\",\"t\":0}",
        "{\"ev\":\"vendor\",\"t\":10,\"path\":\"" + h +
            "\",\"size\":1,\"sha256\":\"00\",\"fileVersion\":\"" + h +
            "\",\"productVersion\":null,\"bits\":32,\"loadMs\":1}",
        Call(1, 100, 100, h, "{}"),
        Return(1, 200, 100, h, 100),
        Call(2, 300, 100, "PelvarGetOverallStatus", "{\"out\":\"0x7000\",\"outValue\":\"0x0\"}"),
        Return(2, 400, 100, "PelvarGetOverallStatus", 100,
               ",\"string\":{\"ptr\":\"0x5000\",\"length\":3,\"text\":\"" + h +
                   "\",\"proper\":false,\"problem\":\"" + h + "\"}"),
        "{\"ev\":\"callbacks\",\"t\":500,\"tid\":2222,\"count\":1,\"first\":\"" + h +
            "\",\"last\":\"" + h +
            "\",\"firstT\":450,\"lastT\":450,\"maxHostUs\":1,\"totalHostUs\":1,\"afterFree\":1,"
            "\"improper\":1,\"released\":0}",
        "{\"ev\":\"finding\",\"t\":600,\"check\":\"" + h + "\",\"verdict\":\"FAIL\",\"reason\":\"" +
            h + "\"}",
        "{\"ev\":\"fault\",\"seq\":3,\"t\":700,\"tid\":100,\"fn\":\"" + h + "\",\"code\":\"" + h +
            "\",\"name\":\"" + h + "\",\"address\":\"0x1\",\"module\":\"" + h + "\",\"offset\":\"" +
            h + "\"}",
        "{\"ev\":\"spy-error\",\"t\":800,\"what\":\"" + h + "\"}",
    });
}

// Every tag of the page, by name, with the names of its attributes.
std::map<std::string, std::set<std::string>> TagsOf(const std::string& page) {
    // Scans from each '<' to the next '>'. A '<' with no '>' after it is recorded as "(unclosed)",
    // which is not an allowed tag, and scanning stops there.
    std::map<std::string, std::set<std::string>> tags;
    for (std::size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
        std::size_t end = page.find('>', at);
        if (end == std::string::npos) {
            tags["(unclosed)"];
            break;
        }
        std::string tag = page.substr(at + 1, end - at - 1);
        // Comments and the doctype are not tags, so they are skipped.
        if (tag.rfind("!--", 0) == 0 || tag.rfind("!DOCTYPE", 0) == 0) {
            continue;
        }
        // A closing tag is counted under the same name as its opening one.
        if (!tag.empty() && tag[0] == '/') {
            tag.erase(0, 1);
        }
        // The tag name is the leading run of letters and digits, so "td class=..." gives "td".
        std::size_t name = 0;
        while (name < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[name])) != 0)) {
            ++name;
        }
        std::set<std::string>& attributes = tags[tag.substr(0, name)];
        // Attribute names outside their quoted values.
        bool quoted = false;
        std::string word;
        for (std::size_t i = name; i < tag.size(); ++i) {
            const char c = tag[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && c == '=') {
                attributes.insert(word);
                word.clear();
            } else if (!quoted &&
                       (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':')) {
                word += c;
            } else if (!quoted) {
                word.clear();
            }
        }
    }
    return tags;
}

TEST(SpyTimelinePage, AHostileTracePutsNoMarkupIntoThePage) {
    const Trace trace = Read(HostileSession());
    const std::vector<CheckResult> rows = CheckTrace(trace);
    // The shown file name carries markup as well, so the page's own title and heading are tested
    // too.
    const std::string page = MakeTimelinePage(trace, rows, "DrvSpy test", "<b>trace</b>.drvspy");
    // Any tag outside this list, such as script or img, fails the test by name.
    const std::set<std::string> allowed = {
        "html", "head",  "meta", "title", "style",   "body",     "h1",  "h2", "p",  "span",
        "b",    "table", "tr",   "td",    "details", "summary",  "pre", "ul", "li", "svg",
        "g",    "rect",  "line", "text",  "polygon", "polyline", "div", "i",  "br"};
    // Attribute names the page may use. Any event handler such as onerror or onmouseover is
    // outside the list.
    const std::set<std::string> attributes = {"lang",
                                              "charset",
                                              "http-equiv",
                                              "content",
                                              "class",
                                              "xmlns",
                                              "width",
                                              "height",
                                              "viewBox",
                                              "x",
                                              "y",
                                              "x1",
                                              "y1",
                                              "x2",
                                              "y2",
                                              "fill",
                                              "stroke",
                                              "shape-rendering",
                                              "text-anchor",
                                              "points",
                                              "stroke-width",
                                              "stroke-dasharray",
                                              "stroke-opacity",
                                              "fill-opacity",
                                              "style"};
    for (const auto& [tag, names] : TagsOf(page)) {
        EXPECT_TRUE(allowed.count(tag)) << "<" << tag << "> in the page";
        for (const std::string& name : names) {
            EXPECT_TRUE(attributes.count(name)) << name << "= on <" << tag << ">";
        }
    }
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    // The control character 01 must not reach the page. The escape test shows HtmlEscaped
    // replacing it with U+FFFD.
    EXPECT_EQ(page.find('\x01'), std::string::npos);
    // The texts are there, as text: the technician sees what the trace says.
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // The trace's own "&amp;" is escaped once, to "&amp;amp;", and the apostrophe becomes &#39;.
    // The text is shown as written, not read as markup.
    EXPECT_NE(page.find("&quot; onmouseover=&quot;alert(3)&quot; &#39; &amp;amp;"),
              std::string::npos);

    // The export of the same trace reads back to the same texts.
    const JsonParse parse = ParseJson(MakeChromeTrace(trace, rows));
    ASSERT_TRUE(parse.value) << parse.error;
    // The same trace and rows give the same export. This second copy is searched as raw text,
    // while the parsed copy is checked for its values.
    const std::string text = MakeChromeTrace(trace, rows);
    EXPECT_EQ(text.find("</script"), std::string::npos);
    bool found = false;
    for (const JsonValue& e : parse.value->Find("traceEvents")->Items()) {
        // Call 1 was made at t 100 on thread 100 with the hostile text as its function name, so
        // its slice is found by those three values.
        if (e.TextAt("ph") == "X" && e.IntegerAt("tid") == 100 && e.IntegerAt("ts") == 100) {
            found = true;
            EXPECT_EQ(e.TextAt("name"), "</title><script>alert(1)</script><img src=x "
                                        "onerror=alert(2)>\" onmouseover=\"alert(3)\" ' &amp; "
                                        "\xE2\x80\xA8 \x01");
        }
    }
    EXPECT_TRUE(found);
}

// Checks that every row is shown on the page and that the timeline holds marks from both sides.
TEST(SpyTimelinePage, ShowsEveryRowAndTheMarksOfBothSides) {
    const Trace trace = Read(Session());
    const std::vector<CheckResult> rows = CheckTrace(trace);
    const std::string page = MakeTimelinePage(trace, rows, "DrvSpy test", "a.drvspy");
    ASSERT_TRUE(IsTimelinePage(page));
    EXPECT_FALSE(IsChromeTraceExport(page));
    for (const CheckResult& row : rows) {
        // Every row appears in a check cell under its own name, with its reason escaped the same
        // way HtmlEscaped does it.
        EXPECT_NE(page.find("<td class=\"check\">" + row.name + "</td>"), std::string::npos)
            << row.name;
        EXPECT_NE(page.find(HtmlEscaped(row.reason)), std::string::npos) << row.name;
    }
    const Timeline timeline = MakeTimeline(trace, rows, kTimelineColumns);
    // Two lanes, for threads 100 and 300; the callback thread 2222 gets no lane. Thread 100 made
    // calls 1, 2, 3, 5 and 6, five bars, few enough to be drawn one per call.
    ASSERT_EQ(timeline.lanes.size(), 2u);
    EXPECT_EQ(timeline.lanes[0].tid, 100);
    EXPECT_EQ(timeline.lanes[0].bars.size(), 5u);
    EXPECT_FALSE(timeline.lanes[0].aggregated);
    std::set<Side> sides;
    for (const Mark& mark : timeline.marks) {
        sides.insert(mark.side);
    }
    EXPECT_TRUE(sides.count(Side::Driver));
    EXPECT_TRUE(sides.count(Side::PosProgram));
    std::vector<std::string> life;
    // Life marks come in trace order: the load at 0, PelvarFree's free event at 10100, the unload
    // at 11000.
    for (const LifeMark& mark : timeline.life) {
        life.push_back(mark.label);
    }
    EXPECT_EQ(life, (std::vector<std::string>{"load", "PelvarFree", "unload"}));
    // The callbacks line says count 3, and that count is taken as the total.
    EXPECT_EQ(timeline.callbackCount, 3);
}

// A day of sales on thirty threads, more calls than the page has pixels:
// the page is drawn per column and stays small, also when every lane is busy.
TEST(SpyTimelinePage, ALongTraceIsDrawnPerColumnAndStaysSmall) {
    // 100000 calls back to back, 150 long each, spread round-robin over 30 threads; every seventh
    // call is PelvarFinishPayment.
    std::string text = Lines({kFormat, Header(), "{\"ev\":\"load\",\"t\":0}"});
    constexpr long long kCalls = 100000;
    // Status texts as long as a hover shows, a fault in every column: the
    // most a page holds per column.
    const std::string kLongStatus(300, 'x');
    long long t = 100;
    for (long long seq = 1; seq <= kCalls; ++seq) {
        // seq % 30 gives thread ids 100 to 129, so each thread makes about 3333 calls.
        const long long tid = 100 + seq % 30;
        const char* fn = seq % 7 == 0 ? "PelvarFinishPayment" : "PelvarGetOverallStatus";
        text += Call(seq, t, tid, fn, "{\"out\":\"0x7000\",\"outValue\":\"0x0\"}") + "\r\n";
        t += 150;
        // The pointer text is "0x" followed by 5000 + seq in decimal, so no two calls return the
        // same pointer.
        text += Return(seq, t, tid, fn, 150,
                       ",\"string\":{\"ptr\":\"0x" + std::to_string(5000 + seq) +
                           "\",\"length\":300,\"text\":\"" + kLongStatus + "\",\"proper\":true}") +
                "\r\n";
        // A callbacks line every 1000 calls, each with count 5: 100 lines and 500 callbacks, the
        // callbackCount expected at the end.
        if (seq % 1000 == 0) {
            text += "{\"ev\":\"callbacks\",\"t\":" + std::to_string(t) +
                    ",\"tid\":2222,\"count\":5,\"first\":\"1,00\",\"last\":\"5,00\",\"firstT\":" +
                    std::to_string(t) + ",\"lastT\":" + std::to_string(t) +
                    ",\"maxHostUs\":1,\"totalHostUs\":5,\"afterFree\":0,\"improper\":0,"
                    "\"released\":0}\r\n";
        }
        // A fault on thread 1 every 100 calls, 1000 faults in all, far more than the page has
        // columns.
        if (seq % 100 == 0) {
            text += "{\"ev\":\"fault\",\"seq\":" + std::to_string(seq) +
                    ",\"t\":" + std::to_string(t) +
                    ",\"tid\":1,\"fn\":\"PelvarLogin\",\"code\":\"0xc0000005\",\"name\":\"access "
                    "violation\",\"address\":\"0x1\",\"module\":null}\r\n";
        }
    }
    // The unload comes 10 after the last return, so no call is left open.
    text += "{\"ev\":\"unload\",\"t\":" + std::to_string(t + 10) +
            ",\"freed\":false,\"calls\":100000,\"unreleased\":0}\r\n";
    const Trace trace = Read(text);
    const std::vector<CheckResult> rows = CheckTrace(trace);
    const std::string page = MakeTimelinePage(trace, rows, "DrvSpy test", "day.drvspy");
    // 4u << 20 is 4194304 bytes, 4 MiB. The trace itself is far larger, since each return carries
    // 300 characters of text.
    EXPECT_LT(page.size(), 4u << 20) << "the trace is " << text.size() << " bytes";

    const Timeline timeline = MakeTimeline(trace, rows, kTimelineColumns);
    // The number of lanes is capped at kMaxLanes, and the last lane, with tid 0, takes the threads
    // beyond the busiest.
    ASSERT_EQ(timeline.lanes.size(), kMaxLanes);
    EXPECT_EQ(timeline.lanes.back().tid, 0); // the threads beyond the busiest share a lane
    std::size_t calls = 0;
    for (const Lane& lane : timeline.lanes) {
        // Every lane is drawn per column, with at most one bar per column. The calls counted in
        // its bars add up to the lane's calls, and the lanes add up to all 100000, so no call is
        // lost when calls are grouped by column.
        EXPECT_TRUE(lane.aggregated);
        EXPECT_LE(lane.bars.size(), kTimelineColumns);
        calls += lane.calls;
        std::size_t inBars = 0;
        for (const LaneBar& bar : lane.bars) {
            inBars += bar.calls;
        }
        EXPECT_EQ(inBars, lane.calls) << lane.name;
    }
    EXPECT_EQ(calls, static_cast<std::size_t>(kCalls));
    EXPECT_EQ(timeline.callbackCount, kCalls / 1000 * 5);
    // The 1000 faults and the findings are reduced to at most three marks per column.
    EXPECT_LE(timeline.marks.size(), 3 * kTimelineColumns);
}

TEST(SpyTimelineEscape, TextsAreEscapedForHtmlAndJson) {
    struct Case {
        std::string text, html, json;
    };
    const Case cases[] = {
        {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&#39;", "\"a\\u003cb\\u003e\\u0026\\\"'\""},
        {"\x01\x7f", "\xEF\xBF\xBD\xEF\xBF\xBD", "\"\\u0001\x7f\""},
        {"\xC3\xA5 \xE2\x80\xA8", "\xC3\xA5 \xE2\x80\xA8", "\"\xC3\xA5 \\u2028\""},
        {"\xC3(\xED\xA0\x80", "\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "\"\\ufffd(\\ufffd\\ufffd\\ufffd\""},
        {"tab\tline\n\\", "tab\tline\n\\", "\"tab\\tline\\n\\\\\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HtmlEscaped(c.text), c.html) << c.text;
        EXPECT_EQ(JsonQuoted(c.text), c.json) << c.text;
        // Whatever the input bytes, the quoted form must parse back as JSON.
        EXPECT_TRUE(ParseJson(JsonQuoted(c.text)).value) << c.text;
    }
}

// The decimal sign is a comma or a point, and a space or a point can separate thousands. "1.234,5"
// and "EUR 1 234.50" both give 1234.5, and a text with no digits gives 0.
TEST(SpyTimelineAmount, DepositedAmountsReadWithEitherSeparator) {
    EXPECT_DOUBLE_EQ(AmountOf("370,00 kr"), 370.0);
    EXPECT_DOUBLE_EQ(AmountOf("EUR 1 234.50"), 1234.5);
    EXPECT_DOUBLE_EQ(AmountOf("1.234,5"), 1234.5);
    EXPECT_DOUBLE_EQ(AmountOf("kr"), 0.0);
}

} // namespace

namespace {

TEST(SpyTimelineCommand, ReportTakesAPageAndExportAFileForViewers) {
    // report accepts both --html and --junit with their paths; export takes the viewer file after
    // --chrome.
    const SpyCommandParse both =
        ParseSpyCommand({"report", "a.drvspy", "--html", "a.html", "--junit", "a.xml"});
    ASSERT_TRUE(both.command) << both.error;
    EXPECT_EQ(both.command->html, "a.html");
    EXPECT_EQ(both.command->junit, "a.xml");
    const SpyCommandParse exported = ParseSpyCommand({"export", "a.drvspy", "--chrome", "a.json"});
    ASSERT_TRUE(exported.command) << exported.error;
    EXPECT_EQ(exported.command->kind, SpyCommand::Kind::Export);
    EXPECT_EQ(exported.command->chrome, "a.json");
    // Each refused command line yields no command and exactly this message: an option given twice,
    // an option with no path, an export with no --chrome or no trace file, and --html, which
    // export does not accept.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"report", "a.drvspy", "--html", "a.html", "--html", "b.html"}, "--html is given twice"},
        {{"report", "a.drvspy", "--html"}, "--html needs a path after it"},
        {{"export", "a.drvspy"}, "export needs --chrome FILE: the file for the trace viewer"},
        {{"export", "--chrome", "a.json"}, "export needs a trace file"},
        {{"export", "a.drvspy", "--html", "a.html"}, "unknown option '--html' for export"},
    };
    for (const auto& [args, error] : refused) {
        const SpyCommandParse parse = ParseSpyCommand(args);
        EXPECT_FALSE(parse.command) << error;
        EXPECT_EQ(parse.error, error);
    }
}

} // namespace
