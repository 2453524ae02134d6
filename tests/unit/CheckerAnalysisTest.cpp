// The checker's judgements from what it observed, and its line protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "checker/core/Analysis.h"
#include "checker/core/Protocol.h"

namespace {

const LevelWords kWords{"Fel", "Tom", "Lag", "Hog", "Full", "OK"};

// Each field list is encoded into one line and decoded back. The line must end in its only
// newline, so any tab, newline, carriage return or backslash inside a field has to be escaped in a
// way DecodeMessage undoes exactly. The literal backslash-t field checks that an escaped tab and a
// real backslash followed by 't' stay apart.
TEST(CheckerProtocol, FieldsSurviveTheLineWhateverTheyHold) {
    const std::vector<std::vector<std::string>> cases = {
        {"call", "PelvarLogin", "\"*\", \"*\""},
        {"text", "tab\there", "new\nline and\rreturn"},
        {"obs", "back\\slash", "\\t is not a tab", ""},
        {"done"},
    };
    for (const auto& fields : cases) {
        const std::string line = EncodeMessage(fields);
        // The newline has to be the last character because the decode below strips exactly one
        // character before decoding.
        ASSERT_EQ(line.back(), '\n');
        // If the first newline is the last character, no field's own newline reached the line
        // unescaped. fields[0] names the failing case.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << fields[0];
        // The decoded list must equal the input exactly, including the empty trailing field of the
        // "obs" case and the single-field "done" message.
        EXPECT_EQ(DecodeMessage(line.substr(0, line.size() - 1)), fields) << line;
    }
}

// Known crash codes are expected as lower-case hex without a prefix, followed by words. An
// unlisted code of the same form, like c0001234, gets the hex alone. The small values 3 and 0 read
// as a decimal "exit code".
TEST(CheckerProtocol, ExitCodesReadAsATechnicianWouldSayThem) {
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {0xC00000FD, "c00000fd stack overflow"},
        {0xC0000005, "c0000005 access violation"},
        {0xC0000409, "c0000409 a security check failed"},
        {0xC0000374, "c0000374 heap corruption"},
        {0xC0001234, "c0001234"},
        {3, "exit code 3"},
        {0, "exit code 0"},
    };
    for (const Case& c : cases) {
        // std::hex makes a failure message show the code the way the table writes it.
        EXPECT_EQ(DescribeExitCode(c.code), c.text) << std::hex << c.code;
    }
}

// A report holds "value:LetterCount," entries, and ';' separates sections. For
// "50:O12,100:L3,;2000:F40,", section one gives two entries and section two gives one, for 3. An
// unreadable or overflowing value stops the count and names its entry and section. An unknown
// level letter only warns, and letters are case-sensitive, so 'o' is unknown. Text after a
// section's last comma, or a third section, is not counted and warns.
TEST(CheckerMoneyReport, ReadByTheConsolesRules) {
    struct Case {
        const char* report;
        int entries;
        const char* failure;               // substring, or null for none
        std::vector<std::string> warnings; // substrings, in order
    };
    // In "50:O12,60:O2;70:O3," the '60:O2' after the last comma of section 1 is dropped, leaving
    // 50:O12 and 70:O3, so 2 entries. A trailing ';' with nothing after it raises no warning.
    const Case cases[] = {
        {"50:O12,100:L3,;2000:F40,", 3, nullptr, {}},
        {"100:O5,12x:L3,;2000:F40,",
         1,
         "'12x' is not a valid floating point value in entry 2 of section 1",
         {}},
        {";1E400:X0,", 0, "Floating point overflow in entry 1 of section 2", {}},
        {"500:Z7,", 1, nullptr, {"unknown level letter 'Z'"}},
        {"500:o7,", 1, nullptr, {"unknown level letter 'o'"}},
        {"500:,", 1, nullptr, {"has no level letter"}},
        {"50:O12", 0, nullptr, {"section 1 ends with '50:O12' after its last comma"}},
        {"50:O1,60:O2;70:O3,", 2, nullptr, {"section 1 ends with '60:O2'"}},
        {"1:O1,;2:O2,;3:O3,", 2, nullptr, {"a third section '3:O3,'"}},
        {"1:O1,;2:O2,;", 2, nullptr, {}},
        {"", 0, nullptr, {"the report is empty"}},
    };
    for (const Case& c : cases) {
        // '.' is passed as the decimal separator, so values like 1E400 are read with a point.
        const MoneyReportFindings findings = AnalyseMoneyReport(c.report, '.', kWords);
        EXPECT_EQ(findings.entries, c.entries) << c.report;
        if (c.failure) {
            ASSERT_TRUE(findings.failure.has_value()) << c.report;
            // The failure text is matched as a substring, so it can carry more detail than the
            // table gives.
            EXPECT_NE(findings.failure->find(c.failure), std::string::npos)
                << c.report << ": " << *findings.failure;
        } else {
            // gtest streams the message only when the check fails, so *findings.failure is
            // dereferenced only when it holds a value.
            EXPECT_FALSE(findings.failure.has_value()) << c.report << ": " << *findings.failure;
        }
        // Sizes are asserted before indexing so the loop below cannot read past findings.warnings.
        // A mismatch ends the whole test, skipping the remaining cases.
        ASSERT_EQ(findings.warnings.size(), c.warnings.size()) << c.report;
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            // Warnings are compared position by position, so their order matters as well as their
            // text.
            EXPECT_NE(findings.warnings[i].find(c.warnings[i]), std::string::npos)
                << c.report << ": " << findings.warnings[i];
        }
    }
}

// With ',' as the decimal separator, the entry 50:O12 is expected to read "0,5 12st OK". The
// unreadable "abc" then stops the listing, so neither it nor the second section appears, and a
// failure is reported.
TEST(CheckerMoneyReport, ListsWhatTheConsoleListsUpToTheUnreadableValue) {
    const MoneyReportFindings findings =
        AnalyseMoneyReport("50:O12,abc:L3,;2000:F40,", ',', kWords);
    EXPECT_EQ(findings.lines, std::vector<std::string>{"0,5 12st OK"});
    EXPECT_TRUE(findings.failure.has_value());
}

// DescribeFloatingPointChange returns an empty string when nothing the console relies on changed.
// Otherwise it names each changed setting, and the precision case also shows both control words as
// four-digit lower-case hex. The third value, where given, is the count of values on the x87
// register stack, as the expected text shows. A count found before the call and unchanged after it
// gives no text.
TEST(CheckerFloatingPoint, NamesWhatChangedAndIgnoresStatus) {
    struct Case {
        FloatingPointControl before;
        FloatingPointControl after;
        const char* expected; // substring; "" for no change
    };
    const Case cases[] = {
        {{0x037F, 0x1F80}, {0x037F, 0x1F80}, ""},
        {{0x037F, 0x1F80},
         {0x027F, 0x1F80},
         "x87 precision 64 -> 53 bits (control word 037f -> 027f)"},
        {{0x037F, 0x1F80}, {0x007F, 0x1F80}, "precision 64 -> 24 bits"},
        {{0x037F, 0x1F80}, {0x0F7F, 0x1F80}, "rounding to nearest -> toward zero"},
        {{0x037F, 0x1F80}, {0x0372, 0x1F80}, "x87 exceptions unmasked"},
        {{0x037F, 0x1F80}, {0x037F, 0x9F80}, "MXCSR flush-to-zero on (1f80 -> 9f80)"},
        {{0x037F, 0x1F80}, {0x037F, 0x1D80}, "MXCSR exceptions unmasked"},
        // Sticky exception flags and the x87 bits outside the control are not
        // a change of what the console relies on.
        {{0x037F, 0x1F80}, {0x037F, 0x1FA1}, ""},
        {{0x037F, 0x1F80}, {0x137F, 0x1F80}, ""},
        {{0x037F, 0x1F80, 0}, {0x037F, 0x1F80, 1}, "x87 register stack holding 1 value"},
        // Found in use and left so: not this call's doing.
        {{0x037F, 0x1F80, 2}, {0x037F, 0x1F80, 2}, ""},
    };
    for (const Case& c : cases) {
        const std::string text = DescribeFloatingPointChange(c.before, c.after);
        // An empty expectation is checked for equality, because find("") succeeds on any string
        // and would pass every result.
        if (*c.expected == '\0') {
            EXPECT_EQ(text, "") << std::hex << c.after.x87 << " " << c.after.mxcsr;
        } else {
            EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        }
    }
}

// Samples are taken every 5 cycles from 0 to 100, and 4 KiB per cycle is the threshold. A steady
// 512 KiB per cycle grows. So do 640 KiB steps every 10 cycles (c / 10 is integer division), which
// average 64 KiB per cycle. A single 1 MiB jump at cycle 50, a warm-up that then levels off, and
// 100 bytes per cycle (under 4096) are not judged as growing.
TEST(CheckerGrowth, OnlyASteadyRiseKeepsGrowing) {
    // i <= n includes n itself, so cycles(100) gives 21 values: 0, 5, …, 100.
    auto cycles = [](int n) {
        std::vector<int> c;
        for (int i = 0; i <= n; i += 5) {
            c.push_back(i);
        }
        return c;
    };
    const std::vector<int> at = cycles(100);
    // Samples are computed at the same cycle numbers in the same order, so samples[k] belongs to
    // at[k].
    auto series = [&](auto f) {
        std::vector<double> s;
        for (int c : at) {
            s.push_back(f(c));
        }
        return s;
    };
    const double kib = 1024;
    struct Case {
        const char* name;
        std::vector<double> samples;
        bool keepsGrowing;
    };
    const Case cases[] = {
        {"512 KiB per cycle", series([&](int c) { return 6e6 + c * 512 * kib; }), true},
        {"flat", series([](int) { return 6e6; }), false},
        {"one step of a heap segment",
         series([&](int c) { return c < 50 ? 6e6 : 6e6 + 1024 * kib; }), false},
        {"warm-up only", series([&](int c) { return c < 20 ? 5e6 + c * 64 * kib : 6.5e6; }), false},
        {"a rise below the threshold", series([](int c) { return 6e6 + c * 100.0; }), false},
        {"a leak in steps of the allocator",
         series([&](int c) { return 6e6 + (c / 10) * 640 * kib; }), true},
    };
    for (const Case& c : cases) {
        // Each case uses the same threshold of 4 KiB per cycle; every case has 21 samples and must
        // be judged.
        const Growth growth = JudgeGrowth(at, c.samples, 4 * kib);
        EXPECT_TRUE(growth.judged) << c.name;
        EXPECT_EQ(growth.keepsGrowing, c.keepsGrowing)
            << c.name << " (" << growth.perCycle << "/cycle)";
    }
    // Three samples are too few for any judgement, so judged stays false whatever the rise.
    EXPECT_FALSE(JudgeGrowth({0, 1, 2}, {1, 2, 3}, 0.5).judged);
}

TEST(CheckerRelease, OnlyWhatRunsTheDriversCodeOrCouldNotBeCalledFails) {
    using Free = ReleaseObservation::Free;
    // The baseline is a clean release: PelvarFree returned in 3 ms, FreeLibrary unloaded the
    // library in 2 ms, a 1000 ms grace and a 1100 ms watch. Each case changes only what its lambda
    // sets.
    auto seen = [](auto change) {
        ReleaseObservation o;
        o.graceMs = 1000;
        o.watchMs = 1100;
        o.freeMs = 3;
        o.unloadTried = true;
        o.unloaded = true;
        o.unloadMs = 2;
        change(o);
        return o;
    };
    struct Case {
        const char* name;
        ReleaseObservation seen;
        Verdict verdict;
        const char* reasonHas;
    };
    // A hung, ended or faulting PelvarFree fails. So does a thread still running the driver's code
    // after the grace, or a timer or other code run after it. Threads the system started pass with
    // a note, while threads of another module and a library still loaded only warn. When both a
    // late timer and late code are seen, the timer is named.
    const Case cases[] = {
        {"clean", seen([](auto&) {}), Verdict::Pass, "PelvarFree returned in 3 ms"},
        {"hung or ended an earlier child", seen([](auto& o) {
             o.free = Free::NotCalled;
             o.freeText = "was not called: it hung";
         }),
         Verdict::Fail, "PelvarFree was not called"},
        {"faulted", seen([](auto& o) {
             o.free = Free::Faulted;
             o.freeText = "access violation";
         }),
         Verdict::Fail, "PelvarFree: access violation"},
        {"a thread in the driver's code",
         seen([](auto& o) { o.driverThreads = {"thread 7, started at 0x1 in D.dll"}; }),
         Verdict::Fail, "1 thread running the driver's code is still alive 1 000 ms"},
        {"a timer after PelvarFree", seen([](auto& o) { o.lateTimer = "a timer fired"; }),
         Verdict::Fail, "a timer fired: after the unload"},
        {"the driver's code run by a pool thread after PelvarFree",
         seen([](auto& o) { o.lateCode = "thread 9 ran the driver's code"; }), Verdict::Fail,
         "thread 9 ran the driver's code: after the unload it would run freed code"},
        {"a timer named before the code it ran", seen([](auto& o) {
             o.lateTimer = "a timer fired";
             o.lateCode = "the calling thread ran the driver's code";
         }),
         Verdict::Fail, "a timer fired: after the unload"},
        {"a pool worker of the system's",
         seen([](auto& o) { o.systemThreads = {"thread 9, started at 0x2 in ntdll.dll"}; }),
         Verdict::Pass, "1 thread the system started on its behalf still runs"},
        {"a thread of another module's",
         seen([](auto& o) { o.foreignThreads = {"thread 9, started at 0x2 in comms.dll"}; }),
         Verdict::Warn, "comms.dll"},
        {"still loaded after FreeLibrary", seen([](auto& o) { o.unloaded = false; }), Verdict::Warn,
         "still loaded"},
        {"missing", seen([](auto& o) { o.free = Free::Missing; }), Verdict::Pass,
         "PelvarFree is missing"},
        // Where the system raises no fault for code that may not run, a
        // clean release is only as clean as what could be seen.
        {"clean, on a system the code watch cannot run on",
         seen([](auto& o) { o.codeUnwatchable = true; }), Verdict::Warn,
         "could not be watched on this system: a timer or work item is seen only if it crashes"},
        {"still loaded, on such a system", seen([](auto& o) {
             o.unloaded = false;
             o.codeUnwatchable = true;
         }),
         Verdict::Warn,
         "still loaded after FreeLibrary (it holds a reference to itself, so a "
         "restart does not reload it); the driver's code after PelvarFree could "
         "not be watched"},
        {"a timer seen anyway, on such a system", seen([](auto& o) {
             o.lateTimer = "a timer fired";
             o.codeUnwatchable = true;
         }),
         Verdict::Fail, "a timer fired: after the unload"},
    };
    for (const Case& c : cases) {
        const Judgement j = JudgeRelease(c.seen);
        EXPECT_EQ(j.verdict, c.verdict) << c.name << ": " << j.reason;
        EXPECT_NE(j.reason.find(c.reasonHas), std::string::npos) << c.name << ": " << j.reason;
    }
}

// A verdict and a piece of its reason, for the tables below.
struct Expect {
    Verdict verdict;
    // Only a substring of the reason is required, so wording around it can change without breaking
    // the tables.
    const char* reasonHas;
};

// The verdict is compared exactly and the reason by substring; name and the full reason label any
// failure.
void ExpectJudgement(const Judgement& j, const Expect& e, const std::string& name) {
    EXPECT_EQ(j.verdict, e.verdict) << name << ": " << j.reason;
    EXPECT_NE(j.reason.find(e.reasonHas), std::string::npos) << name << ": " << j.reason;
}

// Builds an outcome of a call that returned after ms milliseconds, leaving its other fields at
// their defaults.
CallOutcome Returned(double ms) {
    CallOutcome c;
    c.kind = CallOutcome::Returned;
    c.ms = ms;
    return c;
}

// Builds an outcome of a call that faulted with the given text. No duration is set.
CallOutcome Faulted(const char* fault) {
    CallOutcome c;
    c.kind = CallOutcome::Faulted;
    c.fault = fault;
    return c;
}

// The limit is inclusive: 2000 ms passes and 2001 ms warns. The same limit holds for loading, for
// GetCallBack and for a command call.
TEST(CheckerSlowCalls, OnlyACallOverTwoSecondsFreezesTheWindow) {
    struct Case {
        double ms;
        Verdict verdict;
    };
    const Case cases[] = {{3, Verdict::Pass}, {2000, Verdict::Pass}, {2001, Verdict::Warn}};
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.ms) + " ms";
        EXPECT_EQ(JudgeLoad(true, c.ms, {}, 0).verdict, c.verdict) << "load " << name;
        EXPECT_EQ(JudgeRegistration(true, Returned(c.ms)).verdict, c.verdict)
            << "GetCallBack " << name;
        EXPECT_EQ(JudgeCommands({{"PelvarLogin", Returned(c.ms), ""}}).verdict, c.verdict)
            << "PelvarLogin " << name;
    }
}

TEST(CheckerLoadAndRegistration, FailuresNameWhatTheSystemOrTheDriverSaid) {
    // A failed load fails, and its reason quotes the system's message followed by the error number
    // in parentheses.
    ExpectJudgement(JudgeLoad(false, 0, "The specified module could not be found.", 126),
                    {Verdict::Fail, "could not load it: The specified module could not be "
                                    "found. (error 126)"},
                    "not loaded");
    // An absent GetCallBack skips the check instead of failing it.
    ExpectJudgement(JudgeRegistration(false, {}), {Verdict::Skip, "GetCallBack is missing"},
                    "no GetCallBack");
    // A fault in GetCallBack fails, and its reason quotes the fault text.
    ExpectJudgement(JudgeRegistration(true, Faulted("Access violation at address 0")),
                    {Verdict::Fail, "GetCallBack: Access violation"}, "GetCallBack faults");
}

TEST(CheckerExports, NamesWhatIsMissingAndWhereADecoratedNameHides) {
    // The order matters: the cases below address exports by index, so e[1] and e[2] are
    // PelvarLogin and PelvarLogout, and e[5] is PelvarFinishChange.
    const char* nine[] = {"GetCallBack",
                          "PelvarLogin",
                          "PelvarLogout",
                          "PelvarReBegin",
                          "PelvarFinishPayment",
                          "PelvarFinishChange",
                          "PelvarGetOverallStatus",
                          "PelvarGetMoneyStatus",
                          "PelvarFree"};
    // Starts from all nine exports present with no decorated names, then applies the case's
    // change.
    auto exports = [&](auto change) {
        std::vector<ExportSeen> seen;
        for (const char* name : nine) {
            seen.push_back({name, true, {}});
        }
        change(seen);
        return seen;
    };
    struct Case {
        const char* name;
        std::vector<ExportSeen> seen;
        Expect expect;
    };
    // The reason switches between "is" and "are" by count, and says "all nine" when none is
    // present. Missing names are listed in table order.
    const Case cases[] = {
        {"all present", exports([](auto&) {}), {Verdict::Pass, "all nine exports are present"}},
        {"one missing",
         exports([](auto& e) { e[5].present = false; }),
         {Verdict::Fail, "1 of the nine exports is missing: PelvarFinishChange (the console"}},
        {"two missing",
         exports([](auto& e) { e[1].present = e[2].present = false; }),
         {Verdict::Fail, "2 of the nine exports are missing: PelvarLogin, PelvarLogout"}},
        {"none",
         exports([](auto& e) {
             for (ExportSeen& x : e) {
                 x.present = false;
             }
         }),
         {Verdict::Fail, "all nine exports are missing: GetCallBack, "}},
    };
    for (const Case& c : cases) {
        const Judgement j = JudgeExports(c.seen);
        ExpectJudgement(j, c.expect, c.name);
        // Only a shortfall lists the exports one by one.
        EXPECT_EQ(j.observed.size(), c.expect.verdict == Verdict::Pass ? 0u : 9u) << c.name;
    }
    // An export found only under a decorated name is still missing, and its observed line gives
    // the name it was found under.
    const Judgement decorated = JudgeExports(exports([](auto& e) {
        e[2].present = false;
        e[2].decoratedAs = {"_PelvarLogout@0"};
    }));
    EXPECT_EQ(decorated.observed[2], "PelvarLogout: missing (exported only as _PelvarLogout@0, a "
                                     "decorated name that no lookup by name finds)");
}

TEST(CheckerCommands, TheFirstFaultDecidesThenTheSlowestCall) {
    // A default-constructed outcome reads as missing, as the release table at the end also relies
    // on. Missing calls are left out of the count.
    CallOutcome missing;
    struct Case {
        const char* name;
        std::vector<CommandSeen> calls;
        Expect expect;
    };
    // The first fault in call order decides, and later faults are only counted. A fault outranks
    // any slow call. Among slow calls the slowest is named, together with how many went over 2000
    // ms.
    const Case cases[] = {
        {"nothing exported",
         {{"PelvarLogin", missing, ""}, {"PelvarLogout", missing, ""}},
         {Verdict::Skip, "no command could be called"}},
        {"all returned",
         {{"PelvarLogin", Returned(5), ""},
          {"PelvarReBegin", Returned(40), ""},
          {"PelvarLogout", missing, ""}},
         {Verdict::Pass, "2 calls returned, the slowest PelvarReBegin in 40 ms"}},
        {"two faults",
         {{"PelvarLogin", Returned(5), ""},
          {"PelvarReBegin", Faulted("Access violation"), ""},
          {"PelvarLogout", Faulted("Illegal instruction"), ""}},
         {Verdict::Fail, "PelvarReBegin: Access violation (and 1 more fault)"}},
        {"a fault outweighs a slow call",
         {{"PelvarLogin", Returned(2500), ""}, {"PelvarLogout", Faulted("Access violation"), ""}},
         {Verdict::Fail, "PelvarLogout: Access violation"}},
        {"two slow calls",
         {{"PelvarLogin", Returned(2500), ""}, {"PelvarReBegin", Returned(3000), ""}},
         {Verdict::Warn, "PelvarReBegin took 3 000 ms (more than 2 000 ms): the console's window "
                         "freezes that long (2 calls over 2 000 ms)"}},
    };
    for (const Case& c : cases) {
        ExpectJudgement(JudgeCommands(c.calls), c.expect, c.name);
    }
}

TEST(CheckerStrings, AnyImproperStringFails) {
    struct Case {
        const char* name;
        int strings;
        int nulls;
        std::vector<std::string> problems;
        Expect expect;
    };
    // No string gives Skip. Null strings are noted as read as empty and still pass. Any problem
    // fails: the first is named and the rest are counted.
    const Case cases[] = {
        {"none came back", 0, 0, {}, {Verdict::Skip, "no string came back"}},
        {"all proper", 6, 0, {}, {Verdict::Pass, "6 strings, each a fresh allocation"}},
        {"null ones read as empty", 6, 1, {}, {Verdict::Pass, "; 1 null string read as empty"}},
        {"two problems",
         6,
         0,
         {"A returned a string that is bad", "B returned one too"},
         {Verdict::Fail, "A returned a string that is bad (and 1 more)"}},
    };
    for (const Case& c : cases) {
        const Judgement j = JudgeStrings(c.strings, c.nulls, c.problems);
        ExpectJudgement(j, c.expect, c.name);
        // observed must be the problems list exactly, so it is empty when none was found.
        EXPECT_EQ(j.observed, c.problems) << c.name;
    }
}

TEST(CheckerMoneyReport, AnUnreadableValueFailsAndWhatTheConsoleIgnoresWarns) {
    // A missing report skips the check.
    ExpectJudgement(JudgeMoneyReport(std::nullopt, '.'),
                    {Verdict::Skip, "no money report came back"}, "none");
    struct Case {
        const char* report;
        Expect expect;
    };
    // A report that parses passes and names its entry count and separator. An unreadable value
    // fails. Warnings warn, naming the first and counting the rest. Both "500:Z7,500:Q7," rows
    // check different parts of the same reason.
    const Case cases[] = {
        {"50:O12,100:L3,;2000:F40,",
         {Verdict::Pass, "3 entries read by the console's rules (decimal separator '.')"}},
        {"100:O5,12x:L3,", {Verdict::Fail, "'12x' is not a valid floating point value"}},
        {"500:Z7,500:Q7,", {Verdict::Warn, "unknown level letter 'Z'"}},
        {"500:Z7,500:Q7,", {Verdict::Warn, "(and 1 more finding)"}},
    };
    for (const Case& c : cases) {
        const Judgement j = JudgeMoneyReport(AnalyseMoneyReport(c.report, '.', kWords), '.');
        ExpectJudgement(j, c.expect, c.report);
    }
    // A long report lists its first 40 lines and counts the rest; the
    // findings beyond those kept are counted too.
    std::string report;
    // 45 entries, each with the unknown letter 'Z', give 45 warnings. That is 40 listed lines plus
    // "... and 5 more lines", and a reason naming the first finding with 44 more.
    for (int i = 0; i < 45; ++i) {
        report += "100:Z1,";
    }
    const Judgement j = JudgeMoneyReport(AnalyseMoneyReport(report, '.', kWords), '.');
    EXPECT_EQ(j.verdict, Verdict::Warn);
    EXPECT_NE(std::find(j.observed.begin(), j.observed.end(), "... and 5 more lines"),
              j.observed.end());
    EXPECT_NE(j.reason.find("(and 44 more findings)"), std::string::npos) << j.reason;
}

TEST(CheckerCallbacks, OnlyABadArgumentOrACallbackAfterPelvarFreeFails) {
    // The baseline is 3 callbacks, all before PelvarFree, on the driver's own thread, with
    // PelvarFree having returned. Each case changes only what its lambda sets.
    auto seen = [](auto change) {
        CallbacksSeen s;
        s.total = 3;
        s.ownThreads = 3;
        s.threads = 1;
        s.beforeFree = 3;
        s.free = CallOutcome::Returned;
        s.watchMs = 1100;
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        CallbacksSeen seen;
        Expect expect;
    };
    // A bad argument outranks callbacks after PelvarFree: both are set in that case, and the
    // argument is named. Callbacks after PelvarFree fail only when PelvarFree returned. A missing
    // or faulting PelvarFree passes and points elsewhere.
    const Case cases[] = {
        {"none",
         seen([](auto& s) { s.total = s.ownThreads = s.beforeFree = 0; }),
         {Verdict::Pass, "no callback during the checks"}},
        {"from a thread of its own",
         seen([](auto&) {}),
         {Verdict::Pass,
          "3 callbacks: all on 1 thread of the driver's own; none after PelvarFree"}},
        {"from two places",
         seen([](auto& s) {
             // With 5 callbacks, 2 of them inside an export, the other 3 are expected on the
             // driver's one thread.
             s.total = 5;
             s.insideExport = 2;
         }),
         {Verdict::Pass, "2 on the calling thread inside an export, 3 on 1 thread"}},
        {"the first after PelvarReBegin",
         seen([](auto& s) { s.firstAfterReBeginMs = 120; }),
         {Verdict::Pass, "; the first 120 ms after PelvarReBegin"}},
        {"after PelvarFree",
         seen([](auto& s) { s.afterFree = 2; }),
         {Verdict::Fail, "called back 2 times after PelvarFree had returned"}},
        {"a bad argument",
         seen([](auto& s) {
             s.badArgument = "is null";
             s.afterFree = 2;
         }),
         {Verdict::Fail, "the callback got an argument that is null"}},
        {"PelvarFree missing",
         seen([](auto& s) { s.free = CallOutcome::Missing; }),
         {Verdict::Pass, "PelvarFree is missing, so nothing after it was checked"}},
        {"PelvarFree faulted",
         seen([](auto& s) {
             s.free = CallOutcome::Faulted;
             s.afterFree = 2; // counted, but not after a PelvarFree that returned
         }),
         {Verdict::Pass, "PelvarFree did not return normally (see release)"}},
    };
    for (const Case& c : cases) {
        ExpectJudgement(JudgeCallbacks(c.seen), c.expect, c.name);
    }
}

TEST(CheckerFloatingPoint, ALeftChangeWarnsOnceHoweverOftenItIsMade) {
    // clean and low differ only in the x87 control word, which the table above reads as precision
    // 64 -> 53 bits.
    const FloatingPointControl clean{0x037F, 0x1F80};
    const FloatingPointControl low{0x027F, 0x1F80};
    struct Case {
        const char* name;
        std::vector<FloatingPointSeen> calls;
        Expect expect;
        std::size_t observed;
    };
    // No call gives Skip. An unchanged state passes and counts the calls watched. The same change
    // by the same call twice is one finding. Changes by two calls give two findings: the first is
    // named in the reason and the rest are counted.
    const Case cases[] = {
        {"nothing watched", {}, {Verdict::Skip, "no call returned"}, 0},
        {"no change",
         {{"GetCallBack", clean, clean}, {"PelvarLogin", clean, clean}},
         {Verdict::Pass, "no call changed the x87 control word or MXCSR (2 calls watched)"},
         0},
        {"the same change twice",
         {{"PelvarReBegin", clean, low}, {"PelvarReBegin", clean, low}},
         {Verdict::Warn, "PelvarReBegin left the x87 precision 64 -> 53 bits"},
         1},
        {"two changes",
         {{"PelvarReBegin", clean, low}, {"loading (the library's entry point)", clean, low}},
         {Verdict::Warn, "PelvarReBegin left the x87 precision 64 -> 53 bits "
                         "(control word 037f -> 027f) (the console puts it back; a POS program "
                         "may not) (and 1 more)"},
         2},
    };
    for (const Case& c : cases) {
        const Judgement j = JudgeFloatingPoint(c.calls);
        ExpectJudgement(j, c.expect, c.name);
        EXPECT_EQ(j.observed.size(), c.observed) << c.name;
    }
}

TEST(CheckerCycles, StopsNameTheCycleAndOnlyASteadyRiseFails) {
    // The fixture runs 20 cycles in 400 ms, with samples at 0 to samples-1. Handles rise by
    // perCycle from 100, so 21 samples at 1 per cycle go from 100 to 120. The working set cycles
    // through 0, 4096 and 8192 and never rises steadily, so only handles decide.
    auto seen = [](double perCycle, int samples, auto change) {
        CyclesSeen s;
        s.cycles = 20;
        s.ms = 400;
        s.figures = {{"handles", "", 0.5, 1.0, {}}, {"working set", "KiB", 0, 1024.0, {}}};
        for (int i = 0; i < samples; ++i) {
            s.at.push_back(i);
            s.figures[0].samples.push_back(100 + perCycle * i);
            s.figures[1].samples.push_back(4096.0 * (i % 3));
        }
        change(s);
        return s;
    };
    auto none = [](auto&) {};
    struct Case {
        const char* name;
        CyclesSeen seen;
        Expect expect;
    };
    // A handle per cycle fails, and 0.25 per cycle is expected to show as +0.3 yet pass. Five
    // samples are too few and warn. An avoided call skips and points to the check where it was
    // judged. A stop names its cycle: failing to load again, or a fault in GetCallBack or
    // PelvarFree, fails, while a library still loaded warns.
    const Case cases[] = {
        {"flat",
         seen(0, 21, none),
         {Verdict::Pass, "20 load cycles in 400 ms: handles +0.0 per cycle (100 -> 100)"}},
        {"a handle per cycle",
         seen(1, 21, none),
         {Verdict::Fail, "keeps growing: handles +1.0 per cycle (100 -> 120)"}},
        {"a growth the figure does not count",
         seen(0.25, 21, none),
         {Verdict::Pass, "handles +0.3 per cycle"}},
        {"too few samples", seen(1, 5, none), {Verdict::Warn, "too few cycles to judge growth"}},
        {"GetCallBack ended a child",
         seen(0, 0, [](auto& s) { s.avoided = "GetCallBack"; }),
         {Verdict::Skip, "GetCallBack ended or hung the checker's process in an earlier run (see "
                         "callback-registration)"}},
        {"PelvarFree hung a child",
         seen(0, 0, [](auto& s) { s.avoided = "PelvarFree"; }),
         {Verdict::Skip, "(see release)"}},
        {"not loaded again",
         seen(0, 1,
              [](auto& s) {
                  s.stop = CyclesSeen::Stop::NotLoaded;
                  s.stoppedAt = 7;
                  // stopDetail is shown as the load error number: "(error 8)".
                  s.stopDetail = "8";
              }),
         {Verdict::Fail, "cycle 7: the library did not load again (error 8)"}},
        {"GetCallBack faults",
         seen(0, 1,
              [](auto& s) {
                  s.stop = CyclesSeen::Stop::RegistrationFaulted;
                  s.stoppedAt = 2;
                  s.stopDetail = "Access violation";
              }),
         {Verdict::Fail, "cycle 2: GetCallBack: Access violation"}},
        {"PelvarFree faults",
         seen(0, 1,
              [](auto& s) {
                  s.stop = CyclesSeen::Stop::FreeFaulted;
                  s.stoppedAt = 3;
                  s.stopDetail = "Access violation";
              }),
         {Verdict::Fail, "cycle 3: PelvarFree: Access violation"}},
        {"never unloaded",
         seen(0, 1,
              [](auto& s) {
                  s.stop = CyclesSeen::Stop::StillLoaded;
                  s.stoppedAt = 1;
              }),
         {Verdict::Warn, "cycle 1: the library is still loaded after FreeLibrary"}},
    };
    for (const Case& c : cases) {
        ExpectJudgement(JudgeCycles(c.seen), c.expect, c.name);
    }
}

TEST(CheckerFlood, AWindowThatStopsAnsweringFailsAndASlowOneWarns) {
    // The fixture is 3000 callbacks in a 1500 ms window, peaking at 250 per 100 ms, with 120 pings
    // and a 1500 ms timeout. That is 2000/s on average and 2500/s at the peak.
    auto seen = [](double worst, int unanswered) {
        FloodSeen s;
        s.calls = 3000;
        s.windowMs = 1500;
        s.peakPer100Ms = 250;
        s.pings = 120;
        s.worstMs = worst;
        s.unanswered = unanswered;
        s.timeoutMs = 1500;
        return s;
    };
    struct Case {
        const char* name;
        FloodSeen seen;
        Expect expect;
    };
    // A worst answer up to 250 ms passes and 251 ms warns. Any unanswered ping fails, naming the
    // timeout.
    const Case cases[] = {
        {"answered at once",
         seen(3, 0),
         {Verdict::Pass, "3 000 callbacks in 1 500 ms (2 000/s on average, 2 500/s at the peak); "
                         "the checker's window answered within 3 ms"}},
        {"at the limit", seen(250, 0), {Verdict::Pass, "answered within 250 ms"}},
        {"slowly", seen(251, 0), {Verdict::Warn, "answered within 251 ms (more than 250 ms)"}},
        {"not at all",
         seen(1500, 1),
         {Verdict::Fail, "the checker's window did not answer within 1 500 ms while the driver "
                         "called back: 3 000 callbacks"}},
    };
    for (const Case& c : cases) {
        ExpectJudgement(JudgeFlood(c.seen), c.expect, c.name);
    }
}

TEST(CheckerRelease, APelvarFreeThatFaultsHangsOrEndsTheProcessFails) {
    struct Case {
        const char* name;
        CallOutcome free;
        Expect expect;
    };
    // Avoided is the outcome of a PelvarFree that this run did not call.
    CallOutcome avoided;
    avoided.kind = CallOutcome::Avoided;
    const Case cases[] = {
        {"returned", Returned(4), {Verdict::Pass, "PelvarFree returned in 4 ms"}},
        {"faulted",
         Faulted("Access violation at address 0000000000000010"),
         {Verdict::Fail, "PelvarFree: Access violation at address 0000000000000010; the console "
                         "then keeps the library loaded"}},
        // An earlier child it hung or ended: this one does not call it.
        {"hung or ended an earlier child",
         avoided,
         {Verdict::Fail, "PelvarFree was not called: it ended or hung the checker's process"}},
        {"missing", CallOutcome{}, {Verdict::Pass, "PelvarFree is missing"}},
    };
    for (const Case& c : cases) {
        // The observation starts default-constructed, so the verdict rests only on what NoteFree
        // records from the outcome.
        ReleaseObservation seen;
        NoteFree(seen, c.free);
        ExpectJudgement(JudgeRelease(seen), c.expect, c.name);
    }
}

} // namespace
