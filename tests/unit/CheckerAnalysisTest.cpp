// The checker's judgements from what it observed, and its line protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checker/Analysis.h"
#include "checker/Protocol.h"

namespace {

const LevelWords kWords{"Fel", "Tom", "Lag", "Hog", "Full", "OK"};

TEST(CheckerProtocol, FieldsSurviveTheLineWhateverTheyHold) {
    const std::vector<std::vector<std::string>> cases = {
        {"call", "PelvarLogin", "\"*\", \"*\""},
        {"text", "tab\there", "new\nline and\rreturn"},
        {"obs", "back\\slash", "\\t is not a tab", ""},
        {"done"},
    };
    for (const auto& fields : cases) {
        const std::string line = EncodeMessage(fields);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << fields[0];
        EXPECT_EQ(DecodeMessage(line.substr(0, line.size() - 1)), fields) << line;
    }
}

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
        EXPECT_EQ(DescribeExitCode(c.code), c.text) << std::hex << c.code;
    }
}

TEST(CheckerMoneyReport, ReadByTheConsolesRules) {
    struct Case {
        const char* report;
        int entries;
        const char* failure;               // substring, or null for none
        std::vector<std::string> warnings; // substrings, in order
    };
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
        const MoneyReportFindings findings = AnalyseMoneyReport(c.report, '.', kWords);
        EXPECT_EQ(findings.entries, c.entries) << c.report;
        if (c.failure) {
            ASSERT_TRUE(findings.failure.has_value()) << c.report;
            EXPECT_NE(findings.failure->find(c.failure), std::string::npos)
                << c.report << ": " << *findings.failure;
        } else {
            EXPECT_FALSE(findings.failure.has_value()) << c.report << ": " << *findings.failure;
        }
        ASSERT_EQ(findings.warnings.size(), c.warnings.size()) << c.report;
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            EXPECT_NE(findings.warnings[i].find(c.warnings[i]), std::string::npos)
                << c.report << ": " << findings.warnings[i];
        }
    }
}

TEST(CheckerMoneyReport, ListsWhatTheConsoleListsUpToTheUnreadableValue) {
    const MoneyReportFindings findings =
        AnalyseMoneyReport("50:O12,abc:L3,;2000:F40,", ',', kWords);
    EXPECT_EQ(findings.lines, std::vector<std::string>{"0,5 12st OK"});
    EXPECT_TRUE(findings.failure.has_value());
}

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
        if (*c.expected == '\0') {
            EXPECT_EQ(text, "") << std::hex << c.after.x87 << " " << c.after.mxcsr;
        } else {
            EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        }
    }
}

TEST(CheckerGrowth, OnlyASteadyRiseKeepsGrowing) {
    auto cycles = [](int n) {
        std::vector<int> c;
        for (int i = 0; i <= n; i += 5) {
            c.push_back(i);
        }
        return c;
    };
    const std::vector<int> at = cycles(100);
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
        const Growth growth = JudgeGrowth(at, c.samples, 4 * kib);
        EXPECT_TRUE(growth.judged) << c.name;
        EXPECT_EQ(growth.keepsGrowing, c.keepsGrowing)
            << c.name << " (" << growth.perCycle << "/cycle)";
    }
    EXPECT_FALSE(JudgeGrowth({0, 1, 2}, {1, 2, 3}, 0.5).judged);
}

TEST(CheckerRelease, OnlyWhatRunsTheDriversCodeOrCouldNotBeCalledFails) {
    using Free = ReleaseObservation::Free;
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
    };
    for (const Case& c : cases) {
        const Judgement j = JudgeRelease(c.seen);
        EXPECT_EQ(j.verdict, c.verdict) << c.name << ": " << j.reason;
        EXPECT_NE(j.reason.find(c.reasonHas), std::string::npos) << c.name << ": " << j.reason;
    }
}

} // namespace
