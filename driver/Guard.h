#pragma once
// The one guard every crossing into the driver goes through: export calls,
// loading and unloading, so handlers never repeat any of this.
#include <windows.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "driver/Exports.h"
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

template <class Fn, class... Args> auto Invoke(Fn fn, Args... args) -> decltype(fn(args...)) {
    return fn(args...);
}
inline void Invoke(pelvar::FinishPaymentFn fn, std::int64_t amount) {
    pelvar::CallFinishPayment(fn, amount);
}

} // namespace guard_detail

// Calls fn() through the guard and returns its result; a fault throws Error
// with the fault's description.
// fn must only make the raw call, its arguments prepared beforehand: a fault
// leaves fn and the driver's frames by a jump, without running destructors of
// anything fn or its callees (our callbacks included) constructed.
template <class Fn> auto DriverCall(Fn&& fn) -> std::invoke_result_t<Fn&> {
    using Result = std::invoke_result_t<Fn&>;
    struct Context {
        std::remove_reference_t<Fn>* fn;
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
    if (!InvokeGuarded(thunk, &ctx, fault)) {
        throw Error(fault);
    }
    if constexpr (!std::is_void_v<Result>) {
        return ctx.result;
    }
}

// Calls the export fn, looked up for exp, with args through the guard. Naming
// the export ties fn's type to it at compile time, and the finish-payment
// export gets its calling layout without each handler spelling it out.
template <class Fn, class... Args> auto DriverCall(pelvar::Export<Fn>, Fn fn, Args... args) {
    return DriverCall([&] { return guard_detail::Invoke(fn, args...); });
}

// Loading and unloading run the library's entry point under the loader lock,
// so they are never left by a jump: only the floating-point state is guarded.
// LoadDriverLibrary takes a full path and never searches (no copy elsewhere
// can be loaded instead); nullptr on failure.
HMODULE LoadDriverLibrary(const std::wstring& fullPath);
// The same, with observe(context) run right after the load returns and before
// the floating-point state is put back: the checker reads what the library's
// entry point left.
HMODULE LoadDriverLibrary(const std::wstring& fullPath, void (*observe)(void*), void* context);
void UnloadDriverLibrary(HMODULE library);
