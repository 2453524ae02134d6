// The ways in that steer the simulator while its host runs: scenario files
// with their result, the control pipe, and the state file.
#include "SimulatorFixture.h"

#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

#include "helpers/OwnedHandle.h"
#include "simulator/scenario/Steps.h"
#include "simulator/scenario/UnitState.h"

namespace {

// The process id keeps files of test processes running side by side apart.
std::wstring TempPath(const wchar_t* name) {
    wchar_t folder[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, folder);
    return std::wstring(folder) + L"simtest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           name;
}

// CREATE_ALWAYS truncates an existing file. A failed ASSERT leaves only this helper, so the
// calling test goes on.
void WriteText(const std::wstring& path, const std::string& text) {
    OwnedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
}

// The share flags let it read while the simulator has the file open to write or replace it. A
// missing file gives "", because an invalid handle ends the loop at once.
std::string ReadText(const std::wstring& path) {
    OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (file && ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text.append(buffer, got);
    }
    return text;
}

// Two passes: the first gets the byte count, the second converts into a string of that size. Empty
// input gives n = 0 and "".
std::string Utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The files of one test, removed after it.
struct TempFiles {
    std::wstring scenario = TempPath(L"scenario.txt");
    std::wstring result = TempPath(L"result.txt");
    std::wstring state = TempPath(L"state.txt");
    // Also removes state.txt.bad, where an unreadable state file gets moved.
    ~TempFiles() {
        for (const std::wstring& path : {scenario, result, state, state + L".bad"}) {
            DeleteFileW(path.c_str());
        }
    }
};

// Runs the simulator in this process with the scenario environment set around its load.
class ScenarioTest : public SimulatorTest {
protected:
    // Loads the simulator playing text, as fast as it goes.
    void Play(const std::string& text,
              std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> more = {}) {
        // The file is written before the load, since the load is what reads it.
        WriteText(files_.scenario, text);
        std::vector<std::pair<const wchar_t*, const wchar_t*>> settings{
            {L"MURROTOLVANE_SCENARIO", files_.scenario.c_str()},
            {L"MURROTOLVANE_RESULT", files_.result.c_str()},
            {L"MURROTOLVANE_SPEED", L"0"},
        };
        // A name given in more is set after the default and so wins: MURROTOLVANE_SPEED 1000
        // replaces 0 in the timeout test.
        settings.insert(settings.end(), more.begin(), more.end());
        // Kept so that Reload can load again with exactly the same settings.
        played_ = settings;
        LoadWith(settings);
    }
    // Unloads and loads again in this process with the settings of the last
    // Play, as the console's Restart does.
    void Reload() {
        // reload_ is true only for the duration of this LoadWith.
        reload_ = true;
        LoadWith(played_);
        reload_ = false;
    }
    std::vector<std::pair<const wchar_t*, const wchar_t*>> played_;
    // The variables are set only while Load runs and are undone when set goes out of scope, so the
    // simulator must read them during the load.
    void LoadWith(const std::vector<std::pair<const wchar_t*, const wchar_t*>>& settings) {
        std::vector<std::unique_ptr<ScopedEnvironment>> set;
        for (const auto& [name, value] : settings) {
            set.push_back(std::make_unique<ScopedEnvironment>(name, value));
        }
        Load();
    }
    // The result file once its last line is there.
    std::string Result() {
        std::string text;
        WaitUntil(
            [&] {
                text = ReadText(files_.result);
                return text.find(" failed\r\n") != std::string::npos;
            },
            std::chrono::seconds(40));
        return text;
    }
    // Payment in hundredths, passed times 100 as FinishPayment takes it: Pay(3000) sends 300000.
    void Pay(std::int64_t ore) { finishPayment_(ore * 100, 0); }
    // Section 0 holds the coins, with 100 at entry 0; section 1 holds the notes, with 20 kr at
    // entry 0.
    std::int64_t Count(std::size_t section, std::size_t entry) {
        return Money().at(section).at(entry).count;
    }

    TempFiles files_;
};

// A client of the simulator's control pipe in this very process.
class PipeClient {
public:
    // The pipe's thread starts with the first export call and may not serve
    // yet; a client waits for it up to patience.
    explicit PipeClient(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        // The name carries this process's id, so each host process has a pipe of its own.
        const std::wstring name =
            L"\\\\.\\pipe\\MurroTolvane-sim-" + std::to_wstring(GetCurrentProcessId());
        // Retries the open until it works or patience runs out; after a timeout pipe_ stays
        // invalid and Connected is false.
        WaitUntil(
            [&] {
                pipe_ = OwnedHandle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
                return pipe_.Valid();
            },
            patience);
    }
    bool Connected() const { return pipe_.Valid(); }
    // The request must end in '\n'. Only the first reply line is read; more lines stay for
    // Receive.
    std::string Send(const std::string& request) {
        DWORD written = 0;
        if (!WriteFile(pipe_.Get(), request.data(), static_cast<DWORD>(request.size()), &written,
                       nullptr)) {
            return "(write failed: " + std::to_string(GetLastError()) + ")";
        }
        return Receive();
    }
    // Reads one byte at a time up to '\n', so one write of two requests gives two replies, the
    // second collected by a second Receive. The '\n' is dropped, and a read failure ends the line
    // early.
    std::string Receive() {
        std::string reply;
        char c = 0;
        DWORD got = 0;
        while (ReadFile(pipe_.Get(), &c, 1, &got, nullptr) && got == 1 && c != '\n') {
            reply += c;
        }
        return reply;
    }

private:
    OwnedHandle pipe_;
};

// Twelve lines, each answered "ok". The summary counts the six expect lines and the three await
// lines, 9 in all.
TEST_F(ScenarioTest, SaleWithExactPiecesGivesTheRightChange) {
    Play("customer manual\n"
         "await PelvarLogin 1\n"
         "insert 2000 x2   # two 20 kr notes\n"
         "insert 500\n"
         "expect inserted 4500\n"
         "expect status Inloggad, inbetalt 45,00 kr\n"
         "await PelvarFinishPayment 1\n"
         "expect paid 3000\n"
         "await PelvarFinishChange 1\n"
         "expect change 1500\n"
         "expect count 1000 164\n"
         "expect status V\xC3\xA4xel 15,00 kr utbetald\n");
    // The 20 kr note count before the customer's two notes arrive.
    const std::int64_t notes = Count(1, 0);
    ASSERT_TRUE(LogIn());
    // Three deposits, 20, 20 and 5 kr; the last one announces the running total 45,00.
    ASSERT_TRUE(WaitUntil([&] { return gDeposits.Last() == L"45,00"; }, kCustomerTimeout));
    EXPECT_EQ(gDeposits.count, 3);
    EXPECT_EQ(Count(1, 0), notes + 2);
    Pay(3000);
    finishChange_();
    EXPECT_EQ(Result(), "1 ok\r\n2 ok\r\n3 ok\r\n4 ok\r\n5 ok\r\n6 ok\r\n7 ok\r\n8 ok\r\n"
                        "9 ok\r\n10 ok\r\n11 ok\r\n12 ok\r\n9 passed, 0 failed\r\n");
}

// With 2000 jammed, the second 20 kr note is handed back: inserted stays 2000 and the count is 13,
// one above 12. After clear, the third note makes 14.
TEST_F(ScenarioTest, JamMidSaleHandsThePieceBackAndShowsX) {
    Play("customer manual\n"
         "await PelvarLogin 1\n"
         "insert 2000\n"
         "jam 2000\n"
         "insert 2000\n"
         "expect inserted 2000\n"
         "expect count 2000 13\n"
         "clear 2000\n"
         "insert 2000\n"
         "expect count 2000 14\n");
    ASSERT_TRUE(LogIn());
    EXPECT_EQ(Result(), "1 ok\r\n2 ok\r\n3 ok\r\n4 ok\r\n5 ok\r\n6 ok\r\n7 ok\r\n8 ok\r\n"
                        "9 ok\r\n10 ok\r\n4 passed, 0 failed\r\n");
    // Three announcements: two notes taken and one handed back.
    EXPECT_EQ(gDeposits.count, 3) << "a piece handed back is announced too";
}

// The fault steps are each "ok" but not counted as checks, hence 0 passed. "off" cancels the
// "always" for PelvarLogout.
TEST_F(ScenarioTest, OneShotFaultHitsTheNextCallOnly) {
    Play("fault PelvarGetOverallStatus once\n"
         "fault PelvarLogout always\n"
         "fault PelvarLogout off\n");
    EXPECT_EQ(Result(), "1 ok\r\n2 ok\r\n3 ok\r\n0 passed, 0 failed\r\n");
    // The once-fault hits the next PelvarGetOverallStatus call; the call after it answers
    // normally.
    EXPECT_TRUE(RunCatchingFault([&] { Status(); }).faulted);
    EXPECT_FALSE(RunCatchingFault([&] { Status(); }).faulted);
    EXPECT_FALSE(RunCatchingFault([&] { logout_(); }).faulted);
    EXPECT_EQ(Status(), L"Utloggad");
}

// No log-in is made, so the status stays "Utloggad" and the 100 unit holds its default of 45. Each
// FAILED line reports what was found.
TEST_F(ScenarioTest, FailedExpectSaysWhatWasFound) {
    Play("customer manual\n"
         "expect status Inloggad\n"
         "expect count 100 46\n"
         "expect paid 0\n");
    EXPECT_EQ(Result(), "1 ok\r\n2 FAILED found \"Utloggad\"\r\n3 FAILED found 45\r\n4 ok\r\n"
                        "1 passed, 2 failed\r\n");
}

// SPEED 1000 does not shorten the 30 s await limit, so the test waits at least 29 s. After the
// failed await, every later line is failed as not run.
TEST_F(ScenarioTest, AwaitThatTimesOutEndsTheScenario) {
    Play("await PelvarReBegin 1\n"
         "expect paid 0\n",
         {{L"MURROTOLVANE_SPEED", L"1000"}});
    const ULONGLONG start = GetTickCount64();
    const std::string result = Result();
    EXPECT_GE(GetTickCount64() - start, 29'000u) << "the await's limit was scaled";
    EXPECT_EQ(result, "1 FAILED PelvarReBegin returned 0 times of 1 within 30 s\r\n"
                      "2 FAILED not run: the scenario ended at line 1\r\n0 passed, 2 failed\r\n");
}

TEST_F(ScenarioTest, BadFileRunsNothing) {
    const std::int64_t coins = Count(0, 0);
    Play("count 100 0\n"
         "customer manual\n"
         "jamm 2000\n");
    EXPECT_EQ(Result(), "3 error unknown step \"jamm\"\r\n0 passed, 1 failed\r\n");
    EXPECT_EQ(Count(0, 0), coins) << "a step before the bad line ran";
    EXPECT_EQ(Status(), L"Scenario error, line 3: unknown step \"jamm\"");
    // Deposits arriving after log-in show a customer running even though the manual step never
    // did.
    ASSERT_TRUE(LogIn());
    EXPECT_TRUE(WaitUntil([] { return gDeposits.count > 0; }, kCustomerTimeout))
        << "customer manual ran";
}

// The same limit as CashSim run's, said the same way.
TEST_F(ScenarioTest, FileOverTheSizeLimitRunsNothing) {
    Play("customer manual\n" + std::string(4 * 1024 * 1024, '#'));
    EXPECT_EQ(Result(), "0 error the file is larger than 4 MiB\r\n0 passed, 1 failed\r\n");
    EXPECT_EQ(Status(), L"Scenario error: the file is larger than 4 MiB");
}

TEST_F(ScenarioTest, SameSeedAtSpeedZeroGivesTheSameResult) {
    // "expect inserted 0" fails on purpose: its line shows what the customer
    // paid in.
    const std::string scenario = "await PelvarFinishPayment 1\n"
                                 "expect inserted 0\n"
                                 "expect count 100 0\n"
                                 "expect count 2000 0\n";
    auto run = [&](const wchar_t* seed) {
        Play(scenario, {{L"MURROTOLVANE_SEED", seed}});
        const ULONGLONG start = GetTickCount64();
        EXPECT_TRUE(LogIn());
        EXPECT_TRUE(CustomerDone());
        // At speed 0 the customer must be done within 2 s.
        EXPECT_LT(GetTickCount64() - start, 2000u) << "the customer waited at speed 0";
        Pay(0);
        return Result();
    };
    const std::string first = run(L"7");
    EXPECT_NE(first.find("2 FAILED found "), std::string::npos) << first;
    EXPECT_EQ(run(L"7"), first);
    bool differs = false;
    for (const wchar_t* seed : {L"8", L"9", L"10"}) {
        // The || stops running further seeds once one has differed.
        differs = differs || run(seed) != first;
    }
    EXPECT_TRUE(differs) << "the seed changes nothing";
}

TEST_F(ScenarioTest, FreeEndsTheScenarioAndFailsWhatDidNotRun) {
    Play("await PelvarReBegin 1\n"
         "expect paid 0\n");
    free_();
    EXPECT_EQ(Result(), "1 FAILED PelvarReBegin returned 0 times of 1 when PelvarFree came\r\n"
                        "2 FAILED not run: PelvarFree came at line 1\r\n0 passed, 2 failed\r\n");
}

// The result lines of a scenario that ran through: every line number "ok",
// then the count of checks.
std::string AllOk(const std::vector<int>& lines, int checks) {
    std::string text;
    for (int line : lines) {
        text += std::to_string(line) + " ok\r\n";
    }
    return text + std::to_string(checks) + " passed, 0 failed\r\n";
}

// Scenarios as a POS developer plays them against the host's calls, each
// with the result it must leave.
TEST_F(ScenarioTest, ScenarioCasesLeaveTheirResultLines) {
    // A named scenario, the calls the host makes against it, and the exact result file it must
    // leave.
    struct Case {
        const char* name;
        std::string scenario;
        std::function<void()> host;
        std::string result;
    };
    // n counts all deposits since the case's gDeposits.Reset, so the day case waits for 3 × sale
    // in total.
    const auto waitDeposits = [](int n) {
        ASSERT_TRUE(WaitUntil([&] { return gDeposits.count >= n; }, kCustomerTimeout))
            << gDeposits.count << " of " << n << " deposits";
    };
    // Fifty sales of 25 kr, each paid with a 20 kr note and two 10 kr
    // coins, 15 kr back as a 10 kr and a 5 kr coin: the units start so that
    // none of them fills up over the day.
    std::string day = "customer manual\n"
                      "count 2000 0\n"
                      "count 1000 50\n"
                      "count 500 100\n"
                      "await PelvarLogin 1\n"
                      "repeat 50\n"
                      "  await PelvarReBegin\n"
                      "  insert 2000\n"
                      "  insert 1000 x2\n"
                      "  await PelvarFinishChange\n"
                      "  expect change 1500\n"
                      "end\n"
                      "expect count 2000 50\n"
                      "expect count 1000 100\n"
                      "expect count 500 50\n";
    std::vector<int> dayLines{1, 2, 3, 4, 5};
    for (int round = 0; round < 50; ++round) {
        dayLines.insert(dayLines.end(), {7, 8, 9, 10, 11});
    }
    dayLines.insert(dayLines.end(), {13, 14, 15});
    const Case cases[] = {
        {"finish, change, finish, change pays once",
         "customer manual\n"
         "await PelvarLogin 1\n"
         "insert 20000\n"
         "await PelvarFinishChange 2\n"
         "expect change 0\n"
         "expect count 10000 19\n"
         "expect status V\xC3\xA4xeln \xC3\xA4r redan utbetald, ingen v\xC3\xA4xel utbetald\n",
         [&] {
             // Two rounds of payment and change on 200 kr in: the units must end 100 kr up, the
             // price, which they would not if the change had gone out twice.
             const std::int64_t before = TotalOre(Money());
             ASSERT_TRUE(LogIn());
             waitDeposits(1);
             for (int round = 0; round < 2; ++round) {
                 Pay(10000);
                 finishChange_();
             }
             EXPECT_EQ(TotalOre(Money()), before + 10000) << "change paid twice";
         },
         AllOk({1, 2, 3, 4, 5, 6, 7}, 5)},
        {"a payment before a new sale",
         "customer manual\n"
         "await PelvarFinishChange 1\n"
         "expect paid 0\n"
         "expect change 0\n"
         "expect status Ingen \xC3\xB6ppen f\xC3\xB6rs\xC3\xA4ljning, ingen v\xC3\xA4xel utbetald\n"
         "expect count 10000 20\n",
         [&] {
             // A payment with no log-in and no sale: it is refused and said in the status, and the
             // following change pays nothing.
             Pay(5000);
             EXPECT_EQ(Status(),
                       L"Ingen \u00f6ppen f\u00f6rs\u00e4ljning, betalningen gjordes inte");
             finishChange_();
         },
         AllOk({1, 2, 3, 4, 5, 6}, 5)},
        {"a day of 50 sales", day,
         [&] {
             const std::int64_t before = TotalOre(Money());
             ASSERT_TRUE(LogIn());
             for (int sale = 1; sale <= 50; ++sale) {
                 ASSERT_TRUE(reBegin_());
                 waitDeposits(3 * sale);
                 // 25 kr a sale; 45 kr handed in leaves 15 kr change, the "expect change 1500" of
                 // each round.
                 Pay(2500);
                 finishChange_();
             }
             EXPECT_EQ(TotalOre(Money()), before + 50 * 2500);
         },
         AllOk(dayLines, 50 * 3 + 3 + 1)},
        {"a restart keeps the FAILED lines",
         "customer manual\n"
         "expect status Inloggad\n"
         "await PelvarReBegin 1\n"
         "expect paid 0\n",
         [&] {
             // The console's Restart: log-out, PelvarFree, unload, load, all
             // in one process with the same environment.
             logout_();
             Reload();
             const std::string first = Result();
             ASSERT_TRUE(LogIn());
             EXPECT_TRUE(reBegin_());
             EXPECT_TRUE(CustomerDone()) << "customer manual came back: the scenario played again";
             EXPECT_EQ(ReadText(files_.result), first);
         },
         "1 ok\r\n2 FAILED found \"Utloggad\"\r\n"
         "3 FAILED PelvarReBegin returned 0 times of 1 when PelvarFree came\r\n"
         "4 FAILED not run: PelvarFree came at line 3\r\n0 passed, 3 failed\r\n"},
        {"await inserted",
         "customer manual\n"
         "await PelvarLogin 1\n"
         "await inserted 2500\n"
         "expect inserted 2500\n"
         "await inserted 100000\n"
         "expect paid 0\n",
         [&] {
             ASSERT_TRUE(LogIn());
             PipeClient client;
             EXPECT_EQ(client.Send("insert 2000\n"),
                       "ok insert 2000 x1: 20 kr taken 1 of 1, inserted 20,00 kr");
             EXPECT_EQ(client.Send("insert 500\n"),
                       "ok insert 500 x1: 5 kr taken 1 of 1, inserted 25,00 kr");
             ASSERT_TRUE(WaitUntil(
                 [&] { return ReadText(files_.result).find("4 ok\r\n") != std::string::npos; },
                 std::chrono::seconds(20)));
             free_();
         },
         "1 ok\r\n2 ok\r\n3 ok\r\n4 ok\r\n"
         "5 FAILED inserted 25,00 kr of 1000,00 kr when PelvarFree came\r\n"
         "6 FAILED not run: PelvarFree came at line 5\r\n3 passed, 2 failed\r\n"},
        {"a failed check in a repeat names its round",
         "customer manual\n"
         "repeat 2\n"
         "  count 100 7\n"
         "  expect count 100 8\n"
         "end\n",
         [] {},
         "1 ok\r\n3 ok\r\n4 FAILED found 7 (round 1 of 2)\r\n3 ok\r\n"
         "4 FAILED found 7 (round 2 of 2)\r\n0 passed, 2 failed\r\n"},
        {"a faulted call is a call",
         "fault PelvarLogin once\n"
         "await PelvarLogin 1\n"
         "expect status Utloggad\n",
         [&] {
             // The faulted log-in still counts toward the await, and the pipe's show lists it with
             // ":faulted".
             EXPECT_TRUE(RunCatchingFault([&] { LogIn(); }).faulted);
             PipeClient client;
             const std::string show = client.Send("show\n");
             EXPECT_NE(show.find(" calls=GetCallBack,PelvarLogin:faulted "), std::string::npos)
                 << show;
         },
         AllOk({1, 2, 3}, 2)},
        {"an insert that takes nothing fails",
         "customer manual\n"
         "insert 2000\n"
         "expect count 2000 12\n",
         [] {},
         "1 ok\r\n2 FAILED 20 kr taken 0 of 1: no sale open\r\n3 ok\r\n1 passed, 1 failed\r\n"},
    };
    // Play loads again for each case; gDeposits is reset first so waitDeposits counts only this
    // case's deposits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gDeposits.Reset();
        Play(c.scenario);
        c.host();
        EXPECT_EQ(Result(), c.result);
    }
}

// A setting that means nothing, or a state file that cannot be kept, is said
// in the status, in the panel's view and in the result file, as a failure.
TEST_F(ScenarioTest, EverySettingThatMeansNothingIsSaid) {
    // A state path in a folder that does not exist; folder is everything before its last
    // backslash.
    const std::wstring missing = TempPath(L"no-such-folder\\state.txt");
    const std::wstring folder = missing.substr(0, missing.rfind(L'\\'));
    struct Case {
        const wchar_t* name;
        std::wstring value;
        std::wstring notice;
        std::string before; // written to the state file first
    };
    // One setting per row with the notice it must produce. The last row writes an unreadable state
    // file first.
    const Case cases[] = {
        {L"MURROTOLVANE_FAULT", L"PelvarLogn",
         L"MURROTOLVANE_FAULT: \"PelvarLogn\" is no export; nothing faults for it", ""},
        {L"MURROTOLVANE_JAM", L"20",
         L"MURROTOLVANE_JAM: \"20\" is no unit value (in hundredths: 100 ... 50000); nothing "
         L"jammed for it",
         ""},
        {L"MURROTOLVANE_SPEED", L"fast",
         L"MURROTOLVANE_SPEED: \"fast\" is no number (0, 10, 2.5 ...); speed 1 used", ""},
        {L"MURROTOLVANE_SEED", L"abc",
         L"MURROTOLVANE_SEED: \"abc\" is no whole number (0 ... 4294967295); the customer is not "
         L"fixed",
         ""},
        {L"MURROTOLVANE_STATE", missing,
         L"State file " + missing + L": the folder " + folder +
             L" does not exist; counts are not kept",
         ""},
        {L"MURROTOLVANE_STATE", files_.state,
         L"State file " + files_.state + L" unreadable, kept as " + files_.state +
             L".bad; default counts used",
         "100 45\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.value));
        if (!c.before.empty()) {
            WriteText(files_.state, c.before);
        }
        Play("expect paid 0\n", {{c.name, c.value.c_str()}});
        const std::string notice = Utf8(c.notice);
        EXPECT_EQ(Result(), "0 error " + notice + "\r\n1 ok\r\n1 passed, 1 failed\r\n");
        PipeClient client;
        EXPECT_NE(client.Send("show\n").find(" notices=" + notice + " status=Utloggad"),
                  std::string::npos);
        // The host gets the notice as its first status only; the next status is the plain one. The
        // pipe's show keeps giving it.
        EXPECT_EQ(Status(), c.notice);
        EXPECT_EQ(Status(), L"Utloggad") << "said more than once";
        EXPECT_NE(client.Send("show\n").find(" notices=" + notice + " "), std::string::npos)
            << "the panel lost the notice once the host had seen it";
    }
    // The state file must not be created along with its missing folder.
    EXPECT_FALSE(Exists(missing)) << "a state file in a missing folder";
}

// The offline row of the phase table, through the exports: no log-in, no
// sale, no payment or change, an empty money report, and the sale as it was
// once the unit answers again.
TEST_F(ScenarioTest, OfflineUnitDoesNothingAndSaysSo) {
    // The unit goes offline after the 20 kr note was taken in a logged-in sale.
    Play("customer manual\n"
         "await PelvarLogin 1\n"
         "insert 2000\n"
         "offline on\n");
    ASSERT_TRUE(LogIn());
    ASSERT_EQ(Result(), AllOk({1, 2, 3, 4}, 1));
    const std::wstring offline = L"Ingen kontakt med enheten";
    ReceivedBstr report;
    moneyStatus_(report.Out());
    // The money report is empty while offline.
    EXPECT_EQ(report.Text(), L"") << "a unit without contact reported its money";
    EXPECT_FALSE(LogIn());
    EXPECT_EQ(Status(), offline);
    EXPECT_FALSE(reBegin_());
    EXPECT_EQ(Status(), offline);
    Pay(1000);
    EXPECT_EQ(Status(), offline);
    finishChange_();
    EXPECT_EQ(Status(), offline);
    PipeClient client;
    EXPECT_EQ(client.Send("insert 500\n"),
              "error FAILED insert 500 x1: 5 kr taken 0 of 1: the unit is offline");
    EXPECT_EQ(client.Send("offline off\n"), "ok offline off");
    // With contact back, the status is the sale as it stood before: the Pay(1000) made while
    // offline did not go through.
    EXPECT_EQ(Status(), L"Inloggad, inbetalt 20,00 kr") << "the payment went through offline";
    // 12 + 1: the note taken before going offline is still counted.
    EXPECT_EQ(Count(1, 0), 13) << "the 20 kr note left the unit";
    // A log-out while offline leaves the unit logged in; once contact is back it shows "Utloggad".
    logout_();
    EXPECT_EQ(client.Send("offline on\n"), "ok offline on");
    EXPECT_EQ(Status(), offline);
    logout_();
    EXPECT_EQ(client.Send("offline off\n"), "ok offline off");
    EXPECT_EQ(Status(), L"Utloggad");
}

// The example the package ships as demo/sale.txt, with the line ends the
// package gives it, played as its guide says: log in, pay 30 kr, change.
TEST_F(ScenarioTest, ShippedExampleScenarioPasses) {
    std::string text;
    // Each '\n' becomes "\r\n", giving the CRLF line ends the package ships.
    for (char c : ReadText(BesideTestProgram(DEMO_SCENARIO))) {
        text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    ASSERT_FALSE(text.empty());
    Play(text);
    ASSERT_TRUE(LogIn());
    ASSERT_TRUE(WaitUntil([&] { return gDeposits.Last() == L"45,00"; }, kCustomerTimeout));
    Pay(3000);
    finishChange_();
    const std::string result = Result();
    // Eight checks must pass and no line may be FAILED.
    EXPECT_NE(result.find("\r\n8 passed, 0 failed\r\n"), std::string::npos) << result;
    EXPECT_EQ(result.find("FAILED"), std::string::npos) << result;
}

// Requests over 4096 bytes are refused, whether the excess is spaces inside the step or '#' after
// it. No refused request may change Money.
TEST_F(ScenarioTest, PipeAnswersEveryLineAndBadOnesChangeNothing) {
    PipeClient client;
    ASSERT_TRUE(client.Connected()) << GetLastError();
    const Report before = Money();
    struct Case {
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"count 100" + std::string(5000, ' ') + "0\n",
         "error request longer than 4096 bytes, nothing done"},
        {"count 100 0" + std::string(4090, '#') + "\n",
         "error request longer than 4096 bytes, nothing done"},
        {"\x01\xFF\xFE garbage\n",
         "error not UTF-8 (byte 0xFF at column 2): save the file as UTF-8"},
        {"count 100 -1\n", "error bad piece count \"-1\" (0 to 200)"},
        {"\n", "error no step"},
        {"expect count 100 0\n", "error FAILED expect count 100 0: found 45"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        EXPECT_EQ(client.Send(c.request), c.reply);
        EXPECT_EQ(Money(), before);
    }
    // A "\r\n" ending is accepted, and a jammed unit shows level 'X'.
    EXPECT_EQ(client.Send("jam 2000\r\n"), "ok jam 2000");
    EXPECT_EQ(Money().at(1).at(0).level, L'X');
    // Two steps in one write get two reply lines; the second is collected with Receive.
    EXPECT_EQ(client.Send("count 100 7\nclear 2000\n"), "ok count 100 7");
    EXPECT_EQ(client.Receive(), "ok clear 2000");
    EXPECT_EQ(Count(0, 0), 7);
    const std::string show = client.Send("show\n");
    // The show reply must begin with the 100 unit at level L and count 7.
    EXPECT_EQ(show.rfind("ok units=100:L7,", 0), 0u) << show;
    EXPECT_NE(show.find("status=Utloggad"), std::string::npos) << show;
}

// A second thread waits on a pipe await. PelvarFree, one second later, must fail that step, close
// the pipe and leave the library able to unload.
TEST_F(ScenarioTest, FreeEndsThePipeAndItsWaitingStep) {
    std::string reply;
    std::thread waiting([&] {
        PipeClient client;
        reply = client.Connected() ? client.Send("await PelvarReBegin 5\n") : "no pipe";
    });
    Sleep(1000);
    free_();
    waiting.join();
    EXPECT_EQ(reply, "error FAILED await PelvarReBegin 5: PelvarReBegin returned 0 times of 5 "
                     "when PelvarFree came");
    EXPECT_FALSE(PipeClient(std::chrono::milliseconds(500)).Connected())
        << "the pipe outlived PelvarFree";
    EXPECT_TRUE(dll_->Unload());
}

// The state file is written only once a count or jam changes. On the next load, the 5 kr coin
// (section 0, entry 2) is 3 and the 100 kr note (section 1, entry 2) is jammed.
TEST_F(ScenarioTest, StateFileKeepsCountsAcrossLoads) {
    LoadWith({{L"MURROTOLVANE_STATE", files_.state.c_str()}});
    EXPECT_FALSE(Exists(files_.state)) << "written before anything changed";
    {
        PipeClient client;
        ASSERT_EQ(client.Send("count 500 3\n"), "ok count 500 3");
        ASSERT_EQ(client.Send("jam 10000\n"), "ok jam 10000");
    }
    LoadWith({{L"MURROTOLVANE_STATE", files_.state.c_str()}});
    const Report kept = Money();
    EXPECT_EQ(kept.at(0).at(2).count, 3);
    EXPECT_EQ(kept.at(1).at(2).level, L'X');

    // An editor's byte-order mark and tabs are read, not taken for damage.
    std::string edited = "\xEF\xBB\xBF";
    for (char c : ReadText(files_.state)) {
        edited += c == ' ' ? '\t' : c;
    }
    WriteText(files_.state, edited);
    LoadWith({{L"MURROTOLVANE_STATE", files_.state.c_str()}});
    EXPECT_EQ(Status(), L"Utloggad");
    EXPECT_EQ(Count(0, 2), 3);

    // This file is refused: it is moved aside as .bad unchanged and defaults are used, so the 5 kr
    // count is back to 30.
    WriteText(files_.state, "100 45\n200 8\n");
    LoadWith({{L"MURROTOLVANE_STATE", files_.state.c_str()}});
    EXPECT_EQ(Status(), L"State file " + files_.state + L" unreadable, kept as " + files_.state +
                            L".bad; default counts used");
    EXPECT_EQ(Status(), L"Utloggad") << "said more than once";
    EXPECT_EQ(ReadText(files_.state + L".bad"), "100 45\n200 8\n");
    EXPECT_EQ(Count(0, 2), 30) << "not the defaults";
}

// The host of the state test below: a process of its own that rewrites the
// state file as fast as it can until it is killed.
TEST(StateHost, RewritesTheStateFile) {
    // With a null buffer GetEnvironmentVariableW returns the size needed, and 0 when the variable
    // is unset, so the test runs only when started by the kill test.
    const DWORD n = GetEnvironmentVariableW(L"SIMTEST_STATE_HOST", nullptr, 0);
    if (n == 0) {
        GTEST_SKIP() << "only as the host of KillDuringWriteLeavesOldOrNewCounts";
    }
    std::string scenario;
    // kMaxScenarioSteps steps alternate 10 and 20 for the 100 unit, so any whole state file holds
    // one of the two.
    for (std::size_t i = 0; i < sim::kMaxScenarioSteps; ++i) {
        scenario += i % 2 ? "count 100 20\n" : "count 100 10\n";
    }
    const std::wstring file = TempPath(L"host-scenario.txt");
    WriteText(file, scenario);
    const ScopedEnvironment play(L"MURROTOLVANE_SCENARIO", file.c_str());
    Library dll(BesideTestProgram(SIMULATOR_DLL));
    auto getCallBack = dll.Find(pelvar::kGetCallBack);
    ASSERT_TRUE(getCallBack);
    // The first export call starts the scenario playing.
    getCallBack(nullptr);
}

// Starts this same test program filtered to StateHost. CreateProcessW with a null environment
// hands down SIMTEST_STATE_HOST and MURROTOLVANE_STATE. Each of three pauses kills it at a
// different point.
TEST_F(ScenarioTest, KillDuringWriteLeavesOldOrNewCounts) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) +
                           L"\" --gtest_filter=StateHost.RewritesTheStateFile --gtest_color=no";
    const ScopedEnvironment host(L"SIMTEST_STATE_HOST", L"1");
    const ScopedEnvironment state(L"MURROTOLVANE_STATE", files_.state.c_str());
    for (DWORD pause : {50u, 250u, 700u}) {
        SCOPED_TRACE(pause);
        DeleteFileW(files_.state.c_str());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &info));
        OwnedHandle process(info.hProcess);
        OwnedHandle thread(info.hThread);
        // The first write of the host marks when the pause starts.
        ASSERT_TRUE(WaitUntil([&] { return Exists(files_.state); }, std::chrono::seconds(30)));
        Sleep(pause);
        // The kill must fall while the host still runs; otherwise nothing is being tested.
        ASSERT_EQ(WaitForSingleObject(process.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << "the host ended before it was killed";
        TerminateProcess(process.Get(), 9);
        WaitForSingleObject(process.Get(), INFINITE);
        // ReadUnitState yields nothing for a partial file, so a kill in mid-write must leave the
        // last whole file in place.
        const auto kept = sim::ReadUnitState(ReadText(files_.state));
        ASSERT_TRUE(kept) << "half a file";
        EXPECT_TRUE(kept->money.Count(0) == 10 || kept->money.Count(0) == 20)
            << kept->money.Count(0);
        // Removes a state.<pid>.new file, which a kill during a write can leave behind.
        DeleteFileW((files_.state + L"." + std::to_wstring(info.dwProcessId) + L".new").c_str());
    }
}

} // namespace
