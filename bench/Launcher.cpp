// Start-up: from CreateProcess until the program's window is visible and its
// UI thread has answered a message, which it does only once it has left its
// first paint and entered the message loop. Usage:
//
//   bench_startup <runs> <label> <exe> <window class> [<label> <exe> <class>]...
//
// The first program is the baseline. Runs alternate between the programs so
// that the machine's noise falls on all of them alike; one warm-up start of
// each is not counted.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Clock.h"
#include "bench/Figures.h"

namespace {

class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle() {
        if (handle_) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_;
};

constexpr DWORD kSettle = 300;

struct Target {
    std::string label;
    std::wstring exe;
    std::wstring windowClass;
    std::vector<double> seconds;
};

struct Search {
    DWORD process;
    const wchar_t* windowClass;
    HWND found;
};

BOOL CALLBACK FindOwnWindow(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<Search*>(parameter);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (process == search->process && std::wcscmp(name, search->windowClass) == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

std::wstring Folder(const std::wstring& exe) {
    const std::size_t slash = exe.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : exe.substr(0, slash);
}

double StartOnce(const Target& target) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    std::wstring commandLine = L"\"" + target.exe + L"\"";
    const std::wstring folder = Folder(target.exe);
    const double start = Now();
    if (!CreateProcessW(target.exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &info)) {
        throw std::runtime_error("cannot start " + target.label + " (error " +
                                 std::to_string(GetLastError()) + ")");
    }
    const Handle process(info.hProcess);
    const Handle thread(info.hThread);
    // The wait for input idle costs the machine nothing while the program
    // starts (polling the window list would load the Wine server that the
    // program needs); then the window is checked, and polled for only if the
    // program went idle before showing it.
    WaitForInputIdle(info.hProcess, 30000);
    Search search{info.dwProcessId, target.windowClass.c_str(), nullptr};
    double painted = 0;
    const double giveUp = start + 60;
    while (Now() < giveUp) {
        search.found = nullptr;
        EnumWindows(&FindOwnWindow, reinterpret_cast<LPARAM>(&search));
        DWORD_PTR ignored = 0;
        if (search.found && IsWindowVisible(search.found) &&
            SendMessageTimeoutW(search.found, WM_NULL, 0, 0, SMTO_NORMAL, 30000, &ignored)) {
            painted = Now();
            break;
        }
        if (WaitForSingleObject(info.hProcess, 2) == WAIT_OBJECT_0) {
            throw std::runtime_error(target.label + " ended before it showed its window");
        }
    }
    if (painted == 0) {
        TerminateProcess(info.hProcess, 1);
        throw std::runtime_error(target.label + " showed no window within a minute");
    }
    PostMessageW(search.found, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(info.hProcess, 10000) != WAIT_OBJECT_0) {
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, 5000);
    }
    // The ended program's windows and X resources are still being torn
    // down; the next start must not share the machine with that.
    Sleep(kSettle);
    return painted - start;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string Narrow(const wchar_t* text) {
    std::string result;
    for (; *text; ++text) {
        result += static_cast<char>(*text < 128 ? *text : '?');
    }
    return result;
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 5 || (argc - 2) % 3 != 0) {
        std::fprintf(stderr, "usage: bench_startup <runs> <label> <exe> <window class>...\n");
        return 2;
    }
    try {
        const int runs = std::max(1, _wtoi(argv[1]));
        std::vector<Target> targets;
        for (int i = 2; i + 2 < argc; i += 3) {
            targets.push_back({Narrow(argv[i]), argv[i + 1], argv[i + 2], {}});
        }
        for (Target& target : targets) {
            StartOnce(target);
        }
        for (int run = 0; run < runs; ++run) {
            for (Target& target : targets) {
                target.seconds.push_back(StartOnce(target));
            }
        }
        const double baseline = Median(targets.front().seconds);
        const double baselineFastest =
            *std::min_element(targets.front().seconds.begin(), targets.front().seconds.end());
        for (const Target& target : targets) {
            std::printf("%s:", target.label.c_str());
            for (double s : target.seconds) {
                std::printf(" %.0f", s * 1e3);
            }
            std::printf(" ms\n");
        }
        for (std::size_t i = 1; i < targets.size(); ++i) {
            const double ours = Median(targets[i].seconds);
            const double fastest =
                *std::min_element(targets[i].seconds.begin(), targets[i].seconds.end());
            Plot("startup_" + std::to_string(i), static_cast<double>(i), ours);
            Plot("startup_fastest_" + std::to_string(i), static_cast<double>(i), fastest);
            Figure("start-up until painted, median of " + std::to_string(runs) + ": " +
                       targets.front().label + " vs " + targets[i].label,
                   Duration(baseline), Duration(ours), Number(ours / baseline, "x the time"),
                   "<= 1.5x", Met(ours <= 1.5 * baseline));
            Margin("start-up: " + targets[i].label, ours / baseline / 1.5);
            // Other work on the machine slows single starts by a hundred
            // milliseconds and more; the fastest start shows the program's
            // own cost.
            Figure("start-up until painted, fastest of " + std::to_string(runs) + ": " +
                       targets.front().label + " vs " + targets[i].label,
                   Duration(baselineFastest), Duration(fastest),
                   Number(fastest / baselineFastest, "x the time"), "-", "-");
        }
        Plot("startup_0", 0, baseline);
        Plot("startup_fastest_0", 0, baselineFastest);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_startup: %s\n", e.what());
        LocalFree(argv);
        return 1;
    }
    LocalFree(argv);
    return 0;
}
