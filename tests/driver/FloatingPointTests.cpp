/*
 * Checks that calls through DriverCall, whether they return or fault, leave the x87 control word
 * and the MXCSR control bits as they were. It also checks this across loading and unloading a
 * fixture library, and that long double arithmetic still keeps all 64 mantissa bits afterwards.
 * Each test takes a snapshot with CurrentFloatingPoint, runs the driver code, then compares
 * against the snapshot and recomputes.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <string>

#include "driver/Guard.h"
#include "tests/driver/Fixture.h"

namespace {

// What the console's arithmetic relies on: a 64-bit mantissa and
// round-to-nearest.
void ExpectLongDoubleArithmetic() {
    // volatile stops the compiler from folding these sums, so they run at run time under whatever
    // control word is current.
    volatile long double one = 1.0L;
    volatile long double epsilon = LDBL_EPSILON;
    // Comparisons that a NaN fails, as every result does once the x87
    // register stack is full.
    EXPECT_TRUE(one + epsilon > one);
    volatile long double below = 4294967295.0L;
    volatile long double above = 4294967297.0L;
    // (2^32 - 1)(2^32 + 1) = 2^64 - 1 needs all 64 mantissa bits; at 53-bit precision the product
    // rounds to 2^64 and the equality fails.
    EXPECT_TRUE(below * above == 18446744073709551615.0L);
}

void ExpectState(const FloatingPointControl& expected) {
    FloatingPointControl now = CurrentFloatingPoint();
    EXPECT_EQ(expected.x87, now.x87) << std::hex << now.x87;
    EXPECT_EQ(expected.mxcsr, now.mxcsr) << std::hex << now.mxcsr;
}

// This is the baseline the later tests rely on; a failure here means the process started in an
// unexpected state, not that the driver changed it.
TEST(FloatingPointState, OursBeforeTheTestsStart) {
    FloatingPointControl now = CurrentFloatingPoint();
    EXPECT_EQ(0x037F, now.x87);
    EXPECT_EQ(0x1F80u, now.mxcsr);
    ExpectLongDoubleArithmetic();
}

TEST(FloatingPointState, RestoredAfterTheDriverChangesIt) {
    const Library lib(DRVTEST_GUARD_FIXTURE);
    auto set = lib.Find<void (*)(unsigned, unsigned)>("SetFloatingPoint");
    auto setAndFault = lib.Find<void (*)(unsigned, unsigned)>("SetFloatingPointAndFault");
    struct Case {
        const char* name;
        unsigned x87;
        unsigned mxcsr;
    } const cases[] = {
        {"x87 precision 53 bits", 0x027F, 0x1F80},
        {"x87 exceptions unmasked", 0x0340, 0x1F80},
        {"x87 rounding toward zero", 0x0F7F, 0x1F80},
        {"SSE rounding down", 0x037F, 0x3F80},
        {"SSE exceptions unmasked, flush to zero", 0x037F, 0x8040},
    };
    // Each setting runs twice: the plain call must not throw, and the faulting variant must come
    // back as Error; in both cases the state must equal the snapshot taken just before.
    for (const Case& c : cases) {
        for (bool fault : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fault ? ", then a fault" : ""));
            FloatingPointControl before = CurrentFloatingPoint();
            try {
                DriverCall([&] { (fault ? setAndFault : set)(c.x87, c.mxcsr); });
                EXPECT_FALSE(fault);
            } catch (const Error&) {
                EXPECT_TRUE(fault);
            }
            ExpectState(before);
            ExpectLongDoubleArithmetic();
        }
    }
}

// A full x87 register stack turns every later long double result into NaN.
TEST(FloatingPointState, X87StackEmptiedAfterTheCall) {
    const Library lib(DRVTEST_GUARD_FIXTURE);
    auto fill = lib.Find<void (*)(bool)>("FillX87Stack");
    DriverCall([&] { fill(false); });
    ExpectLongDoubleArithmetic();
    EXPECT_THROW(DriverCall([&] { fill(true); }), Error);
    ExpectLongDoubleArithmetic();
}

TEST(FloatingPointState, RestoredAfterEntryPointOnLoadAndUnload) {
    FloatingPointControl before = CurrentFloatingPoint();
    {
        const Library lib(DRVTEST_FPU_ON_LOAD_FIXTURE);
        ExpectState(before);
        ExpectLongDoubleArithmetic();
    }
    ExpectState(before);
    ExpectLongDoubleArithmetic();
}

} // namespace
