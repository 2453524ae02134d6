// DrvSpy.exe diff as a technician runs it on two traces from the disk: the
// exit code says whether B has a regression, could not be read, and the
// JUnit file never replaces a trace.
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

// Builds a fresh folder under the test folder with three files: old.drvspy from Trace(kReturned),
// new.drvspy from Trace(kFaulted), and notes.txt, which is no trace. Removing the folder first
// clears whatever an earlier run left behind.
class DiffFolder {
public:
    DiffFolder() : path_(TestFolder() / "spytool-diff") {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        fs::create_directories(path_);
        WriteBytes(path_ / "old.drvspy", Trace(kReturned));
        WriteBytes(path_ / "new.drvspy", Trace(kFaulted));
        WriteBytes(path_ / "notes.txt", "no trace\r\n");
    }
    // The error code is taken and ignored, so a file that cannot be deleted does not make the
    // destructor throw.
    ~DiffFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Returns the full path as a wide string, because the argument lists given to RunDrvSpy are
    // wide strings.
    std::wstring operator/(const char* name) const { return (path_ / name).wstring(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Exit 0 means B has no regression, 1 means B has one, and 2 means a file could not be read or the
// command line is wrong. Each case also names a piece of text expected on stdout and on stderr.
TEST(DrvSpyDiff, ExitCodesSayRegressionOrNot) {
    DiffFolder f;
    struct Case {
        const char* name;
        std::vector<std::wstring> args;
        unsigned long exitCode;
        std::string out, err;
    };
    // Swapping A and B turns the same fault from a REGRESSION, when B has it, into a FIX, when A
    // has it, and the exit code follows.
    const std::vector<Case> cases = {
        {"a trace against itself",
         {L"diff", f / "old.drvspy", f / "old.drvspy"},
         0,
         "0 regressions, 0 fixes, 0 changed, allowed differences not shown",
         ""},
        {"a new fault",
         {L"diff", f / "old.drvspy", f / "new.drvspy"},
         1,
         "REGRESSION  thread 1, PelvarGetOverallStatus: a fault where A returned",
         ""},
        {"the fault fixed",
         {L"diff", f / "new.drvspy", f / "old.drvspy"},
         0,
         "FIX  thread 1, PelvarGetOverallStatus: returns where A faulted",
         ""},
        {"no trace", {L"diff", f / "old.drvspy", f / "notes.txt"}, 2, "", "notes.txt: not a trace"},
        {"no such file",
         {L"diff", f / "gone.drvspy", f / "old.drvspy"},
         2,
         "",
         "gone.drvspy: no such file"},
        {"one trace only", {L"diff", f / "old.drvspy"}, 2, "", "diff needs two trace files"},
        {"a time factor that is no number",
         {L"diff", f / "old.drvspy", f / "new.drvspy", L"--time-factor", L"x"},
         2,
         "",
         "--time-factor needs a number"},
    };
    for (const Case& c : cases) {
        const ToolRun run = RunDrvSpy(c.args, f.path());
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.out << run.err;
        // An empty expected text always passes, since find("") returns 0, so each case in effect
        // checks only the stream it fills.
        EXPECT_NE(run.out.find(c.out), std::string::npos) << c.name << "\n" << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << "\n" << run.err;
    }
}

TEST(DrvSpyDiff, WritesJunitButNeverOverATrace) {
    DiffFolder f;
    const ToolRun run = RunDrvSpy(
        {L"diff", f / "old.drvspy", f / "new.drvspy", L"--junit", f / "diff.xml"}, f.path());
    // Exit 1 because B faults where A returned, and the JUnit report must carry that as a failure
    // element.
    EXPECT_EQ(run.exitCode, 1u) << run.out << run.err;
    const std::string junit = ReadBytes(f.path() / "diff.xml");
    EXPECT_NE(junit.find("<testsuites name=\"DrvSpy diff\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("<failure"), std::string::npos) << junit;

    const std::string before = ReadBytes(f.path() / "new.drvspy");
    // NEW.drvspy differs from new.drvspy only in letter case, which names the same file on
    // Windows, so the tool must refuse it as the trace it reads.
    const ToolRun refused = RunDrvSpy(
        {L"diff", f / "old.drvspy", f / "new.drvspy", L"--junit", f / "NEW.drvspy"}, f.path());
    EXPECT_EQ(refused.exitCode, 2u) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("which this diff reads"), std::string::npos) << refused.err;
    // Comparing the trace's bytes with the copy taken before shows that the refusal wrote nothing.
    EXPECT_EQ(ReadBytes(f.path() / "new.drvspy"), before);

    // Another file that is no earlier JUnit report stays as it is too.
    const ToolRun notes = RunDrvSpy(
        {L"diff", f / "old.drvspy", f / "new.drvspy", L"--junit", f / "notes.txt"}, f.path());
    // notes.txt exists and is no earlier report, so it is refused with exit 2 and its text stays
    // the same.
    EXPECT_EQ(notes.exitCode, 2u) << notes.out << notes.err;
    EXPECT_EQ(ReadBytes(f.path() / "notes.txt"), "no trace\r\n");

    // An earlier report is replaced.
    const ToolRun again = RunDrvSpy(
        {L"diff", f / "old.drvspy", f / "old.drvspy", L"--junit", f / "diff.xml"}, f.path());
    // Diffing old.drvspy against itself gives exit 0, and the replaced report no longer holds the
    // failure from the first run.
    EXPECT_EQ(again.exitCode, 0u) << again.out << again.err;
    EXPECT_EQ(ReadBytes(f.path() / "diff.xml").find("<failure"), std::string::npos);
}

} // namespace
