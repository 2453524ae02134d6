// DrvSpy.exe report --html and export --chrome as a technician runs them:
// the page and the export are written, the exit code is report's, and
// neither output ever replaces a trace or a file of another kind.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ToolSupport.h"

namespace fs = std::filesystem;

namespace {

// Fresh folder holding a faulted trace, a text file and a minimal JUnit report with no failure in
// it, so each test can tell whether any of them was changed.
class TimelineFolder {
public:
    TimelineFolder() : path_(TestFolder() / "spytool-timeline") {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        fs::create_directories(path_);
        WriteBytes(path_ / "day.drvspy", Trace(kFaulted));
        WriteBytes(path_ / "notes.txt", "no trace\r\n");
        WriteBytes(path_ / "junit.xml", "<?xml version=\"1.0\"?>\n<testsuites></testsuites>\n");
    }
    ~TimelineFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Returns an fs::path, unlike the diff test's folder; callers call wstring() where RunDrvSpy
    // needs an argument.
    fs::path operator/(const char* name) const { return path_ / name; }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

TEST(DrvSpyTimeline, ThePageAndTheExportAreWrittenWithReportsExitCode) {
    TimelineFolder folder;
    const std::wstring trace = (folder / "day.drvspy").wstring();
    // The second round runs over the page and the export that the first round wrote. An output the
    // tool made itself must therefore be replaced, not refused.
    for (int round = 0; round < 2; ++round) { // the second replaces the first's files
        const ToolRun report = RunDrvSpy(
            {L"report", trace, L"--html", (folder / "day.html").wstring()}, folder.Path());
        EXPECT_EQ(report.exitCode, 1u) << report.err; // the driver's fault is a FAIL
        EXPECT_NE(report.out.find("FAIL commands"), std::string::npos) << report.out;
        const std::string page = ReadBytes(folder / "day.html");
        // rfind at position 0 matches only at the start, so the page must begin with the doctype
        // and the marker line.
        EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<!-- DrvSpy timeline page -->", 0), 0u);
        EXPECT_NE(page.find("<td class=\"check\">commands</td>"), std::string::npos);

        const ToolRun exported = RunDrvSpy(
            {L"export", trace, L"--chrome", (folder / "day.json").wstring()}, folder.Path());
        // export takes report's exit code, which is 1 here because the trace holds a fault.
        EXPECT_EQ(exported.exitCode, 1u) << exported.err;
        EXPECT_NE(ReadBytes(folder / "day.json").find("\"traceEvents\""), std::string::npos);
    }
    // --junit beside --html: both written.
    const ToolRun both = RunDrvSpy({L"report", trace, L"--junit", (folder / "junit.xml").wstring(),
                                    L"--html", (folder / "day.html").wstring()},
                                   folder.Path());
    EXPECT_EQ(both.exitCode, 1u) << both.err;
    EXPECT_NE(ReadBytes(folder / "junit.xml").find("<failure"), std::string::npos);
}

// Every case must exit 2 and name its reason on stderr. After each case the trace, the notes and
// the JUnit file are compared byte for byte with their first contents.
TEST(DrvSpyTimeline, AnOutputNeverReplacesATraceOrAnotherKindOfFile) {
    TimelineFolder folder;
    const std::wstring trace = (folder / "day.drvspy").wstring();
    const std::string traceBytes = ReadBytes(folder / "day.drvspy");
    const std::string junitBytes = ReadBytes(folder / "junit.xml");
    struct Case {
        std::vector<std::wstring> args;
        const char* said;
    };
    // DAY.DRVSPY names the trace in other letters. A JUnit report is no page. One file given to
    // both --junit and --html is refused, and so is the folder itself.
    const Case cases[] = {
        {{L"report", trace, L"--html", trace}, "which this report reads"},
        {{L"report", trace, L"--html", (folder / "DAY.DRVSPY").wstring()},
         "which this report reads"},
        {{L"report", trace, L"--html", (folder / "notes.txt").wstring()}, "is no page"},
        {{L"report", trace, L"--html", (folder / "junit.xml").wstring()}, "is no page"},
        {{L"report", trace, L"--junit", (folder / "junit.xml").wstring(), L"--html",
          (folder / "junit.xml").wstring()},
         "the same file"},
        {{L"report", trace, L"--html", folder.Path().wstring()}, "a folder"},
        {{L"export", trace, L"--chrome", trace}, "which this report reads"},
        {{L"export", trace, L"--chrome", (folder / "notes.txt").wstring()}, "is no trace export"},
        {{L"export", trace}, "export needs --chrome"},
    };
    for (const Case& c : cases) {
        const ToolRun run = RunDrvSpy(c.args, folder.Path());
        EXPECT_EQ(run.exitCode, 2u) << c.said;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(ReadBytes(folder / "day.drvspy"), traceBytes) << c.said;
        EXPECT_EQ(ReadBytes(folder / "notes.txt"), "no trace\r\n") << c.said;
        EXPECT_EQ(ReadBytes(folder / "junit.xml"), junitBytes) << c.said;
    }
}

} // namespace
