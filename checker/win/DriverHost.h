#pragma once
// The child's host of the driver: it loads the library by its full path,
// calls the exports as the console does (on this thread, each call guarded,
// timed and its floating-point state read), keeps what every call gave for
// the checks that judge it, and unloads it. The checks are its members, one
// file per group of them.
#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "checker/core/Analysis.h"
#include "checker/win/CallbackLog.h"
#include "checker/win/Channel.h"
#include "checker/win/Probe.h"
#include "checker/core/Protocol.h"
#include "checker/win/System.h"
#include "contract/StringInspection.h"
#include "driver/Exports.h"
#include "driver/Guard.h"

#if !defined(_WIN64)
// Calls a stdcall export with words of arguments pushed as a stdcall caller
// pushes them, and says how many bytes the callee left on the stack: a
// callee built with the C convention leaves them all, which a console built
// for stdcall does not survive. The frame is put right again here.
extern "C" std::uint64_t CheckerCallMeasured(const void* fn, const std::uint32_t* words,
                                             std::uint32_t count, std::uint32_t* bytesLeft);
template <class T> void AppendWords(std::vector<std::uint32_t>& words, T value) {
    std::uint32_t parts[(sizeof(T) + 3) / 4] = {};
    std::memcpy(parts, &value, sizeof(T));
    words.insert(words.end(), std::begin(parts), std::end(parts));
}
#endif

namespace child {

// How long the checks wait and watch.
inline constexpr DWORD kFirstCallbackWaitMs = 1000;
inline constexpr DWORD kAfterFirstCallbackMs = 20;
// Long enough for a timer of a second, the longest a driver commonly sets.
inline constexpr DWORD kAfterFreeWatchMs = 1100;
inline constexpr DWORD kThreadEndGraceMs = 1000;
inline constexpr DWORD kAfterUnloadWatchMs = 1100;
// After a watch that saw every run of the driver's code on any thread,
// nothing of the driver's is left to run: the unload only has to be
// survived.
inline constexpr DWORD kAfterUnloadWatchedMs = 100;
inline constexpr DWORD kFloodWindowMs = 1500;
inline constexpr DWORD kPingEveryMs = 10;

using CheckOutcome = Judgement;

// One call of the command sequence and what came of it.
struct CallRecord {
    std::string name;
    std::string args;
    std::string label; // for strings: where the text came from
    CallOutcome outcome;
    BSTR string = nullptr; // the returned string, kept until the strings check
    std::optional<StringInspection> inspection;
};

// Sends the outcome of check to the parent, its lines cut to what a report
// can hold.
void Report(const std::string& check, const CheckOutcome& outcome);

class Session {
public:
    Session(const ChildPlan& plan, HWND window) : plan_(plan), window_(window) {}

    void Run(const std::string& check);

private:
    template <class Fn, class... Args>
    CallOutcome Call(pelvar::Export<Fn> exp, const std::string& args, Args... values);
    bool Avoided(const char* name) const {
        return std::find(plan_.avoid.begin(), plan_.avoid.end(), name) != plan_.avoid.end();
    }
    HMODULE Load(const std::string& what, FloatingPointControl* after, double* ms);
    // Unloads module, which is the driver's; whether it is gone.
    bool Unload(HMODULE module, const std::string& what);
    bool EnsureLoaded();
    void EnsureSequence();
    void Free();
    CallRecord& Record(const char* name, std::string args, std::string label = {});

    CheckOutcome CheckLoad();
    CheckOutcome CheckExports();
    CheckOutcome CheckCallbackRegistration();
    CheckOutcome CheckCommands();
    CheckOutcome CheckStrings();
    CheckOutcome CheckMoneyReport();
    CheckOutcome CheckCallbacks();
    CheckOutcome CheckRelease();
    CheckOutcome CheckFloatingPoint();
    // What the calls so far left of the floating-point state, judged; sent
    // to the parent before the release, which a driver may die of.
    std::vector<FloatingPointSeen> FloatingPointSeenSoFar() const;
    void SendFloatingPointSoFar() const;
    CheckOutcome CheckCycles();
    CheckOutcome CheckFlood();

    void WatchAfterFree();

    const ChildPlan& plan_;
    HWND window_;              // the checker's window, which callbacks notify
    HMODULE module_ = nullptr; // unloaded only by the release check
    CodeRanges code_;          // of the driver's image while it is loaded
    bool watchedAfterFree_ = false;
    double freeReturnedAt_ = 0;
    std::string lateMessage_;
    // Whether the watch after PelvarFree saw every thread's runs of the
    // driver's code, and the first it saw.
    bool codeWatched_ = false;
    std::string lateCode_;
    std::vector<ThreadIdentity> threadsBeforeLoad_;
    bool loadFailed_ = false;
    bool registered_ = false;
    bool freeCalled_ = false;
    std::optional<CallOutcome> freeOutcome_;
    bool sequenceRun_ = false;
    std::vector<CallRecord> sequence_;
    std::optional<CallOutcome> registration_;
    FloatingPointControl loadBefore_;
    FloatingPointControl loadAfter_;
    bool loadObserved_ = false;
    double reBeginAt_ = 0;
};

template <class Fn, class... Args>
CallOutcome Session::Call(pelvar::Export<Fn> exp, const std::string& args, Args... values) {
    CallOutcome outcome;
    if (Avoided(exp.name)) {
        outcome.kind = CallOutcome::Avoided;
        return outcome;
    }
    Fn fn = pelvar::LookUp(module_, exp);
    if (!fn) {
        outcome.kind = CallOutcome::Missing;
        return outcome;
    }
    using Result = decltype(guard_detail::Invoke(fn, values...));
    struct Context {
        Fn fn;
        std::tuple<Args...> args;
        std::conditional_t<std::is_void_v<Result>, int, Result> result{};
        FloatingPointControl after;
        const std::uint32_t* words = nullptr;
        std::uint32_t count = 0;
        std::uint32_t bytesLeft = 0;
    } context{fn, std::tuple<Args...>(values...), {}, {}, nullptr, 0, 0};
    // Only the raw call and the reading of the control state: a fault
    // leaves this by a jump.
#if defined(_WIN64)
    auto thunk = [](void* p) {
        auto* c = static_cast<Context*>(p);
        if constexpr (std::is_void_v<Result>) {
            std::apply([c](auto... a) { guard_detail::Invoke(c->fn, a...); }, c->args);
        } else {
            c->result =
                std::apply([c](auto... a) { return guard_detail::Invoke(c->fn, a...); }, c->args);
        }
        c->after = ReadFloatingPointControl();
    };
#else
    // As a stdcall caller pushes them; PelvarFinishPayment's amount is
    // followed by its 8 zero bytes.
    std::vector<std::uint32_t> words;
    (AppendWords(words, values), ...);
    if constexpr (std::is_same_v<Fn, pelvar::FinishPaymentFn>) {
        AppendWords(words, std::int64_t{0});
    }
    context.words = words.data();
    context.count = static_cast<std::uint32_t>(words.size());
    auto thunk = [](void* p) {
        auto* c = static_cast<Context*>(p);
        const std::uint64_t raw = CheckerCallMeasured(reinterpret_cast<const void*>(c->fn),
                                                      c->words, c->count, &c->bytesLeft);
        if constexpr (!std::is_void_v<Result>) {
            c->result = static_cast<Result>(raw);
        }
        c->after = ReadFloatingPointControl();
    };
#endif
    channel::Send({std::string(kMsgCall), exp.name, args});
    Log().insideCall = true;
    outcome.before = ReadFloatingPointControl();
    const double start = NowMs();
    std::string fault;
    const bool returned = InvokeGuarded(thunk, &context, fault);
    outcome.ms = NowMs() - start;
    Log().insideCall = false;
    channel::Send({std::string(kMsgRet), exp.name,
                   std::to_string(static_cast<long long>(outcome.ms * 1000))});
    if (returned && context.bytesLeft != 0) {
        // The stack moved: a call of the console's would have crashed.
        outcome.kind = CallOutcome::Faulted;
        outcome.fault = "left " + std::to_string(context.bytesLeft) +
                        " bytes of its arguments on the stack: it is not stdcall (built with the "
                        "C convention?), and a console that calls it crashes";
    } else if (returned) {
        outcome.kind = CallOutcome::Returned;
        outcome.after = context.after;
        outcome.fpObserved = true;
        if constexpr (!std::is_void_v<Result>) {
            outcome.result = static_cast<long long>(context.result);
        }
    } else {
        outcome.kind = CallOutcome::Faulted;
        outcome.fault = fault;
    }
    return outcome;
}

} // namespace child
