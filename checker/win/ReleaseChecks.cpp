// The checks of letting the library go: PelvarFree and the unload, and the
// load cycles a console's restarts make.
#include "checker/win/CodeWatch.h"
#include "checker/win/DriverHost.h"
#include "checker/win/MessagePump.h"
#include "contract/DriverText.h"
#include "driver/Lifetime.h"

namespace child {

CheckOutcome Session::CheckRelease() {
    CheckOutcome outcome;
    if (!EnsureLoaded()) {
        outcome.verdict = Verdict::Skip;
        outcome.reason = "the library did not load";
        return outcome;
    }
    Free();
    WatchAfterFree();
    ReleaseObservation seen;
    seen.graceMs = kThreadEndGraceMs;
    seen.watchMs = codeWatched_ ? kAfterUnloadWatchedMs : kAfterUnloadWatchMs;
    seen.codeUnwatchable = !CodeWatchWorks();
    NoteFree(seen, *freeOutcome_);
    seen.lateTimer = lateMessage_;
    seen.lateCode = lateCode_;
    // Threads that came while the driver was loaded and run its code must
    // be gone once PelvarFree has returned: the console unloads the library
    // next. Threads the system started on its behalf outlive it harmlessly.
    auto look = [&] {
        seen.driverThreads.clear();
        seen.systemThreads.clear();
        seen.foreignThreads.clear();
        for (const ThreadIdentity& thread : Threads()) {
            if (std::find(threadsBeforeLoad_.begin(), threadsBeforeLoad_.end(), thread) !=
                threadsBeforeLoad_.end()) {
                continue;
            }
            const ThreadCode found = InspectThread(thread, code_);
            if (!found.alive) {
                continue;
            }
            const std::string name = "thread " + std::to_string(thread.id) +
                                     (found.start.empty() ? "" : ", started at " + found.start);
            if (found.inImage) {
                seen.driverThreads.push_back(name + ": " + found.where);
            } else if (IsSystemModule(found.startModulePath)) {
                seen.systemThreads.push_back(name + ", runs none of the driver's code");
            } else {
                seen.foreignThreads.push_back(name + ", runs none of the driver's code");
            }
        }
        return seen.driverThreads.empty();
    };
    // The grace runs from PelvarFree's return, alongside the watch after it:
    // what is left of it after the watch, if anything.
    const double since = freeReturnedAt_ > 0 ? NowMs() - freeReturnedAt_ : 0;
    if (seen.free != ReleaseObservation::Free::Faulted &&
        seen.free != ReleaseObservation::Free::NotCalled && !look() && since < kThreadEndGraceMs) {
        channel::Send({std::string(kMsgStep), "waiting for the driver's threads to end"});
        Pump(static_cast<DWORD>(kThreadEndGraceMs - since), look);
    }
    const Judgement before = JudgeRelease(seen);
    if (before.verdict == Verdict::Fail) {
        outcome.verdict = before.verdict;
        outcome.reason = before.reason;
        outcome.observed = before.observed;
        return outcome;
    }
    const double start = NowMs();
    seen.unloadTried = true;
    seen.unloaded = Unload(module_, "FreeLibrary");
    seen.unloadMs = NowMs() - start;
    // A timer or thread left behind fires into the unloaded image now and
    // ends the process: the parent reports it against this check.
    channel::Send({std::string(kMsgStep),
                   "watching the process after the unload (a timer or thread left behind would "
                   "run freed code)"});
    Pump(seen.watchMs);
    const Judgement after = JudgeRelease(seen);
    outcome.verdict = after.verdict;
    outcome.reason = after.reason;
    outcome.observed = after.observed;
    return outcome;
}

CheckOutcome Session::CheckCycles() {
    CyclesSeen seen;
    seen.cycles = plan_.cycles;
    seen.figures = {
        {"private memory", "KiB", 4.0, 1024.0, {}},
        {"handles", "", 0.5, 1.0, {}},
        {"threads", "", 0.5, 1.0, {}},
        {"working set", "KiB", 0, 1024.0, {}},
    };
    const int step = std::max(1, plan_.cycles / 20);
    auto sample = [&](int cycle) {
        seen.at.push_back(cycle);
        seen.figures[0].samples.push_back(static_cast<double>(CommittedPrivateBytes()));
        seen.figures[1].samples.push_back(static_cast<double>(HandleCount()));
        seen.figures[2].samples.push_back(static_cast<double>(ThreadIds().size()));
        seen.figures[3].samples.push_back(static_cast<double>(WorkingSetBytes()));
    };
    // A cycle without GetCallBack or PelvarFree is not what the console
    // does: cycling around an export that ended an earlier child proves
    // nothing.
    for (const char* name : {pelvar::kGetCallBack.name, pelvar::kPelvarFree.name}) {
        if (Avoided(name)) {
            seen.avoided = name;
            return JudgeCycles(seen);
        }
    }
    auto stop = [&](CyclesSeen::Stop why, int cycle, std::string detail) {
        seen.stop = why;
        seen.stoppedAt = cycle;
        seen.stopDetail = std::move(detail);
        return JudgeCycles(seen);
    };
    sample(0);
    const double start = NowMs();
    for (int cycle = 1; cycle <= plan_.cycles; ++cycle) {
        // The console's restart: every step in its order, each reported.
        const std::string n = " (cycle " + std::to_string(cycle) + ")";
        CallOutcome registration;
        CallOutcome free;
        bool unloaded = false;
        DriverSteps steps;
        steps.load = [&] { return Load("LoadLibrary" + n, nullptr, nullptr); };
        steps.getCallBack = [&](pelvar::GetCallBackFn) {
            registration = Call(pelvar::kGetCallBack, "callback", &CheckerCallback);
            return registration.kind != CallOutcome::Faulted;
        };
        steps.free = [&](pelvar::FreeFn) {
            free = Call(pelvar::kPelvarFree, "");
            return free.kind != CallOutcome::Faulted;
        };
        steps.unload = [&](HMODULE module) { unloaded = Unload(module, "FreeLibrary" + n); };
        switch (OpenDriver(module_, steps)) {
        case DriverOpened::NotLoaded:
            return stop(CyclesSeen::Stop::NotLoaded, cycle, std::to_string(GetLastError()));
        case DriverOpened::RegistrationFailed:
            return stop(CyclesSeen::Stop::RegistrationFaulted, cycle, registration.fault);
        case DriverOpened::Registered:
        case DriverOpened::WithoutGetCallBack:
            break;
        }
        const HMODULE library = module_;
        if (!CloseDriver(module_, steps)) {
            module_ = library; // still loaded, as the checks after this one find it
            return stop(CyclesSeen::Stop::FreeFaulted, cycle, free.fault);
        }
        if (!unloaded) {
            return stop(CyclesSeen::Stop::StillLoaded, cycle, {});
        }
        if (cycle % step == 0 || cycle == plan_.cycles) {
            sample(cycle);
        }
    }
    seen.ms = NowMs() - start;
    return JudgeCycles(seen);
}

} // namespace child
