// The command sequence a point-of-sale program runs, once per child: every
// check of commands, strings, money report and floating point judges what it
// gave.
#include "checker/win/DriverHost.h"
#include "checker/win/MessagePump.h"
#include "contract/DriverText.h"
#include "driver/LoginStrings.h"
#include "helpers/Ansi.h"

namespace child {

void Session::EnsureSequence() {
    if (sequenceRun_ || !EnsureLoaded()) {
        return;
    }
    sequenceRun_ = true;
    auto status = [this](const std::string& after) {
        CallRecord& call = Record(pelvar::kPelvarGetOverallStatus.name, "&status",
                                  "PelvarGetOverallStatus after " + after);
        BSTR text = nullptr;
        call.outcome = Call(pelvar::kPelvarGetOverallStatus, call.args, &text);
        if (call.outcome.kind == CallOutcome::Returned) {
            call.string = text;
            call.inspection = InspectString(text);
        }
    };
    // The order a point-of-sale program calls in; after each command the
    // status, as the console shows it.
    const LoginStrings login = MakeLoginStrings();
    {
        CallRecord& call = Record(pelvar::kPelvarLogin.name, "\"*\", \"*\"");
        call.outcome = Call(pelvar::kPelvarLogin, call.args, login.first.Get(), login.second.Get());
    }
    status("PelvarLogin");
    {
        CallRecord& call = Record(pelvar::kPelvarReBegin.name, "");
        call.outcome = Call(pelvar::kPelvarReBegin, call.args);
        reBeginAt_ = NowMs();
    }
    // A customer may start paying in now: give the first deposit notice a
    // moment to come, as it would while a technician watches the console.
    channel::Send({std::string(kMsgStep), "waiting for a deposit callback after PelvarReBegin"});
    const long long before = Log().total.load();
    double firstSeen = 0;
    Pump(kFirstCallbackWaitMs, [&] {
        if (Log().total.load() == before) {
            return false;
        }
        if (firstSeen == 0) {
            firstSeen = NowMs();
        }
        return NowMs() - firstSeen >= kAfterFirstCallbackMs;
    });
    status("PelvarReBegin");
    {
        CallRecord& call =
            Record(pelvar::kPelvarFinishPayment.name,
                   GroupedNumber(plan_.amount) + " (" + plan_.amountText + "), 8 zero bytes");
        call.outcome = Call(pelvar::kPelvarFinishPayment, call.args, plan_.amount);
    }
    status("PelvarFinishPayment");
    {
        CallRecord& call =
            Record(pelvar::kPelvarGetMoneyStatus.name, "&report", "PelvarGetMoneyStatus");
        BSTR text = nullptr;
        call.outcome = Call(pelvar::kPelvarGetMoneyStatus, call.args, &text);
        if (call.outcome.kind == CallOutcome::Returned) {
            call.string = text;
            call.inspection = InspectString(text);
        }
    }
    status("PelvarGetMoneyStatus");
    {
        CallRecord& call = Record(pelvar::kPelvarFinishChange.name, "");
        call.outcome = Call(pelvar::kPelvarFinishChange, call.args);
    }
    {
        CallRecord& call = Record(pelvar::kPelvarLogout.name, "");
        call.outcome = Call(pelvar::kPelvarLogout, call.args);
    }
    status("PelvarLogout");
    channel::Send({std::string(kMsgStep), "the command sequence is done"});
}

} // namespace child
