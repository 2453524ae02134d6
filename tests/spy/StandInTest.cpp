// The stand-in between a played POS program (SpyHost) and a driver: the
// host sees the same with and without it, and the trace holds what each side
// did, also when the host dies inside a call.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "helpers/OwnedHandle.h"
#include "TraceLines.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 5min;

fs::path TestFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return fs::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

fs::path BesideTest(const wchar_t* relative) {
    return (TestFolder() / fs::path(relative)).lexically_normal();
}

enum class Driver { Simulator, Echo, None };

fs::path DriverFile(Driver driver) {
    return BesideTest(driver == Driver::Simulator ? SIMULATOR_DLL : ECHO_DLL);
}

// A POS program's folder: the host and the driver, or the host, the stand-in
// and the vendor's driver renamed, with the traces in traces\ beside them.
fs::path MakeFolder(const std::string& name, Driver driver, bool spied) {
    const fs::path folder = TestFolder() / "spy_work" / name / (spied ? "spied" : "direct");
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(BesideTest(SPY_HOST_EXE), folder / "SpyHost.exe");
    fs::copy_file(BesideTest(DEVICE_DLL), folder / "SpyDevice.dll");
    if (spied) {
        fs::copy_file(BesideTest(STANDIN_DLL), folder / "MurroTolvane.dll");
        if (driver != Driver::None) {
            fs::copy_file(DriverFile(driver), folder / "MurroTolvane.vendor.dll");
        }
        std::ofstream(folder / "DrvSpy.ini", std::ios::binary) << "[DrvSpy]\r\ntraces=traces\r\n";
    } else if (driver != Driver::None) {
        fs::copy_file(DriverFile(driver), folder / "MurroTolvane.dll");
    }
    return folder;
}

std::vector<std::wstring> Split(const std::wstring& steps) {
    std::vector<std::wstring> args;
    std::size_t at = 0;
    while (at < steps.size()) {
        const std::size_t space = steps.find(L' ', at);
        const std::size_t end = space == std::wstring::npos ? steps.size() : space;
        if (end > at) {
            args.push_back(steps.substr(at, end - at));
        }
        at = end + 1;
    }
    return args;
}

ProgramRun Play(const fs::path& folder, const std::wstring& steps,
                const Environment& environment = {}, std::chrono::milliseconds limit = kLimit) {
    return RunProgram((folder / "SpyHost.exe").wstring(), Split(steps), environment, limit);
}

// The session run with the driver itself and through the stand-in: the host
// prints exactly the same.
struct Session {
    const char* name;
    Driver driver;
    Environment environment;
    const wchar_t* steps;
    int calls; // export calls the trace must hold
};

class Transparency : public testing::TestWithParam<Session> {};

TEST_P(Transparency, HostSeesTheSameWithAndWithoutTheStandIn) {
    const Session& s = GetParam();
    const ProgramRun direct = Play(MakeFolder(s.name, s.driver, false), s.steps, s.environment);
    const fs::path spiedFolder = MakeFolder(s.name, s.driver, true);
    const ProgramRun spied = Play(spiedFolder, s.steps, s.environment);
    ASSERT_TRUE(direct.finished && spied.finished);
    EXPECT_EQ(direct.exitCode, spied.exitCode);
    EXPECT_EQ(direct.out, spied.out);
    EXPECT_NE(direct.out.find("callbacks="), std::string::npos) << direct.out << direct.err;

    const auto trace = ReadOnlyTrace(spiedFolder / "traces");
    ASSERT_TRUE(trace);
    ASSERT_GE(trace->lines.size(), 4u);
    EXPECT_EQ(trace->lines[0], "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":1}");
    EXPECT_EQ(Member(trace->lines[1], "ev"), "header");
    EXPECT_TRUE(trace->endsWithCrLf);
    EXPECT_EQ(static_cast<int>(trace->Events("call").size()), s.calls);
    EXPECT_EQ(trace->Find("unload", {"\"freed\":true"}), static_cast<int>(trace->lines.size()) - 1);
    // Every call has its return, or the fault that ended it (the driver's,
    // or the host callback's inside it).
    for (const std::string& call : trace->Events("call")) {
        const std::string seq = "\"seq\":" + *Member(call, "seq") + ",";
        EXPECT_TRUE(trace->Find("return", {seq}) >= 0 || trace->Find("fault", {seq}) >= 0 ||
                    trace->Find("callback-fault") >= 0)
            << call;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, Transparency,
    testing::Values(
        // Strings, results, last-error and floating-point state as the driver
        // leaves them; callbacks on the caller's thread with the driver's own
        // strings; both registers of the 8 bytes after the amount.
        Session{"echo",
                Driver::Echo,
                {},
                L"sta callback login 1 2 logout rebegin pay 1000000 status money change status "
                L"pay 5 0x1122334455667788 status free",
                12},
        Session{"echo_thread",
                Driver::Echo,
                {{L"SPYFIXTURE_THREAD", L"1"}},
                L"sta callback rebegin status free",
                4},
        // The host's callback faults on the caller's thread: the host's own
        // handler catches it, through the driver and the stand-in.
        Session{"echo_callback_fault",
                Driver::Echo,
                {},
                L"sta callback cb-fault rebegin status free",
                4},
        // A driver that calls back after PelvarFree, when the host has
        // unloaded the library: the host's callback is reached straight, the
        // stand-in being gone.
        Session{"echo_late_after_unload",
                Driver::Echo,
                {{L"SPYFIXTURE_LATE", L"1"}},
                L"sta callback free unload wait 1500",
                2},
        // A customer of the simulator over its own thread, and a fault in the
        // vendor's driver that reaches the host's handler.
        Session{
            "simulator",
            Driver::Simulator,
            {},
            L"sta callback login 1 1 wait 6000 status pay 1000000 status change status money free",
            9},
        Session{"simulator_fault",
                Driver::Simulator,
                {{L"MURROTOLVANE_FAULT", L"PelvarFinishPayment"}},
                L"sta callback login 1 1 pay 100 status free",
                5}),
    [](const testing::TestParamInfo<Session>& info) { return std::string(info.param.name); });

TEST(StandIn, FaultInTheVendorIsRecordedAndStillReachesTheHost) {
    const fs::path folder = MakeFolder("fault_recorded", Driver::Simulator, true);
    const ProgramRun run = Play(folder, L"callback login 1 1 pay 100 free",
                                {{L"MURROTOLVANE_FAULT", L"PelvarFinishPayment"}});
    ASSERT_TRUE(run.finished);
    // The simulator's write to address 0 comes out as an illegal instruction
    // under the 32-bit emulation.
    EXPECT_TRUE(run.out.find("fault: Access violation in the driver") != std::string::npos ||
                run.out.find("fault: Illegal instruction in the driver") != std::string::npos)
        << run.out;
    const auto trace = ReadOnlyTrace(folder / "traces");
    ASSERT_TRUE(trace);
    const int call = trace->Find("call", {"\"fn\":\"PelvarFinishPayment\""});
    ASSERT_GE(call, 0);
    const std::string seq = "\"seq\":" + *Member(trace->lines[call], "seq") + ",";
    const int fault =
        trace->Find("fault", {seq, "\"module\":\"MurroTolvane.vendor.dll\"", "\"offset\":\"0x"});
    EXPECT_GT(fault, call) << trace->bytes;
    EXPECT_EQ(trace->Find("return", {seq}), -1);
}

// A host that dies inside a driver call, of a fault it does not catch or
// ended from outside: the last call line of the trace is that call.
TEST(StandIn, TraceEndsWithTheCallTheHostDiedIn) {
    struct Case {
        const char* name;
        Driver driver;
        Environment environment;
        const wchar_t* steps;
        std::chrono::milliseconds limit;
        const char* fn;
    } cases[] = {
        {"died_of_fault",
         Driver::Simulator,
         {{L"MURROTOLVANE_FAULT", L"PelvarFinishPayment"}},
         L"callback login 1 1 unguarded pay 100 status",
         kLimit,
         "PelvarFinishPayment"},
        // The run's limit ends the host with TerminateProcess while the
        // driver sleeps in the call.
        {"terminated",
         Driver::Echo,
         {{L"SPYFIXTURE_SLEEP", L"600000"}},
         L"login 1 1 change status",
         20s,
         "PelvarFinishChange"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = MakeFolder(c.name, c.driver, true);
        const ProgramRun run = Play(folder, c.steps, c.environment, c.limit);
        ASSERT_TRUE(run.started);
        EXPECT_NE(run.exitCode, 0u);
        const auto trace = ReadOnlyTrace(folder / "traces");
        ASSERT_TRUE(trace);
        const std::vector<std::string> calls = trace->Events("call");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(Member(calls.back(), "fn"), c.fn) << trace->bytes;
        const std::string seq = "\"seq\":" + *Member(calls.back(), "seq") + ",";
        EXPECT_EQ(trace->Find("return", {seq}), -1) << trace->bytes;
        EXPECT_EQ(trace->Find("unload"), -1);
        EXPECT_TRUE(trace->endsWithCrLf);
    }
}

// A return line waits for the stand-in's writer or the next call's write:
// calls in quick succession keep their order in the file, and the last
// one's return is there although the host is then killed from outside.
TEST(StandIn, ReturnLinesKeepTheirOrderAndReachTheFileBetweenCalls) {
    const fs::path folder = MakeFolder("returns_between_calls", Driver::Echo, true);
    const ProgramRun run = Play(folder, L"login 1 1 status-many 2000 logout wait 600000", {}, 20s);
    ASSERT_TRUE(run.started);
    EXPECT_NE(run.exitCode, 0u);
    const auto trace = ReadOnlyTrace(folder / "traces");
    ASSERT_TRUE(trace);
    std::vector<std::string> order; // "call 5", "return 5", ...
    for (const std::string& line : trace->lines) {
        const auto ev = Member(line, "ev");
        if (ev == "call" || ev == "return") {
            order.push_back(*ev + " " + *Member(line, "seq"));
        }
    }
    ASSERT_EQ(order.size(), 2u * 2002) << trace->bytes.substr(0, 2000);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string seq = std::to_string(i / 2 + 1);
        ASSERT_EQ(order[i], (i % 2 == 0 ? "call " : "return ") + seq) << i;
    }
    EXPECT_EQ(Member(trace->Events("return").back(), "fn"), "PelvarLogout");
    EXPECT_EQ(trace->Find("unload"), -1);
    EXPECT_EQ(trace->Find("end"), -1);
    EXPECT_TRUE(trace->endsWithCrLf);
}

TEST(StandIn, MillionCallbackFloodIsCountedExactlyInASmallTrace) {
    const fs::path folder = MakeFolder("flood", Driver::Echo, true);
    const ProgramRun run = Play(folder, L"cb-count callback rebegin free",
                                {{L"SPYFIXTURE_CALLBACKS", L"1000000"}}, 20min);
    ASSERT_TRUE(run.finished);
    EXPECT_NE(run.out.find("callbacks=1000000\r\n"), std::string::npos) << run.out;
    const auto trace = ReadOnlyTrace(folder / "traces");
    ASSERT_TRUE(trace);
    EXPECT_LT(trace->bytes.size(), 1u << 20);
    long long counted = 0;
    for (const std::string& line : trace->Events("callbacks")) {
        counted += std::atoll(Member(line, "count")->c_str());
    }
    EXPECT_EQ(counted, 1000000);
    EXPECT_NE(trace->Find("callbacks", {"\"last\":\"1000000,00 kr @0x"}), -1);
}

// Each thing a host (or the driver) does wrong shows in the trace.
TEST(StandIn, MisbehavioursShowInTheTrace) {
    struct Case {
        const char* name;
        Driver driver;
        Environment environment;
        const wchar_t* steps;
        const char* ev;
        std::vector<std::string> texts;
    } cases[] = {
        {"export_after_free",
         Driver::Echo,
         {},
         L"login 1 1 free status",
         "finding",
         {"\"check\":\"host-order\"", "\"verdict\":\"FAIL\"", "PelvarGetOverallStatus was called"}},
        {"unload_without_free",
         Driver::Echo,
         {},
         L"login 1 1 unload",
         "unload",
         {"\"freed\":false"}},
        {"end_without_free",
         Driver::Echo,
         {},
         L"login 1 1 exit",
         "end",
         {"\"freed\":false", "\"loaded\":true", "\"calls\":1"}},
        {"out_variable_not_empty",
         Driver::Echo,
         {},
         L"keep status status",
         "finding",
         {"\"check\":\"host-strings\"", "\"verdict\":\"WARN\""}},
        {"strings_not_released",
         Driver::Echo,
         {},
         L"leak status money free unload",
         "unload",
         {"\"unreleased\":2"}},
        {"strings_released",
         Driver::Echo,
         {},
         L"status money free unload",
         "released",
         {"\"count\":1"}},
        {"released_counted",
         Driver::Echo,
         {},
         L"status money free unload",
         "unload",
         {"\"unreleased\":0"}},
        {"callback_string_released",
         Driver::Echo,
         {},
         L"callback cb-free rebegin",
         "released-callback-string",
         {"\"ptr\":\"0x"}},
        {"mta_caller", Driver::Echo, {}, L"mta login 1 1", "call", {"\"apartment\":\"mta\""}},
        {"no_apartment", Driver::Echo, {}, L"login 1 1", "call", {"\"apartment\":\"none\""}},
        {"slow_callback",
         Driver::Echo,
         {{L"SPYFIXTURE_CALLBACKS", L"1"}},
         L"cb-slow 150 callback rebegin",
         "callbacks",
         {"\"count\":1", "\"maxHostUs\":1"}},
        // Arguments the host must not trust, counted though the host (only
        // counting) never reads them.
        {"callback_argument_released",
         Driver::Echo,
         {{L"SPYFIXTURE_CALLBACKS", L"1"}, {L"SPYFIXTURE_BADARG", L"1"}},
         L"cb-count callback rebegin",
         "callbacks",
         {"\"count\":1", "\"improper\":1"}},
        {"callback_argument_outside_heap",
         Driver::Echo,
         {{L"SPYFIXTURE_CALLBACKS", L"1"}, {L"SPYFIXTURE_BADARG", L"2"}},
         L"cb-count callback rebegin",
         "callbacks",
         {"\"count\":1", "\"improper\":1"}},
        {"callback_argument_odd_length",
         Driver::Echo,
         {{L"SPYFIXTURE_CALLBACKS", L"1"}, {L"SPYFIXTURE_BADARG", L"3"}},
         L"cb-count callback rebegin",
         "callbacks",
         {"\"count\":1", "\"improper\":1"}},
        {"callback_argument_runs_off_readable_memory",
         Driver::Echo,
         {{L"SPYFIXTURE_CALLBACKS", L"1"}, {L"SPYFIXTURE_BADARG", L"4"}},
         L"cb-count callback rebegin",
         "callbacks",
         {"\"count\":1", "\"improper\":1"}},
        {"callback_argument_proper",
         Driver::Echo,
         {{L"SPYFIXTURE_CALLBACKS", L"1"}},
         L"cb-count callback rebegin",
         "callbacks",
         {"\"count\":1", "\"improper\":0"}},
        {"callback_faults",
         Driver::Echo,
         {},
         L"callback cb-fault rebegin",
         "callback-fault",
         // The write to address 0 comes out as an illegal instruction under
         // the 32-bit emulation.
         {"\"module\":\"SpyHost.exe\"", "\"offset\":\"0x"}},
        {"trailing_not_zero",
         Driver::Echo,
         {},
         L"pay 5 0x11",
         "finding",
         {"\"check\":\"host-payment\"", "\"verdict\":\"FAIL\"", "1100000000000000"}},
        {"payment_args",
         Driver::Echo,
         {},
         L"pay 1234567",
         "call",
         {"\"amount\":1234567", "\"amountText\":\"123.4567\"",
          "\"trailing\":\"0000000000000000\""}},
        {"callback_after_free",
         Driver::Echo,
         {{L"SPYFIXTURE_LATE", L"1"}},
         L"callback free wait 1500",
         "callbacks",
         {"\"afterFree\":1"}},
        {"callback_after_free_found",
         Driver::Echo,
         {{L"SPYFIXTURE_LATE", L"1"}},
         L"callback free wait 1500",
         "finding",
         {"\"check\":\"callbacks\"", "\"verdict\":\"FAIL\""}},
        {"floating_point_changed",
         Driver::Echo,
         {},
         L"logout",
         "return",
         {"\"fn\":\"PelvarLogout\"", "\"x87After\":\"0x0e7f\"", "\"mxcsrAfter\":\"0x7f80\""}},
        {"login_masked",
         Driver::Echo,
         {},
         L"login Hemligt7 x",
         "call",
         {"\"first\":\"*\",\"firstLength\":8,\"second\":\"*\",\"secondLength\":1"}},
        {"login_result", Driver::Echo, {}, L"login 1 1", "return", {"\"result\":-1"}},
        {"vendor_missing",
         Driver::None,
         {},
         L"login 1 1 status",
         "vendor-missing",
         {"MurroTolvane.vendor.dll\""}},
        {"vendor_missing_counts", Driver::None, {}, L"login 1 1 status", "unload", {"\"calls\":2"}},
        {"vendor_described",
         Driver::Echo,
         {},
         L"login 1 1",
         "vendor",
         {"\"sha256\":\"", "\"size\":"}},
        {"releases_watched", Driver::Echo, {}, L"login 1 1", "watch", {"\"releases\":true"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = MakeFolder(c.name, c.driver, true);
        const ProgramRun run = Play(folder, c.steps, c.environment);
        ASSERT_TRUE(run.finished);
        const auto trace = ReadOnlyTrace(folder / "traces");
        ASSERT_TRUE(trace);
        EXPECT_GE(trace->Find(c.ev, c.texts), 0) << trace->bytes;
    }
}

// The return lines' strings that the trace says the POS program still held.
int HeldStrings(const TraceLines& trace) {
    int held = 0;
    for (const std::string& line : trace.Events("return")) {
        held += line.find("\"heldBy\":") != std::string::npos ? 1 : 0;
    }
    return held;
}

long long Released(const TraceLines& trace) {
    long long released = 0;
    for (const std::string& line : trace.Events("released")) {
        released += std::atoll(Member(line, "count")->c_str());
    }
    return released;
}

// A correct driver (the simulator) never hands out a string the POS program
// still holds, however its releases and the next queries fall between the
// threads on a busy machine: the stand-in decides the order itself, at the
// return, so no return says otherwise.
TEST(StandIn, CorrectDriverNeverHandsOutAHeldString) {
    const struct {
        const char* name;
        const wchar_t* steps;
        long long queries;
    } cases[] = {
        {"order_one_thread", L"status-many 20000 free", 20000},
        {"order_two_threads", L"status-threads 10000 free", 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = MakeFolder(c.name, Driver::Simulator, true);
        ASSERT_TRUE(Play(folder, c.steps, {}, 20min).finished);
        const auto trace = ReadOnlyTrace(folder / "traces");
        ASSERT_TRUE(trace);
        EXPECT_GE(trace->Find("watch", {"\"releases\":true", "\"order\":true"}), 0);
        EXPECT_EQ(HeldStrings(*trace), 0) << trace->bytes.substr(0, 4000);
        EXPECT_EQ(Released(*trace), c.queries);
        EXPECT_GE(trace->Find("unload", {"\"unreleased\":0"}), 0);
    }
}

// A driver that hands out the string it handed out before, which the POS
// program still holds: the second return names the first call.
TEST(StandIn, StringStillHeldByTheProgramIsNamedAtItsReturn) {
    const fs::path folder = MakeFolder("held", Driver::Echo, true);
    ASSERT_TRUE(Play(folder, L"leak status status free", {{L"SPYFIXTURE_REUSE", L"1"}}).finished);
    const auto trace = ReadOnlyTrace(folder / "traces");
    ASSERT_TRUE(trace);
    const std::vector<std::string> returns = trace->Events("return");
    ASSERT_GE(returns.size(), 2u);
    EXPECT_EQ(returns[0].find("heldBy"), std::string::npos);
    EXPECT_NE(returns[1].find("\"heldBy\":1,"), std::string::npos) << returns[1];
}

// The POS program's own DLL releases the strings (its device layer), while
// the exe imports SysFreeString too: loaded before the driver, or later
// through its own LoadLibrary, each release is seen and none is taken for
// a string still held when the allocator hands the address out again.
TEST(StandIn, ReleasesByTheProgramsOwnDllsAreSeen) {
    const struct {
        const char* name;
        const wchar_t* steps;
    } cases[] = {
        {"device_first", L"device-load login 1 1 device-status 5 status free unload"},
        {"device_later", L"login 1 1 device-load device-status 5 status free unload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = MakeFolder(c.name, Driver::Echo, true);
        const ProgramRun run = Play(folder, c.steps);
        ASSERT_TRUE(run.finished);
        EXPECT_NE(run.out.find("5 calls by the device"), std::string::npos) << run.out;
        const auto trace = ReadOnlyTrace(folder / "traces");
        ASSERT_TRUE(trace);
        EXPECT_EQ(HeldStrings(*trace), 0) << trace->bytes;
        EXPECT_EQ(Released(*trace), 6) << trace->bytes;
        EXPECT_EQ(trace->Find("watch-gap"), -1) << trace->bytes;
        EXPECT_GE(trace->Find("unload", {"\"unreleased\":0"}), 0) << trace->bytes;
    }
}

// A DLL the driver loads itself on first use is the driver's: not watched as
// the program's, and no gap is reported for it.
TEST(StandIn, DllsTheDriverLoadsAreItsOwn) {
    const fs::path folder = MakeFolder("driver_loads", Driver::Echo, true);
    ASSERT_TRUE(Play(folder, L"login 1 1 status status free unload",
                     {{L"SPYFIXTURE_LOADDLL", L"SpyDevice.dll"}})
                    .finished);
    const auto trace = ReadOnlyTrace(folder / "traces");
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->Find("watch-gap"), -1) << trace->bytes;
    EXPECT_EQ(HeldStrings(*trace), 0);
    EXPECT_EQ(Released(*trace), 2);
}

// The POS program's FreeLibrary unloads the stand-in and the vendor's driver
// as it would the driver itself, also while the stand-in's thread writes
// (callbacks flowing, calls in quick succession) and after callbacks that
// came after PelvarFree: a program that exits right after it is recorded as
// having unloaded, and sees what it would see without the stand-in.
TEST(StandIn, FreeLibraryUnloadsAsWithoutTheStandIn) {
    const struct {
        const char* name;
        Driver driver;
        Environment environment;
        const wchar_t* steps;
        const char* freed;
    } cases[] = {
        {"unload_while_calling_back",
         Driver::Echo,
         {{L"SPYFIXTURE_CALLBACKS", L"300"}, {L"SPYFIXTURE_THREAD", L"1"}},
         L"cb-count callback rebegin unload loaded exit",
         "false"},
        {"unload_after_quick_calls",
         Driver::Echo,
         {},
         L"status-many 50 unload loaded exit",
         "false"},
        {"unload_while_simulating",
         Driver::Simulator,
         {},
         L"sta callback login 1 1 wait 1500 unload loaded exit",
         "false"},
        {"unload_after_late_callback",
         Driver::Echo,
         {{L"SPYFIXTURE_LATE", L"1"}},
         L"callback free wait 1500 unload loaded exit",
         "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun direct = Play(MakeFolder(c.name, c.driver, false), c.steps, c.environment);
        const fs::path folder = MakeFolder(c.name, c.driver, true);
        const ProgramRun spied = Play(folder, c.steps, c.environment);
        ASSERT_TRUE(direct.finished && spied.finished);
        EXPECT_EQ(direct.out, spied.out);
        EXPECT_EQ(direct.exitCode, spied.exitCode);
        const auto trace = ReadOnlyTrace(folder / "traces");
        ASSERT_TRUE(trace);
        EXPECT_GE(trace->Find("unload", {std::string("\"freed\":") + c.freed}), 0) << trace->bytes;
        EXPECT_EQ(trace->Find("end"), -1) << trace->bytes;
    }
}

// The system unwinds through the piece of code the program's FreeLibrary
// leads to while the stand-in is loaded, as a debugger or a fault in it
// would (on 64-bit: it has its unwind data; 32-bit walks frames without).
TEST(StandIn, FreeLibraryHookUnwinds) {
    const fs::path folder = MakeFolder("hook_unwinds", Driver::Echo, true);
    const ProgramRun run = Play(folder, L"login 1 1 unwind free");
    ASSERT_TRUE(run.finished);
    EXPECT_NE(run.out.find("unwind known"), std::string::npos) << run.out;
}

// The process ends as it would without the stand-in: of the driver's fault
// it does not catch, or by its own exit, with the same exit status.
TEST(StandIn, ProcessEndsAsWithoutTheStandIn) {
    const struct {
        const char* name;
        Driver driver;
        Environment environment;
        const wchar_t* steps;
    } cases[] = {
        {"end_of_fault",
         Driver::Simulator,
         {{L"MURROTOLVANE_FAULT", L"PelvarFinishPayment"}},
         L"callback login 1 1 unguarded pay 100 status"},
        {"end_by_exit", Driver::Echo, {}, L"login 1 1 exit"},
        {"end_after_free", Driver::Echo, {}, L"login 1 1 free"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun direct = Play(MakeFolder(c.name, c.driver, false), c.steps, c.environment);
        const ProgramRun spied = Play(MakeFolder(c.name, c.driver, true), c.steps, c.environment);
        ASSERT_TRUE(direct.finished && spied.finished);
        EXPECT_EQ(direct.exitCode, spied.exitCode);
        EXPECT_EQ(direct.out, spied.out);
    }
}

// When the program was told to end (the host prints the tick), and when it
// had: the test's own tick once the run is over.
std::int64_t EndingTook(const ProgramRun& run, ULONGLONG ended) {
    const std::size_t at = run.err.find("exit at ");
    if (at == std::string::npos) {
        return -1;
    }
    return static_cast<std::int64_t>(ended) - std::atoll(run.err.c_str() + at + 8);
}

// A DLL of the program calls the driver from its DLL_PROCESS_DETACH after
// ExitProcess, while other threads were polling the status and may have
// been ended holding the trace: the process still ends at once (what could
// not be written is counted as dropped).
TEST(StandIn, ProcessEndNeverWaitsForTheStandIn) {
    const wchar_t* steps = L"device-load device-at-exit poll 3 wait 300 exit-time";
    const ProgramRun direct = Play(MakeFolder("end_at_once", Driver::Echo, false), steps);
    const ULONGLONG directEnded = GetTickCount64();
    const fs::path folder = MakeFolder("end_at_once", Driver::Echo, true);
    const ProgramRun spied = Play(folder, steps, {}, 2min);
    const ULONGLONG spiedEnded = GetTickCount64();
    ASSERT_TRUE(direct.finished);
    ASSERT_TRUE(spied.finished) << "hung at its end";
    const std::int64_t directTook = EndingTook(direct, directEnded);
    const std::int64_t spiedTook = EndingTook(spied, spiedEnded);
    ASSERT_GE(directTook, 0) << direct.err;
    ASSERT_GE(spiedTook, 0) << spied.err;
    EXPECT_LE(spiedTook, directTook + 1000) << spiedTook << " ms against " << directTook;
    const auto trace = ReadOnlyTrace(folder / "traces");
    ASSERT_TRUE(trace);
    EXPECT_TRUE(trace->endsWithCrLf);
}

// A POS program that loads and unloads the driver again and again: every
// load gives its TLS slots and its memory back.
TEST(StandIn, LoadsLeaveNothingBehind) {
    const fs::path folder = MakeFolder("cycles", Driver::Simulator, true);
    const ProgramRun run = Play(folder, L"cycles 400", {}, 20min);
    ASSERT_TRUE(run.finished);
    // Each cycle a real load: the library was gone after each FreeLibrary.
    EXPECT_NE(run.out.find("400 cycles, 400 unloaded, tls free"), std::string::npos) << run.out;
    const std::size_t at = run.err.find("grew ");
    ASSERT_NE(at, std::string::npos) << run.err;
    // A few KiB of the heap's own growth; a load that leaves its runtime's
    // pool or a page behind grows by 20 KiB or more each.
    EXPECT_LT(std::atoll(run.err.c_str() + at + 5), 1024) << run.err;
}

#ifdef DRVCHECK_EXE
// DrvCheck's whole run against the stand-in in front of the simulator:
// every check passes as against the simulator itself, its load cycles too.
TEST(StandIn, DrvCheckPassesThroughTheStandIn) {
    const fs::path folder = MakeFolder("drvcheck", Driver::Simulator, true);
    const ProgramRun run = RunProgram(BesideTest(DRVCHECK_EXE).wstring(),
                                      {(folder / "MurroTolvane.dll").wstring()}, {}, 20min);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
}
#endif

TEST(StandIn, LoginArgumentsNeverReachTheTrace) {
    const fs::path folder = MakeFolder("secret", Driver::Echo, true);
    ASSERT_TRUE(Play(folder, L"login Hemligt7 Kod3141 logout free").finished);
    const auto trace = ReadOnlyTrace(folder / "traces");
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->bytes.find("Hemligt7"), std::string::npos);
    EXPECT_EQ(trace->bytes.find("Kod3141"), std::string::npos);
}

TEST(StandIn, TwoExportsAtOnceOnTwoThreadsShowInterleaved) {
    const fs::path folder = MakeFolder("threads", Driver::Echo, true);
    ASSERT_TRUE(
        Play(folder, L"cb-slow 300 callback side wait:200 status go rebegin join free").finished);
    const auto trace = ReadOnlyTrace(folder / "traces");
    ASSERT_TRUE(trace);
    const int call = trace->Find("call", {"\"fn\":\"PelvarReBegin\""});
    const int back = trace->Find("return", {"\"fn\":\"PelvarReBegin\""});
    const int other = trace->Find("call", {"\"fn\":\"PelvarGetOverallStatus\""});
    ASSERT_GE(call, 0);
    EXPECT_GT(other, call) << trace->bytes;
    EXPECT_LT(other, back) << trace->bytes;
    EXPECT_NE(Member(trace->lines[call], "tid"), Member(trace->lines[other], "tid"));
}

// Calls pass when nothing can be recorded, and nothing is.
TEST(StandIn, UnwritableTracesFolderRecordsNothing) {
    const std::wstring steps = L"callback login 1 1 rebegin status free";
    const ProgramRun direct = Play(MakeFolder("unwritable", Driver::Echo, false), steps);
    const fs::path folder = MakeFolder("unwritable", Driver::Echo, true);
    // A file where the folder should be.
    std::ofstream(folder / "blocked") << "x";
    std::ofstream(folder / "DrvSpy.ini", std::ios::binary) << "traces=blocked\\traces\r\n";
    const ProgramRun spied = Play(folder, steps);
    ASSERT_TRUE(direct.finished && spied.finished);
    EXPECT_EQ(direct.out, spied.out);
    EXPECT_FALSE(fs::exists(folder / "blocked" / "traces"));
}

// The traces folder keeps at most 1 GiB: a new trace removes the oldest of
// other processes' traces until the rest fits, and nothing that is not a
// trace. The old traces are sparse files, which take no room on the disk.
TEST(StandIn, FolderKeepsAtMostItsCap) {
    const fs::path folder = MakeFolder("folder_cap", Driver::Echo, true);
    const fs::path traces = folder / "traces";
    fs::create_directories(traces);
    constexpr std::uintmax_t kOld = 400ull << 20;
    const auto now = fs::file_time_type::clock::now();
    const struct {
        const char* name;
        int daysAgo;
    } old[] = {
        {"Kassa-101-20261201-080000.drvspy", 4}, // the oldest traces: removed
        {"notes.drvspy", 5},                     // no trace's name: counted, kept
        {"Kassa-102-20261202-080000.drvspy", 3},
        {"Kassa-103-20261203-080000.drvspy", 2}, // what fits with the rest: kept
    };
    for (const auto& file : old) {
        std::ofstream(traces / file.name, std::ios::binary) << "x";
        fs::resize_file(traces / file.name, kOld);
        fs::last_write_time(traces / file.name, now - std::chrono::hours(24 * file.daysAgo));
    }
    ASSERT_TRUE(Play(folder, L"login 1 1 status free").finished);
    EXPECT_FALSE(fs::exists(traces / old[0].name));
    EXPECT_FALSE(fs::exists(traces / old[2].name));
    EXPECT_TRUE(fs::exists(traces / old[1].name));
    EXPECT_TRUE(fs::exists(traces / old[3].name));
    std::uintmax_t total = 0;
    int fresh = 0;
    for (const auto& entry : fs::directory_iterator(traces)) {
        total += entry.file_size();
        fresh += entry.path().filename().string().rfind("SpyHost-", 0) == 0;
    }
    EXPECT_EQ(fresh, 1);
    EXPECT_LE(total, 1ull << 30);
}

// A trace another process still writes (its file open) is never removed,
// however old: the next oldest goes instead.
TEST(StandIn, FolderCapNeverRemovesATraceStillWritten) {
    const fs::path folder = MakeFolder("folder_cap_live", Driver::Echo, true);
    const fs::path traces = folder / "traces";
    fs::create_directories(traces);
    constexpr std::uintmax_t kOld = 600ull << 20;
    const auto now = fs::file_time_type::clock::now();
    const char* live = "Kassa-201-20261201-080000.drvspy";
    const char* ended = "Kassa-202-20261202-080000.drvspy";
    for (const char* name : {live, ended}) {
        std::ofstream(traces / name, std::ios::binary) << "x";
        fs::resize_file(traces / name, kOld);
    }
    fs::last_write_time(traces / live, now - std::chrono::hours(48));
    fs::last_write_time(traces / ended, now - std::chrono::hours(24));
    // As the stand-in of another process holds its part.
    const OwnedHandle writer(CreateFileW((traces / live).c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(Play(folder, L"login 1 1 status free").finished);
    EXPECT_TRUE(fs::exists(traces / live));
    EXPECT_FALSE(fs::exists(traces / ended));
}

// A trace ends at 64 MiB and goes on in a next part, each part naming the
// other.
TEST(StandIn, LongTraceGoesOnInASecondPart) {
    const fs::path folder = MakeFolder("parts", Driver::Echo, true);
    const ProgramRun run = Play(folder, L"status-many 200000 free", {}, 20min);
    ASSERT_TRUE(run.finished);
    std::vector<fs::path> parts;
    for (const auto& entry : fs::directory_iterator(folder / "traces")) {
        parts.push_back(entry.path());
    }
    std::sort(parts.begin(), parts.end());
    ASSERT_EQ(parts.size(), 2u);
    const fs::path first = parts[0], second = parts[1];
    EXPECT_EQ(second.filename().string(), first.stem().string() + ".part2.drvspy");
    EXPECT_LE(fs::file_size(first), 64u << 20);
    std::ifstream in1(first, std::ios::binary), in2(second, std::ios::binary);
    std::string line, last;
    while (std::getline(in1, line)) {
        last = line;
    }
    EXPECT_EQ(last.rfind("{\"ev\":\"next\",", 0), 0u) << last;
    EXPECT_NE(last.find("\"to\":\"" + second.filename().string() + "\"}\r"), std::string::npos)
        << last;
    std::getline(in2, line);
    EXPECT_EQ(line, "{\"format\":\"drvspy-trace\",\"version\":1,\"part\":2}\r");
    std::getline(in2, line);
    EXPECT_NE(line.find("\"ev\":\"continued\""), std::string::npos);
    EXPECT_NE(line.find("\"from\":\"" + first.filename().string() + "\"}"), std::string::npos)
        << line;
    while (std::getline(in2, line)) {
        last = line;
    }
    EXPECT_EQ(last.rfind("{\"ev\":\"unload\",", 0), 0u) << last;
    EXPECT_NE(last.find("\"calls\":200001"), std::string::npos) << last;
}

TEST(StandIn, SecondLoadInTheSameProcessWritesASecondTrace) {
    const fs::path folder = MakeFolder("reload", Driver::Echo, true);
    ASSERT_TRUE(Play(folder, L"login 1 1 free unload load login 1 1 free").finished);
    int traces = 0;
    for (const auto& entry : fs::directory_iterator(folder / "traces")) {
        traces += entry.path().extension() == ".drvspy" ? 1 : 0;
    }
    EXPECT_EQ(traces, 2);
}

#ifdef DRVSPY_EXE
// The verdict of check in DrvSpy's report: the first row of that name.
std::string Verdict(const std::string& report, const std::string& check) {
    std::size_t at = 0;
    while (at < report.size()) {
        const std::size_t end = report.find('\n', at);
        std::string line =
            report.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? report.size() : end + 1;
        std::string verdict;
        if (line.rfind("NOT SEEN", 0) == 0) {
            verdict = "NOT SEEN";
        } else {
            verdict = line.substr(0, line.find(' '));
        }
        if (verdict != "PASS" && verdict != "WARN" && verdict != "FAIL" && verdict != "NOT SEEN") {
            continue;
        }
        const std::size_t name = line.find_first_not_of(' ', verdict.size());
        if (name != std::string::npos && line.compare(name, check.size() + 1, check + " ") == 0) {
            return verdict;
        }
    }
    return "(no row)";
}

// End to end: the played host through the stand-in, then DrvSpy report on
// its trace; each misbehaviour gives its row and the exit code follows.
TEST(StandIn, ReportGivesEachMisbehaviourItsRow) {
    struct Case {
        const char* name;
        Driver driver;
        Environment environment;
        const wchar_t* steps;
        const char* check;
        const char* verdict;
        std::chrono::milliseconds limit = kLimit;
    } cases[] = {
        {"r_clean",
         Driver::Echo,
         {},
         L"sta callback login 1 1 rebegin pay 100 status money change free",
         "process",
         "PASS"},
        {"r_export_after_free",
         Driver::Echo,
         {},
         L"sta login 1 1 free status",
         "host-order",
         "FAIL"},
        {"r_unload_without_free",
         Driver::Echo,
         {},
         L"sta login 1 1 unload",
         "host-release",
         "FAIL"},
        {"r_end_without_free", Driver::Echo, {}, L"sta login 1 1 exit", "host-release", "WARN"},
        {"r_out_variable_not_empty",
         Driver::Echo,
         {},
         L"sta keep status status free",
         "host-strings",
         "WARN"},
        {"r_strings_not_released",
         Driver::Echo,
         {},
         L"sta leak status money free unload",
         "host-strings",
         "WARN"},
        {"r_callback_string_released",
         Driver::Echo,
         {},
         L"sta callback cb-free rebegin free",
         "host-strings",
         "FAIL"},
        {"r_not_sta", Driver::Echo, {}, L"mta login 1 1 free", "host-threads", "WARN"},
        {"r_two_at_once",
         Driver::Echo,
         {},
         L"sta cb-slow 300 callback side wait:200 status go rebegin join free",
         "host-threads",
         "WARN"},
        {"r_slow_callback",
         Driver::Echo,
         {{L"SPYFIXTURE_CALLBACKS", L"1"}},
         L"sta cb-slow 150 callback rebegin free",
         "host-callback",
         "WARN"},
        {"r_callback_faults",
         Driver::Echo,
         {},
         L"sta callback cb-fault rebegin free",
         "host-callback",
         "FAIL"},
        {"r_trailing_not_zero", Driver::Echo, {}, L"sta pay 5 0x11 free", "host-payment", "FAIL"},
        {"r_callback_after_free",
         Driver::Echo,
         {{L"SPYFIXTURE_LATE", L"1"}},
         L"sta callback free wait 1500",
         "callbacks",
         "FAIL"},
        {"r_driver_faults",
         Driver::Simulator,
         {{L"MURROTOLVANE_FAULT", L"PelvarFinishPayment"}},
         L"sta callback login 1 1 pay 100 free",
         "commands",
         "FAIL"},
        {"r_died_of_fault",
         Driver::Simulator,
         {{L"MURROTOLVANE_FAULT", L"PelvarFinishPayment"}},
         L"sta callback login 1 1 unguarded pay 100",
         "process",
         "FAIL"},
        {"r_terminated",
         Driver::Echo,
         {{L"SPYFIXTURE_SLEEP", L"600000"}},
         L"sta login 1 1 change",
         "process",
         "FAIL",
         20s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = MakeFolder(c.name, c.driver, true);
        ASSERT_TRUE(Play(folder, c.steps, c.environment, c.limit).started);
        const auto trace = ReadOnlyTrace(folder / "traces");
        ASSERT_TRUE(trace);
        const ProgramRun report = RunProgram(BesideTest(DRVSPY_EXE).wstring(),
                                             {L"report", trace->file.wstring()}, {}, kLimit);
        ASSERT_TRUE(report.finished);
        EXPECT_EQ(Verdict(report.out, c.check), c.verdict) << report.out << trace->bytes;
        const bool failed =
            report.out.find("\nFAIL ") != std::string::npos || report.out.rfind("FAIL ", 0) == 0;
        EXPECT_EQ(report.exitCode, failed ? 1u : 0u) << report.out;
        if (std::string(c.name) == "r_clean") {
            // A session that made every call and kept every rule.
            for (const char* check :
                 {"commands", "strings", "money-report", "callbacks", "floating-point",
                  "host-order", "host-release", "host-strings", "host-threads", "host-callback",
                  "host-payment", "process"}) {
                EXPECT_EQ(Verdict(report.out, check), "PASS") << check << "\n" << report.out;
            }
        }
    }
}
#endif

} // namespace
