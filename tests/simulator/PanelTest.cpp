// The panel in a real window, steering the simulator under a running console
// the way a technician would: a click on "Insert 20 kr" reaches the console's
// deposited amount, a jam shows in its next money listing.
#include "ControlIds.h"
#include "Harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace {

using e2e::ConsoleApp;

// The panel's control ids, as a technician finds the buttons.
constexpr int kPanelInsert = 1000;
constexpr int kPanelJam = 1100;
constexpr int kPanelCountEdit = 1300;
constexpr int kPanelUnitLabel = 1500;
constexpr int kPanelDelayEdit = 2100;
constexpr int kPanelReply = 3007;
constexpr int kMoneyStatus = 7; // PelvarGetMoneyStatus, in the order of the exports
constexpr int kPanelHost = 3008;
constexpr int kNote20 = 4; // the 20 kr unit, after the four coins

std::int64_t Deposited(const ConsoleApp& app) {
    static const std::wregex kAmount(LR"(Deposited amount: (\d+),(\d\d))");
    std::wsmatch m;
    const std::wstring text = app.text(kIdLaDeposited);
    if (!std::regex_search(text, m, kAmount)) {
        return -1;
    }
    return std::stoll(m[1]) * 100 + std::stoll(m[2]);
}

TEST(Panel, InsertAndJamReachTheConsole) {
    const std::filesystem::path dist = e2e::windowsPathFromUnix(PANEL_DIST);
    e2e::TempDir dir;
    dir.copyIn(dist / L"MurroTolvane.dll", L"MurroTolvane.dll");
    // At speed 0 the simulated customer is done at once, so the amount
    // stands still until the panel moves it.
    ConsoleApp console =
        ConsoleApp::start(dir.copyIn(dist / L"DrvTest.exe", L"DrvTest.exe"),
                          {.workDir = dir.path(), .env = {{L"MURROTOLVANE_SPEED", L"0"}}});
    console.click(kIdButton8);
    console.waitForText(kIdLaStatus, L"Stauts: Inloggad");
    e2e::waitUntil([&] { return Deposited(console) > 0; }, e2e::kDefaultWait, "the customer");
    Sleep(300);
    const std::int64_t before = Deposited(console);

    ConsoleApp panel = ConsoleApp::start(dist / L"CashSim.exe",
                                         {.workDir = dir.path(), .mainClass = L"CashSimPanel"});
    panel.waitForText(kPanelHost, L"Showing process " + std::to_wstring(console.processId()));
    panel.click(kPanelInsert + kNote20);
    e2e::waitUntil([&] { return Deposited(console) == before + 2000; }, e2e::kDefaultWait,
                   "20 kr more in the console");

    panel.click(kPanelJam + kNote20);
    panel.sync();
    Sleep(500);
    console.click(kIdButton1);
    const std::wregex jammed(LR"((^|\n)20kr [0-9]+st Fel\r?(\n|$))");
    e2e::waitUntil([&] { return std::regex_search(console.text(kIdMemo1), jammed); },
                   e2e::kDefaultWait, "Fel for the 20 kr notes");

    if (const char* shot = std::getenv("SIMTEST_PANEL_SHOT")) {
        // For the README's picture: the caller takes it while the panel waits,
        // on top and with the console beside it.
        SetWindowPos(console.mainWindow(), nullptr, 0, 600, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        SetWindowPos(panel.mainWindow(), HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
        panel.sync();
        Sleep(500);
        std::FILE* ready = std::fopen(shot, "w");
        if (ready) {
            std::fclose(ready);
        }
        Sleep(4000);
    }
    // The count field shows the count the label shows, and Enter in a
    // field sends what it holds.
    const std::wregex pieces(LR"(20 kr:  ([0-9]+) st .*)");
    std::wsmatch m;
    const std::wstring label = panel.text(kPanelUnitLabel + kNote20);
    ASSERT_TRUE(std::regex_match(label, m, pieces)) << std::string(label.begin(), label.end());
    e2e::waitUntil([&] { return panel.text(kPanelCountEdit + kNote20) == m[1].str(); },
                   e2e::kDefaultWait, "the count field showing the count");
    panel.type(kPanelDelayEdit + kMoneyStatus, L"25");
    panel.pressKey(VK_RETURN);
    panel.waitForText(kPanelReply, L"ok delay PelvarGetMoneyStatus 25");
    panel.type(kPanelCountEdit, L"7");
    panel.pressKey(VK_RETURN);
    panel.waitForText(kPanelReply, L"ok count 100 7");
    panel.waitForText(kPanelUnitLabel, L"1 kr:  7 st  L\u00e5g");

    // The console goes; the panel says so, shows no counts that could pass
    // for live ones, greys out its buttons and keeps running.
    EXPECT_EQ(console.close(), 0u);
    panel.waitForText(kPanelHost, L"The host of process " + std::to_wstring(console.processId()) +
                                      L" has exited; choose another simulator");
    EXPECT_EQ(panel.text(kPanelUnitLabel + kNote20), L"20 kr:");
    EXPECT_EQ(panel.text(kPanelCountEdit + kNote20), L"");
    EXPECT_FALSE(panel.enabled(kPanelInsert + kNote20));
    EXPECT_EQ(panel.close(), 0u);
}

} // namespace
