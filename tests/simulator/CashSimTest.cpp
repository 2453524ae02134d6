// CashSim send and run against simulators in hosts of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

std::wstring Quoted(const std::wstring& path) {
    return L"\"" + path + L"\"";
}

class CashSimTest : public ::testing::Test {
protected:
    // A host whose simulator has no random customer from the start: the
    // pieces in these tests come from insert steps alone, however slowly the
    // host runs.
    std::unique_ptr<Child> StartHost() {
        if (manual_.empty()) {
            manual_ = WriteScenario("customer manual\n");
        }
        const ScopedEnvironment play(L"MURROTOLVANE_SCENARIO", manual_.c_str());
        auto host = std::make_unique<Child>(Quoted(BesideTestProgram(SIM_HOST)) + L" " +
                                            Quoted(BesideTestProgram(SIMULATOR_DLL)));
        EXPECT_TRUE(host->Started());
        EXPECT_TRUE(host->WaitForLine("ready"));
        return host;
    }
    Finished CashSim(const std::wstring& arguments) {
        Child child(Quoted(BesideTestProgram(CASHSIM_EXE)) + L" " + arguments);
        EXPECT_TRUE(child.Started());
        return child.Finish();
    }
    std::wstring WriteScenario(const std::string& text) {
        wchar_t folder[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, folder);
        const std::wstring path = std::wstring(folder) + L"cashsim-" +
                                  std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(files_.size()) + L".txt";
        OwnedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        files_.push_back(path);
        return path;
    }
    void TearDown() override {
        for (const std::wstring& path : files_) {
            DeleteFileW(path.c_str());
        }
    }
    std::vector<std::wstring> files_;
    std::wstring manual_;
};

TEST_F(CashSimTest, SendReportsEachReplyAndExitsByTheWorst) {
    EXPECT_EQ(CashSim(L"send \"jam 2000\"").code, 2u) << "no simulator running";
    const auto host = StartHost();
    const std::wstring pid = std::to_wstring(host->Pid());
    struct Case {
        std::wstring arguments;
        DWORD code;
        std::string out;
    };
    const Case cases[] = {
        {L"send \"customer manual\" \"jam 2000\"", 0, "ok customer manual\r\nok jam 2000\r\n"},
        {L"send --pid " + pid + L" \"insert 2000 x2\" \"expect inserted 2000\"", 1,
         "ok insert 2000 x2: taken 0 of 2, 2 handed back, inserted 0\r\n"
         "error FAILED expect inserted 2000: found 0\r\n"},
        {L"send \"clear 2000\" \"insert 2000\" \"jamm 2000\" \"expect count 2000 13\"", 1,
         "ok clear 2000\r\nok insert 2000 x1: taken 1 of 1, inserted 2000\r\n"
         "error unknown step \"jamm\"\r\nok expect count 2000 13\r\n"},
        {L"send --pid 4000000000 \"jam 2000\"", 2, ""},
        {L"send --pid x \"jam 2000\"", 2, ""},
        {L"send", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.arguments.begin(), c.arguments.end()));
        const Finished f = CashSim(c.arguments);
        EXPECT_EQ(f.code, c.code) << f.out;
        if (!c.out.empty()) {
            EXPECT_EQ(f.out, c.out);
        }
    }
    EXPECT_TRUE(host->WaitForLine("deposit 20,00")) << "the host's callback did not hear it";
}

TEST_F(CashSimTest, SendWithoutPidNeedsExactlyOneSimulator) {
    const auto first = StartHost();
    const auto second = StartHost();
    const Finished f = CashSim(L"send \"jam 2000\"");
    EXPECT_EQ(f.code, 2u);
    EXPECT_NE(f.out.find(std::to_string(first->Pid()) + " SimHost.exe"), std::string::npos)
        << f.out;
    EXPECT_NE(f.out.find(std::to_string(second->Pid()) + " SimHost.exe"), std::string::npos)
        << f.out;
    EXPECT_EQ(CashSim(L"send --pid " + std::to_wstring(second->Pid()) + L" \"jam 2000\"").code, 0u);
}

TEST_F(CashSimTest, RunPlaysAFileAndExitsByItsChecks) {
    const auto host = StartHost();
    struct Case {
        std::string scenario;
        DWORD code;
        std::string out;
    };
    const Case cases[] = {
        {"customer manual\ncount 500 0\nexpect count 500 0\nexpect status Inloggad\n", 0,
         "1 ok\r\n2 ok\r\n3 ok\r\n4 ok\r\n2 passed, 0 failed\r\n"},
        {"count 500 3\n# a wrong count\nexpect count 500 4\nexpect count 500 3\n", 1,
         "1 ok\r\n3 FAILED error FAILED expect count 500 4: found 3\r\n4 ok\r\n"
         "1 passed, 1 failed\r\n"},
        {"count 500 3\nexpect count 500 3 pieces\n", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const Finished f = CashSim(L"run " + Quoted(WriteScenario(c.scenario)));
        EXPECT_EQ(f.code, c.code) << f.out;
        if (!c.out.empty()) {
            EXPECT_EQ(f.out, c.out);
        }
    }
    EXPECT_EQ(CashSim(L"run nosuchfile.txt").code, 2u);
    // The bad file ran nothing: the count is still the one before it.
    EXPECT_EQ(CashSim(L"send \"expect count 500 3\"").code, 0u);
}

} // namespace
