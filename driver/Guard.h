#pragma once
// The one guard every crossing into the driver goes through: export lookups
// and calls, loading and unloading. It is the single seam where the call
// trace records, so handlers never repeat any of this.
#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "driver/Exports.h"
#include "driver/Trace.h"
#include "helpers/Error.h"

// Saves the thread's x87 control word and SSE MXCSR and puts them back on
// destruction (pending x87 exceptions cleared first). A driver or its runtime
// may lower the precision or unmask exceptions; our arithmetic needs a 64-bit
// mantissa, round-to-nearest and masked exceptions.
class FloatingPointState {
public:
    FloatingPointState();
    ~FloatingPointState();
    FloatingPointState(const FloatingPointState&) = delete;
    FloatingPointState& operator=(const FloatingPointState&) = delete;

    // Puts the saved state back now; also empties the x87 register stack,
    // which a faulting driver may leave occupied.
    void Restore() const;

private:
    unsigned short x87ControlWord_;
    unsigned int mxcsr_;
};

// Runs thunk(context), which makes one call into the driver, on this thread.
// A fault the driver does not handle itself (access violation, illegal
// instruction, integer divide by zero, an exception raised by the driver's
// runtime) ends the call: returns false with the system's description of the
// fault (what, where, which module; for an access violation read or write of
// which address). The floating-point state is restored on every path.
bool InvokeGuarded(void (*thunk)(void*), void* context, std::string& faultDescription);

namespace guard_detail {

inline std::string ResultText() {
    return {}; // a void call
}
template <class T> std::string ResultText(const T& result) {
    if constexpr (std::is_integral_v<T>) {
        return std::to_string(result);
    } else {
        return {};
    }
}

// Runs fn through the guard and records the crossing: its arguments as given,
// and either describe(result) or the fault.
template <class Fn, class Describe>
auto RecordedCall(const char* exportName, std::string arguments, Fn& fn, Describe describe)
    -> std::invoke_result_t<Fn&> {
    using Result = std::invoke_result_t<Fn&>;
    struct Context {
        Fn* fn;
        std::conditional_t<std::is_void_v<Result>, int, Result> result{};
    } ctx{&fn};
    auto thunk = [](void* p) {
        auto* c = static_cast<Context*>(p);
        if constexpr (std::is_void_v<Result>) {
            (*c->fn)();
        } else {
            c->result = (*c->fn)();
        }
    };
    std::string fault;
    const std::int64_t start = TraceNow();
    const bool returned = InvokeGuarded(thunk, &ctx, fault);
    const std::int64_t end = TraceNow();
    if (!returned) {
        TraceRecord(TraceKind::Fault, exportName, std::move(arguments), fault, start, end);
        throw Error(fault);
    }
    if constexpr (std::is_void_v<Result>) {
        TraceRecord(TraceKind::Call, exportName, std::move(arguments), describe(), start, end);
    } else {
        TraceRecord(TraceKind::Call, exportName, std::move(arguments), describe(ctx.result), start,
                    end);
        return ctx.result;
    }
}

inline std::string Join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) {
        out += out.empty() ? "" : ", ";
        out += part;
    }
    return out;
}

// The driver's strings out, then its result (if any).
inline std::string Returned(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (!part.empty()) {
            out += out.empty() ? "" : ", ";
            out += part;
        }
    }
    return out;
}
template <class T> std::string OutText(const T&) {
    return {};
}
inline std::string OutText(BSTR* out) {
    return TraceResult(out);
}

template <class Fn, class... Args> auto Invoke(Fn fn, Args... args) -> decltype(fn(args...)) {
    return fn(args...);
}
inline void Invoke(pelvar::FinishPaymentFn fn, std::int64_t amount) {
    pelvar::CallFinishPayment(fn, amount);
}

} // namespace guard_detail

// Calls fn() through the guard and returns its result; a fault throws Error
// with the fault's description. exportName names the crossing in the trace,
// which records no arguments for this form.
// fn must only make the raw call, its arguments prepared beforehand: a fault
// leaves fn and the driver's frames by a jump, without running destructors of
// anything fn or its callees (our callbacks included) constructed.
template <class Fn> auto DriverCall(const char* exportName, Fn&& fn) -> std::invoke_result_t<Fn&> {
    return guard_detail::RecordedCall(exportName, {}, fn, [](const auto&... result) {
        return guard_detail::ResultText(result...);
    });
}

// Calls the export fn with args through the guard, recording the arguments
// (the log-in's only by their length: they are private), the strings the
// driver stores into BSTR* arguments and the result.
template <class Fn, class... Args> auto DriverCall(pelvar::Export<Fn> exp, Fn fn, Args... args) {
    std::string arguments;
    if constexpr (std::is_same_v<Fn, pelvar::LoginFn>) {
        arguments = guard_detail::Join({TraceSecretArgument(args)...});
    } else {
        arguments = guard_detail::Join({TraceArgument(args)...});
    }
    auto call = [&] { return guard_detail::Invoke(fn, ForDriver(args)...); };
    return guard_detail::RecordedCall(exp.name, std::move(arguments), call, [&](const auto&... r) {
        return guard_detail::Returned(
            {guard_detail::OutText(args)..., guard_detail::ResultText(r...)});
    });
}

// pelvar::LookUp, recorded: a missing export is why a button does nothing.
std::string TraceLookUpResult(bool loaded, bool found);
template <class Fn> Fn LookUpExport(HMODULE library, pelvar::Export<Fn> exp) {
    const Fn fn = pelvar::LookUp(library, exp);
    const std::int64_t now = TraceNow();
    TraceRecord(TraceKind::LookUp, exp.name, {},
                TraceLookUpResult(library != nullptr, fn != nullptr), now, -1);
    return fn;
}

// Loading and unloading run the library's entry point under the loader lock,
// so they are never left by a jump: only the floating-point state is guarded.
// LoadDriverLibrary takes a full path and never searches (no copy elsewhere
// can be loaded instead); nullptr on failure.
HMODULE LoadDriverLibrary(const std::wstring& fullPath);
void UnloadDriverLibrary(HMODULE library);
