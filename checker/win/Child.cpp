#include "checker/win/Child.h"

#include <cstdlib>
#include <exception>
#include <iterator>
#include <optional>

#include "checker/win/CallbackLog.h"
#include "checker/core/CheckTable.h"
#include "checker/win/Channel.h"
#include "checker/win/CrashReport.h"
#include "checker/win/DriverHost.h"
#include "checker/core/Protocol.h"
#include "driver/WideString.h"
#include "helpers/Ansi.h"
#include "helpers/ComApartment.h"

namespace {

// A fail-fast end (c0000409, heap corruption c0000374) passes by every
// handler of the process and by the job's limit on unhandled exceptions,
// straight to the system's error reporting: its window would wait for a
// click on a build agent. Looked up, as the import library's header lacks it.
void TurnOffReportingWindow() {
    constexpr DWORD kReportingNoUi = 0x20; // WER_FAULT_REPORTING_NO_UI
    using SetFlagsFn = HRESULT(WINAPI*)(DWORD);
    const auto setFlags = reinterpret_cast<SetFlagsFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WerSetFlags")));
    if (setFlags) {
        setFlags(kReportingNoUi);
    }
}

} // namespace

namespace child {

void Session::Run(const std::string& check) {
    channel::Send({std::string(kMsgBegin), check});
    CheckOutcome outcome;
    const std::optional<CheckId> id = FindCheck(check);
    if (!id) {
        outcome.verdict = Verdict::Skip;
        outcome.reason = "unknown check";
    } else if (Check(*id).needsLibrary && !EnsureLoaded()) {
        outcome.verdict = Verdict::Skip;
        outcome.reason = "the library did not load (see load)";
    } else {
        // The function that runs each check, in the table's order.
        using Runner = CheckOutcome (Session::*)();
        static constexpr Runner kRunners[] = {
            &Session::CheckLoad,      &Session::CheckExports, &Session::CheckCallbackRegistration,
            &Session::CheckCommands,  &Session::CheckStrings, &Session::CheckMoneyReport,
            &Session::CheckCallbacks, &Session::CheckRelease, &Session::CheckFloatingPoint,
            &Session::CheckCycles,    &Session::CheckFlood,
        };
        static_assert(std::size(kRunners) == kCheckCount, "a function for every check");
        outcome = (this->*kRunners[static_cast<std::size_t>(*id)])();
    }
    Report(check, outcome);
}

} // namespace child

namespace {

std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> items;
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t comma = list.find(',', at);
        const std::size_t end = comma == std::string::npos ? list.size() : comma;
        if (end > at) {
            items.push_back(list.substr(at, end - at));
        }
        at = end + 1;
    }
    return items;
}

std::string Join(const std::vector<std::string>& items) {
    std::string list;
    for (const std::string& item : items) {
        list += (list.empty() ? "" : ",") + item;
    }
    return list;
}

} // namespace

std::vector<std::string> ChildArguments(const ChildPlan& plan, HANDLE pipe) {
    return {"--pipe",
            std::to_string(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pipe))),
            "--dll",
            WideToUtf8(plan.dllPath),
            "--checks",
            Join(plan.checks),
            "--avoid",
            Join(plan.avoid),
            "--timeout-ms",
            std::to_string(plan.timeoutMs),
            "--cycles",
            std::to_string(plan.cycles),
            "--amount",
            std::to_string(plan.amount),
            "--amount-text",
            plan.amountText,
            "--decimal",
            std::string(1, plan.decimal)};
}

int RunChild(const std::vector<std::string>& args) {
    ChildPlan plan;
    HANDLE pipe = nullptr;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& name = args[i];
        const std::string& value = args[i + 1];
        if (name == "--pipe") {
            pipe = reinterpret_cast<HANDLE>(
                static_cast<std::uintptr_t>(std::strtoull(value.c_str(), nullptr, 10)));
        } else if (name == "--dll") {
            plan.dllPath = Utf8ToWide(value);
        } else if (name == "--checks") {
            plan.checks = Split(value);
        } else if (name == "--avoid") {
            plan.avoid = Split(value);
        } else if (name == "--timeout-ms") {
            plan.timeoutMs = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (name == "--cycles") {
            plan.cycles = std::atoi(value.c_str());
        } else if (name == "--amount") {
            plan.amount = std::strtoll(value.c_str(), nullptr, 10);
        } else if (name == "--amount-text") {
            plan.amountText = value;
        } else if (name == "--decimal" && value.size() == 1) {
            plan.decimal = value[0];
        }
    }
    if (!pipe) {
        return 2;
    }
    // Unattended: no system error boxes for missing media, faults or files.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    TurnOffReportingWindow();
    channel::Open(pipe);
    child::Log().checkerThread = GetCurrentThreadId();
    child::ReportCrashes();
    {
        ComApartment com;
        child::MessageWindow window;
        child::Session session(plan, window.Get());
        for (const std::string& check : plan.checks) {
            try {
                session.Run(check);
            } catch (const std::exception& e) {
                // Not the driver's fault: the parent reports it as DrvCheck's.
                channel::Send({std::string(kMsgResult), check, "ERROR",
                               std::string("DrvCheck itself failed: ") + e.what()});
            }
        }
        channel::Send({std::string(kMsgDone)});
        // Whatever the driver still holds (a library the release check did
        // not dare unload, its threads) must not run now: end at once,
        // without the library's process detach.
        TerminateProcess(GetCurrentProcess(), 0);
    }
    return 0;
}
