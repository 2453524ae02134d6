// Run time of a console program: from CreateProcess until the process has
// ended, as a technician waits for it at a command prompt. Usage:
//
//   bench_run_time <runs> <label> <most seconds> <exe> [<argument>...]
//
// The program runs in its own folder with its output going to a file, once
// as a warm-up and then <runs> times; every run must end with exit code 0,
// otherwise this fails and shows what the program printed.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Clock.h"
#include "bench/Figures.h"
#include "bench/Launch.h"
#include "bench/Median.h"

namespace {

// One argument as the program's runtime will split it again.
std::wstring Quoted(const std::wstring& argument) {
    // An argument with no space, tab, newline, vertical tab or quote goes through as it stands; an
    // empty one falls through and becomes "" so that it still counts as one argument.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

// A temporary file that is removed again, for the program's output.
class TemporaryFile {
public:
    TemporaryFile() {
        wchar_t folder[MAX_PATH] = {};
        wchar_t path[MAX_PATH] = {};
        // Passing 0 as the unique number makes GetTempFileNameW create the empty file, so the path
        // is reserved before the first run writes to it.
        if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"brt", 0, path)) {
            throw std::runtime_error("no temporary file for the output");
        }
        path_ = path;
    }
    // The file is deleted once, here; copying is deleted so no second owner can remove it.
    ~TemporaryFile() { DeleteFileW(path_.c_str()); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
};

HANDLE OpenInheritable(const wchar_t* path, DWORD access, DWORD disposition) {
    // The handle is made inheritable because RunOnce gives it to the child as its standard handles
    // and calls CreateProcessW with inheritance on.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + Narrow(path) + " (error " +
                                 std::to_string(GetLastError()) + ")");
    }
    return file;
}

// At most the last `most` bytes of the file.
std::string Tail(const std::wstring& path, std::size_t most) {
    std::string text;
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file) {
        return text;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
        // The text is trimmed to its last `most` bytes whenever it passes 2 * most, so memory
        // stays bounded; with most 8192, 16385 bytes shrink to 8192.
        if (text.size() > 2 * most) {
            text.erase(0, text.size() - most);
        }
    }
    std::fclose(file);
    return text.size() > most ? text.substr(text.size() - most) : text;
}

struct Program {
    std::string label;
    std::wstring exe;
    std::wstring commandLine;
    double mostSeconds;
};

double RunOnce(const Program& program, const TemporaryFile& output) {
    // Input from NUL means a program that reads its input sees end of file at once instead of
    // waiting.
    const Handle input(OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING));
    // CREATE_ALWAYS empties the file at each run, so the tail shown on failure is only that run's
    // output.
    const Handle written(OpenInheritable(output.Path().c_str(), GENERIC_WRITE, CREATE_ALWAYS));
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.Get();
    startup.hStdOutput = written.Get();
    startup.hStdError = written.Get();
    PROCESS_INFORMATION info = {};
    // CreateProcessW may write into the command line buffer, so it gets a modifiable copy.
    std::wstring commandLine = program.commandLine;
    const std::wstring folder = Folder(program.exe);
    // The clock starts before CreateProcessW, so process creation is part of the run time.
    const double start = Now();
    if (!CreateProcessW(program.exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        folder.c_str(), &startup, &info)) {
        throw std::runtime_error("cannot start " + program.label + " (error " +
                                 std::to_string(GetLastError()) + ")");
    }
    // The handle wrappers close the process and thread handles on every path out, the throws below
    // included.
    const Handle process(info.hProcess);
    const Handle thread(info.hThread);
    // Give up after ten times the limit, but never under 60 s: a limit of 2 s waits 60 s, one of
    // 10 s waits 100 s.
    const DWORD giveUp = static_cast<DWORD>(std::max(60.0, 10 * program.mostSeconds) * 1000);
    if (WaitForSingleObject(info.hProcess, giveUp) != WAIT_OBJECT_0) {
        // After terminating, a short wait lets the process end before the exception leaves and the
        // output file is deleted.
        TerminateProcess(info.hProcess, 2);
        WaitForSingleObject(info.hProcess, 5000);
        throw std::runtime_error(program.label + " had not ended after " +
                                 std::to_string(giveUp / 1000) + " s");
    }
    const double seconds = Now() - start;
    DWORD exitCode = 0;
    GetExitCodeProcess(info.hProcess, &exitCode);
    if (exitCode != 0) {
        std::fprintf(stderr, "%s printed (the end of it):\n%s\n", program.label.c_str(),
                     Tail(output.Path(), 8192).c_str());
        throw std::runtime_error(program.label + " ended with exit code " +
                                 std::to_string(exitCode) + ", not 0");
    }
    return seconds;
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    try {
        if (argc < 5) {
            throw std::invalid_argument(
                "bench_run_time <runs> <label> <most seconds> <exe> [<argument>...]");
        }
        // A non-numeric or zero count gives 0 from _wtoi, which becomes one run.
        const int runs = std::max(1, _wtoi(argv[1]));
        // The fields are label, exe, command line, most seconds, filled from argv[2], argv[4] and
        // argv[3]; the command line is built below.
        Program program{Narrow(argv[2]), argv[4], L"", _wtof(argv[3])};
        if (program.mostSeconds <= 0) {
            throw std::invalid_argument("the most seconds must be above 0");
        }
        // The child's own first argument is the quoted exe path, then each extra argument is
        // quoted in turn.
        program.commandLine = Quoted(program.exe);
        for (int i = 5; i < argc; ++i) {
            program.commandLine += L" " + Quoted(argv[i]);
        }
        const TemporaryFile output;
        // The warm-up run is discarded, but it must still end with exit code 0.
        RunOnce(program, output);
        std::vector<double> seconds;
        for (int run = 0; run < runs; ++run) {
            seconds.push_back(RunOnce(program, output));
        }
        std::printf("%s:", program.label.c_str());
        for (double s : seconds) {
            std::printf(" %.0f", s * 1e3);
        }
        std::printf(" ms, every run with exit code 0\n");
        const double median = Median(seconds);
        char target[32];
        std::snprintf(target, sizeof target, "< %g s", program.mostSeconds);
        Figure(program.label + ", median of " + std::to_string(runs), "-", Duration(median), "-",
               target, Met(median < program.mostSeconds));
        // The margin is the median over the limit, for instance 1.5 s against 2 s gives 0.75.
        Margin(program.label, median / program.mostSeconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_run_time: %s\n", e.what());
        // argv is one block from CommandLineToArgvW, freed on both the error and the normal path.
        LocalFree(argv);
        return 1;
    }
    LocalFree(argv);
    return 0;
}
