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

namespace fs = std::filesystem;

namespace {

fs::path TestFolder() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return fs::path(path).parent_path();
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct ToolRun {
    unsigned long exitCode = 0;
    std::string out, err;
};

std::wstring Quote(const std::wstring& arg) {
    // The arguments here hold no quote and end in no backslash.
    return L"\"" + arg + L"\"";
}

ToolRun RunDrvSpy(const std::vector<std::wstring>& args, const fs::path& work) {
    std::wstring command = Quote((TestFolder() / DRVSPY_EXE).wstring());
    for (const std::wstring& arg : args) {
        command += L" " + Quote(arg);
    }
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    const fs::path outPath = work / "stdout.txt", errPath = work / "stderr.txt";
    HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(out);
    CloseHandle(err);
    ToolRun run;
    EXPECT_TRUE(started) << "DrvSpy.exe did not start";
    if (started) {
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    run.out = ReadBytes(outPath);
    run.err = ReadBytes(errPath);
    return run;
}

std::string Trace(const std::string& statusEnd) {
    const std::string lines[] = {
        R"({"format":"drvspy-trace","version":1,"part":1})",
        R"({"ev":"header","t":0,"program":"C:\\Kassa\\Pos.exe","pid":4711,"start":"2026-12-17T09:00:00Z","bits":64,"system":"10.0.19045","decimal":",","spy":"1.0.0"})",
        R"({"ev":"load","t":0})",
        R"({"ev":"vendor","t":10,"path":"C:\\Kassa\\MurroTolvane.vendor.dll","size":1,"sha256":"00","fileVersion":"2.1.0.7","productVersion":null,"bits":64,"loadMs":1})",
        R"({"ev":"watch","releases":true})",
        R"({"ev":"call","seq":1,"t":100,"tid":276,"fn":"PelvarLogin","args":{"first":"*","firstLength":1,"second":"*","secondLength":1},"apartment":"sta"})",
        R"({"ev":"return","seq":1,"t":150,"tid":276,"fn":"PelvarLogin","us":40,"result":-1})",
        R"({"ev":"call","seq":2,"t":200,"tid":276,"fn":"PelvarGetOverallStatus","args":{"out":"0x000000000021f8e8","outValue":"0x0"},"apartment":"sta"})",
        statusEnd,
        R"({"ev":"released","t":300,"count":1,"ptrs":["0x000000000034c088"]})",
        R"({"ev":"call","seq":3,"t":400,"tid":276,"fn":"PelvarFree","args":{},"apartment":"sta"})",
        R"({"ev":"return","seq":3,"t":450,"tid":276,"fn":"PelvarFree","us":30})",
        R"({"ev":"free","seq":3,"t":451})",
        R"({"ev":"unload","t":600,"freed":true,"calls":3,"unreleased":0})",
    };
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

const std::string kReturned =
    R"({"ev":"return","seq":2,"t":250,"tid":276,"fn":"PelvarGetOverallStatus","us":60,"string":{"ptr":"0x000000000034c088","length":8,"text":"Inloggad","proper":true}})";
const std::string kFaulted =
    R"({"ev":"fault","seq":2,"t":250,"tid":276,"fn":"PelvarGetOverallStatus","code":"0xc0000005","name":"access violation","address":"0x10001a2b","module":"MurroTolvane.vendor.dll","offset":"0x1a2b"})";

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
    ~DiffFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::wstring operator/(const char* name) const { return (path_ / name).wstring(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(DrvSpyDiff, ExitCodesSayRegressionOrNot) {
    DiffFolder f;
    struct Case {
        const char* name;
        std::vector<std::wstring> args;
        unsigned long exitCode;
        std::string out, err;
    };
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
        EXPECT_NE(run.out.find(c.out), std::string::npos) << c.name << "\n" << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << "\n" << run.err;
    }
}

TEST(DrvSpyDiff, WritesJunitButNeverOverATrace) {
    DiffFolder f;
    const ToolRun run = RunDrvSpy(
        {L"diff", f / "old.drvspy", f / "new.drvspy", L"--junit", f / "diff.xml"}, f.path());
    EXPECT_EQ(run.exitCode, 1u) << run.out << run.err;
    const std::string junit = ReadBytes(f.path() / "diff.xml");
    EXPECT_NE(junit.find("<testsuites name=\"DrvSpy diff\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("<failure"), std::string::npos) << junit;

    const std::string before = ReadBytes(f.path() / "new.drvspy");
    const ToolRun refused = RunDrvSpy(
        {L"diff", f / "old.drvspy", f / "new.drvspy", L"--junit", f / "NEW.drvspy"}, f.path());
    EXPECT_EQ(refused.exitCode, 2u) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("which this diff reads"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadBytes(f.path() / "new.drvspy"), before);

    // Another file that is no earlier JUnit report stays as it is too.
    const ToolRun notes = RunDrvSpy(
        {L"diff", f / "old.drvspy", f / "new.drvspy", L"--junit", f / "notes.txt"}, f.path());
    EXPECT_EQ(notes.exitCode, 2u) << notes.out << notes.err;
    EXPECT_EQ(ReadBytes(f.path() / "notes.txt"), "no trace\r\n");

    // An earlier report is replaced.
    const ToolRun again = RunDrvSpy(
        {L"diff", f / "old.drvspy", f / "old.drvspy", L"--junit", f / "diff.xml"}, f.path());
    EXPECT_EQ(again.exitCode, 0u) << again.out << again.err;
    EXPECT_EQ(ReadBytes(f.path() / "diff.xml").find("<failure"), std::string::npos);
}

} // namespace
