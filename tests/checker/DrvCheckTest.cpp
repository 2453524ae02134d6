// DrvCheck.exe run as a build server runs it, against the simulator and the
// fixture drivers that each break one rule: its exit code, its stderr, the
// check lines on its stdout and the JUnit file it writes.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ChildProgram.h"
#include "XmlCheck.h"
#include "checker/core/CheckTable.h"
#include "driver/Guard.h"
#include "helpers/OwnedHandle.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every check, in the order of the report: DrvCheck's own table.
const std::vector<std::string> kReportChecks = [] {
    std::vector<std::string> names;
    for (const CheckInfo& check : kChecks) {
        names.emplace_back(check.name);
    }
    return names;
}();

// Far beyond what a run takes, so only a hang reaches it.
constexpr auto kQuickLimit = 2min;
constexpr auto kFullLimit = 5min;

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

// CMake wrote the path relative to this program, '/' separated.
fs::path BesideTest(const wchar_t* relative) {
    return (TestFolder() / fs::path(relative)).lexically_normal();
}

fs::path DrvCheckExe() {
    return BesideTest(DRVCHECK_EXE);
}

fs::path Simulator() {
    return BesideTest(SIMULATOR_DLL);
}

fs::path NoExportsDriver() {
    return BesideTest(NOEXPORTS_DLL);
}

// The fixture that breaks rule, as its folder is named (base keeps them all).
fs::path Fixture(const wchar_t* rule) {
    return BesideTest(CHECK_FIXTURE_BASE_DLL).parent_path().parent_path() / rule /
           L"MurroTolvane.dll";
}

// Scratch files of these tests, beside the program and made again each run.
fs::path WorkFolder() {
    return TestFolder() / L"drvcheck_work";
}

struct Row {
    std::string verdict;
    std::string check;
    std::string reason;
};

// ^(PASS|WARN|FAIL|SKIP)  (\S+) +(.*)$ without a regex engine, which would
// recurse once per character over a runaway line.
std::optional<Row> ReadRow(std::string_view line) {
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    static constexpr std::string_view kVerdicts[] = {"PASS", "WARN", "FAIL", "SKIP"};
    if (line.size() < 7 ||
        std::find(std::begin(kVerdicts), std::end(kVerdicts), line.substr(0, 4)) ==
            std::end(kVerdicts) ||
        line.substr(4, 2) != "  " || blank(line[6])) {
        return std::nullopt;
    }
    std::size_t end = 6;
    while (end < line.size() && !blank(line[end])) {
        ++end;
    }
    std::size_t reason = end;
    while (reason < line.size() && line[reason] == ' ') {
        ++reason;
    }
    if (reason == end) {
        return std::nullopt;
    }
    return Row{std::string(line.substr(0, 4)), std::string(line.substr(6, end - 6)),
               std::string(line.substr(reason))};
}

struct Report {
    std::vector<std::string> lines; // line ends taken off
    std::vector<Row> rows;
    bool crlf = true; // every line ended by CR LF
};

Report ReadReport(const std::string& out) {
    Report report;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            end = out.size();
            report.crlf = false;
        }
        std::string line = out.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        } else if (end < out.size()) {
            report.crlf = false;
        }
        if (std::optional<Row> row = ReadRow(line)) {
            report.rows.push_back(*row);
        }
        report.lines.push_back(std::move(line));
        start = end + 1;
    }
    return report;
}

const Row* FindRow(const Report& report, std::string_view check) {
    for (const Row& row : report.rows) {
        if (row.check == check) {
            return &row;
        }
    }
    return nullptr;
}

std::string Shown(const std::string& text) {
    constexpr std::size_t kMost = 6000;
    return text.size() <= kMost
               ? text
               : text.substr(0, kMost) + "\n... (" + std::to_string(text.size()) + " bytes in all)";
}

std::string Describe(const ProgramRun& run) {
    return "exit code " + std::to_string(run.exitCode) + "\n--- stdout:\n" + Shown(run.out) +
           "\n--- stderr:\n" + Shown(run.err);
}

std::wstring Arg(const fs::path& path) {
    return path.wstring();
}

ProgramRun RunDrvCheck(const std::vector<std::wstring>& args, const Environment& environment,
                       std::chrono::milliseconds limit) {
    return RunProgram(DrvCheckExe().wstring(), args, environment, limit);
}

bool Has(const std::vector<std::wstring>& args, const wchar_t* arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
}

// What every run with check lines must show: a heading, a blank line, the
// eleven checks in their order, once each, and CR LF line ends. A --quick run
// skips the cycles and the flood.
void ExpectReportShape(const Report& report, bool quick) {
    std::vector<std::string> checks;
    for (const Row& row : report.rows) {
        checks.push_back(row.check);
    }
    EXPECT_EQ(checks, kReportChecks);
    EXPECT_TRUE(report.crlf) << "a line not ended by CR LF";
    // The heading, the driver's size, hash and versions, the run's settings,
    // and on a system the code watch cannot run on, a line that says so.
    const std::size_t kHeading =
        report.lines.size() > 4 && report.lines[4].find("could not be watched") != std::string::npos
            ? 5
            : 4;
    ASSERT_GE(report.lines.size(), kReportChecks.size() + kHeading + 1);
    EXPECT_NE(report.lines[0].find(" checking "), std::string::npos) << "no heading";
    EXPECT_NE(report.lines[1].find(" bytes, SHA-256 "), std::string::npos) << report.lines[1];
    EXPECT_NE(report.lines[2].find("file version "), std::string::npos) << report.lines[2];
    EXPECT_NE(report.lines[3].find("decimal separator '"), std::string::npos) << report.lines[3];
    EXPECT_EQ(report.lines[kHeading], "") << "no blank line after the heading";
    for (std::size_t i = 0; i < kReportChecks.size(); ++i) {
        const std::optional<Row> row = ReadRow(report.lines[kHeading + 1 + i]);
        EXPECT_TRUE(row && row->check == kReportChecks[i])
            << "line " << kHeading + 2 + i << " is not the " << kReportChecks[i]
            << " row: " << report.lines[kHeading + 1 + i];
    }
    if (quick) {
        for (const char* skipped : {"cycles", "flood"}) {
            const Row* row = FindRow(report, skipped);
            EXPECT_TRUE(row && row->verdict == "SKIP") << skipped << " not skipped by --quick";
        }
    }
}

void WriteBytes(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A copy of a DLL of this build whose headers claim the other machine: the
// file header's Machine and the optional header's magic, as a DLL of the
// other bitness has them.
void WriteOtherBitness(const fs::path& from, const fs::path& to) {
    std::string image = ReadBytes(from);
    ASSERT_GE(image.size(), 0x40u);
    std::uint32_t peOffset = 0;
    image.copy(reinterpret_cast<char*>(&peOffset), 4, 0x3C);
    ASSERT_LE(peOffset + 26u, image.size());
    ASSERT_EQ(image.compare(peOffset, 4, std::string("PE\0\0", 4)), 0);
    const bool this64 = sizeof(void*) == 8;
    const std::uint16_t machine = this64 ? 0x014C : 0x8664;
    const std::uint16_t magic = this64 ? 0x010B : 0x020B;
    image.replace(peOffset + 4, 2, reinterpret_cast<const char*>(&machine), 2);
    image.replace(peOffset + 24, 2, reinterpret_cast<const char*>(&magic), 2);
    WriteBytes(to, image);
}

// 32-bit Wine on a kernel that cannot run 32-bit code runs under user-mode
// emulation (see scripts/setup), which reports a write to address 0 as an
// illegal instruction rather than an access violation. Asked of this very
// process, as the fault the simulator makes: a look at the emulator's
// registration would miss it where that is not visible (a chroot's /proc).
int* volatile gNowhere = nullptr;

bool FaultsShowAsIllegalInstruction() {
    static const bool illegal = [] {
        std::string fault;
        InvokeGuarded([](void*) { *gNowhere = 0; }, nullptr, fault);
        return fault.rfind("Illegal instruction", 0) == 0;
    }();
    return illegal;
}

class DrvCheckTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::error_code ignored;
        fs::remove_all(WorkFolder(), ignored);
        fs::create_directories(WorkFolder() / L"missing");
        fs::create_directories(WorkFolder() / L"folder" / L"MurroTolvane.dll");
        fs::create_directories(WorkFolder() / L"text");
        WriteBytes(WorkFolder() / L"text" / L"MurroTolvane.dll",
                   "MurroTolvane driver\r\nnot a library, only its name\r\n");
        fs::create_directories(WorkFolder() / L"other");
        WriteOtherBitness(Fixture(L"base"), WorkFolder() / L"other" / L"MurroTolvane.dll");
        fs::create_directories(WorkFolder() / L"hostile");
    }

    // Greek, Esperanto and Japanese: no ANSI code page holds all three.
    static fs::path NonAnsiFolder() { return WorkFolder() / L"\u03A9-\u0108-\u65E5\u672C"; }
};

// {"release", "FAIL"}: a check and its verdict.
using Verdicts = std::vector<std::pair<std::string, std::string>>;

struct ExpectedRow {
    const char* check;
    std::vector<std::string> reasonHas; // what the reason must name
};

struct FaultCase {
    const char* name;
    fs::path dll; // empty: no path given, so the driver beside DrvCheck.exe
    std::vector<std::wstring> options;
    Environment environment;
    unsigned long exitCode;
    // The checks whose verdict is not PASS (in a --quick run, cycles and
    // flood are SKIP unless named).
    Verdicts verdicts;
    std::vector<ExpectedRow> rows;
};

// The first letter of every check's verdict in report order, so that a
// failing case shows the whole report at a glance: P(ASS), W(ARN), F(AIL),
// S(KIP).
std::string VerdictLetters(const Report& report) {
    std::string letters;
    for (const std::string& check : kReportChecks) {
        const Row* row = FindRow(report, check);
        letters += row ? row->verdict[0] : '-';
    }
    return letters;
}

std::string ExpectedLetters(const Verdicts& named, bool quick) {
    std::string letters;
    for (const std::string& check : kReportChecks) {
        char letter = quick && (check == "cycles" || check == "flood") ? 'S' : 'P';
        for (const auto& [name, verdict] : named) {
            if (check == name) {
                letter = verdict[0];
            }
        }
        letters += letter;
    }
    return letters;
}

bool Is64Bit() {
    return sizeof(void*) == 8;
}

// Said in the heading and in the release row where the system does not
// fault on code that may not run.
constexpr const char* kCodeUnwatchableText =
    "the driver's code after PelvarFree could not be watched on this system";
constexpr std::size_t kReleaseIndex = static_cast<std::size_t>(CheckId::Release);

TEST_F(DrvCheckTest, EachDriverFaultGivesExactlyItsVerdicts) {
    const std::wstring timeout = L"--timeout-ms";
    std::vector<FaultCase> cases = {
        {"simulator faulting in PelvarReBegin",
         Simulator(),
         {L"--quick"},
         {{L"MURROTOLVANE_FAULT", L"PelvarReBegin"}},
         1,
         Verdicts{{"commands", "FAIL"}},
         {{"commands",
           {"PelvarReBegin",
            FaultsShowAsIllegalInstruction() ? "Illegal instruction" : "Access violation"}}}},
        {"without PelvarFinishChange",
         Fixture(L"no_finish_change"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"exports", "FAIL"}},
         {{"exports", {"1 of the nine exports is missing: PelvarFinishChange"}}}},
        {"PelvarLogout exported only by its decorated name",
         Fixture(L"decorated_name"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"exports", "FAIL"}},
         {{"exports", {"missing: PelvarLogout"}}}},
        {"without any export",
         NoExportsDriver(),
         {L"--quick"},
         {},
         1,
         Verdicts{{"exports", "FAIL"},
                  {"callback-registration", "SKIP"},
                  {"commands", "SKIP"},
                  {"strings", "SKIP"},
                  {"money-report", "SKIP"}},
         {{"exports", {"all nine exports are missing"}}}},
        {"stack overflow in PelvarLogin",
         Fixture(L"login_overflows_stack"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"commands", "FAIL"}},
         {{"commands", {"PelvarLogin: process ended"}}}},
        {"PelvarReBegin never returns",
         Fixture(L"rebegin_hangs"),
         {L"--quick", timeout, L"1500"},
         {},
         1,
         Verdicts{{"commands", "FAIL"}},
         {{"commands", {"PelvarReBegin did not return within 1 500 ms"}}}},
        {"DllMain never returns",
         Fixture(L"attach_hangs"),
         {L"--quick", timeout, L"1500"},
         {},
         1,
         Verdicts{{"load", "FAIL"},
                  {"exports", "SKIP"},
                  {"callback-registration", "SKIP"},
                  {"commands", "SKIP"},
                  {"strings", "SKIP"},
                  {"money-report", "SKIP"},
                  {"callbacks", "SKIP"},
                  {"release", "SKIP"},
                  {"floating-point", "SKIP"}},
         {{"load", {"LoadLibrary did not return within 1 500 ms"}}}},
        {"PelvarFree never returns",
         Fixture(L"free_hangs"),
         {L"--cycles", L"8", timeout, L"1500"},
         {},
         1,
         Verdicts{{"release", "FAIL"}, {"cycles", "SKIP"}, {"flood", "SKIP"}},
         {{"release", {"PelvarFree did not return within 1 500 ms"}},
          {"cycles", {"could not run the cycles: PelvarFree"}}}},
        {"PelvarFree ends the process",
         Fixture(L"free_exits"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"release", "FAIL"}},
         {{"release", {"PelvarFree: process ended with exit code 3"}}}},
        {"a thread of the driver's outlives PelvarFree",
         Fixture(L"thread_outlives_free"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"release", "FAIL"}},
         {{"release", {"1 thread running the driver's code is still alive"}}}},
        {"a pool worker of the system's outlives PelvarFree",
         Fixture(L"pool_worker"),
         {L"--quick"},
         {},
         0,
         Verdicts{},
         {{"release", {"left no thread in the driver's code", "unloaded"}}}},
        {"callbacks from a timer after PelvarFree",
         Fixture(L"calls_back_after_free"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"callbacks", "FAIL"}, {"release", "FAIL"}},
         {{"callbacks", {"3 times after PelvarFree"}},
          {"release", {"a timer on the calling thread"}}}},
        {"a 500 ms timer left after PelvarFree",
         Fixture(L"timer_after_free"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"release", "FAIL"}},
         {{"release", {"a timer on the calling thread", "after PelvarFree returned"}}}},
        {"a 500 ms timer of the timer queue left after PelvarFree",
         Fixture(L"queue_timer_after_free"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"release", "FAIL"}},
         {{"release",
           {"ran the driver's code at ", "in MurroTolvane.dll", "after PelvarFree returned",
            "(not unloaded here)"}}}},
        // Allowed, and the unload is watched as long as ever: what ran after
        // PelvarFree was a thread that then ended, or the loader.
        {"a thread of the driver's that ends soon after PelvarFree",
         Fixture(L"thread_ends_after_free"),
         {L"--quick"},
         {},
         0,
         Verdicts{},
         {{"release",
           {"left no thread in the driver's code", "the process ran 1 100 ms after it"}}}},
        {"a thread of the system's that ends soon after PelvarFree",
         Fixture(L"system_thread_ends_after_free"),
         {L"--quick"},
         {},
         0,
         Verdicts{},
         {{"release",
           {"left no thread in the driver's code", "the process ran 1 100 ms after it"}}}},
        {"a fault on the driver's own thread",
         Fixture(L"faults_on_own_thread"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"commands", "FAIL"},
                  {"strings", "SKIP"},
                  {"money-report", "SKIP"},
                  {"callbacks", "SKIP"},
                  {"release", "SKIP"},
                  {"floating-point", "SKIP"}},
         {{"commands",
           {"a thread of the driver's (thread ", "MurroTolvane.dll) ended the process",
            "while the checker was in PelvarReBegin"}},
          {"strings", {"not checked: a thread of the driver's ended"}}}},
        {"status in the DLL's own data",
         Fixture(L"status_not_allocated"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"strings", "FAIL"}},
         {{"strings", {"PelvarGetOverallStatus", "MurroTolvane.dll"}}}},
        {"the same status string every time",
         Fixture(L"same_string_twice"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"strings", "FAIL"}},
         {{"strings", {"PelvarGetOverallStatus after PelvarReBegin", "the same allocation"}}}},
        {"a status on the stack of the call",
         Fixture(L"stack_string"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"strings", "FAIL"}},
         {{"strings", {"PelvarGetOverallStatus after PelvarLogin returned a string that"}}}},
        {"money report with the value 12x",
         Fixture(L"bad_money_value"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"money-report", "FAIL"}},
         {{"money-report", {"'12x'"}}}},
        {"PelvarReBegin leaves 53-bit x87 precision",
         Fixture(L"rebegin_spoils_x87"),
         {L"--quick"},
         {},
         0,
         Verdicts{{"floating-point", "WARN"}},
         {{"floating-point", {"PelvarReBegin left the x87 precision 64 -> 53 bits"}}}},
        {"PelvarReBegin leaves a value on the x87 stack",
         Fixture(L"rebegin_leaves_x87_value"),
         {L"--quick"},
         {},
         0,
         Verdicts{{"floating-point", "WARN"}},
         {{"floating-point", {"PelvarReBegin left the x87 register stack holding 1 value"}}}},
        {"512 KiB committed at every load",
         Fixture(L"leaks_per_load"),
         {L"--cycles", L"20"},
         {},
         1,
         Verdicts{{"cycles", "FAIL"}, {"flood", "SKIP"}},
         {{"cycles", {"20 load cycles", "private memory +512.0 KiB per cycle"}}}},
        {"an event left open at every load",
         Fixture(L"leaks_handles"),
         {L"--cycles", L"20"},
         {},
         1,
         Verdicts{{"cycles", "FAIL"}, {"flood", "SKIP"}},
         {{"cycles", {"handles +1.0 per cycle"}}}},
        {"a thread left asleep at every load",
         Fixture(L"leaks_threads"),
         {L"--cycles", L"20"},
         {},
         1,
         Verdicts{{"cycles", "FAIL"}, {"flood", "SKIP"}},
         {{"cycles", {"threads +1.0 per cycle"}}, {"release", {"unloaded"}}}},
        // What the checks after the release can judge without it is kept
        // when a thread of the driver's ends the process during it.
        {"a thread of the driver's that faults after PelvarFree",
         Fixture(L"free_thread_faults"),
         {L"--quick"},
         {},
         1,
         Verdicts{{"callbacks", "SKIP"}, {"release", "FAIL"}, {"floating-point", "WARN"}},
         {{"release", {"a thread of the driver's (thread ", "ended the process"}},
          {"floating-point",
           {"PelvarReBegin left the x87 precision 64 -> 53 bits",
            "PelvarFree itself not judged: the checker's process ended during release"}}}},
        {"a flood that keeps the window from answering",
         Fixture(L"flood_stalls_window"),
         {L"--cycles", L"8", timeout, L"1500"},
         {},
         1,
         Verdicts{{"flood", "FAIL"}},
         {{"flood", {"the checker's window did not answer within 1 500 ms"}}}},
        // The controls: every FAIL above comes from its rule alone.
        {"the driver that keeps every rule",
         Fixture(L"base"),
         {L"--cycles", L"20"},
         {},
         0,
         Verdicts{{"flood", "SKIP"}},
         {{"release", {"unloaded in"}}}},
        {"simulator, full run", {}, {}, {}, 0, Verdicts{}, {}},
    };
    // 64-bit has one calling convention; on 32-bit the C one leaves the
    // argument on the stack.
    cases.push_back({"PelvarGetOverallStatus built with the C convention",
                     Fixture(L"status_cdecl"),
                     {L"--quick"},
                     {},
                     Is64Bit() ? 0ul : 1ul,
                     Is64Bit() ? Verdicts{} : Verdicts{{"commands", "FAIL"}},
                     {{"commands",
                       {Is64Bit() ? "returned"
                                  : "PelvarGetOverallStatus: left 4 bytes of its arguments on the "
                                    "stack"}}}});
    if (Is64Bit()) {
        // On 32-bit the prefix sits 4 bytes before the text, as it should.
        cases.push_back({"a status in a heap block 4 bytes before its text",
                         Fixture(L"heap_string"),
                         {L"--quick"},
                         {},
                         1,
                         Verdicts{{"strings", "FAIL"}},
                         {{"strings",
                           {"PelvarGetOverallStatus after PelvarLogin",
                            "no block of the automation allocator 8 bytes before it"}}}});
    }

    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::wstring> args;
        if (!c.dll.empty()) {
            args.push_back(Arg(c.dll));
        }
        args.insert(args.end(), c.options.begin(), c.options.end());
        const bool quick = Has(args, L"--quick");
        const ProgramRun run = RunDrvCheck(args, c.environment, quick ? kQuickLimit : kFullLimit);
        ASSERT_TRUE(run.started) << run.startError;
        EXPECT_TRUE(run.finished) << "still running at the limit\n" << Describe(run);
        EXPECT_FALSE(run.outputHeldOpen) << "a process DrvCheck started kept its output open";
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
        EXPECT_EQ(run.err, "") << Describe(run);
        const Report report = ReadReport(run.out);
        ExpectReportShape(report, quick);
        // Where the system raises no fault for code that may not run (the
        // checker's own probe says so in the heading), a release that passes
        // is a WARN that says so, and what only the watch sees is not
        // required: the driver's code then shows only if it crashes.
        const bool unwatchable = run.out.find(kCodeUnwatchableText) != std::string::npos;
        std::string verdicts = ExpectedLetters(c.verdicts, quick);
        bool needsWatch = false;
        for (const ExpectedRow& expected : c.rows) {
            for (const std::string& part : expected.reasonHas) {
                needsWatch = needsWatch || (std::string_view(expected.check) == "release" &&
                                            part.find("ran the driver's code") == 0);
            }
        }
        const std::size_t release = kReleaseIndex;
        if (unwatchable && verdicts[release] == 'P') {
            verdicts[release] = 'W';
        }
        std::string letters = VerdictLetters(report);
        if (unwatchable && needsWatch) {
            const Row* row = FindRow(report, "release");
            ASSERT_NE(row, nullptr) << Describe(run);
            EXPECT_TRUE(row->reason.find(kCodeUnwatchableText) != std::string::npos ||
                        row->reason.find("ended the process") != std::string::npos)
                << row->reason;
            continue;
        }
        EXPECT_EQ(letters, verdicts) << Describe(run);
        for (const ExpectedRow& expected : c.rows) {
            const Row* row = FindRow(report, expected.check);
            ASSERT_NE(row, nullptr) << "no " << expected.check << " row\n" << Describe(run);
            for (const std::string& part : expected.reasonHas) {
                EXPECT_NE(row->reason.find(part), std::string::npos)
                    << row->check << " reason without \"" << part << "\": " << row->reason;
            }
        }
    }
}

// The child runs in the driver's folder, as the console does when it is
// started from there: a driver that opens a file by a relative name finds it.
TEST_F(DrvCheckTest, HostsTheDriverInItsOwnFolder) {
    const fs::path dll = Fixture(L"status_is_folder");
    const ProgramRun run = RunDrvCheck({Arg(dll), L"--quick"}, {}, kQuickLimit);
    ASSERT_TRUE(run.started) << run.startError;
    EXPECT_EQ(run.exitCode, 0u) << Describe(run);
    std::string folder = dll.parent_path().string();
    // Shown as the report shows driver texts: a backslash doubled.
    std::string shown;
    for (char ch : folder) {
        shown += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    }
    EXPECT_NE(run.out.find("PelvarGetOverallStatus after PelvarLogin: \"" + shown + "\""),
              std::string::npos)
        << Describe(run);
}

// DrvCheck embeds the console's manifest, byte for byte.
TEST_F(DrvCheckTest, CarriesTheConsolesManifest) {
    auto manifest = [](const fs::path& exe) {
        const HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        std::string bytes;
        if (!image) {
            return bytes;
        }
        if (HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
            const HGLOBAL loaded = LoadResource(image, found);
            bytes.assign(static_cast<const char*>(LockResource(loaded)),
                         SizeofResource(image, found));
        }
        FreeLibrary(image);
        return bytes;
    };
    const std::string checker = manifest(DrvCheckExe());
    EXPECT_NE(checker.find("level=\"asInvoker\""), std::string::npos) << checker;
    EXPECT_NE(checker.find("Microsoft.Windows.Common-Controls"), std::string::npos);
    EXPECT_NE(checker.find("<dpiAware"), std::string::npos);
    EXPECT_EQ(checker, manifest(BesideTest(DRVTEST_EXE)));
}

// The code watch after PelvarFree needs execute protection, which a 32-bit
// process on Windows has only when its exe says it is compatible with it.
TEST_F(DrvCheckTest, IsMarkedCompatibleWithExecuteProtection) {
    std::ifstream file(DrvCheckExe(), std::ios::binary);
    std::vector<char> head(4096);
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    ASSERT_GE(file.gcount(), 0x200);
    std::uint32_t pe = 0;
    std::memcpy(&pe, head.data() + 0x3c, 4);
    ASSERT_LT(pe + 24 + 72, head.size());
    ASSERT_EQ(std::memcmp(head.data() + pe, "PE\0\0", 4), 0);
    // The characteristics lie at the same offset in both optional headers.
    std::uint16_t characteristics = 0;
    std::memcpy(&characteristics, head.data() + pe + 24 + 70, 2);
    EXPECT_NE(characteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT, 0)
        << std::hex << characteristics;
}

// The check's process is set up for a run nobody watches: no error boxes,
// no error reporting window for a fail-fast end, and room on its thread to
// name a stack overflow. A fixture driver reads it off the process it runs in.
TEST_F(DrvCheckTest, SetsUpTheChecksProcessForAnUnattendedRun) {
    const ProgramRun run =
        RunDrvCheck({Arg(Fixture(L"status_is_process_settings")), L"--quick"}, {}, kQuickLimit);
    ASSERT_TRUE(run.started) << run.startError;
    EXPECT_EQ(run.exitCode, 0u) << Describe(run);
    const std::string marker = "PelvarGetOverallStatus after PelvarLogin: \"";
    const std::size_t at = run.out.find(marker);
    ASSERT_NE(at, std::string::npos) << Describe(run);
    const std::string text = run.out.substr(
        at + marker.size(), run.out.find('"', at + marker.size()) - at - marker.size());
    unsigned long errors = 0, guarantee = 0;
    char reporting[32] = {};
    ASSERT_EQ(std::sscanf(text.c_str(), "errors %lx, reporting %31[^,], guarantee %lu", &errors,
                          reporting, &guarantee),
              3)
        << text;
    EXPECT_EQ(errors & (SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX),
              static_cast<unsigned long>(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                                         SEM_NOOPENFILEERRORBOX))
        << text;
    // Wine keeps no reporting flags to read back; Windows does.
    if (std::string(reporting) != "unknown") {
        EXPECT_NE(std::strtoul(reporting, nullptr, 16) & 0x20, 0ul) << text;
    }
    EXPECT_GE(guarantee, 64ul * 1024) << text;
}

// A build agent that runs DrvCheck in a job of its own: the check's child
// still gets a job of its own, leaving the agent's where that job allows it
// and nesting inside it where the system can; where neither is possible the
// run stops with exit code 2 and says why (Windows 7 and older only).
TEST_F(DrvCheckTest, RunsInsideABuildAgentsJob) {
    struct Case {
        const char* name;
        DWORD limits;
    } const cases[] = {
        {"a job that lets processes leave it", JOB_OBJECT_LIMIT_BREAKAWAY_OK},
        {"a job that lets them leave silently", JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK},
        {"a job that keeps every process", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
        ASSERT_TRUE(job.Valid());
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | c.limits;
        ASSERT_TRUE(SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits,
                                            sizeof limits));
        const ProgramRun run =
            RunProgram(DrvCheckExe().wstring(), {Arg(Fixture(L"base")), L"--quick"}, {},
                       kQuickLimit, job.Get());
        ASSERT_TRUE(run.started) << run.startError;
        if (c.limits == 0 && run.exitCode == 2) {
            EXPECT_NE(run.err.find("lets no process leave it"), std::string::npos) << Describe(run);
            continue;
        }
        EXPECT_EQ(run.exitCode, 0u) << Describe(run);
        const Report report = ReadReport(run.out);
        EXPECT_EQ(VerdictLetters(report), ExpectedLetters({}, true)) << Describe(run);
    }
}

// The link time a vendor finds the build by, read from the PE header and
// written in UTC. Our own builds leave it 0 ("unknown"), so a copy of the
// simulator gets one.
TEST_F(DrvCheckTest, NamesTheLinkTimeInUtc) {
    struct Case {
        std::uint32_t stamp;
        const char* shown;
    } const cases[] = {
        {1000000000u, "linked 2001-09-09 01:46:40 UTC, "},
        {1797498305u, "linked 2026-12-17 09:05:05 UTC, "},
        {0u, "linked unknown, "},
    };
    for (const Case& c : cases) {
        const fs::path folder = WorkFolder() / (L"linked_" + std::to_wstring(c.stamp));
        fs::create_directories(folder);
        const fs::path dll = folder / L"MurroTolvane.dll";
        fs::copy_file(Simulator(), dll, fs::copy_options::overwrite_existing);
        {
            std::fstream file(dll, std::ios::in | std::ios::out | std::ios::binary);
            std::uint32_t header = 0;
            file.seekg(0x3C);
            file.read(reinterpret_cast<char*>(&header), sizeof header);
            // "PE\0\0", the machine and the number of sections come first.
            file.seekp(header + 8);
            file.write(reinterpret_cast<const char*>(&c.stamp), sizeof c.stamp);
            ASSERT_TRUE(file.good()) << dll;
        }
        const ProgramRun run = RunDrvCheck({Arg(dll), L"--quick"}, {}, kQuickLimit);
        ASSERT_TRUE(run.started) << run.startError;
        EXPECT_EQ(run.exitCode, 0u) << Describe(run);
        const Report report = ReadReport(run.out);
        ASSERT_GE(report.lines.size(), 3u) << Describe(run);
        EXPECT_NE(report.lines[2].find(c.shown), std::string::npos)
            << c.stamp << ": " << report.lines[2];
    }
}

// Under Wine the folder's name must also fit the character set of the Unix
// locale; where it does not, the test says so instead of failing its
// neighbours.
TEST_F(DrvCheckTest, ChecksADriverInAFolderOutsideTheAnsiCodePage) {
    std::error_code error;
    fs::create_directories(NonAnsiFolder(), error);
    if (!error) {
        fs::copy_file(Simulator(), NonAnsiFolder() / L"MurroTolvane.dll", error);
    }
    if (error) {
        GTEST_SKIP() << "the file system cannot hold a folder named \u03A9-\u0108-\u65E5\u672C ("
                     << error.message()
                     << "); under Wine the Unix locale must be a UTF-8 one, such as C.UTF-8";
    }
    const ProgramRun run =
        RunDrvCheck({Arg(NonAnsiFolder() / L"MurroTolvane.dll"), L"--quick"}, {}, kQuickLimit);
    ASSERT_TRUE(run.started) << run.startError;
    EXPECT_TRUE(run.finished) << "still running at the limit\n" << Describe(run);
    EXPECT_EQ(run.exitCode, 0u) << Describe(run);
    EXPECT_EQ(run.err, "") << Describe(run);
    const Report report = ReadReport(run.out);
    ExpectReportShape(report, true);
    for (const Row& row : report.rows) {
        EXPECT_NE(row.verdict, "FAIL") << row.check << ": " << row.reason;
    }
}

struct BadInput {
    const char* name;
    std::vector<std::wstring> args;
    std::vector<std::string> messageHas; // the first part starts the message
};

TEST_F(DrvCheckTest, RefusesWhatItCannotCheck) {
    const std::wstring base = Arg(Fixture(L"base"));
    const std::string otherBitness =
        Is64Bit() ? "this driver is 32-bit: use the 32-bit DrvCheck.exe (from DrvTest-"
                  : "this driver is 64-bit: use the 64-bit DrvCheck.exe (from DrvTest-";
    const std::string otherBuild = Is64Bit() ? "-win32.zip, or dist\\win32 in a build)"
                                             : "-win64.zip, or dist\\win64 in a build)";
    auto shown = [](const fs::path& path) {
        const std::wstring wide = path.wstring();
        return std::string(wide.begin(), wide.end()); // ASCII paths only here
    };
    const std::vector<BadInput> cases = {
        {"a missing file",
         {Arg(WorkFolder() / L"missing" / L"MurroTolvane.dll"), L"--quick"},
         {"DrvCheck: " + shown(WorkFolder() / L"missing" / L"MurroTolvane.dll") +
          ": no such file: give the path of the driver DLL"}},
        {"a folder",
         {Arg(WorkFolder() / L"folder" / L"MurroTolvane.dll"), L"--quick"},
         {"DrvCheck: " + shown(WorkFolder() / L"folder" / L"MurroTolvane.dll") +
          ": a folder, not a file: give the path of the DLL"}},
        {"a text file",
         {Arg(WorkFolder() / L"text" / L"MurroTolvane.dll"), L"--quick"},
         {"DrvCheck: " + shown(WorkFolder() / L"text" / L"MurroTolvane.dll") +
          ": not a Windows DLL: "}},
        {"a DLL of the other bitness",
         {Arg(WorkFolder() / L"other" / L"MurroTolvane.dll"), L"--quick"},
         {"DrvCheck: " + otherBitness, otherBuild}},
        {"a JUnit file in a missing folder",
         {base, L"--quick", L"--junit", Arg(WorkFolder() / L"no-such-folder" / L"report.xml")},
         {"DrvCheck: cannot write the JUnit report to '" +
          shown(WorkFolder() / L"no-such-folder" / L"report.xml") + "': "}},
        {"an unknown option",
         {base, L"--no-such-option"},
         {"DrvCheck: ", "--no-such-option", "(DrvCheck --help lists the options)"}},
        {"cycles that are no number",
         {base, L"--cycles", L"abc"},
         {"DrvCheck: ", "--cycles", "abc", "(DrvCheck --help lists the options)"}},
        {"an amount with two separators",
         {base, L"--amount", L"1.2.3"},
         {"DrvCheck: --amount: ", "1.2.3"}},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = RunDrvCheck(c.args, {}, kQuickLimit);
        ASSERT_TRUE(run.started) << run.startError;
        EXPECT_TRUE(run.finished) << Describe(run);
        EXPECT_EQ(run.exitCode, 2u) << Describe(run);
        std::string message = run.err;
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }
        EXPECT_EQ(message.find('\n'), std::string::npos) << "more than one line\n" << Describe(run);
        EXPECT_EQ(message.rfind("DrvCheck: ", 0), 0u) << Describe(run);
        EXPECT_EQ(message.rfind(c.messageHas.front(), 0), 0u) << Describe(run);
        for (const std::string& part : c.messageHas) {
            EXPECT_NE(message.find(part), std::string::npos) << part << "\n" << Describe(run);
        }
        EXPECT_TRUE(ReadReport(run.out).rows.empty()) << Describe(run);
    }
}

// Driver texts full of control characters, markup, lone surrogates and
// U+FFFE, one of them a megabyte long: the report stays eleven lines of
// checks in valid UTF-8, and the JUnit file stays XML that says the same.
TEST_F(DrvCheckTest, HostileDriverTextsLeaveReportAndXmlIntact) {
    const fs::path junit = WorkFolder() / L"hostile" / L"report.xml";
    const ProgramRun run = RunDrvCheck(
        {Arg(Fixture(L"hostile_texts")), L"--quick", L"--junit", Arg(junit)}, {}, kQuickLimit);
    ASSERT_TRUE(run.started) << run.startError;
    EXPECT_TRUE(run.finished) << Describe(run);
    const Report report = ReadReport(run.out);
    ExpectReportShape(report, true);
    const std::optional<std::size_t> badUtf8 = FirstInvalidUtf8(run.out);
    EXPECT_FALSE(badUtf8) << "stdout not UTF-8 at byte " << badUtf8.value_or(0);
    for (std::size_t i = 0; i < report.lines.size(); ++i) {
        EXPECT_LE(report.lines[i].size(), 4000u)
            << "line " << i + 1 << ": " << report.lines[i].substr(0, 200) << "...";
    }

    const XmlDocument xml = ReadXml(ReadBytes(junit));
    ASSERT_TRUE(xml.root) << xml.error;
    EXPECT_EQ(xml.root->name, "testsuites");
    std::vector<const XmlElement*> testcases;
    for (const XmlElement* suite : xml.root->Children("testsuite")) {
        const std::vector<const XmlElement*> inSuite = suite->Children("testcase");
        testcases.insert(testcases.end(), inSuite.begin(), inSuite.end());
    }
    std::vector<std::string> names;
    for (const XmlElement* testcase : testcases) {
        const std::string* name = testcase->Attribute("name");
        names.push_back(name ? *name : "");
        const Row* row = name ? FindRow(report, *name) : nullptr;
        if (!row) {
            continue;
        }
        EXPECT_EQ(!testcase->Children("failure").empty(), row->verdict == "FAIL") << *name;
        EXPECT_EQ(!testcase->Children("skipped").empty(), row->verdict == "SKIP") << *name;
    }
    EXPECT_EQ(names, kReportChecks);
}

} // namespace
