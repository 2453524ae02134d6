// What `DrvSpy report` writes: DrvCheck's rows with NOT SEEN in its own
// column, the side that broke the contract, the notes, the exit code.
#include "spy/report/ReportText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Three opening lines shared by every test here: the format line, a header for pid 4711 with 64
// bits and a comma as decimal sign, and the load event. Each test appends its own events after
// them. The JSON doubles each backslash, so the program path reads back with single ones, as the
// session section expects.
const std::string kStart =
    "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":1}\r\n"
    "{\"ev\":\"header\",\"t\":0,\"program\":\"C:\\\\Kassa\\\\Pos.exe\",\"pid\":4711,"
    "\"start\":\"2026-12-17T09:00:00Z\",\"bits\":64,\"system\":\"10.0.19045\","
    "\"decimal\":\",\",\"spy\":\"1.0.0\"}\r\n"
    "{\"ev\":\"load\",\"t\":0}\r\n";

// Reads one whole part into a fresh Trace. A part that fails to read marks the test failed but
// still returns what was read, so the later expectations still run and show what the report made
// of it.
Trace Read(const std::string& text) {
    Trace trace;
    EXPECT_TRUE(AppendTracePart(trace, text).ok);
    return trace;
}

TEST(SpyReportText, AKilledHostGivesProcessFailAndExitCodeOne) {
    // A call with no return and no end event after it: the trace stops while the call is open,
    // which the report treats as the program ending inside that call.
    const Trace trace = Read(
        kStart +
        "{\"ev\":\"call\",\"seq\":1,\"t\":5,\"tid\":9,\"fn\":\"PelvarFinishPayment\",\"args\":{"
        "\"amount\":5,\"amountText\":\"0.0005\",\"trailing\":\"0000000000000000\"},"
        "\"apartment\":\"sta\"}\r\n");
    // The last argument is the elapsed time in seconds; 0.04 rounds to the "0.0 s" that the
    // summary line shows.
    const SpyReport report = MakeSpyReport(trace, "DrvSpy 1.0.0 (64-bit)", "t.drvspy", 0.04);
    EXPECT_EQ(report.exitCode, 1);
    const std::string& text = report.text;
    EXPECT_EQ(text.substr(0, text.find('\n')), "DrvSpy 1.0.0 (64-bit) reading t.drvspy");
    EXPECT_NE(text.find("\nNOT SEEN  commands               no call came back (see process)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nFAIL      process                the program ended inside "
                        "PelvarFinishPayment (call 1, thread 9), or just after it returned [call "
                        "1, thread 9, 09:00:00.000 UTC]\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nPASS      host-payment           1 payment, each with 8 zero bytes"),
              std::string::npos);
    // The tally for this trace is 2 passed, 1 failed and 9 not seen, twelve rows in all. The junit
    // summary below reports the same twelve as tests, with the nine NOT SEEN rows counted as
    // skipped, because no row here is skipped in the text.
    EXPECT_NE(text.find("\n2 passed, 0 warnings, 1 failed, 0 skipped, 9 not seen in 0.0 s: the "
                        "program ended inside a driver call\n"),
              std::string::npos)
        << text;
    // The events around the failure, then the session and the notes.
    EXPECT_NE(text.find("\nFAIL process: the program ended inside PelvarFinishPayment (call 1, "
                        "thread 9), or just after it returned [call 1, thread 9, 09:00:00.000 "
                        "UTC]\n    line 2: {\"ev\":\"header\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nThe session\n  program: \"C:\\Kassa\\Pos.exe (pid 4711, 64-bit)\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(report.junit.find("<testsuites name=\"DrvSpy\" tests=\"12\" failures=\"1\" "
                                "errors=\"0\" skipped=\"9\""),
              std::string::npos)
        << report.junit;
    EXPECT_NE(report.junit.find("<testcase classname=\"DrvSpy\" name=\"process\""),
              std::string::npos);
    // A build server finds the trace and the program it came from, not a
    // driver's path that is a trace's.
    EXPECT_NE(report.junit.find("<property name=\"trace\" value=\"t.drvspy\"/>\n"),
              std::string::npos)
        << report.junit;
    EXPECT_NE(report.junit.find("<property name=\"program\" value=\"C:\\Kassa\\Pos.exe\"/>"),
              std::string::npos)
        << report.junit;
    // The junit properties name the trace file and the program from the header, and no property is
    // named driver.
    EXPECT_EQ(report.junit.find("name=\"driver\""), std::string::npos) << report.junit;
}

// Once the stand-in stopped recording, a call's return is not in the trace
// whether it came or not: that is no death inside the call.
TEST(SpyReportText, ACallWhileTheStandInStoppedRecordingIsNoDeath) {
    // The same unreturned call, now followed by a spy-error line. The call's end is missing only
    // because recording stopped.
    const Trace trace = Read(
        kStart +
        "{\"ev\":\"call\",\"seq\":1,\"t\":5,\"tid\":9,\"fn\":\"PelvarFinishPayment\",\"args\":{"
        "\"amount\":5,\"amountText\":\"0.0005\",\"trailing\":\"0000000000000000\"},"
        "\"apartment\":\"sta\"}\r\n"
        "{\"ev\":\"spy-error\",\"t\":6,\"what\":\"the disk is full\"}\r\n");
    const SpyReport report = MakeSpyReport(trace, "DrvSpy 1.0.0 (64-bit)", "t.drvspy", 0.04);
    EXPECT_EQ(report.exitCode, 0) << report.text;
    EXPECT_NE(report.text.find("\nWARN      process                the stand-in stopped recording "
                               "while PelvarFinishPayment (call 1) ran: how it and the program "
                               "ended is not in the trace"),
              std::string::npos)
        << report.text;
    EXPECT_NE(
        report.text.find("\nNotes\n  the stand-in stopped recording at line 5: the disk is full"),
        std::string::npos)
        << report.text;
}

TEST(SpyReportText, AHostThatEndsCleanlyPassesWithExitCodeZero) {
    // An end event right after the load, with no calls, so no row can find a breach.
    const Trace trace =
        Read(kStart + "{\"ev\":\"end\",\"t\":9,\"freed\":false,\"loaded\":false,\"calls\":0}\r\n");
    const SpyReport report = MakeSpyReport(trace, "DrvSpy", "t.drvspy", 0);
    EXPECT_EQ(report.exitCode, 0);
    EXPECT_NE(report.text.find("both sides keep the contract"), std::string::npos) << report.text;
}

// FormatReport is called directly with one PASS row. The verdict column is then four letters plus
// two spaces wide, because no row needs the wider NOT SEEN column.
TEST(SpyReportText, DrvCheckReportsStayAsTheyWere) {
    // Without a NOT SEEN row the verdict column is DrvCheck's four letters.
    CheckResult pass;
    pass.name = "load";
    pass.verdict = Verdict::Pass;
    pass.reason = "fine";
    RunSummary run;
    run.checker = "DrvCheck 1.0.0 (64-bit)";
    run.dllPath = "x.dll";
    EXPECT_EQ(FormatReport(run, {pass}),
              "DrvCheck 1.0.0 (64-bit) checking x.dll\n\nPASS  load                   fine\n\n1 "
              "passed, 0 warnings, 0 failed, 0 skipped in 0.0 s: the driver keeps the contract\n");
}

} // namespace
