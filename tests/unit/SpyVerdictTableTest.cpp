// Small traces, each with the verdict of every row the report must give: the
// side named must be the side that broke the contract, and nothing the file
// does not show is claimed.
#include "spy/report/Checks.h"
#include "spy/report/Listing.h"
#include "spy/report/ReportText.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A call's time is seq * 1000 µs after the header's start, so call 4 is at 4000 µs; the thread
// defaults to 100.
std::string Call(int seq, const std::string& fn, const std::string& args = "{}", int tid = 100) {
    return "{\"ev\":\"call\",\"seq\":" + std::to_string(seq) +
           ",\"t\":" + std::to_string(seq * 1000) + ",\"tid\":" + std::to_string(tid) +
           ",\"fn\":\"" + fn + "\",\"args\":" + args + ",\"apartment\":\"sta\"}";
}

// A return comes 500 µs after its call and reports us, the time spent in the call, 50 by default.
// extra is spliced in before the closing brace and must begin with a comma.
std::string Return(int seq, const std::string& fn, const std::string& extra = "", long long us = 50,
                   int tid = 100) {
    return "{\"ev\":\"return\",\"seq\":" + std::to_string(seq) +
           ",\"t\":" + std::to_string(seq * 1000 + 500) + ",\"tid\":" + std::to_string(tid) +
           ",\"fn\":\"" + fn + "\",\"us\":" + std::to_string(us) + extra + "}";
}

// A fault lands 400 µs after its call, on thread 100, in the vendor's module at the given offset.
std::string Fault(int seq, const std::string& fn, const std::string& code, const std::string& name,
                  const std::string& offset) {
    return "{\"ev\":\"fault\",\"seq\":" + std::to_string(seq) +
           ",\"t\":" + std::to_string(seq * 1000 + 400) + ",\"tid\":100,\"fn\":\"" + fn +
           "\",\"code\":\"" + code + "\",\"name\":\"" + name +
           "\",\"address\":\"0x1\",\"module\":\"MurroTolvane.vendor.dll\",\"offset\":\"" + offset +
           "\"}";
}

// The length field is the text's byte count; more adds fields such as heldBy before the closing
// brace.
std::string String(const std::string& ptr, const std::string& text, const std::string& more = "") {
    return ",\"string\":{\"ptr\":\"" + ptr + "\",\"length\":" + std::to_string(text.size()) +
           ",\"text\":\"" + text + "\",\"proper\":true" + more + "}";
}

const std::string kEmptyOut = "{\"out\":\"0x7000\",\"outValue\":\"0x00000000\"}";
// "trailing" holds the eight bytes after the amount, all zero here; a test below puts other bytes
// there.
const std::string kPayment =
    "{\"amount\":1000000,\"amountText\":\"100.0000\",\"trailing\":\"0000000000000000\"}";
const std::string kWatch = "{\"ev\":\"watch\",\"releases\":true,\"order\":true}";
// Its module is Pos.exe, so the fault belongs to the POS program's own callback and not to the
// driver.
const std::string kCallbackFault =
    "{\"ev\":\"callback-fault\",\"t\":3200,\"tid\":100,\"code\":\"0xc0000005\",\"name\":"
    "\"access violation\",\"address\":\"0x2\",\"module\":\"Pos.exe\",\"offset\":\"0x44\"}";

// A session of a stand-in that records the order of release and reuse,
// in which both sides keep the contract.
Lines Session() {
    // Both strings handed out by calls 3 and 5 are in the released line before PelvarFree, and the
    // unload counts 6 calls with none unreleased. This consistent trace is the base every case
    // changes, and it alone gives all 12 rows a pass.
    return {
        "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":1}",
        "{\"ev\":\"header\",\"t\":0,\"program\":\"C:\\\\Kassa\\\\Pos.exe\",\"pid\":4711,"
        "\"start\":\"2026-12-17T09:00:00Z\",\"bits\":32,\"system\":\"10.0.19045\","
        "\"decimal\":\",\",\"spy\":\"1.0.0\",\"created\":134103347990000000}",
        "{\"ev\":\"load\",\"t\":0}",
        "{\"ev\":\"vendor\",\"t\":10,\"path\":\"C:\\\\Kassa\\\\MurroTolvane.vendor.dll\","
        "\"size\":123456,\"sha256\":\"ab\",\"fileVersion\":\"2.1.0.7\",\"productVersion\":\"2.1\","
        "\"bits\":32,\"loadMs\":1}",
        kWatch,
        Call(1, "GetCallBack", "{\"callback\":\"0x401000\"}"),
        Return(1, "GetCallBack"),
        Call(2, "PelvarLogin",
             "{\"first\":\"*\",\"firstLength\":1,\"second\":\"*\",\"secondLength\":1}"),
        Return(2, "PelvarLogin", ",\"result\":1"),
        Call(3, "PelvarGetOverallStatus", kEmptyOut),
        Return(3, "PelvarGetOverallStatus", String("0x1000", "Inloggad")),
        Call(4, "PelvarFinishPayment", kPayment),
        "{\"ev\":\"callbacks\",\"t\":4800,\"tid\":2222,\"count\":3,\"first\":\"10,00 kr\","
        "\"last\":\"30,00 kr\",\"maxHostUs\":120,\"totalHostUs\":300,\"afterFree\":0,"
        "\"improper\":0,\"released\":0}",
        Return(4, "PelvarFinishPayment"),
        Call(5, "PelvarGetMoneyStatus", kEmptyOut),
        Return(5, "PelvarGetMoneyStatus", String("0x2000", "50:O12,100:L3,;")),
        "{\"ev\":\"released\",\"t\":6000,\"count\":2,\"ptrs\":[\"0x1000\",\"0x2000\"]}",
        Call(6, "PelvarFree"),
        Return(6, "PelvarFree"),
        "{\"ev\":\"free\",\"seq\":6,\"t\":6500}",
        "{\"ev\":\"unload\",\"t\":7000,\"freed\":true,\"calls\":6,\"unreleased\":0}",
    };
}

// Finds the first line that begins with prefix. On a miss it records a test failure and returns
// the size, one past the end.
std::size_t IndexOf(const Lines& lines, const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) {
            return i;
        }
    }
    ADD_FAILURE() << "no line " << prefix;
    return lines.size();
}

void Replace(Lines& l, const std::string& prefix, std::vector<std::string> with) {
    const std::size_t at = IndexOf(l, prefix);
    // A missing prefix leaves the lines as they are, since the failure is already recorded. An
    // empty with removes the line.
    if (at < l.size()) {
        l.erase(l.begin() + static_cast<std::ptrdiff_t>(at));
        l.insert(l.begin() + static_cast<std::ptrdiff_t>(at), with.begin(), with.end());
    }
}

void Before(Lines& l, const std::string& prefix, std::vector<std::string> lines) {
    const std::size_t at = IndexOf(l, prefix);
    // When the prefix is missing, the lines go at the end.
    l.insert(l.begin() + static_cast<std::ptrdiff_t>(at), lines.begin(), lines.end());
}

// Keeps the lines up to and with the one that starts with prefix.
void CutAfter(Lines& l, const std::string& prefix) {
    l.resize(IndexOf(l, prefix) + 1);
}

const std::string kUnload = "{\"ev\":\"unload\"";
const std::string kFree = "{\"ev\":\"free\"";
const std::string kReleased = "{\"ev\":\"released\"";
// 09:00:25.004, 25 s after call 4 began.
const long long kStartUs = 1797498000LL * 1'000'000;

struct Case {
    const char* name;
    std::function<void(Lines&)> change;
    // One letter per row in the report's order: P pass, W warn, F fail, N not seen.
    const char* verdicts;
    // A row name may appear more than once, each time with another part that its reason must hold.
    std::vector<std::pair<const char*, std::string>> says = {}; // row, a part of its reason
    // The default life reads the trace as that of an ended program. The cases whose first value is
    // true are read as still running, at the time given second.
    TraceLife life = {};
    // When empty, the summary is not checked.
    std::string summary = {}; // the start of the summary
};

// Skip falls through to the 'S' after the switch, which no case expects.
char Letter(Verdict verdict) {
    switch (verdict) {
    case Verdict::Pass:
        return 'P';
    case Verdict::Warn:
        return 'W';
    case Verdict::Fail:
        return 'F';
    case Verdict::NotSeen:
        return 'N';
    case Verdict::Skip:
        break;
    }
    return 'S';
}

// As the cases show, commands is the first row, strings the second, callbacks the fourth,
// host-release the seventh, host-callback the tenth and process the last. For example, the fault
// case gives F first and the held pointer gives F second.
TEST(SpyVerdictTable, EachTraceGivesTheVerdictsOfEveryRow) {
    const std::vector<Case> cases = {
        {"both sides keep the contract",
         [](Lines&) {},
         "PPPPPPPPPPPP",
         {},
         {},
         "both sides keep the contract"},
        // The host released call 3's string before the driver handed out the
        // same address again; the coalesced released line came later.
        {"released line after the next return of the same pointer",
         [](Lines& l) {
             // Call 5 now returns 0x1000, the address call 3 returned. Since the released line
             // lists 0x1000 twice, both hand-outs count as released and no row objects.
             Replace(l, Return(5, "PelvarGetMoneyStatus", String("0x2000", "50:O12,100:L3,;")),
                     {Return(5, "PelvarGetMoneyStatus", String("0x1000", "50:O12,100:L3,;"))});
             Replace(l, kReleased,
                     {"{\"ev\":\"released\",\"t\":6000,\"count\":2,\"ptrs\":[\"0x1000\","
                      "\"0x1000\"]}"});
         },
         "PPPPPPPPPPPP"},
        {"a pointer the stand-in saw still held",
         [](Lines& l) {
             // heldBy 3 marks the string as call 3's allocation still held, and the strings row
             // fails the driver for it. 09:00:00.005 is call 5's return at 5500 µs, shown in whole
             // milliseconds.
             Replace(l, Return(5, "PelvarGetMoneyStatus", String("0x2000", "50:O12,100:L3,;")),
                     {Return(5, "PelvarGetMoneyStatus",
                             String("0x1000", "50:O12,100:L3,;", ",\"heldBy\":3"))});
         },
         "PFPPPPPPPPPP",
         {{"strings", "the same allocation that PelvarGetOverallStatus (call 3) returned, not yet "
                      "released: the POS program would free it twice [call 5, thread 100, "
                      "09:00:00.005 UTC]"}},
         {},
         "the driver breaks the contract"},
        {"a held pointer after a watch gap",
         [](Lines& l) {
             // With a watch gap before call 5, releases through Dev.dll may have gone unseen, so
             // the same held pointer only warns.
             Before(l, Call(5, "PelvarGetMoneyStatus", kEmptyOut),
                    {"{\"ev\":\"watch-gap\",\"t\":4900,\"module\":\"Dev.dll\",\"why\":\"its "
                     "import table is read-only\"}"});
             Replace(l, Return(5, "PelvarGetMoneyStatus", String("0x2000", "50:O12,100:L3,;")),
                     {Return(5, "PelvarGetMoneyStatus",
                             String("0x1000", "50:O12,100:L3,;", ",\"heldBy\":3"))});
         },
         "PWPPPPPPPPPP",
         {{"strings", "but the releases of Dev.dll were not watched (its import table is "
                      "read-only)"}}},
        {"a missing vendor's driver, then the unload",
         [](Lines& l) {
             // Keeps the format, header and load lines and drops the vendor line and every call.
             l.resize(3);
             l.push_back("{\"ev\":\"vendor-missing\",\"t\":3,\"path\":\"C:\\\\K\\\\MurroTolvane."
                         "vendor.dll\",\"error\":\"The system cannot find the file specified.\"}");
             // The unload still counts 5 calls. With the driver missing, only the process row is
             // judged (P), and every other row is not seen.
             l.push_back("{\"ev\":\"unload\",\"t\":9,\"freed\":false,\"calls\":5}");
         },
         "NNNNNNNNNNNP",
         {{"host-release", "the vendor's driver was missing: the 5 calls the POS program made did "
                           "nothing, so no side is judged on them or on the unload"}},
         {},
         "the vendor's driver was missing: the POS program's calls did nothing"},
        {"a fault and a call of 2.5 s",
         [](Lines& l) {
             // 2 500 000 µs is 2 500 ms, over the 2 000 ms bound the commands row names; the
             // summary shows it as 2.5 s.
             Replace(l, Return(2, "PelvarLogin", ",\"result\":1"),
                     {Return(2, "PelvarLogin", ",\"result\":1", 2'500'000)});
             // The fault takes the place of call 4's return, and its time of 4400 µs prints as
             // 09:00:00.004. The process row still passes, since the program went on.
             Replace(l, Return(4, "PelvarFinishPayment"),
                     {Fault(4, "PelvarFinishPayment", "0xc0000005", "access violation", "0x1a2b")});
         },
         "FPPPPPPPPPPP",
         {{"commands", "PelvarFinishPayment: access violation (0xc0000005) at "
                       "MurroTolvane.vendor.dll+0x1a2b [call 4, thread 100, 09:00:00.004 UTC]; "
                       "PelvarLogin took 2 500 ms (more than 2 000 ms)"},
          {"process", "PelvarFinishPayment (call 4) was left by a fault of the driver, and the "
                      "program went on"}},
         {},
         "the driver breaks the contract; the POS program waited 2.5 s in PelvarLogin (call 2)"},
        {"two different faults",
         [](Lines& l) {
             // Two faults in one trace are both listed in the commands row, joined by "; " in call
             // order.
             Replace(
                 l, Return(3, "PelvarGetOverallStatus", String("0x1000", "Inloggad")),
                 {Fault(3, "PelvarGetOverallStatus", "0xc0000005", "access violation", "0x10")});
             Replace(l, Return(4, "PelvarFinishPayment"),
                     {Fault(4, "PelvarFinishPayment", "0xc0000094", "integer division by zero",
                            "0x20")});
         },
         "FPPPPPPPPPPP",
         {{"commands", "PelvarGetOverallStatus: access violation (0xc0000005) at "
                       "MurroTolvane.vendor.dll+0x10 [call 3"},
          {"commands", "; PelvarFinishPayment: integer division by zero (0xc0000094) at "
                       "MurroTolvane.vendor.dll+0x20 [call 4"}}},
        {"a byte-order mark",
         [](Lines& l) { l[0] = "\xEF\xBB\xBF" + l[0]; },
         "PPPPPPPPPPPW",
         {{"process", "line 1 starts with a byte-order mark"}}},
        {"one damaged line in the middle",
         [](Lines& l) {
             Replace(l, Return(2, "PelvarLogin", ",\"result\":1"),
                     {"{\"ev\":\"return\",\"seq\":2,\"t\":25\x01"});
         },
         "PPPPPPPPPPPW",
         {{"process", "PelvarLogin (call 2) has no return line, yet thread 100 called again after "
                      "it: its return may be the damaged line 9"},
          {"process", "line 9 is no JSON object"}}},
        {"a live trace waiting 25 s in a call",
         [](Lines& l) { CutAfter(l, Call(4, "PelvarFinishPayment", kPayment)); },
         "PPNNPNNPPNPW",
         {{"process", "the program is still running; waiting in PelvarFinishPayment (call 4) for "
                      "25 s"},
          {"host-release", "the program is still running"}},
         {true, kStartUs + 4000 + 25'000'000},
         "the program is still running; the POS program waited 25 s in PelvarFinishPayment (call "
         "4)"},
        {"the same trace whose program is gone",
         [](Lines& l) { CutAfter(l, Call(4, "PelvarFinishPayment", kPayment)); },
         "PPNNPNNPPNPF",
         {{"process", "the program ended inside PelvarFinishPayment (call 4, thread 100), or just "
                      "after it returned"}}},
        {"a live trace between calls",
         [](Lines& l) {
             // Cut between calls and given as running at 60 s: no call waits, so the process row
             // and the one before it are not seen.
             CutAfter(l, Return(3, "PelvarGetOverallStatus", String("0x1000", "Inloggad")));
         },
         "PPNNPNNPPNNN",
         {{"process", "the program is still running"}},
         {true, kStartUs + 60'000'000}},
        {"a late callback, then the library loaded again",
         [](Lines& l) {
             // After PelvarFree two callbacks still come (afterFree 2), so callbacks fails. The
             // host then loads the library again, makes calls 7 and 8, and the trace closes with
             // an end event instead of an unload.
             Replace(l, kUnload,
                     {"{\"ev\":\"callbacks\",\"t\":6800,\"tid\":2222,\"count\":2,\"afterFree\":2}",
                      "{\"ev\":\"host-unload\",\"t\":6900,\"tid\":100,\"freed\":true}",
                      Call(7, "GetCallBack", "{\"callback\":\"0x401000\"}"),
                      Return(7, "GetCallBack"), Call(8, "PelvarFree"), Return(8, "PelvarFree"),
                      "{\"ev\":\"free\",\"seq\":8,\"t\":8600}",
                      "{\"ev\":\"host-unload\",\"t\":8700,\"tid\":100,\"freed\":true}",
                      "{\"ev\":\"end\",\"t\":9000,\"freed\":true,\"loaded\":true,\"calls\":8,"
                      "\"unreleased\":0}"});
         },
         "PPPFPPPPPPPP",
         {{"callbacks", "called back 2 times after PelvarFree had returned"}},
         {},
         "the driver breaks the contract"},
        {"the host unloads without PelvarFree, the stand-in's end says loaded",
         [](Lines& l) {
             // With call 6, its return and the free removed, the host unloads with freed false
             // while the end event still says loaded, so host-release fails against the POS
             // program.
             Replace(l, Call(6, "PelvarFree"), {});
             Replace(l, Return(6, "PelvarFree"), {});
             Replace(l, kFree, {});
             Replace(l, kUnload,
                     {"{\"ev\":\"host-unload\",\"t\":6900,\"tid\":100,\"freed\":false}",
                      "{\"ev\":\"end\",\"t\":9000,\"freed\":false,\"loaded\":true,\"calls\":5,"
                      "\"unreleased\":0}"});
         },
         "PPPPPNFPPPPP",
         {{"host-release", "the library was unloaded without PelvarFree"}},
         {},
         "the POS program breaks the contract"},
        {"the POS program's callback faults, the program goes on",
         [](Lines& l) {
             // Call 20 gets no return, and the callback fault right after it accounts for that.
             // Process therefore passes while host-callback fails.
             Before(l, Call(3, "PelvarGetOverallStatus", kEmptyOut),
                    {Call(20, "PelvarReBegin"), kCallbackFault});
         },
         "PPPPPPPPPFPP",
         {{"host-callback", "the POS program's callback faulted on the driver's thread 100: "
                            "access violation (0xc0000005) at Pos.exe+0x44, inside PelvarReBegin "
                            "(call 20)"},
          {"callbacks", "the POS program's own callback faulted (see host-callback)"},
          {"process", "PelvarReBegin (call 20) was left by a fault in the POS program's own "
                      "callback, and the program went on"}}},
        {"the POS program's callback faults, the program dies of it",
         [](Lines& l) {
             // Nothing follows the callback fault, and the default life reads the program as
             // ended, so the process row fails as well.
             CutAfter(l, Return(2, "PelvarLogin", ",\"result\":1"));
             l.push_back(Call(20, "PelvarReBegin"));
             l.push_back(kCallbackFault);
         },
         "PNNPPNNPPFNF",
         {{"process", "the program ended inside PelvarReBegin (call 20, thread 100) after a fault "
                      "in the POS program's own callback on the driver's thread 100"}}},
        {"cut after a call whose return may be waiting",
         [](Lines& l) { CutAfter(l, Call(6, "PelvarFree")); },
         "PPPPPNNPPPPF",
         {{"process", "the program ended inside PelvarFree (call 6, thread 100), or just after it "
                      "returned"}}},
        {"ended from inside while a call waits",
         [](Lines& l) {
             // An end event written after a call that never returned turns the seventh row into a
             // warning; process still fails.
             CutAfter(l, Call(6, "PelvarFree"));
             l.push_back("{\"ev\":\"end\",\"t\":9000,\"freed\":false,\"loaded\":true,\"calls\":6}");
         },
         "PPPPPNWPPPPF",
         {{"process", "the program ended inside PelvarFree (call 6, thread 100) [call 6"}}},
        {"the stand-in stopped recording while a call ran",
         [](Lines& l) {
             CutAfter(l, Call(4, "PelvarFinishPayment", kPayment));
             // A spy-error while call 4 runs makes process warn, not fail, since the record
             // stopped and not the program.
             l.push_back("{\"ev\":\"spy-error\",\"t\":4100,\"what\":\"the disk is full\"}");
         },
         "PPNNPNNPPNPW",
         {{"process", "the stand-in stopped recording while PelvarFinishPayment (call 4) ran"}}},
        {"a running program past its own callback's fault",
         [](Lines& l) {
             // The same lines as the dying case, but the life says running at 4000 µs, so the
             // process row is not seen.
             CutAfter(l, Return(2, "PelvarLogin", ",\"result\":1"));
             l.push_back(Call(20, "PelvarReBegin"));
             l.push_back(kCallbackFault);
         },
         "PNNPPNNPPFNN",
         {{"process", "the program is still running"}},
         {true, kStartUs + 4000}},
        {"records dropped at the end",
         [](Lines& l) {
             // Three records dropped before the unload make process warn.
             Replace(l, kUnload,
                     {"{\"ev\":\"dropped\",\"t\":6990,\"count\":3}",
                      "{\"ev\":\"unload\",\"t\":7000,\"freed\":true,\"calls\":6,\"unreleased\":0,"
                      "\"dropped\":3}"});
         },
         "PPPPPPPPPPPW",
         {{"process", "3 records were dropped at the process's end"}}},
    };
    // Each case starts from a fresh Session and ends every line with CR LF, as a trace file does.
    for (const Case& c : cases) {
        Lines lines = Session();
        c.change(lines);
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\r\n";
        }
        Trace trace;
        const TraceReading reading = AppendTracePart(trace, text);
        ASSERT_TRUE(reading.ok) << c.name << ": " << reading.error;
        const std::vector<CheckResult> rows = CheckTrace(trace, c.life);
        std::string verdicts, all;
        for (const CheckResult& row : rows) {
            verdicts += Letter(row.verdict);
            all += "\n  " + row.name + ": " + row.reason;
        }
        EXPECT_EQ(verdicts, c.verdicts) << c.name << all;
        // Every row carrying the name is checked for the part, not only the first one.
        for (const auto& [name, part] : c.says) {
            for (const CheckResult& row : rows) {
                if (row.name == name) {
                    EXPECT_NE(row.reason.find(part), std::string::npos)
                        << c.name << ": " << name << ": " << row.reason;
                }
            }
        }
        if (!c.summary.empty()) {
            // Only the start of the summary is compared, so later clauses may change freely.
            const std::string summary = TraceSummary(trace, rows, c.life);
            EXPECT_EQ(summary.substr(0, c.summary.size()), c.summary) << c.name << ": " << summary;
        }
    }
}

TEST(SpyVerdictTable, AListedRunningTraceSaysSo) {
    Lines lines = Session();
    CutAfter(lines, Call(4, "PelvarFinishPayment", kPayment));
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    ListedTrace listed;
    listed.fileName = "Pos-4711-20261217-090000.drvspy";
    listed.ok = AppendTracePart(listed.trace, text).ok;
    // The running life is at 5000 µs, during call 4, and the list counts calls 1 to 4, the ones
    // kept by the cut.
    listed.life = {true, kStartUs + 5000};
    EXPECT_EQ(ListLine(listed),
              "2026-12-17 09:00:00Z  Pos.exe (pid 4711)  4 driver calls  running  "
              "Pos-4711-20261217-090000.drvspy");
    // Without a life the same trace counts as ended inside call 4, so its process FAIL shows as "1
    // FAIL".
    listed.life = {};
    EXPECT_EQ(ListLine(listed), "2026-12-17 09:00:00Z  Pos.exe (pid 4711)  4 driver calls  1 FAIL  "
                                "Pos-4711-20261217-090000.drvspy");
}

TEST(SpyVerdictTable, TheReportSaysFirstThatTheVendorsDriverWasMissing) {
    const std::string text =
        "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":1}\r\n"
        "{\"ev\":\"header\",\"t\":0,\"program\":\"C:\\\\Kassa\\\\Pos.exe\",\"pid\":4711,"
        "\"start\":\"2026-12-17T09:00:00Z\",\"bits\":32,\"system\":\"10.0.19045\","
        "\"decimal\":\",\",\"spy\":\"1.0.0\"}\r\n"
        "{\"ev\":\"vendor-missing\",\"t\":3,\"path\":\"C:\\\\K\\\\MurroTolvane.vendor.dll\","
        "\"error\":\"The system cannot find the file specified.\"}\r\n"
        "{\"ev\":\"unload\",\"t\":9,\"freed\":false,\"calls\":5}\r\n";
    Trace trace;
    ASSERT_TRUE(AppendTracePart(trace, text).ok);
    const SpyReport report = MakeSpyReport(trace, "DrvSpy", "t.drvspy", 0);
    // The exit code is 0 because no row fails when the driver was missing.
    EXPECT_EQ(report.exitCode, 0);
    // The notice is the report's second line and carries the vendor-missing line's number and
    // error.
    const std::string second = report.text.substr(report.text.find('\n') + 1);
    EXPECT_EQ(second.substr(0, second.find('\n')),
              "  the vendor's driver was missing (line 3: The system cannot find the file "
              "specified.): every call did nothing, and no side is judged on them");
    EXPECT_EQ(report.text.find("FAIL"), std::string::npos) << report.text;
}

TEST(SpyVerdictTable, TheSessionNamesTheVendorsDriverAndAFindingItsBytes) {
    Lines lines = Session();
    // The amount 1 with eight non-zero bytes after it: the report has to show those bytes spaced
    // out, in two places.
    Replace(lines, Call(4, "PelvarFinishPayment", kPayment),
            {Call(4, "PelvarFinishPayment",
                  "{\"amount\":1,\"amountText\":\"0.0001\",\"trailing\":\"ff00000000000001\"}")});
    Replace(lines, Return(2, "PelvarLogin", ",\"result\":1"),
            {Return(2, "PelvarLogin", ",\"result\":1", 2'500'000)});
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    Trace trace;
    ASSERT_TRUE(AppendTracePart(trace, text).ok);
    const SpyReport report = MakeSpyReport(trace, "DrvSpy", "t.drvspy", 0);
    // The vendor's size is grouped by spaces in the text, and PelvarLogin's result of 1 reads as
    // true.
    for (const std::string& part :
         {std::string("  vendor's driver: \"C:\\Kassa\\MurroTolvane.vendor.dll\"\n"),
          std::string("  vendor's driver file: \"123 456 bytes, SHA-256 ab\"\n"),
          std::string("  vendor's driver version: \"file 2.1.0.7, product 2.1\"\n"),
          std::string("had the bytes ff 00 00 00 00 00 00 01 after the amount"),
          std::string("(the 8 bytes after the amount: ff 00 00 00 00 00 00 01)\n"),
          std::string("(result: true)\n"),
          std::string("  PelvarLogin returned: \"true once; the last true (call 2)\"\n")}) {
        EXPECT_NE(report.text.find(part), std::string::npos) << part << "\n" << report.text;
    }
    for (const std::string& property :
         {std::string("<property name=\"vendorSha256\" value=\"ab\"/>"),
          std::string("<property name=\"vendorSize\" value=\"123456\"/>"),
          std::string("<property name=\"vendorFileVersion\" value=\"2.1.0.7\"/>"),
          std::string("<property name=\"vendorProductVersion\" value=\"2.1\"/>")}) {
        // The JUnit properties carry the raw values, the size without grouping.
        EXPECT_NE(report.junit.find(property), std::string::npos) << property;
    }
}

TEST(SpyVerdictTable, WallClockFromTheStartAndTheTraceClock) {
    TraceHeader header;
    header.start = "2026-12-31T23:59:59Z";
    // Offsets are microseconds after header.start; 999 999 µs still prints .999 because the
    // fraction is cut, not rounded.
    EXPECT_EQ(WallClock(header, 0), "23:59:59.000 UTC");
    EXPECT_EQ(WallClock(header, 999'999), "23:59:59.999 UTC");
    // Once the day differs from the start, the date is printed before the time.
    EXPECT_EQ(WallClock(header, 1'000'000), "2027-01-01 00:00:00.000 UTC");
    header.start = "2028-02-28T12:00:00Z";
    // 86 400 s after noon on 28 February 2028 is 29 February, since 2028 is a leap year.
    EXPECT_EQ(WallClock(header, 86'400'000'000LL), "2028-02-29 12:00:00.000 UTC");
    header.start = "yesterday";
    // A start that is no timestamp gives an empty text.
    EXPECT_EQ(WallClock(header, 0), "");
}

} // namespace
