// The checks of the deposit callbacks: where and when they come, none after
// PelvarFree, and a flood that must not keep the window from answering.
#include "checker/win/ChildText.h"
#include "checker/win/DriverHost.h"
#include "checker/win/MessagePump.h"
#include "contract/DriverText.h"
#include "driver/LoginStrings.h"
#include "helpers/Ansi.h"
#include "helpers/OwnedHandle.h"

namespace child {
namespace {

// Another thread that keeps asking the checker's window to answer while
// the driver calls back; the worst wait is what a technician would feel.
struct Pinger {
    // The thread starts inside the constructor body, after every member is initialized, and it
    // uses this object until it ends; CheckFlood waits for that before the Pinger goes out of
    // scope.
    Pinger(HWND window, unsigned timeout) : target(window), timeoutMs(timeout) {
        thread = OwnedHandle(CreateThread(nullptr, 0, &Pinger::Main, this, 0, nullptr));
    }
    static DWORD WINAPI Main(void* p) {
        auto& self = *static_cast<Pinger*>(p);
        while (!self.stop.load()) {
            const double start = NowMs();
            DWORD_PTR result = 0;
            // WM_NULL does nothing, so the time measured is only how long the window's thread
            // takes to get to the message; a timeout counts as unanswered, and its time still
            // counts toward worst.
            if (!SendMessageTimeoutW(self.target, WM_NULL, 0, 0, SMTO_NORMAL, self.timeoutMs,
                                     &result)) {
                ++self.unanswered;
            }
            const double took = NowMs() - start;
            ++self.pings;
            double seen = self.worst.load();
            // A lock-free maximum: a failed compare_exchange_weak reloads seen, so the loop ends
            // once took is no longer larger or the store succeeds. Example: with seen 40 and took
            // 55 it stores 55; had another store of 60 come first, seen becomes 60 and the loop
            // ends.
            while (took > seen && !self.worst.compare_exchange_weak(seen, took)) {
            }
            Sleep(kPingEveryMs);
        }
        return 0;
    }

    HWND target;
    unsigned timeoutMs;
    std::atomic<bool> stop{false};
    std::atomic<double> worst{0};
    std::atomic<int> unanswered{0};
    std::atomic<long long> pings{0};
    OwnedHandle thread;
};

} // namespace

CheckOutcome Session::CheckCallbacks() {
    EnsureSequence();
    CallbackLog& log = Log();
    CallbacksSeen seen;
    // Read before Free, so callbacks during Free and the watch count in total but not in
    // beforeFree.
    seen.beforeFree = log.total.load();
    Free();
    WatchAfterFree();
    seen.total = log.total.load();
    seen.afterFree = log.afterFree.load();
    {
        // The lock guards threadCount, latest and badArgument, which CheckerCallback writes under
        // it from any thread.
        AcquireSRWLockExclusive(&log.lock);
        seen.threads = log.threadCount;
        if (seen.total > 0) {
            channel::Send({std::string(kMsgText),
                           "deposit callback, the last of " + GroupedNumber(seen.total),
                           Utf8(log.latest)});
        }
        seen.badArgument = log.badArgument;
        ReleaseSRWLockExclusive(&log.lock);
    }
    // Callbacks from the driver's threads plus those the checker's thread got while pumping
    // messages, not those inside an export.
    channel::Send({std::string(kMsgFact), "outside-callbacks",
                   std::to_string(log.ownThreads.load() + log.outsideExport.load())});
    seen.insideExport = log.insideExport.load();
    seen.outsideExport = log.outsideExport.load();
    seen.ownThreads = log.ownThreads.load();
    // Only a first callback at or after ReBegin gives a delay: ReBegin at 1000 ms and a first
    // callback at 1250 ms gives 250 ms.
    if (reBeginAt_ > 0 && log.first.load() >= reBeginAt_) {
        seen.firstAfterReBeginMs = log.first.load() - reBeginAt_;
    }
    if (freeOutcome_) {
        seen.free = freeOutcome_->kind;
    }
    seen.watchMs = kAfterFreeWatchMs;
    return JudgeCallbacks(seen);
}

CheckOutcome Session::CheckFlood() {
    if (!EnsureLoaded()) {
        CheckOutcome outcome;
        outcome.verdict = Verdict::Skip;
        outcome.reason = "the library did not load";
        return outcome;
    }
    CallbackLog& log = Log();
    const LoginStrings login = MakeLoginStrings();
    Call(pelvar::kPelvarLogin, "\"*\", \"*\"", login.first.Get(), login.second.Get());
    Call(pelvar::kPelvarReBegin, "");
    // Only the flood is timed: not a slow log-in, not the call that starts it.
    const long long ownBefore = log.ownThreads.load() + log.outsideExport.load();
    // From here on CheckerCallback files each outside callback in the 10 ms slot it falls in.
    log.floodStart = NowMs();
    Pinger pinger(window_, plan_.timeoutMs);
    channel::Send({std::string(kMsgStep), "measuring the callbacks while the window is pinged"});
    // Pumping keeps the window answering the pinger's WM_NULL and the driver's notices during the
    // flood.
    Pump(kFloodWindowMs);
    const double window_ms = NowMs() - log.floodStart.load();
    pinger.stop = true;
    // The pinger may be waiting for an answer; keep answering until it ends.
    while (pinger.thread.Valid() && WaitForSingleObject(pinger.thread.Get(), 0) == WAIT_TIMEOUT) {
        Pump(10);
    }
    FloodSeen seen;
    seen.windowMs = window_ms;
    seen.calls = log.ownThreads.load() + log.outsideExport.load() - ownBefore;
    // The busiest 100 ms: sums of 10 consecutive 10 ms slots, windows starting at slots 0 to 390
    // of the 400. Example: slots 5 to 14 with 3 callbacks each give 30.
    for (int i = 0; i + 10 <= CallbackLog::kSlots; ++i) {
        int sum = 0;
        for (int j = 0; j < 10; ++j) {
            sum += log.slots[i + j].load();
        }
        seen.peakPer100Ms = std::max(seen.peakPer100Ms, sum);
    }
    seen.pings = pinger.pings.load();
    seen.worstMs = pinger.worst.load();
    seen.unanswered = pinger.unanswered.load();
    seen.timeoutMs = plan_.timeoutMs;
    return JudgeFlood(seen);
}

} // namespace child
