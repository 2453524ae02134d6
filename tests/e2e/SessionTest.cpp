// A technician's session with the simulated cash unit beside the console:
// the displays follow the driver, a payment lists the money levels, a bad
// amount or a faulting driver shows the error box and the console goes on.
// Every test runs against the 64-bit and the 32-bit console, each with the
// simulator of its own architecture.
#include "ControlIds.h"
#include "Consoles.h"
#include "Harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

namespace {

using e2e::ConsoleApp;

using e2e::Console;
using e2e::kConsoles;

// Sets a per-user value for the test's lifetime (the consoles run in the same
// Wine prefix, so they read it) and puts the old one back.
class UserSetting {
public:
    UserSetting(const wchar_t* key, const wchar_t* name, const wchar_t* value)
        : key_(key), name_(name) {
        wchar_t old[256] = {};
        DWORD size = sizeof(old);
        had_ = RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, old, &size) ==
               ERROR_SUCCESS;
        old_ = old;
        Set(value);
    }
    ~UserSetting() {
        if (had_) {
            Set(old_.c_str());
        } else {
            RegDeleteKeyValueW(HKEY_CURRENT_USER, key_.c_str(), name_.c_str());
        }
    }
    UserSetting(const UserSetting&) = delete;
    UserSetting& operator=(const UserSetting&) = delete;

private:
    void Set(const wchar_t* value) {
        RegSetKeyValueW(HKEY_CURRENT_USER, key_.c_str(), name_.c_str(), REG_SZ, value,
                        static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
    }
    std::wstring key_, name_, old_;
    bool had_ = false;
};

// What the system sends every window after a change in the regional settings.
void AnnounceRegionalSettings(HWND window) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"intl"),
                        SMTO_ABORTIFHUNG, 5000, &ignored);
}

std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::wstring line;
    std::wistringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == L'\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    if (!text.empty() && text.back() == L'\n') {
        lines.push_back(L"");
    }
    return lines;
}

class Session : public ::testing::TestWithParam<Console> {
protected:
    void SetUp() override {
        exe_ = e2e::windowsPathFromUnix(GetParam().path);
        ASSERT_TRUE(std::filesystem::is_regular_file(exe_))
            << "the " << GetParam().name << " console is not built: " << GetParam().path;
        simulator_ = exe_.parent_path() / L"MurroTolvane.dll";
        ASSERT_TRUE(std::filesystem::is_regular_file(simulator_))
            << "no simulator beside the console: " << e2e::narrow(simulator_.wstring());
    }

    ConsoleApp Start(std::vector<std::pair<std::wstring, std::wstring>> env = {}) {
        dir_ = std::make_unique<e2e::TempDir>();
        dir_->copyIn(simulator_, L"MurroTolvane.dll");
        return ConsoleApp::start(dir_->copyIn(exe_, L"DrvTest.exe"),
                                 {.workDir = dir_->path(), .env = std::move(env)});
    }

    // Started and an operator logged in, as most sessions begin.
    ConsoleApp StartLoggedIn() {
        ConsoleApp app = Start();
        app.click(kIdButton8);
        app.waitForText(kIdLaStatus, L"Stauts: Inloggad");
        return app;
    }

    std::filesystem::path exe_, simulator_;
    std::unique_ptr<e2e::TempDir> dir_;
};

TEST_P(Session, StatusAndDepositFollowTheDriver) {
    ConsoleApp app = StartLoggedIn();
    // The simulated customer feeds coins from the driver's own thread.
    e2e::waitUntil(
        [&] {
            const std::wstring text = app.text(kIdLaDeposited);
            return text.starts_with(L"Deposited amount: ");
        },
        e2e::kDefaultWait, "a deposit notice");
    app.click(kIdButton9);
    app.waitForText(kIdLaStatus, L"Stauts: Utloggad");
    EXPECT_EQ(app.close(), 0u);
}

TEST_P(Session, PaymentAppendsTheMoneyListingBelowTheEmptyLine) {
    ConsoleApp app = StartLoggedIn();
    app.click(kIdButton1);
    e2e::waitUntil([&] { return app.lineCount(kIdMemo1) > 1; }, e2e::kDefaultWait, "a listing");
    app.sync();
    const std::vector<std::wstring> first = Lines(app.text(kIdMemo1));
    ASSERT_GE(first.size(), 10u);
    EXPECT_EQ(first[0], L"");
    // Four coins, then five notes in kronor, each with its count and level.
    const std::wregex coin(LR"(^[0-9]+ [0-9]+st (Fel|Tom|Låg|Hög|Full|OK)$)");
    const std::wregex note(LR"(^[0-9]+kr [0-9]+st (Fel|Tom|Låg|Hög|Full|OK)$)");
    for (std::size_t i = 1; i < first.size(); ++i) {
        EXPECT_TRUE(std::regex_match(first[i], i <= 4 ? coin : note))
            << "line " << i << ": " << e2e::narrow(first[i]);
    }
    // A second payment adds a second listing; nothing is cleared.
    app.click(kIdButton1);
    e2e::waitUntil([&] { return Lines(app.text(kIdMemo1)).size() == 2 * first.size() - 1; },
                   e2e::kDefaultWait, "a second listing");
    app.expectNoBox(std::chrono::milliseconds(300));
    EXPECT_EQ(app.close(), 0u);
}

TEST_P(Session, RejectedAmountShowsTheErrorBoxAndCallsNothing) {
    ConsoleApp app = StartLoggedIn();
    const std::wstring status = app.text(kIdLaStatus);
    app.type(kIdEdBelopp, L"1 000");
    app.click(kIdButton1);
    const e2e::MessageBoxWindow box = app.waitForBox();
    EXPECT_EQ(box.caption(), L"Drvtest");
    EXPECT_EQ(box.text(), L"'1 000' is not a valid floating point value.");
    EXPECT_EQ(box.icon(), e2e::BoxIcon::Stop);
    EXPECT_EQ(box.owner(), app.mainWindow());
    box.pressOk();
    EXPECT_EQ(app.text(kIdMemo1), L"");
    EXPECT_EQ(app.text(kIdLaStatus), status);
    EXPECT_EQ(app.close(), 0u);
}

TEST_P(Session, AmountFollowsTheRegionalDecimalSeparator) {
    ConsoleApp app = StartLoggedIn();
    UserSetting comma(L"Control Panel\\International", L"sDecimal", L",");
    AnnounceRegionalSettings(app.mainWindow());
    app.type(kIdEdBelopp, L"12,5");
    app.click(kIdButton1);
    e2e::waitUntil([&] { return app.lineCount(kIdMemo1) > 1; }, e2e::kDefaultWait, "a listing");
    app.expectNoBox(std::chrono::milliseconds(300));
    const std::wstring status = app.text(kIdLaStatus);
    EXPECT_TRUE(status.starts_with(L"Stauts: Betalt 12,50 kr")) << e2e::narrow(status);
    EXPECT_EQ(app.close(), 0u);
}

TEST_P(Session, FaultInTheDriverIsReportedAndTheConsoleGoesOn) {
    ConsoleApp app = Start({{L"MURROTOLVANE_FAULT", L"PelvarReBegin"}});
    app.click(kIdButton10);
    const e2e::MessageBoxWindow box = app.waitForBox();
    EXPECT_EQ(box.caption(), L"Drvtest");
    EXPECT_NE(box.text().find(L"MurroTolvane.dll"), std::wstring::npos) << e2e::narrow(box.text());
    EXPECT_EQ(box.icon(), e2e::BoxIcon::Stop);
    box.pressOk();
    app.click(kIdButton8);
    app.waitForText(kIdLaStatus, L"Stauts: Inloggad");
    EXPECT_EQ(app.close(), 0u);
}

TEST_P(Session, RestartLogsOutAndLoadsTheDriverAgain) {
    ConsoleApp app = StartLoggedIn();
    app.click(kIdButton3);
    app.waitForText(kIdLaStatus, L"Stauts: Utloggad");
    // Clicks during the half-second pause find no driver; once the fresh
    // load is there, a log-in answers again.
    e2e::waitUntil(
        [&] {
            app.click(kIdButton8);
            Sleep(100);
            app.sync();
            return app.text(kIdLaStatus) == L"Stauts: Inloggad";
        },
        e2e::kDefaultWait, "a log-in after the restart");
    EXPECT_EQ(app.close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Consoles, Session, ::testing::ValuesIn(kConsoles),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
