// Which check a child's death belongs to, from the lines it sent first.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "checker/core/Attribution.h"

namespace {

// The expected reasons print this code as "c0000005 access violation", so a test checks the code's
// hex and its name together.
constexpr std::uint32_t kAccessViolation = 0xC0000005;
// In the cases, an exception with this code followed by exit code 3 is reported as the exit code
// and not as the exception.
constexpr std::uint32_t kCppException = 0xE06D7363;

// One scenario: the lines replayed into a fresh Attribution, how the child stopped, and every
// Death field expected back.
struct Case {
    const char* name;
    // Replays what the child announced, in order: a check begun, an export called or returned, a
    // step, a result, an exception.
    std::function<void(Attribution&)> lines;
    // When true, the loop asks Hung(10000, 11500) and exitCode is ignored. An unreturned call is
    // reported against 10 000 ms, and silence with no call open against 11 500 ms.
    bool hung; // else it ended with exitCode
    std::uint32_t exitCode;
    // The check that gets the death is not always the one begun. PelvarFree under callbacks goes
    // to release, but under cycles it stays with cycles.
    const char* check;
    // Compared with EXPECT_EQ, so the text must match exactly, down to the blank in "10 000".
    const char* reason; // the whole reason
    // The export to avoid. It is empty when no export call is open or when a driver thread is
    // blamed.
    const char* avoid;
    // True only in the case where Result for the same check came before the crash.
    bool afterResult;
    // True when the fault is charged to a thread of the driver's rather than to the open export.
    // In the cases, this goes with a nonzero thread id passed to Exception.
    bool driverThread;
};

TEST(CheckerAttribution, PinsEachDeathOnTheRightCheckAndExport) {
    const Case cases[] = {
        {"a fault inside an export",
         [](Attribution& a) {
             a.Begin("commands");
             a.Call("PelvarReBegin");
             // Thread id 0 with no start address keeps the fault on the checker's call. So the
             // export is both named in the reason and the one to avoid.
             a.Exception(kAccessViolation, "0x10", "D.dll", 0, "");
         },
         false, kAccessViolation, "commands",
         "PelvarReBegin: process ended with c0000005 access violation at address 0x10 in D.dll",
         "PelvarReBegin", false, false},
        {"PelvarFree hangs while the callbacks check runs",
         [](Attribution& a) {
             a.Begin("callbacks");
             a.Call("PelvarFree");
         },
         true, 0, "release", "PelvarFree did not return within 10 000 ms", "PelvarFree", false,
         false},
        {"PelvarFree ends the process",
         [](Attribution& a) {
             a.Begin("callbacks");
             a.Call("PelvarFree");
         },
         false, 3, "release",
         "PelvarFree: process ended with exit code 3 (the driver ended the process)", "PelvarFree",
         false, false},
        {"PelvarFree hangs in a load cycle: the cycles' own",
         [](Attribution& a) {
             a.Begin("cycles");
             a.Call("PelvarFree");
         },
         true, 0, "cycles", "PelvarFree did not return within 10 000 ms", "PelvarFree", false,
         false},
        {"a fault on the driver's own thread leaves the export alone",
         [](Attribution& a) {
             a.Begin("commands");
             a.Call("PelvarReBegin");
             // Thread 77 with a start in D.dll takes the blame. The open export appears only as
             // context after "while the checker was in", and avoid stays empty.
             a.Exception(kAccessViolation, "0x20", "D.dll", 77, "0x18 in D.dll");
         },
         false, kAccessViolation, "commands",
         "a thread of the driver's (thread 77, started at 0x18 in D.dll) ended the process: "
         "c0000005 access violation at address 0x20 in D.dll, while the checker was in "
         "PelvarReBegin",
         "", false, true},
        {"a C++ exception the driver caught is no cause of an exit",
         [](Attribution& a) {
             a.Begin("commands");
             a.Call("PelvarLogin");
             a.Exception(kCppException, "0x30", "D.dll", 0, "");
         },
         false, 3, "commands",
         "PelvarLogin: process ended with exit code 3 (the driver ended the process)",
         "PelvarLogin", false, false},
        {"a handled fault, then an exit of the driver's choosing",
         [](Attribution& a) {
             a.Begin("commands");
             a.Call("PelvarLogin");
             // The fault was seen, but the process ended with exit code 3 rather than the fault's
             // code. So the exit code is reported as the cause.
             a.Exception(kAccessViolation, "0x40", "D.dll", 0, "");
         },
         false, 3, "commands",
         "PelvarLogin: process ended with exit code 3 (the driver ended the process)",
         "PelvarLogin", false, false},
        {"a stack overflow that Wine ends with exit code 0",
         [](Attribution& a) {
             a.Begin("commands");
             a.Call("PelvarLogin");
             // The exit code is 0, yet the recorded stack overflow is reported with its address
             // instead of the zero.
             a.Exception(0xC00000FD, "0x50", "D.dll", 0, "");
         },
         false, 0, "commands",
         "PelvarLogin: process ended with c00000fd stack overflow at address 0x50 in D.dll",
         "PelvarLogin", false, false},
        {"a crash after the group's last result is kept",
         [](Attribution& a) {
             a.Begin("floating-point");
             // A Result for the same check comes before the end, so afterResult is set. The reason
             // has no address because no exception line was sent.
             a.Result("floating-point");
         },
         false, kAccessViolation, "floating-point",
         "process ended with c0000005 access violation (after this check had given its result)", "",
         true, false},
        {"between calls, with what it was doing",
         [](Attribution& a) {
             a.Begin("release");
             a.Call("FreeLibrary");
             // After Return no call is open. The reason then falls back on the last Step text, and
             // avoid is empty.
             a.Return();
             a.Step("watching the process after the unload");
         },
         false, kAccessViolation, "release",
         "process ended with c0000005 access violation while watching the process after the "
         "unload",
         "", false, false},
        // A timer the driver left behind fires into its image after the
        // unload, on a pool thread the system started: the driver's doing.
        {"a crash into the image of the unloaded driver",
         [](Attribution& a) {
             a.Begin("release");
             a.Call("FreeLibrary");
             a.Return();
             a.Step("watching the process after the unload");
             // The thread started in ntdll.dll, yet driverThread is expected. The reason names the
             // unloaded image rather than a thread of the driver's.
             a.Exception(kAccessViolation, "040c14b0",
                         "MurroTolvane.dll's image, unloaded 2 ms before", 1008,
                         "0x7e00e0 in ntdll.dll");
         },
         false, kAccessViolation, "release",
         "the driver's code ran after the library was unloaded and ended the process: c0000005 "
         "access violation at address 040c14b0 in MurroTolvane.dll's image, unloaded 2 ms "
         "before, on thread 1008 (started at 0x7e00e0 in ntdll.dll)",
         "", false, true},
        {"a thread of the driver's after PelvarFree returned, while callbacks watches",
         [](Attribution& a) {
             a.Begin("callbacks");
             a.Call("PelvarFree");
             a.Return();
             a.Step("watching for callbacks after PelvarFree");
             // Even with the call returned, having called PelvarFree moves the charge to release.
             // No "while" context is added to the reason.
             a.Exception(kAccessViolation, "0x60", "D.dll", 91, "0x58 in D.dll");
         },
         false, kAccessViolation, "release",
         "a thread of the driver's (thread 91, started at 0x58 in D.dll) ended the process: "
         "c0000005 access violation at address 0x60 in D.dll",
         "", false, true},
        {"a hung entry point",
         [](Attribution& a) {
             a.Begin("load");
             // A hung LoadLibrary gets the entry-point note and no export to avoid, unlike a hung
             // export.
             a.Call("LoadLibrary");
         },
         true, 0, "load",
         "LoadLibrary did not return within 10 000 ms (the library's entry point hangs)", "", false,
         false},
        {"silent between calls",
         [](Attribution& a) {
             a.Begin("flood");
             // With no call open, the second Hung argument (11 500) is the figure quoted, together
             // with the last step.
             a.Step("measuring");
         },
         true, 0, "flood", "the check's process stopped answering for 11 500 ms while measuring",
         "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh Attribution, so nothing carries over between cases.
        Attribution attribution;
        c.lines(attribution);
        const std::optional<Death> death =
            c.hung ? attribution.Hung(10000, 11500) : attribution.Ended(c.exitCode);
        // ASSERT_TRUE returns from the whole test, so a missing Death also skips every later case.
        ASSERT_TRUE(death);
        EXPECT_EQ(death->check, c.check);
        EXPECT_EQ(death->reason, c.reason);
        EXPECT_EQ(death->avoid, c.avoid);
        EXPECT_EQ(death->afterResult, c.afterResult);
        EXPECT_EQ(death->driverThread, c.driverThread);
    }
}

TEST(CheckerAttribution, NothingToPinBeforeTheFirstCheck) {
    Attribution attribution;
    // Without any Begin, neither an exit nor a hang yields a Death.
    EXPECT_FALSE(attribution.Ended(1));
    EXPECT_FALSE(attribution.Hung(10000, 30000));
}

} // namespace
