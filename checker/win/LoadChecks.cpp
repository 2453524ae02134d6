// The checks of loading, the exports and the callback's registration.
#include "checker/win/DriverHost.h"
#include "helpers/SystemMessage.h"

namespace child {

CheckOutcome Session::CheckLoad() {
    // Taken before the library loads, so the list holds no thread started by the driver's entry
    // point.
    threadsBeforeLoad_ = Threads();
    double ms = 0;
    loadBefore_ = ReadFloatingPointControl();
    module_ = Load("LoadLibrary", &loadAfter_, &ms);
    code_ = ImageCode(module_);
    if (!module_) {
        // Read at once, before any further call can overwrite the error the failed load left.
        const DWORD error = GetLastError();
        loadFailed_ = true;
        channel::Send({std::string(kMsgFact), "load-failed", "1"});
        return JudgeLoad(false, ms, SystemMessage(error), error);
    }
    // Only a load that returned a module adds its before and after states to the floating-point
    // check.
    loadObserved_ = true;
    return JudgeLoad(true, ms, {}, 0);
}

CheckOutcome Session::CheckExports() {
    struct Name {
        const char* name;
        int argumentBytes;
    };
    // Argument bytes as a 32-bit stdcall name carries them: PelvarLogin with 8 is looked for as
    // _PelvarLogin@8 and as PelvarLogin@8.
    static const Name kNames[] = {
        {pelvar::kGetCallBack.name, 4},
        {pelvar::kPelvarLogin.name, 8},
        {pelvar::kPelvarLogout.name, 0},
        {pelvar::kPelvarReBegin.name, 0},
        {pelvar::kPelvarFinishPayment.name, 16},
        {pelvar::kPelvarFinishChange.name, 0},
        {pelvar::kPelvarGetOverallStatus.name, 4},
        {pelvar::kPelvarGetMoneyStatus.name, 4},
        {pelvar::kPelvarFree.name, 0},
    };
    std::vector<ExportSeen> exports;
    for (const Name& n : kNames) {
        ExportSeen& seen = exports.emplace_back();
        seen.name = n.name;
        seen.present = GetProcAddress(module_, n.name) != nullptr;
        if (seen.present) {
            continue;
        }
        // A 32-bit stdcall name left decorated is found by no lookup by name.
        for (const std::string& decorated :
             {"_" + std::string(n.name) + "@" + std::to_string(n.argumentBytes),
              std::string(n.name) + "@" + std::to_string(n.argumentBytes)}) {
            // Both forms are tried and each one found is kept, so a driver exporting both shows
            // both.
            if (GetProcAddress(module_, decorated.c_str())) {
                seen.decoratedAs.push_back(decorated);
            }
        }
    }
    return JudgeExports(exports);
}

CheckOutcome Session::CheckCallbackRegistration() {
    // A missing GetCallBack is judged without a call; otherwise the call goes through Call, which
    // guards and times it and reads its floating-point state.
    if (!pelvar::LookUp(module_, pelvar::kGetCallBack)) {
        return JudgeRegistration(false, {});
    }
    registration_ = Call(pelvar::kGetCallBack, "callback", &CheckerCallback);
    // True only when the call returned normally; a fault, an avoided export or a stack left uneven
    // leaves it false.
    registered_ = registration_->kind == CallOutcome::Returned;
    return JudgeRegistration(true, *registration_);
}

} // namespace child
