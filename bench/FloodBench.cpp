// A callback flood: the bench driver's thread calls the deposit callback
// 1 000 000 times as fast as it can while the UI thread runs the console's
// message loop. Clicks on Växla (Button2, which calls PelvarFinishChange) are
// posted every 50 ms meanwhile; the driver stamps when the handler reaches
// it. The baseline is the same driver thread calling an empty callback.
#include <cstdio>

#include "bench/Figures.h"
#include "bench/WinBench.h"
#include "console/ControlIds.h"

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
        // Posted notices come before paints in the queue: without the console
        // painting now and then, a driver that never pauses would keep the
        // label from being drawn until it stops.
        Figure("callback flood: paints of the deposit label while it lasts", "-",
               Number(paints / paintSeconds, "/s"), "-", "-", "-");
        Margin("flood: rate", 1e6 / rate);
        Margin("flood: memory", growth / 2);
        Margin("flood: click", worstClick / 0.1);
        if (!host.errors.empty()) {
            throw std::runtime_error("error box: " + host.errors.front());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_flood: %s\n", e.what());
        return 1;
    }
    return 0;
}
