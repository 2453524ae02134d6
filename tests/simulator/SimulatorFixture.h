#pragma once
// The simulated cash unit loaded the way the console loads it, with its
// settings set before the load: it reads them once, at the first call.
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"

struct Entry {
    std::int64_t value;
    wchar_t level;
    std::int64_t count;
    bool operator==(const Entry&) const = default;
};
using Report = std::vector<std::vector<Entry>>;

// Sections at ';', entries "value:<letter>count" each closed by ','; anything
// else makes the report unreadable (nullopt).
inline std::optional<Report> ParseReport(const std::wstring& text) {
    static const std::wregex kSection(LR"(^(\d+:[XELHFO]\d+,)*$)");
    static const std::wregex kEntry(LR"((\d+):([XELHFO])(\d+),)");
    Report report;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(L';', start);
        const std::wstring section = text.substr(start, end - start);
        if (!std::regex_match(section, kSection)) {
            return std::nullopt;
        }
        auto& entries = report.emplace_back();
        for (std::wsregex_iterator it(section.begin(), section.end(), kEntry), last; it != last;
             ++it) {
            entries.push_back({std::stoll((*it)[1]), (*it)[2].str()[0], std::stoll((*it)[3])});
        }
        if (end == std::wstring::npos) {
            return report;
        }
        start = end + 1;
    }
}

inline std::int64_t TotalOre(const Report& report) {
    std::int64_t total = 0;
    for (const auto& section : report) {
        for (const Entry& e : section) {
            total += e.value * e.count;
        }
    }
    return total;
}

// "155,00" to 15500; -1 when the text is not such an amount.
inline std::int64_t OreFromText(const std::wstring& text) {
    static const std::wregex kAmount(LR"((\d+),(\d\d))");
    std::wsmatch m;
    if (!std::regex_match(text, m, kAmount)) {
        return -1;
    }
    return std::stoll(m[1]) * 100 + std::stoll(m[2]);
}

// What the callback saw; the callback has no context argument, so this is
// global, and reset by each test.
struct Deposits {
    std::mutex lock;
    std::vector<std::wstring> texts;
    std::vector<DWORD> threads;
    std::atomic<int> count{0};
    std::atomic<DWORD> delayMs{0};

    void Reset() {
        std::lock_guard hold(lock);
        texts.clear();
        threads.clear();
        count = 0;
        delayMs = 0;
    }
    std::wstring Last() {
        std::lock_guard hold(lock);
        return texts.empty() ? L"" : texts.back();
    }
};
inline Deposits gDeposits;

inline void __stdcall RecordDeposit(BSTR amount) {
    {
        std::lock_guard hold(gDeposits.lock);
        gDeposits.texts.emplace_back(amount, SysStringLen(amount));
        gDeposits.threads.push_back(GetCurrentThreadId());
    }
    ++gDeposits.count;
    Sleep(gDeposits.delayMs);
}

inline constexpr std::chrono::seconds kCustomerTimeout{20};

class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        gDeposits.Reset();
        Load();
    }

    void TearDown() override {
        if (dll_ && dll_->Get()) {
            free_();
            EXPECT_TRUE(dll_->Unload()) << "the DLL stayed loaded after PelvarFree";
        }
    }

    // Loads the DLL afresh with these settings on top of the fixture's (none
    // of any kind), and hands it the recording callback.
    void Load(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> settings = {}) {
        if (dll_ && dll_->Get()) {
            free_();
            ASSERT_TRUE(dll_->Unload()) << "the DLL stayed loaded after PelvarFree";
        }
        std::vector<std::unique_ptr<ScopedEnvironment>> set;
        for (const auto& [name, value] : settings) {
            set.push_back(std::make_unique<ScopedEnvironment>(name, value));
        }
        // A scenario plays once per process; each load of a test is a host
        // of its own unless the test is about a reload.
        if (!reload_) {
            SetEnvironmentVariableW(L"MURROTOLVANE_PLAYED", nullptr);
        }
        dll_ = std::make_unique<Library>(BesideTestProgram(SIMULATOR_DLL));
        ASSERT_NE(dll_->Get(), nullptr)
            << "cannot load " << std::string(dll_->Path().begin(), dll_->Path().end());
        getCallBack_ = dll_->Find(pelvar::kGetCallBack);
        login_ = dll_->Find(pelvar::kPelvarLogin);
        logout_ = dll_->Find(pelvar::kPelvarLogout);
        reBegin_ = dll_->Find(pelvar::kPelvarReBegin);
        finishPayment_ = dll_->Find(pelvar::kPelvarFinishPayment);
        finishChange_ = dll_->Find(pelvar::kPelvarFinishChange);
        overallStatus_ = dll_->Find(pelvar::kPelvarGetOverallStatus);
        moneyStatus_ = dll_->Find(pelvar::kPelvarGetMoneyStatus);
        free_ = dll_->Find(pelvar::kPelvarFree);
        ASSERT_TRUE(getCallBack_ && login_ && logout_ && reBegin_ && finishPayment_ &&
                    finishChange_ && overallStatus_ && moneyStatus_ && free_);
        // The settings are read here, at the first call.
        getCallBack_(&RecordDeposit);
    }

    std::wstring Status() {
        ReceivedBstr text;
        overallStatus_(text.Out());
        return text.Text();
    }
    Report Money() {
        ReceivedBstr text;
        moneyStatus_(text.Out());
        auto report = ParseReport(text.Text());
        EXPECT_TRUE(report) << "unreadable report";
        return report.value_or(Report{});
    }
    bool LogIn(const wchar_t* first = L"1", const wchar_t* second = L"1") {
        SentBstr a(first), b(second);
        return login_(a.Get(), b.Get()) != 0;
    }
    bool CustomerDone() {
        return WaitUntil([&] { return Status().rfind(L"Inbetalt ", 0) == 0; }, kCustomerTimeout);
    }

    // No leftovers from the shell that runs the tests.
    ScopedEnvironment noFault_{L"MURROTOLVANE_FAULT", nullptr};
    ScopedEnvironment noJam_{L"MURROTOLVANE_JAM", nullptr};
    ScopedEnvironment noSpeed_{L"MURROTOLVANE_SPEED", nullptr};
    ScopedEnvironment noSeed_{L"MURROTOLVANE_SEED", nullptr};
    ScopedEnvironment noScenario_{L"MURROTOLVANE_SCENARIO", nullptr};
    ScopedEnvironment noResult_{L"MURROTOLVANE_RESULT", nullptr};
    ScopedEnvironment noState_{L"MURROTOLVANE_STATE", nullptr};
    ScopedEnvironment noPlayed_{L"MURROTOLVANE_PLAYED", nullptr};
    // Set by a test of a reload in one process: the next loads keep the
    // mark of the scenario's play.
    bool reload_ = false;
    std::unique_ptr<Library> dll_;
    pelvar::GetCallBackFn getCallBack_ = nullptr;
    pelvar::LoginFn login_ = nullptr;
    pelvar::LogoutFn logout_ = nullptr;
    pelvar::ReBeginFn reBegin_ = nullptr;
    pelvar::FinishPaymentFn finishPayment_ = nullptr;
    pelvar::FinishChangeFn finishChange_ = nullptr;
    pelvar::GetOverallStatusFn overallStatus_ = nullptr;
    pelvar::GetMoneyStatusFn moneyStatus_ = nullptr;
    pelvar::FreeFn free_ = nullptr;
};
