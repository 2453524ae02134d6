// A callback flood: the bench driver's thread calls the deposit callback
// 1 000 000 times as fast as it can while the UI thread runs the console's
// message loop. Clicks on Växla (Button2, which calls PelvarFinishChange) are
// posted every 50 ms meanwhile; the driver stamps when the handler reaches
// it. The baseline is the same driver thread calling an empty callback.
// Then the same with the call trace open, twice: the first flood fills the
// trace's ring, the second shows whether memory stays flat once it is full.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>

#include "bench/Figures.h"
#include "bench/WinBench.h"
#include "console/ControlIds.h"
#include "console/TraceWindow.h"

namespace {

constexpr int kCalls = 1000000;
constexpr double kClickEvery = 0.05;

void __stdcall EmptyCallback(BSTR) {}

// Paints of the deposit label, whether sent (an UpdateWindow) or taken from
// the queue: what the technician sees of the flood while it lasts.
HWND gLabel = nullptr;
int gLabelPaints = 0;

LRESULT CALLBACK CountSentPaint(int code, WPARAM wParam, LPARAM lParam) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && sent->message == WM_PAINT && sent->hwnd == gLabel) {
        ++gLabelPaints;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

struct FloodResult {
    double seconds = 0;
    int calls = 0;
    std::vector<double> clickWaits;
};

// Runs the console's message loop until the flood has made all its calls,
// posting a click on Växla every 50 ms and timing how soon it is handled.
void ClickWhileFlooding(TForm1& form, int(__stdcall* progress)(), LONGLONG(__stdcall* lastChange)(),
                        FloodResult& result) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    LONGLONG posted = 0;
    double nextClick = Now() + kClickEvery;
    while (progress() < kCalls) {
        if (!posted && Now() >= nextClick) {
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            posted = now.QuadPart;
            PostMessageA(form.Handle(), WM_COMMAND, MAKEWPARAM(kIdButton2, BN_CLICKED),
                         reinterpret_cast<LPARAM>(form.Button2));
        }
        MSG msg;
        if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchOne(msg);
        } else {
            MsgWaitForMultipleObjectsEx(0, nullptr, 1, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        }
        if (posted && lastChange() >= posted) {
            result.clickWaits.push_back(static_cast<double>(lastChange() - posted) /
                                        static_cast<double>(frequency.QuadPart));
            posted = 0;
            nextClick = Now() + kClickEvery;
        }
    }
}

std::string ListText(HWND list, int item, int column) {
    char text[256] = {};
    LVITEMA cell = {};
    cell.iSubItem = column;
    cell.pszText = text;
    cell.cchTextMax = sizeof text;
    SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(item),
                 reinterpret_cast<LPARAM>(&cell));
    return text;
}

} // namespace

int main() {
    try {
        FormHost host(BenchDriverFolder());
        TForm1& form = host.Form();
        auto start = host.Export<BOOL(__stdcall*)(int, void(__stdcall*)(BSTR))>("BenchStartFlood");
        auto wait = host.Export<int(__stdcall*)(double*)>("BenchWaitFlood");
        auto progress = host.Export<int(__stdcall*)()>("BenchFloodProgress");
        auto lastChange = host.Export<LONGLONG(__stdcall*)()>("BenchLastChange");

        // Through the console first: the peak working set only grows, and a
        // baseline run before would hide growth below its own peak.
        HandlePendingMessages();
        const SIZE_T peakBefore = MemoryCounters().PeakWorkingSetSize;
        FloodResult ours;
        if (!start(kCalls, nullptr)) {
            throw std::runtime_error("the flood did not start (no callback registered?)");
        }
        ClickWhileFlooding(form, progress, lastChange, ours);
        ours.calls = wait(&ours.seconds);
        const std::string last = "Deposited amount: " + std::to_string(kCalls);
        const double settleBy = Now() + 5;
        while (WindowTextOf(form.la_Deposited) != last && Now() < settleBy) {
            HandlePendingMessages();
            Sleep(1);
        }
        const bool endsOnLast = WindowTextOf(form.la_Deposited) == last;
        const double growth =
            static_cast<double>(MemoryCounters().PeakWorkingSetSize - peakBefore) / (1 << 20);

        // Again, counting the label's paints: the hook that sees the sent ones
        // slows the UI thread, so this run gives no other figure.
        gLabel = form.la_Deposited;
        HHOOK hook =
            SetWindowsHookExW(WH_CALLWNDPROC, &CountSentPaint, nullptr, GetCurrentThreadId());
        double paintSeconds = 0;
        start(kCalls, nullptr);
        while (progress() < kCalls) {
            MSG msg;
            if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_PAINT && msg.hwnd == gLabel) {
                    ++gLabelPaints;
                }
                DispatchOne(msg);
            } else {
                MsgWaitForMultipleObjectsEx(0, nullptr, 1, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            }
        }
        wait(&paintSeconds);
        const int paints = gLabelPaints;
        UnhookWindowsHookEx(hook);
        HandlePendingMessages();

        // With the trace open, as a technician who watches the notices would.
        PostMessageA(form.Handle(), WM_SYSCOMMAND, kIdTraceMenuItem, 0);
        HandlePendingMessages();
        HWND trace = nullptr;
        for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, kTraceClassName, nullptr));) {
            if (GetWindow(w, GW_OWNER) == form.Handle() && IsWindowVisible(w)) {
                trace = w;
            }
        }
        if (!trace) {
            throw std::runtime_error("the trace window did not open from the system menu");
        }
        const HWND list = GetDlgItem(trace, kIdTraceList);
        // Until the trace's refresh timer has taken everything recorded.
        auto settleTrace = [&] {
            const double until = Now() + 0.5;
            while (Now() < until) {
                HandlePendingMessages();
                Sleep(5);
            }
        };
        // One flood with clicks; the peak working set once the trace has it.
        auto tracedFlood = [&](FloodResult& result) {
            start(kCalls, nullptr);
            ClickWhileFlooding(form, progress, lastChange, result);
            result.calls = wait(&result.seconds);
            settleTrace();
            return MemoryCounters().PeakWorkingSetSize;
        };
        const SIZE_T tracePeakBefore = MemoryCounters().PeakWorkingSetSize;
        FloodResult traced, tracedAgain;
        const SIZE_T tracePeakFull = tracedFlood(traced);
        const SIZE_T tracePeakAgain = tracedFlood(tracedAgain);
        const int listed = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
        const std::string lastRow = listed > 0 ? ListText(list, listed - 1, 4) : std::string();
        const std::string lastExpected = "\"" + std::to_string(kCalls) + "\" (" +
                                         std::to_string(std::to_string(kCalls).size()) + ")";
        const bool traceEndsOnLast = listed == static_cast<int>(kTraceCapacity) &&
                                     ListText(list, listed - 1, 2) == "callback" &&
                                     lastRow == lastExpected;
        const double fillGrowth = static_cast<double>(tracePeakFull - tracePeakBefore) / (1 << 20);
        const double againGrowth = static_cast<double>(tracePeakAgain - tracePeakFull) / (1 << 20);
        const double tracedRate =
            std::min(traced.calls / traced.seconds, tracedAgain.calls / tracedAgain.seconds);
        std::vector<double> tracedClicks = traced.clickWaits;
        tracedClicks.insert(tracedClicks.end(), tracedAgain.clickWaits.begin(),
                            tracedAgain.clickWaits.end());
        const double tracedWorstClick =
            tracedClicks.empty() ? 0 : *std::max_element(tracedClicks.begin(), tracedClicks.end());
        std::printf("trace open: %d calls in %.3f s, then %d in %.3f s; %d rows listed, the last "
                    "%s; peak working set +%.2f MB, then +%.2f MB\n",
                    traced.calls, traced.seconds, tracedAgain.calls, tracedAgain.seconds, listed,
                    lastRow.c_str(), fillGrowth, againGrowth);
        PostMessageA(trace, WM_CLOSE, 0, 0);
        HandlePendingMessages();

        FloodResult alone;
        start(kCalls, &EmptyCallback);
        alone.calls = wait(&alone.seconds);

        const double rate = ours.calls / ours.seconds;
        const double baseRate = alone.calls / alone.seconds;
        const double worstClick =
            ours.clickWaits.empty()
                ? 0
                : *std::max_element(ours.clickWaits.begin(), ours.clickWaits.end());
        std::printf("through the console: %d calls in %.3f s, %d clicks handled (median wait "
                    "%.2f ms); again counting paints: %d paints of the deposit label in %.3f s\n",
                    ours.calls, ours.seconds, static_cast<int>(ours.clickWaits.size()),
                    Median(ours.clickWaits) * 1e3, paints, paintSeconds);
        std::printf("driver alone: %d calls in %.3f s\n", alone.calls, alone.seconds);
        Plot("flood_rate_console", 1, rate);
        Plot("flood_rate_alone", 1, baseRate);

        Figure("callback flood, 1 000 000 calls: empty callback vs the console's",
               Number(baseRate, "/s"), Number(rate, "/s"), Number(rate / baseRate, "x the rate"),
               ">= 1 000 000/s", Met(rate >= 1e6));
        Figure("callback flood: peak working set growth", "-", Number(growth, " MB"), "-", "< 2 MB",
               Met(growth < 2));
        Figure("callback flood: click posted -> handled, worst of " +
                   std::to_string(ours.clickWaits.size()),
               "-", Duration(worstClick), "-", "<= 100 ms",
               Met(!ours.clickWaits.empty() && worstClick <= 0.1));
        Figure("callback flood: the label ends on the last text", "-", endsOnLast ? "yes" : "no",
               "-", "yes", Met(endsOnLast));
        // Posted notices come before paints in the queue: a driver that never
        // pauses could keep the label from ever being drawn.
        Figure("callback flood: paints of the deposit label while it lasts", "-",
               Number(paints / paintSeconds, "/s"), "-", "-", "-");
        Figure("callback flood with the trace open, 1 000 000 calls, slower of two: empty "
               "callback vs the console's",
               Number(baseRate, "/s"), Number(tracedRate, "/s"),
               Number(tracedRate / baseRate, "x the rate"), ">= 500 000/s", Met(tracedRate >= 5e5));
        // The trace keeps at most three rings of rows (the recorder's two and
        // the window's), whatever the number of calls.
        const double ringsBound =
            3.0 * static_cast<double>(kTraceCapacity * sizeof(TraceRow)) / (1 << 20);
        char boundText[96];
        std::snprintf(boundText, sizeof boundText, "<= %.1f MB (3 rings of %s rows) + 2 MB",
                      ringsBound, Grouped(static_cast<long long>(kTraceCapacity)).c_str());
        Figure("callback flood with the trace open: peak working set growth over both floods", "-",
               Number(fillGrowth + againGrowth, " MB"), "-", boundText,
               Met(fillGrowth + againGrowth <= ringsBound + 2));
        Figure("callback flood with the trace open: of that, during the second flood", "-",
               Number(againGrowth, " MB"), "-", "-", "-");
        Figure("callback flood with the trace open: click posted -> handled, worst of " +
                   std::to_string(tracedClicks.size()),
               "-", Duration(tracedWorstClick), "-", "<= 100 ms",
               Met(!tracedClicks.empty() && tracedWorstClick <= 0.1));
        Figure("callback flood with the trace open: a full list ending on the last notice", "-",
               traceEndsOnLast ? "yes" : "no", "-", "yes", Met(traceEndsOnLast));
        Margin("flood: rate", 1e6 / rate);
        Margin("flood: memory", growth / 2);
        Margin("flood: click", worstClick / 0.1);
        Margin("flood, trace open: rate", 5e5 / tracedRate);
        Margin("flood, trace open: memory", (fillGrowth + againGrowth) / (ringsBound + 2));
        if (!host.errors.empty()) {
            throw std::runtime_error("error box: " + host.errors.front());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_flood: %s\n", e.what());
        return 1;
    }
    return 0;
}
