/*
 * Checks that DriverCall turns faults inside the guard fixture's functions into an Error whose
 * text names the kind of fault, the address and the module. The x87 and MXCSR state must survive,
 * and the guard must keep working afterwards. Further tests cover exceptions the driver handles
 * itself, debugger notifications that must reach outer handlers, a fault inside a nested guarded
 * call, and faults around thread creation and exit. They also check that LoadDriverLibrary refuses
 * anything but a full path to an existing file. Most tests share the one library that Fixture
 * loads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/Guard.h"
#include "tests/driver/Fixture.h"

namespace {

constexpr bool kIs64Bit = sizeof(void*) == 8;
const std::string kModule = " in module 'fixture_guard.dll'";

// Loaded on first use and kept until the process ends, so every test and ExpectGuardStillWorks see
// the same module.
const Library& Fixture() {
    static const Library library(DRVTEST_GUARD_FIXTURE);
    return library;
}

// Gives fixed-width upper-case hex, two digits per pointer byte; on 64-bit, Hex(0x1A) gives
// 000000000000001A, which is the form the tests search for inside the fault text.
std::string Hex(std::uintptr_t value) {
    std::string text(2 * sizeof(void*), '0');
    // Fills from the last digit backwards, one nibble per step; the test i-- > 0 stops after index
    // 0 instead of wrapping below it.
    for (std::size_t i = text.size(); i-- > 0; value >>= 4) {
        text[i] = "0123456789ABCDEF"[value & 0xF];
    }
    return text;
}

// A read-only page: a write to it is an access violation at a known address.
class ReadOnlyPage {
public:
    // Commits one page that is read-only from the start; if the allocation fails, page_ stays
    // null.
    ReadOnlyPage() : page_(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY)) {}
    ~ReadOnlyPage() { VirtualFree(page_, 0, MEM_RELEASE); }
    ReadOnlyPage(const ReadOnlyPage&) = delete;
    ReadOnlyPage& operator=(const ReadOnlyPage&) = delete;
    void* Get() const { return page_; }

private:
    void* page_;
};

// Runs call through the guard; the fault's description, or empty when the
// call returned.
std::string FaultOf(const std::function<void()>& call) {
    try {
        DriverCall(call);
    } catch (const Error& error) {
        return error.what();
    }
    return {};
}

void ExpectGuardStillWorks() {
    auto returns42 = Fixture().Find<int (*)()>("Returns42");
    EXPECT_EQ(42, DriverCall(returns42));
}

using VoidFn = void (*)();

// Aggregate-initialised in table order: name, call, parts, kindParts, then the two flags.
struct FaultCase {
    const char* name;
    std::function<void()> call;
    // Checked on both architectures.
    std::vector<std::string> parts;
    // What kind of fault: checked on 64-bit only, since under the 32-bit
    // emulator a hardware fault may arrive as another exception.
    std::vector<std::string> kindParts;
    // Set for INTO, which does not exist in 64-bit mode, so the case is skipped there.
    bool only32Bit = false;
    // The 32-bit emulator does not trap unmasked floating-point exceptions.
    bool mayNotTrapOn32Bit = false;
};

TEST(Guard, FaultBecomesErrorAndGuardKeepsWorking) {
    const Library& lib = Fixture();
    ReadOnlyPage page;
    auto writeTo = lib.Find<void (*)(void*)>("WriteTo");
    auto divide = lib.Find<int (*)(int, int)>("Divide");
    auto raise = lib.Find<void (*)(DWORD)>("Raise");
    // Hex(0) is the faulting address expected for the null read.
    const std::string zero = Hex(0);
    const FaultCase cases[] = {
        {"read of null",
         lib.Find<VoidFn>("ReadNull"),
         {kModule},
         {"Access violation at address ", ". Read of address " + zero}},
        {"write to a read-only page",
         [&] { writeTo(page.Get()); },
         {kModule},
         {"Access violation at address ",
          ". Write of address " + Hex(reinterpret_cast<std::uintptr_t>(page.Get()))}},
        {"ud2",
         lib.Find<VoidFn>("IllegalInstruction"),
         {kModule},
         {"Illegal instruction at address "}},
        {"hlt",
         lib.Find<VoidFn>("PrivilegedInstruction"),
         {kModule},
         {"Privileged instruction at address "}},
        {"integer division by zero",
         [&] { divide(1, 0); },
         {kModule},
         {"Integer divide by zero at address "}},
        {"into",
         lib.Find<VoidFn>("IntegerOverflow"),
         {kModule},
         {"Integer overflow at address "},
         true},
        {"x87 division by zero, unmasked",
         lib.Find<VoidFn>("X87DivideByZero"),
         {kModule},
         {"Floating point division by zero at address "},
         false,
         true},
        {"SSE division by zero, unmasked",
         lib.Find<VoidFn>("SseDivideByZero"),
         {kModule},
         {"Floating point division by zero at address "},
         false,
         true},
        {"RaiseException",
         [&] { raise(0xE0ABC123); },
         {"External exception E0ABC123 at address ", kModule},
         {}},
        {"C++ exception of another runtime",
         [&] { raise(0xE06D7363); },
         {"External exception E06D7363 at address ", kModule},
         {}},
    };
    for (const FaultCase& c : cases) {
        if (c.only32Bit && kIs64Bit) {
            continue;
        }
        SCOPED_TRACE(c.name);
        FloatingPointControl before = CurrentFloatingPoint();
        std::string fault = FaultOf(c.call);
        // Only cases marked mayNotTrapOn32Bit, and only on 32-bit, may return without a fault;
        // that is printed and the case is skipped.
        if (fault.empty() && c.mayNotTrapOn32Bit && !kIs64Bit) {
            std::printf("[ NOTE     ] %s: no trap here\n", c.name);
            continue;
        }
        // ASSERT ends the whole test here, so one call that is not caught also stops the cases
        // after it.
        ASSERT_FALSE(fault.empty()) << "not caught";
        std::vector<std::string> expected = c.parts;
        // kindParts are checked only on 64-bit, appended after the parts both architectures share.
        if (kIs64Bit) {
            expected.insert(expected.end(), c.kindParts.begin(), c.kindParts.end());
        }
        for (const std::string& part : expected) {
            EXPECT_NE(std::string::npos, fault.find(part)) << fault << "\nlacks: " << part;
        }
        // A fault must not leave the floating-point control state different from what it was
        // before the call.
        FloatingPointControl after = CurrentFloatingPoint();
        EXPECT_EQ(before.x87, after.x87);
        EXPECT_EQ(before.mxcsr, after.mxcsr);
        ExpectGuardStillWorks();
    }
}

// Thread creation and exit change what the system keeps per thread, which
// broke fault delivery in older emulators.
TEST(Guard, FaultWithAnotherThreadAliveAndAfterItEnded) {
    auto readNull = Fixture().Find<VoidFn>("ReadNull");
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) {
            std::this_thread::yield();
        }
    });
    // Each of the three faults must still be reported with the module name: while another thread
    // spins, after that thread is joined, and after a thread that ended at once.
    EXPECT_NE(std::string::npos, FaultOf(readNull).find(kModule));
    stop = true;
    other.join();
    EXPECT_NE(std::string::npos, FaultOf(readNull).find(kModule));
    std::thread([] {}).join();
    EXPECT_NE(std::string::npos, FaultOf(readNull).find(kModule));
    ExpectGuardStillWorks();
}

// A vectored handler would see these first and take them from the driver.
TEST(Guard, LeavesExceptionsTheDriverHandlesItself) {
    const Library& lib = Fixture();
    auto raiseAndHandle = lib.Find<int (*)(DWORD)>("RaiseAndHandle");
    auto throwAndCatch = lib.Find<int (*)()>("ThrowAndCatch");
    // Each call must return 1 through the guard, one with a user exception code and one with the
    // C++ exception code, so the guard left both to the driver's own handling.
    EXPECT_EQ(1, DriverCall([&] { return raiseAndHandle(0xE0001234); }));
    EXPECT_EQ(1, DriverCall([&] { return raiseAndHandle(0xE06D7363); }));
    EXPECT_EQ(1, DriverCall(throwAndCatch));
}

TEST(Guard, FaultUnwindsTheDriversOwnFrames) {
    const Library& lib = Fixture();
    auto unwindCount = lib.Find<int (*)()>("UnwindCount");
    std::string fault = FaultOf(lib.Find<VoidFn>("FaultInOwnFrame"));
    EXPECT_NE(std::string::npos, fault.find(kModule)) << fault;
    EXPECT_EQ(1, unwindCount());
    ExpectGuardStillWorks();
}

// State for the captureless callback, passed through HandleAround's void* argument; guardCaught
// records whether the guard turned the notification into an Error.
struct PassThrough {
    DWORD code;
    void (*raise)(DWORD);
    bool guardCaught = false;
};

// Debugger notifications are not faults: with a handler beyond the guard (a
// debugger, the console's own), the exception must reach it.
TEST(Guard, PassesDebuggerNotificationsOn) {
    const Library& lib = Fixture();
    auto handleAround = lib.Find<int (*)(DWORD, void (*)(void*), void*)>("HandleAround");
    auto raise = lib.Find<void (*)(DWORD)>("Raise");
    const DWORD codes[] = {
        EXCEPTION_BREAKPOINT, EXCEPTION_SINGLE_STEP,
        0x40010006, // debug output
        0x4001000A, // debug output, wide
        // Thread naming (0x406D1388) is left out: Wine consumes it before any
        // handler when no debugger is attached.
    };
    for (DWORD code : codes) {
        if (code == EXCEPTION_BREAKPOINT && !kIs64Bit) {
            // 32-bit Wine resumes a raised breakpoint one byte early, as if
            // it were an int3.
            continue;
        }
        SCOPED_TRACE(code);
        PassThrough state{code, raise};
        int handled = handleAround(
            code,
            [](void* p) {
                auto* s = static_cast<PassThrough*>(p);
                try {
                    DriverCall([s] { s->raise(s->code); });
                } catch (const Error&) {
                    s->guardCaught = true;
                }
            },
            &state);
        // The guard must not claim the notification, and HandleAround must report 1, meaning its
        // own handler got it.
        EXPECT_FALSE(state.guardCaught);
        EXPECT_EQ(1, handled);
    }
}

// The driver calls back into the console, which calls the driver again.
TEST(Guard, FaultInsideANestedGuardedCall) {
    const Library& lib = Fixture();
    auto handleAround = lib.Find<int (*)(DWORD, void (*)(void*), void*)>("HandleAround");
    struct Inner {
        VoidFn readNull;
        std::string fault;
    } inner{lib.Find<VoidFn>("ReadNull"), {}};
    // Outer guarded call, then HandleAround, then the callback, then an inner guarded call that
    // faults; the inner FaultOf must catch that fault, and the outer call must return normally.
    DriverCall([&] {
        return handleAround(
            0,
            [](void* p) {
                auto* in = static_cast<Inner*>(p);
                in->fault = FaultOf(in->readNull);
            },
            &inner);
    });
    EXPECT_NE(std::string::npos, inner.fault.find(kModule)) << inner.fault;
    ExpectGuardStillWorks();
}

// Switches the process's current folder for the object's lifetime and restores the old one on
// destruction.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::wstring& folder) {
        saved_.resize(MAX_PATH);
        // GetCurrentDirectoryW returns the number of characters written, so the string is cut to
        // exactly the path.
        saved_.resize(GetCurrentDirectoryW(MAX_PATH, saved_.data()));
        SetCurrentDirectoryW(folder.c_str());
    }
    ~CurrentDirectory() { SetCurrentDirectoryW(saved_.c_str()); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    std::wstring saved_;
};

TEST(LoadDriverLibrary, TakesOnlyAFullPath) {
    std::wstring path = FixturePath(DRVTEST_GUARD_FIXTURE);
    std::size_t slash = path.rfind(L'\\');
    CurrentDirectory inFixtureFolder(path.substr(0, slash));
    EXPECT_EQ(nullptr, LoadDriverLibrary(path.substr(slash + 1)));
    EXPECT_EQ(nullptr, LoadDriverLibrary(L".\\" + path.substr(slash + 1)));
    EXPECT_EQ(nullptr, LoadDriverLibrary(path.substr(0, slash + 1) + L"missing.dll"));
}

} // namespace
