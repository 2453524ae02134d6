#include <gtest/gtest.h>

#include <cstdint>

#include "driver/Exports.h"
#include "tests/driver/Fixture.h"

namespace {

using CallFinishPaymentFn = void (*)(pelvar::FinishPaymentFn, std::int64_t);

#if defined(_WIN64)
// Calls target(fn, amount) with all ones in XMM0 to XMM3 and the amount in
// RDX, so a register the call does not set does not arrive as zero by luck.
extern "C" void drvtest_call_poisoned(CallFinishPaymentFn target, pelvar::FinishPaymentFn fn,
                                      std::int64_t amount) asm("drvtest_call_poisoned");
asm(R"(
    .text
drvtest_call_poisoned:
    pcmpeqd %xmm0, %xmm0
    pcmpeqd %xmm1, %xmm1
    pcmpeqd %xmm2, %xmm2
    pcmpeqd %xmm3, %xmm3
    movq %rcx, %rax
    movq %rdx, %rcx
    movq %r8, %rdx
    jmp *%rax
)");

void Call(pelvar::FinishPaymentFn fn, std::int64_t amount) {
    drvtest_call_poisoned(pelvar::CallFinishPayment, fn, amount);
}
#else
// Calls target(fn, amount) and returns how far ESP moved across the call.
extern "C" int drvtest_esp_delta(CallFinishPaymentFn target, pelvar::FinishPaymentFn fn,
                                 std::int64_t amount) asm("drvtest_esp_delta");
asm(R"(
    .text
drvtest_esp_delta:
    pushl %ebx
    pushl %esi
    movl %esp, %esi
    pushl 24(%esi)
    pushl 20(%esi)
    pushl 16(%esi)
    calll *12(%esi)
    addl $12, %esp
    movl %esp, %eax
    subl %esi, %eax
    popl %esi
    popl %ebx
    ret
)");

void Call(pelvar::FinishPaymentFn fn, std::int64_t amount) {
    EXPECT_EQ(0, drvtest_esp_delta(pelvar::CallFinishPayment, fn, amount));
}
#endif

// The same export declared the two ways a driver may declare it.
TEST(CallFinishPayment, AmountThenEightZeroBytes) {
    const Library lib(DRVTEST_FINISH_PAYMENT_FIXTURE);
    auto lastAmount = lib.Find<std::int64_t(__stdcall*)()>("LastAmount");
    auto lastSecond = lib.Find<std::uint64_t(__stdcall*)()>("LastSecond");
    for (const char* name : {"FinishPaymentInt", "FinishPaymentDouble"}) {
        auto fn = lib.Find<pelvar::FinishPaymentFn>(name);
        for (std::int64_t amount : {INT64_C(0x1122334455667788), INT64_C(-250), INT64_C(0)}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(amount));
            Call(fn, amount);
            EXPECT_EQ(amount, lastAmount());
            EXPECT_EQ(0u, lastSecond());
        }
    }
}

} // namespace
