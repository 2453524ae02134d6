// The parent's reading of a child's messages: results, deadlines and whom a
// death or a hang is charged to, from the lines a child writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checker/core/ChildMessages.h"
#include "checker/core/Protocol.h"

namespace {

// The allowance in ms for a call or a silence. Hang reasons quote it as "1 500 ms".
constexpr unsigned kTimeout = 1500;
// The deadline before the child's first line; the deadline test checks it comes back as-is.
constexpr double kStartUp = 30000;

// Gives Take a bare line: the encoded message with its trailing newline removed, as the reader
// would hand it over.
std::string Line(const std::vector<std::string>& fields) {
    std::string line = EncodeMessage(fields);
    line.pop_back(); // the '\n' the reader takes off
    return line;
}

// A child's lines, each read 10 ms after the one before.
struct Said {
    std::vector<std::vector<std::string>> lines;
};

// Feeds the lines at 10, 20, 30 ms and so on. The first line arrives at 10, not 0, because the
// time is advanced before each Take.
ChildMessages Read(const Said& said) {
    ChildMessages messages(kTimeout, kStartUp, 0);
    double at = 0;
    for (const auto& fields : said.lines) {
        at += 10;
        messages.Take(Line(fields), at);
    }
    return messages;
}

TEST(CheckerChildMessages, ChargeEachEndToWhatTheChildWasDoing) {
    struct Case {
        const char* name;
        Said said;
        bool hung; // else ended with exitCode
        std::uint32_t exitCode;
        // An empty string means no death is expected at all.
        const char* check; // the death's check, "" for none
        // Matched with find, so only this part of the reason must appear.
        const char* reasonHas;
        const char* avoid;
    };
    const Case cases[] = {
        {"inside a call",
         {{{"begin", "commands"}, {"call", "PelvarReBegin", ""}}},
         false,
         0xC0000005,
         "commands",
         "PelvarReBegin: process ended with c0000005",
         "PelvarReBegin"},
        {"a fault first, then the end by it",
         {{{"begin", "strings"},
           {"call", "PelvarGetOverallStatus", "&status"},
           {"exc", "c0000005", "0x10", "checker", "MurroTolvane.dll"}}},
         false,
         0xC0000005,
         "strings",
         "c0000005 access violation at address 0x10 in MurroTolvane.dll",
         "PelvarGetOverallStatus"},
        {"PelvarFree called by the callbacks check is release's",
         {{{"begin", "callbacks"}, {"call", "PelvarFree", ""}}},
         false,
         3,
         "release",
         "PelvarFree: process ended with exit code 3 (the driver ended the process)",
         "PelvarFree"},
        {"between calls, after the check's result",
         {{{"begin", "release"}, {"result", "release", "PASS", "unloaded"}, {"step", "watching"}}},
         false,
         0xC0000005,
         "release",
         "process ended with c0000005 access violation while watching (after this check had given "
         "its result)",
         ""},
        {"a call that never returns",
         {{{"begin", "commands"}, {"call", "PelvarLogin", "1, 1"}}},
         true,
         0,
         "commands",
         "PelvarLogin did not return within 1 500 ms",
         "PelvarLogin"},
        {"silent between calls",
         {{{"begin", "callbacks"}, {"step", "pumping"}}},
         true,
         0,
         "callbacks",
         "stopped answering for 1 500 ms while pumping",
         ""},
        {"before any check began", {{}}, false, 1, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildMessages messages = Read(c.said);
        if (c.hung) {
            messages.Hung();
        } else {
            messages.Ended(c.exitCode);
        }
        const ChildReport& report = messages.Report();
        // For the no-death case, only the absence of a death is checked and the loop moves on.
        if (*c.check == '\0') {
            EXPECT_FALSE(report.death.has_value());
            continue;
        }
        ASSERT_TRUE(report.death.has_value());
        EXPECT_EQ(report.death->check, c.check);
        EXPECT_NE(report.death->reason.find(c.reasonHas), std::string::npos)
            << report.death->reason;
        EXPECT_EQ(report.death->avoid, c.avoid);
    }
}

TEST(CheckerChildMessages, KeepResultsTextsAndTheirTimes) {
    ChildMessages messages(kTimeout, kStartUp, 0);
    messages.Take(Line({"begin", "load"}), 100);
    messages.Take(Line({"obs", "load", "loaded in 3 ms"}), 150);
    messages.Take(Line({"text", "status", "Klar"}), 160);
    messages.Take(Line({"fact", "outside-callbacks", "2"}), 170);
    // The load result records 0.5 seconds: the check began at 100 and the result came at 600,
    // which is 500 ms.
    messages.Take(Line({"result", "load", "WARN", "slow"}), 600);
    // ERROR is stored as Fail with checkerError set. The exports check never sent begin, yet it
    // still joins finished.
    messages.Take(Line({"result", "exports", "ERROR", "DrvCheck itself failed: x"}), 700);
    messages.Take(Line({"done"}), 800);
    const ChildReport& report = messages.Report();
    EXPECT_TRUE(report.done);
    // finished lists the checks in the order their results came.
    EXPECT_EQ(report.finished, (std::vector<std::string>{"load", "exports"}));
    EXPECT_EQ(report.results.at("load").verdict, Verdict::Warn);
    EXPECT_DOUBLE_EQ(report.results.at("load").seconds, 0.5);
    EXPECT_EQ(report.results.at("load").observed, std::vector<std::string>{"loaded in 3 ms"});
    EXPECT_TRUE(report.results.at("exports").checkerError);
    EXPECT_EQ(report.results.at("exports").verdict, Verdict::Fail);
    EXPECT_EQ(report.texts.at(0), (std::pair<std::string, std::string>{"status", "Klar"}));
    EXPECT_EQ(report.facts.at("outside-callbacks"), "2");
}

TEST(CheckerChildMessages, SilenceBecomesAHangOnlyPastItsAllowance) {
    ChildMessages messages(kTimeout, kStartUp, 0);
    // Before any line, the deadline is the start-up allowance itself, not a time plus the timeout.
    EXPECT_DOUBLE_EQ(messages.Deadline(), kStartUp) << "a child may take its time to start";
    messages.Take(Line({"begin", "release"}), 100);
    // Each line pushes the deadline to its arrival time plus kTimeout, here 1600.
    EXPECT_DOUBLE_EQ(messages.Deadline(), 100 + kTimeout);
    messages.Take(Line({"wait", "1100"}), 200);
    // A wait adds its figure on top: 200 + 1500 + 1100 = 2800.
    EXPECT_DOUBLE_EQ(messages.Deadline(), 200 + kTimeout + 1100) << "an announced wait";
    messages.Take(Line({"call", "PelvarFree", ""}), 300);
    messages.Take(Line({"step", "still in it"}), 900);
    // The step at 900 leaves the deadline at 1800, the call's start plus the timeout.
    EXPECT_DOUBLE_EQ(messages.Deadline(), 300 + kTimeout) << "a call is timed from its start";
    // A C++ exception the driver throws and catches is everyday traffic.
    messages.Take(Line({"exc", "e06d7363", "0x1", "checker", "MurroTolvane.dll"}), 950);
    // The return field reads as 700 ms in the history, a thousandth of the value sent.
    messages.Take(Line({"ret", "PelvarFree", "700000"}), 1000);
    // With the call closed, the deadline is timed from the return: 2500.
    EXPECT_DOUBLE_EQ(messages.Deadline(), 1000 + kTimeout);
    // Only the call and its return reach the history; the step and the exception line do not.
    EXPECT_EQ(
        messages.Report().history,
        (std::vector<std::string>{"PelvarFree() called", "PelvarFree came back after 700 ms"}));
}

} // namespace
