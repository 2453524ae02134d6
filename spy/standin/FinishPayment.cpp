// PelvarFinishPayment takes the amount and 8 more bytes that must be zero.
// On 32-bit they are the next stack argument and a stdcall export receives
// and passes them on like any argument. On 64-bit the driver reads them from
// RDX when it declares an integer and from XMM1 when it declares a double,
// so the export is a few instructions of assembly that take both registers
// as they came and hand both to the vendor unchanged: a compiled function
// could use XMM1 for itself before the call.
#include <windows.h>

#include <cstdint>
#include <string>

#include "driver/DriverExports.h"
#include "spy/record/JsonLine.h"
#include "spy/record/TraceValues.h"
#include "spy/standin/Session.h"

namespace {

// Called from the export with what the host passed.
void Through(std::int64_t amount, std::uint64_t trailing,
             void (*call)(pelvar::FinishPaymentFn, void*), void* context) {
    const auto& vendor = spy::Start();
    const DWORD error = GetLastError();
    if (!vendor.finishPayment) {
        spy::CountSkipped();
        SetLastError(error);
        return;
    }
    std::string args;
    try {
        args = JsonObject()
                   .Number("amount", amount)
                   .String("amountText", AmountText(amount))
                   .String("trailing", TrailingBytesHex(trailing))
                   .Finish();
    } catch (...) {
        args = "{}";
    }
    spy::Call line("PelvarFinishPayment", args);
    if (trailing != 0) {
        spy::Finding("host-payment", "FAIL",
                     "the 8 bytes after the amount are " + TrailingBytesHex(trailing) +
                         ", not zero");
    }
    line.Enter();
    SetLastError(error);
    call(vendor.finishPayment, context);
    const DWORD after = GetLastError();
    line.Return({});
    SetLastError(after);
}

} // namespace

#if defined(_WIN64)

struct Registers64 {
    std::int64_t amount;
    std::uint64_t rdx;
    std::uint64_t xmm1;
};

extern "C" void drvspy_pass_finish_payment(void* fn, std::int64_t amount, std::uint64_t rdx,
                                           std::uint64_t xmm1) asm("drvspy_pass_finish_payment");

extern "C" void drvspy_finish_payment(std::int64_t amount, std::uint64_t rdx,
                                      std::uint64_t xmm1) asm("drvspy_finish_payment");

void drvspy_finish_payment(std::int64_t amount, std::uint64_t rdx, std::uint64_t xmm1) {
    Registers64 registers{amount, rdx, xmm1};
    Through(
        amount, rdx,
        [](pelvar::FinishPaymentFn fn, void* context) {
            const auto* r = static_cast<const Registers64*>(context);
            drvspy_pass_finish_payment(reinterpret_cast<void*>(fn), r->amount, r->rdx, r->xmm1);
        },
        &registers);
}

// Both routines keep the stack 16-byte aligned with the 32 bytes of home
// space, and describe their frames so that a fault in the vendor unwinds
// through them to the host's handler.
asm(R"(
    .text
    .globl PelvarFinishPayment
    .def PelvarFinishPayment; .scl 2; .type 32; .endef
    .seh_proc PelvarFinishPayment
PelvarFinishPayment:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %xmm1, %r8
    call drvspy_finish_payment
    nop
    addq $40, %rsp
    ret
    .seh_endproc

    .globl drvspy_pass_finish_payment
    .def drvspy_pass_finish_payment; .scl 2; .type 32; .endef
    .seh_proc drvspy_pass_finish_payment
drvspy_pass_finish_payment:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %rcx, %rax
    movq %rdx, %rcx
    movq %r8, %rdx
    movq %r9, %xmm1
    call *%rax
    nop
    addq $40, %rsp
    ret
    .seh_endproc
)");

#else

static_assert(std::is_same_v<decltype(&PelvarFinishPayment), pelvar::FinishPaymentFn>);

struct Arguments32 {
    std::int64_t amount;
    std::int64_t zero;
};

extern "C" void __stdcall PelvarFinishPayment(std::int64_t amount, std::int64_t zero) {
    Arguments32 arguments{amount, zero};
    Through(
        amount, static_cast<std::uint64_t>(zero),
        [](pelvar::FinishPaymentFn fn, void* context) {
            const auto* a = static_cast<const Arguments32*>(context);
            fn(a->amount, a->zero);
        },
        &arguments);
}

#endif
