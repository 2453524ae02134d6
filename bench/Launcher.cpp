// Start-up: from CreateProcess until the program's window is visible and its
// UI thread has answered a message, which it does only once it has left its
// first paint and entered the message loop. Usage:
//
//   bench_startup <runs> <program>...
//
// where a program is either a baseline,
//
//   --baseline <label> <exe> <window class> <most ratio allowed, 0: none>
//
// or one measured against every baseline, <label> <exe> <window class>. The
// first baseline is the floor that the others are compared with too. Runs
// alternate between the programs so that the machine's noise falls on all of
// them alike; one warm-up start of each is not counted.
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

constexpr DWORD kSettle = 300;

struct Target {
    std::string label;
    std::wstring exe;
    std::wstring windowClass;
    bool baseline = false;
    double mostRatio = 0; // of a baseline: what the others may take; 0 is none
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

double Fastest(const std::vector<double>& seconds) {
    return *std::min_element(seconds.begin(), seconds.end());
}

std::string RatioText(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "<= %gx", ratio);
    return text;
}

// The median row (with the baseline's target, if it has one) and the
// fastest row of ours against a baseline.
void Compare(const Target& baseline, const Target& ours, int runs) {
    const double median = Median(ours.seconds);
    const double baselineMedian = Median(baseline.seconds);
    const double ratio = median / baselineMedian;
    const std::string versus = baseline.label + " vs " + ours.label;
    const bool hasTarget = baseline.mostRatio > 0 && !ours.baseline;
    Figure("start-up until painted, median of " + std::to_string(runs) + ": " + versus,
           Duration(baselineMedian), Duration(median), Number(ratio, "x the time"),
           hasTarget ? RatioText(baseline.mostRatio) : "-",
           hasTarget ? Met(ratio <= baseline.mostRatio) : "-");
    if (hasTarget) {
        Margin("start-up: " + ours.label + " / " + baseline.label, ratio / baseline.mostRatio);
    }
    // Other work on the machine slows single starts by a hundred
    // milliseconds and more; the fastest start shows the program's own cost.
    const double fastest = Fastest(ours.seconds);
    const double baselineFastest = Fastest(baseline.seconds);
    Figure("start-up until painted, fastest of " + std::to_string(runs) + ": " + versus,
           Duration(baselineFastest), Duration(fastest),
           Number(fastest / baselineFastest, "x the time"), "-", "-");
}

std::vector<Target> ParseTargets(int argc, wchar_t** argv) {
    std::vector<Target> targets;
    for (int i = 2; i < argc;) {
        Target target;
        if (std::wcscmp(argv[i], L"--baseline") == 0) {
            if (i + 4 >= argc) {
                throw std::invalid_argument(
                    "--baseline takes a label, an exe, a class and a ratio");
            }
            target.baseline = true;
            target.mostRatio = _wtof(argv[i + 4]);
            ++i;
        } else if (i + 2 >= argc) {
            throw std::invalid_argument("a program takes a label, an exe and a class");
        }
        target.label = Narrow(argv[i]);
        target.exe = argv[i + 1];
        target.windowClass = argv[i + 2];
        i += target.baseline ? 4 : 3;
        targets.push_back(std::move(target));
    }
    if (targets.empty() || !targets.front().baseline) {
        throw std::invalid_argument("the first program must be a baseline");
    }
    return targets;
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    try {
        if (argc < 6) {
            throw std::invalid_argument("bench_startup <runs> --baseline <label> <exe> <class> "
                                        "<ratio> [--baseline ...] <label> <exe> <class>...");
        }
        const int runs = std::max(1, _wtoi(argv[1]));
        std::vector<Target> targets = ParseTargets(argc, argv);
        for (Target& target : targets) {
            StartOnce(target);
        }
        for (int run = 0; run < runs; ++run) {
            for (Target& target : targets) {
                target.seconds.push_back(StartOnce(target));
            }
        }
        for (const Target& target : targets) {
            std::printf("%s:", target.label.c_str());
            for (double s : target.seconds) {
                std::printf(" %.0f", s * 1e3);
            }
            std::printf(" ms\n");
        }
        const Target& floor = targets.front();
        for (const Target& target : targets) {
            if (target.baseline && &target != &floor) {
                Compare(floor, target, runs);
            }
        }
        for (const Target& target : targets) {
            if (!target.baseline) {
                for (const Target& baseline : targets) {
                    if (baseline.baseline) {
                        Compare(baseline, target, runs);
                    }
                }
            }
        }
        for (std::size_t i = 0; i < targets.size(); ++i) {
            Plot("startup_" + std::to_string(i), static_cast<double>(i),
                 Median(targets[i].seconds));
            Plot("startup_fastest_" + std::to_string(i), static_cast<double>(i),
                 Fastest(targets[i].seconds));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_startup: %s\n", e.what());
        LocalFree(argv);
        return 1;
    }
    LocalFree(argv);
    return 0;
}
