// The simulated cash unit, loaded the way the console loads it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

struct Entry {
    std::int64_t value;
    wchar_t level;
    std::int64_t count;
};
using Report = std::vector<std::vector<Entry>>;

// Sections at ';', entries "value:<letter>count" each closed by ','; anything
// else makes the report unreadable (nullopt).
std::optional<Report> ParseReport(const std::wstring& text) {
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

std::int64_t TotalOre(const Report& report) {
    std::int64_t total = 0;
    for (const auto& section : report) {
        for (const Entry& e : section) {
            total += e.value * e.count;
        }
    }
    return total;
}

// "155,00" to 15500; -1 when the text is not such an amount.
std::int64_t OreFromText(const std::wstring& text) {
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
} gDeposits;

void __stdcall RecordDeposit(BSTR amount) {
    {
        std::lock_guard hold(gDeposits.lock);
        gDeposits.texts.emplace_back(amount, SysStringLen(amount));
        gDeposits.threads.push_back(GetCurrentThreadId());
    }
    ++gDeposits.count;
    Sleep(gDeposits.delayMs);
}

constexpr std::chrono::seconds kCustomerTimeout{20};

class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        gDeposits.Reset();
        ASSERT_NE(dll_.Get(), nullptr)
            << "cannot load " << std::string(dll_.Path().begin(), dll_.Path().end());
        getCallBack_ = dll_.Find(pelvar::kGetCallBack);
        login_ = dll_.Find(pelvar::kPelvarLogin);
        logout_ = dll_.Find(pelvar::kPelvarLogout);
        reBegin_ = dll_.Find(pelvar::kPelvarReBegin);
        finishPayment_ = dll_.Find(pelvar::kPelvarFinishPayment);
        finishChange_ = dll_.Find(pelvar::kPelvarFinishChange);
        overallStatus_ = dll_.Find(pelvar::kPelvarGetOverallStatus);
        moneyStatus_ = dll_.Find(pelvar::kPelvarGetMoneyStatus);
        free_ = dll_.Find(pelvar::kPelvarFree);
        ASSERT_TRUE(getCallBack_ && login_ && logout_ && reBegin_ && finishPayment_ &&
                    finishChange_ && overallStatus_ && moneyStatus_ && free_);
        getCallBack_(&RecordDeposit);
    }

    void TearDown() override {
        if (dll_.Get()) {
            free_();
            EXPECT_TRUE(dll_.Unload()) << "the DLL stayed loaded after PelvarFree";
        }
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
    Library dll_{BesideTestProgram(SIMULATOR_DLL)};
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

TEST_F(SimulatorTest, StatusFollowsLogInAndLogOut) {
    EXPECT_EQ(Status(), L"Utloggad");
    EXPECT_FALSE(reBegin_()) << "a sale without an operator";

    struct Case {
        const wchar_t* first;
        const wchar_t* second;
        bool accepted;
        const wchar_t* statusStart;
    };
    const Case cases[] = {
        {L"", L"1", false, L"Inloggning nekad"},
        {L"1", nullptr, false, L"Inloggning nekad"},
        {L"1", L"1", true, L"Inloggad"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogIn(c.first, c.second), c.accepted) << c.statusStart;
        EXPECT_EQ(Status().rfind(c.statusStart, 0), 0u) << c.statusStart;
    }

    EXPECT_TRUE(reBegin_());
    EXPECT_EQ(Status().rfind(L"F\u00f6rs\u00e4ljning p\u00e5g\u00e5r", 0), 0u);
    logout_();
    EXPECT_EQ(Status(), L"Utloggad");
}

TEST_F(SimulatorTest, CustomerDepositsReachTheCallbackFromAnotherThread) {
    const std::int64_t before = TotalOre(Money());
    ASSERT_TRUE(LogIn());
    ASSERT_TRUE(CustomerDone());

    std::lock_guard hold(gDeposits.lock);
    ASSERT_GE(gDeposits.texts.size(), 5u);
    std::int64_t previous = 0;
    for (std::size_t i = 0; i < gDeposits.texts.size(); ++i) {
        const std::int64_t ore = OreFromText(gDeposits.texts[i]);
        EXPECT_GE(ore, previous) << "running amount went down at " << i;
        EXPECT_NE(gDeposits.threads[i], GetCurrentThreadId());
        previous = ore;
    }
    EXPECT_GT(previous, 0);
    EXPECT_EQ(Status(), L"Inbetalt " + gDeposits.texts.back() + L" kr");
    EXPECT_EQ(TotalOre(Money()), before + previous) << "deposits did not reach the units";
}

TEST_F(SimulatorTest, PaymentKeepsThePriceAndChangeGoesOutOnce) {
    struct Case {
        std::int64_t priceOre;
        bool underpaid;
    };
    // The customer's deposit is at least 5 kr and far below 100 000 kr.
    const Case cases[] = {{100, false}, {10'000'000, true}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priceOre);
        const std::int64_t before = TotalOre(Money());
        ASSERT_TRUE(&c == cases ? LogIn() : reBegin_() != 0);
        ASSERT_TRUE(CustomerDone());
        const std::int64_t deposited = OreFromText(gDeposits.Last());

        finishPayment_(c.priceOre * 100, 0);
        const std::wstring paid = Status();
        EXPECT_EQ(paid.rfind(L"Betalt ", 0), 0u) << "status " << paid.size();
        EXPECT_EQ(paid.find(L"saknas") != std::wstring::npos, c.underpaid);

        finishChange_();
        const std::int64_t kept = c.underpaid ? deposited : c.priceOre;
        EXPECT_EQ(TotalOre(Money()), before + kept);
        finishChange_();
        EXPECT_EQ(TotalOre(Money()), before + kept) << "change paid twice";
    }
}

TEST_F(SimulatorTest, ReportShowsLevelsAndJammedUnits) {
    const Report report = Money();
    ASSERT_EQ(report.size(), 2u);
    std::vector<std::int64_t> coins, notes;
    for (const Entry& e : report[0]) {
        coins.push_back(e.value);
    }
    for (const Entry& e : report[1]) {
        notes.push_back(e.value);
    }
    EXPECT_EQ(coins, (std::vector<std::int64_t>{100, 200, 500, 1000}));
    EXPECT_EQ(notes, (std::vector<std::int64_t>{2000, 5000, 10000, 20000, 50000}));
    for (const auto& section : report) {
        for (const Entry& e : section) {
            EXPECT_EQ(e.count == 0, e.level == L'E') << e.value;
        }
    }

    const ScopedEnvironment jam(L"MURROTOLVANE_JAM", L"2000, 100");
    const Report jammed = Money();
    ASSERT_EQ(jammed.size(), 2u);
    EXPECT_EQ(jammed[0][0].level, L'X');
    EXPECT_EQ(jammed[1][0].level, L'X');
    EXPECT_NE(jammed[0][1].level, L'X');
    EXPECT_EQ(jammed[1][0].count, report[1][0].count);
}

TEST_F(SimulatorTest, SlowCallbackDoesNotBlockTheExports) {
    gDeposits.delayMs = 2000;
    ASSERT_TRUE(LogIn());
    ASSERT_TRUE(WaitUntil([] { return gDeposits.count > 0; }, kCustomerTimeout));
    const ULONGLONG start = GetTickCount64();
    Status();
    Money();
    EXPECT_LT(GetTickCount64() - start, 1000u) << "an export waited for the callback";
}

TEST_F(SimulatorTest, FreeStopsTheCustomerForGood) {
    // Free with nothing running, twice, must be harmless too.
    free_();
    free_();
    getCallBack_(&RecordDeposit);
    ASSERT_TRUE(LogIn());
    ASSERT_TRUE(WaitUntil([] { return gDeposits.count > 0; }, kCustomerTimeout));
    free_();
    const int seen = gDeposits.count;
    free_();
    Sleep(1500);
    EXPECT_EQ(gDeposits.count, seen) << "callback after PelvarFree";
    EXPECT_TRUE(dll_.Unload());
}

TEST_F(SimulatorTest, UnloadWithoutFreeWaitsForTheCustomer) {
    ASSERT_TRUE(LogIn());
    ASSERT_TRUE(WaitUntil([] { return gDeposits.count > 0; }, kCustomerTimeout));
    EXPECT_FALSE(dll_.Unload()) << "unmapped under the running worker";
    EXPECT_TRUE(WaitUntil([&] { return !dll_.Mapped(); }, kCustomerTimeout));
}

TEST_F(SimulatorTest, FaultSettingMakesTheNamedExportsFault) {
    struct Case {
        const wchar_t* setting;
        bool statusFaults;
        bool moneyFaults;
        bool paymentFaults;
    };
    const Case cases[] = {
        {L"PelvarGetOverallStatus", true, false, false},
        {L" pelvarfinishpayment ,PelvarGetMoneyStatus", false, true, true},
        {L"PelvarGetOverallStatusX,Pelvar", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.setting, c.setting + wcslen(c.setting)));
        const ScopedEnvironment fault(L"MURROTOLVANE_FAULT", c.setting);
        const FaultReport status = RunCatchingFault([&] { Status(); });
        const FaultReport money = RunCatchingFault([&] {
            ReceivedBstr text;
            moneyStatus_(text.Out());
        });
        const FaultReport payment = RunCatchingFault([&] { finishPayment_(10000, 0); });
        EXPECT_EQ(status.faulted, c.statusFaults);
        EXPECT_EQ(money.faulted, c.moneyFaults);
        EXPECT_EQ(payment.faulted, c.paymentFaults);
        for (const FaultReport& r : {status, money, payment}) {
            if (r.faulted && r.code == EXCEPTION_ACCESS_VIOLATION) {
                EXPECT_TRUE(r.write);
                EXPECT_EQ(r.address, 0u);
            } else if (r.faulted) {
                // The emulator 32-bit Wine runs under here loses the fault's
                // kind; native 64-bit must see the access violation.
                EXPECT_EQ(sizeof(void*), 4u) << std::hex << r.code;
            }
        }
    }
    // A fault leaves no lock behind.
    EXPECT_EQ(Status(), L"Utloggad");
}

} // namespace
