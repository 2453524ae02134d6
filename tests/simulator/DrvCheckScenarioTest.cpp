// DrvCheck against the simulator while a scenario steers it: the contract
// holds whatever the steps do that a real unit may do too.
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

TEST(DrvCheckWithScenario, SimulatorStillKeepsTheContract) {
    wchar_t folder[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, folder);
    const std::wstring scenario =
        std::wstring(folder) + L"drvcheck-scenario-" + std::to_wstring(GetCurrentProcessId());
    {
        OwnedHandle file(CreateFileW(scenario.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        // A slow unit, refilled and emptied, with a note unit out of order
        // and pieces handed in whenever a sale is open.
        const std::string steps = "delay PelvarGetMoneyStatus 20\n"
                                  "count 100 200\n"
                                  "count 50000 0\n"
                                  "jam 20000\n"
                                  "await PelvarLogin\n"
                                  "insert 2000 x3\n"
                                  "wait 200\n"
                                  "insert 100\n";
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file.Get(), steps.data(), static_cast<DWORD>(steps.size()), &written,
                              nullptr));
    }
    const std::wstring result = scenario + L"-result";
    DeleteFileW(result.c_str());
    const ScopedEnvironment play(L"MURROTOLVANE_SCENARIO", scenario.c_str());
    const ScopedEnvironment write(L"MURROTOLVANE_RESULT", result.c_str());
    Child check(L"\"" + BesideTestProgram(DRVCHECK_EXE) + L"\" \"" +
                BesideTestProgram(SIMULATOR_DLL) + L"\"");
    ASSERT_TRUE(check.Started());
    const Finished f = check.Finish();
    EXPECT_EQ(f.code, 0u) << f.out;
    // The checker's probes loaded the simulator with the scenario, each
    // writing the result anew: the last one's first steps ran.
    EXPECT_NE(GetFileAttributesW(result.c_str()), INVALID_FILE_ATTRIBUTES)
        << "no probe played the scenario";
    DeleteFileW(scenario.c_str());
    DeleteFileW(result.c_str());
}

} // namespace
