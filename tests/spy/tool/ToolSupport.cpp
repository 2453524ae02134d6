/*
 * Gives the tests of DrvSpy.exe's commands the test's own folder, byte-exact file reading and
 * writing, a way to run DrvSpy.exe and collect its results, and a small trace document. RunDrvSpy
 * quotes the executable path and each argument into one command line. It sends the child's stdout
 * and stderr into inheritable files under work and sets the given variables through a SetFor scope
 * that lasts until CreateProcessW has started the child. It then waits for the child, reads both
 * files back and deletes them. Trace joins fixed JSON event lines with CRLF around one
 * caller-chosen line, normally kReturned or kFaulted.
 */
#include "ToolSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

namespace fs = std::filesystem;

fs::path TestFolder() {
    // 32768 wide characters is the longest extended path. GetModuleFileNameW returns the count
    // copied without the terminator, so the resize trims the buffer to exactly the path. A return
    // of 0 on failure leaves an empty path, whose parent is also empty.
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return fs::path(path).parent_path();
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator copies every byte unchanged, including NULs and CR/LF. A file that
    // cannot be opened leaves the stream failed, so the result is an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    // The temporary stream truncates the file and is destroyed at the end of this statement, so
    // the file is closed and complete when WriteBytes returns; a failed open or write is not
    // reported.
    std::ofstream(path, std::ios::binary) << bytes;
}

namespace {

std::wstring Quote(const std::wstring& arg) {
    std::wstring quoted = L"\"";
    for (std::size_t i = 0; i < arg.size(); ++i) {
        std::size_t slashes = 0;
        // Moves i past the whole backslash run; the for loop's ++i then steps past the character
        // appended below.
        while (i < arg.size() && arg[i] == L'\\') {
            ++slashes;
            ++i;
        }
        // The run ended the argument, so its backslashes are doubled to keep the closing quote
        // from being escaped.
        if (i == arg.size()) {
            quoted.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            quoted.append(slashes * 2 + 1, L'\\');
        } else {
            quoted.append(slashes, L'\\');
        }
        quoted += arg[i];
    }
    return quoted + L"\"";
}

// Variables set for one child and put back after it started.
class SetFor {
public:
    // For each variable, records the previous value, or nullopt when GetEnvironmentVariableW
    // returns 0, and then sets the new value in this process's environment.
    explicit SetFor(const Environment& variables) {
        for (const auto& [name, value] : variables) {
            std::wstring old(32768, L'\0');
            const DWORD length = GetEnvironmentVariableW(name.c_str(), old.data(), 32768);
            old_.push_back(
                {name, length ? std::optional<std::wstring>(old.substr(0, length)) : std::nullopt});
            SetEnvironmentVariableW(name.c_str(), value.c_str());
        }
    }
    // Puts back each recorded value; a nullopt entry deletes the variable by passing nullptr.
    ~SetFor() {
        for (const auto& [name, value] : old_) {
            SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
        }
    }
    // Copying is deleted so that the saved values are put back only once.
    SetFor(const SetFor&) = delete;
    SetFor& operator=(const SetFor&) = delete;

private:
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> old_;
};

// DrvSpy.exe with args; its output into files (it writes little), with
// environment variables of its own when given. ProgramData is always one
// of the test's, so that no test writes into the prefix's.
} // namespace

ToolRun RunDrvSpy(const std::vector<std::wstring>& args, const fs::path& work,
                  Environment variables) {
    // DRVSPY_EXE names the executable that sits beside the test binary; the path is quoted so
    // spaces in the folder survive.
    std::wstring command = Quote((TestFolder() / DRVSPY_EXE).wstring());
    for (const std::wstring& arg : args) {
        command += L" " + Quote(arg);
    }
    // A ProgramData under work is added only when the caller gave none. variables is a copy, so
    // the caller's list is unchanged.
    if (std::none_of(variables.begin(), variables.end(),
                     [](const auto& v) { return v.first == L"ProgramData"; })) {
        variables.push_back({L"ProgramData", (work / "ProgramData").wstring()});
    }
    // bInheritHandle is TRUE so that the two file handles reach the child, which CreateProcessW's
    // own inherit flag below allows.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    const fs::path outPath = work / "stdout.txt", errPath = work / "stderr.txt";
    // CREATE_ALWAYS empties any output left by an earlier run in the same work folder.
    HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // STARTF_USESTDHANDLES makes the child use these three handles; stdin stays the test's own.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    // Must come before CreateProcessW: with a null environment argument the child copies this
    // process's current environment, changes included. The old values return when set is destroyed
    // as RunDrvSpy returns.
    const SetFor set(variables);
    PROCESS_INFORMATION process{};
    // command.data() gives a writable buffer, which CreateProcessW requires for its command line.
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    // Closing the parent's copies leaves the child's inherited handles as the only writers, so the
    // files are closed once the child exits.
    CloseHandle(out);
    CloseHandle(err);
    ToolRun run;
    // EXPECT rather than ASSERT, so a failed start still returns a ToolRun with exit code 0 and
    // whatever the files hold.
    EXPECT_TRUE(started) << "DrvSpy.exe did not start";
    if (started) {
        // Waits up to 120000 ms. If the child is still running, GetExitCodeProcess reports
        // STILL_ACTIVE rather than a real exit code.
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    run.out = ReadBytes(outPath);
    run.err = ReadBytes(errPath);
    // The output files are deleted after reading, so work holds only what the test and the child
    // made.
    fs::remove(outPath);
    fs::remove(errPath);
    return run;
}

// statusEnd becomes the ninth line, after the status query's call with seq 2. Every line, the last
// included, ends in CRLF. The released line's pointer equals the ptr of kReturned's string.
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

// The status query's normal return: an 8-unit string at the pointer that the released event lists.
const std::string kReturned =
    R"({"ev":"return","seq":2,"t":250,"tid":276,"fn":"PelvarGetOverallStatus","us":60,"string":{"ptr":"0x000000000034c088","length":8,"text":"Inloggad","proper":true}})";
// The same query with seq 2 ending in an access-violation fault inside the vendor module instead
// of a return.
const std::string kFaulted =
    R"({"ev":"fault","seq":2,"t":250,"tid":276,"fn":"PelvarGetOverallStatus","code":"0xc0000005","name":"access violation","address":"0x10001a2b","module":"MurroTolvane.vendor.dll","offset":"0x1a2b"})";
