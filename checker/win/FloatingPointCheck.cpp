// The check of the floating-point control state the driver's calls leave.
#include "checker/win/DriverHost.h"

namespace child {

// Lists the control state before and after each call, in the order the calls ran: loading,
// GetCallBack, the command sequence, then PelvarFree. A call that faulted, was avoided or is
// missing has fpObserved unset and is left out, so the list can be empty.
std::vector<FloatingPointSeen> Session::FloatingPointSeenSoFar() const {
    std::vector<FloatingPointSeen> calls;
    auto look = [&](const std::string& name, const CallOutcome& call) {
        if (call.fpObserved) {
            calls.push_back({name, call.before, call.after});
        }
    };
    if (loadObserved_) {
        calls.push_back({"loading (the library's entry point)", loadBefore_, loadAfter_});
    }
    if (registration_) {
        look("GetCallBack", *registration_);
    }
    for (const CallRecord& call : sequence_) {
        look(call.name, call.outcome);
    }
    if (freeOutcome_) {
        look("PelvarFree", *freeOutcome_);
    }
    return calls;
}

void Session::SendFloatingPointSoFar() const {
    // Sent as the verdict word, a space, then the reason; Parent::JudgedBeforeRelease splits it
    // again at the first space.
    const Judgement judged = JudgeFloatingPoint(FloatingPointSeenSoFar());
    channel::Send({std::string(kMsgFact), std::string(kFactFloatingPointSoFar),
                   std::string(VerdictWord(judged.verdict)) + " " + judged.reason});
}

CheckOutcome Session::CheckFloatingPoint() {
    EnsureSequence();
    return JudgeFloatingPoint(FloatingPointSeenSoFar());
}

} // namespace child
