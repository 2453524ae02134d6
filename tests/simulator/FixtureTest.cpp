// The scripted fixture drivers the console's tests stand on: what they log
// and what they answer.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// One call of the deposit callback as Record saw it: the amount's text and whether it arrived on
// the thread stored in gCallingThread.
struct Delivery {
    std::wstring text;
    bool onCallingThread;
};

// Guards gDeliveries, because the fixture may call Record from threads other than the test's own,
// as the ReBegin test expects.
std::mutex gLock;
std::vector<Delivery> gDeliveries;
// Set by a test right before it calls an export; Record compares each delivering thread against
// it.
DWORD gCallingThread = 0;

// Callback handed to GetCallBack. It copies the BSTR by its SysStringLen length rather than up to
// a terminator, and takes the lock so deliveries from several threads stay whole and in order.
void __stdcall Record(BSTR amount) {
    std::lock_guard hold(gLock);
    gDeliveries.push_back(
        {std::wstring(amount, SysStringLen(amount)), GetCurrentThreadId() == gCallingThread});
}

// Process id and tick count together keep each test's log apart from the logs of other tests and
// other test processes.
std::wstring TempLogPath() {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + L"fixture_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
           std::to_wstring(GetTickCount64()) + L".log";
}

// Opened in binary mode, so a '\r' before a '\n' would stay in the line; the expected lines
// therefore also require the fixture to end its lines with '\n' alone.
std::vector<std::string> ReadLines(const std::wstring& path) {
    std::ifstream file(std::string(path.begin(), path.end()), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Each test starts with only FIXTURE_LOG set and every answer variable removed. logPath_ is
// declared before log_, so it is built first and log_ can point at it.
class FixtureTest : public ::testing::Test {
protected:
    void TearDown() override { DeleteFileW(logPath_.c_str()); }

    const std::wstring logPath_ = TempLogPath();
    const ScopedEnvironment log_{L"FIXTURE_LOG", logPath_.c_str()};
    const ScopedEnvironment noStatus_{L"FIXTURE_STATUS", nullptr};
    const ScopedEnvironment noMoney_{L"FIXTURE_MONEY", nullptr};
    const ScopedEnvironment noDeposit_{L"FIXTURE_DEPOSIT", nullptr};
    const ScopedEnvironment noSameThread_{L"FIXTURE_DEPOSIT_SAME_THREAD", nullptr};
    const ScopedEnvironment noFlood_{L"FIXTURE_FLOOD", nullptr};
    const ScopedEnvironment noFault_{L"FIXTURE_FAULT", nullptr};
    const ScopedEnvironment noLoginResult_{L"FIXTURE_LOGIN_RESULT", nullptr};
};

// The inner block unloads the library before the log is read, so the final "unload" line is
// already written.
TEST_F(FixtureTest, LogsEveryCallInOrderAsUtf8Lines) {
    {
        Library dll(BesideTestProgram(SCRIPTED_DLL));
        ASSERT_NE(dll.Get(), nullptr);
        dll.Find(pelvar::kGetCallBack)(&Record);
        const SentBstr one(L"1"), swedish(L"\u00f6");
        dll.Find(pelvar::kPelvarLogin)(one.Get(), one.Get());
        dll.Find(pelvar::kPelvarLogin)(nullptr, swedish.Get());
        dll.Find(pelvar::kPelvarLogout)();
        dll.Find(pelvar::kPelvarReBegin)();
        dll.Find(pelvar::kPelvarFinishPayment)(1000000, 0);
        dll.Find(pelvar::kPelvarFinishPayment)(-5, 0);
        dll.Find(pelvar::kPelvarFinishChange)();
        ReceivedBstr status, money;
        dll.Find(pelvar::kPelvarGetOverallStatus)(status.Out());
        dll.Find(pelvar::kPelvarGetMoneyStatus)(money.Out());
        dll.Find(pelvar::kPelvarFree)();
    }
    const std::vector<std::string> expected{
        "load",
        "GetCallBack",
        R"(PelvarLogin("1","1"))",
        "PelvarLogin(null,\"\xC3\xB6\")",
        "PelvarLogout",
        "PelvarReBegin",
        "PelvarFinishPayment(1000000,0)",
        "PelvarFinishPayment(-5,0)",
        "PelvarFinishChange",
        "PelvarGetOverallStatus",
        "PelvarGetMoneyStatus",
        "PelvarFree",
        "unload",
    };
    // Every line, from "load" to "unload", in call order; the payment arguments appear exactly as
    // passed, negative amounts included.
    EXPECT_EQ(ReadLines(logPath_), expected);
}

// The variables are read at each call, not at load. Unset, they give "status", an empty money text
// and -1 from log-in; set inside the block, they change the very next answers.
TEST_F(FixtureTest, AnswersComeFromTheEnvironmentAtTheCall) {
    Library dll(BesideTestProgram(SCRIPTED_DLL));
    ASSERT_NE(dll.Get(), nullptr);
    const auto text = [&](auto exp) {
        ReceivedBstr out;
        dll.Find(exp)(out.Out());
        EXPECT_FALSE(out.IsNull());
        return out.Text();
    };
    const SentBstr one(L"1");
    const auto login = [&] { return dll.Find(pelvar::kPelvarLogin)(one.Get(), one.Get()); };

    EXPECT_EQ(text(pelvar::kPelvarGetOverallStatus), L"status");
    EXPECT_EQ(text(pelvar::kPelvarGetMoneyStatus), L"");
    EXPECT_EQ(login(), -1);
    {
        const ScopedEnvironment status(L"FIXTURE_STATUS", L"V\u00e4xel");
        const ScopedEnvironment money(L"FIXTURE_MONEY", L"100:O1,;");
        const ScopedEnvironment result(L"FIXTURE_LOGIN_RESULT", L"0");
        EXPECT_EQ(text(pelvar::kPelvarGetOverallStatus), L"V\u00e4xel");
        EXPECT_EQ(text(pelvar::kPelvarGetMoneyStatus), L"100:O1,;");
        EXPECT_EQ(login(), 0);
    }
    // A variable that is set but empty differs from an unset one: the answer is "" rather than the
    // default "status".
    const ScopedEnvironment emptyStatus(L"FIXTURE_STATUS", L"");
    EXPECT_EQ(text(pelvar::kPelvarGetOverallStatus), L"");
}

// All five deliveries must be in place when ReBegin returns, since the vector is read at once. The
// deposit comes first on the calling thread, then again on another thread, and then the flood
// counts 1 to 3 there.
TEST_F(FixtureTest, ReBeginDeliversDepositsAndFloodsBeforeReturning) {
    Library dll(BesideTestProgram(SCRIPTED_DLL));
    ASSERT_NE(dll.Get(), nullptr);
    dll.Find(pelvar::kGetCallBack)(&Record);
    // Cleared after GetCallBack and before ReBegin, so only ReBegin's deliveries are counted.
    gDeliveries.clear();
    gCallingThread = GetCurrentThreadId();

    const ScopedEnvironment deposit(L"FIXTURE_DEPOSIT", L"12,50");
    const ScopedEnvironment sameThread(L"FIXTURE_DEPOSIT_SAME_THREAD", L"1");
    const ScopedEnvironment flood(L"FIXTURE_FLOOD", L"3");
    dll.Find(pelvar::kPelvarReBegin)();

    std::lock_guard hold(gLock);
    ASSERT_EQ(gDeliveries.size(), 5u);
    const Delivery expected[] = {
        {L"12,50", true}, {L"12,50", false}, {L"1", false}, {L"2", false}, {L"3", false},
    };
    for (std::size_t i = 0; i < gDeliveries.size(); ++i) {
        EXPECT_EQ(gDeliveries[i].text, expected[i].text) << i;
        EXPECT_EQ(gDeliveries[i].onCallingThread, expected[i].onCallingThread) << i;
    }
}

// FIXTURE_FAULT takes a comma-separated list of exports. PelvarLogout is on it and faults, but its
// log line comes first; PelvarFree is not on it and runs normally.
TEST_F(FixtureTest, FaultComesAfterTheCallIsLogged) {
    {
        Library dll(BesideTestProgram(SCRIPTED_DLL));
        ASSERT_NE(dll.Get(), nullptr);
        const ScopedEnvironment fault(L"FIXTURE_FAULT", L"PelvarFinishChange,PelvarLogout");
        const FaultReport report = RunCatchingFault([&] { dll.Find(pelvar::kPelvarLogout)(); });
        EXPECT_TRUE(report.faulted);
        EXPECT_FALSE(RunCatchingFault([&] { dll.Find(pelvar::kPelvarFree)(); }).faulted);
    }
    EXPECT_EQ(ReadLines(logPath_),
              (std::vector<std::string>{"load", "PelvarLogout", "PelvarFree", "unload"}));
}

// Only loading and unloading are logged; Find returns null for every export the test looks up.
TEST_F(FixtureTest, NoExportsVariantHasNoExportsButLogsLoading) {
    {
        Library dll(BesideTestProgram(NOEXPORTS_DLL));
        ASSERT_NE(dll.Get(), nullptr);
        EXPECT_EQ(dll.Find(pelvar::kGetCallBack), nullptr);
        EXPECT_EQ(dll.Find(pelvar::kPelvarLogin), nullptr);
        EXPECT_EQ(dll.Find(pelvar::kPelvarFree), nullptr);
    }
    EXPECT_EQ(ReadLines(logPath_), (std::vector<std::string>{"load", "unload"}));
}

} // namespace
