// The simulated cash unit, loaded the way the console loads it.
#include "SimulatorFixture.h"

namespace {

// Before any login the status is the same text that logout restores, and reBegin_ returns zero, so
// a sale cannot start without an accepted login.
TEST_F(SimulatorTest, StatusFollowsLogInAndLogOut) {
    EXPECT_EQ(Status(), L"Utloggad");
    EXPECT_FALSE(reBegin_()) << "a sale without an operator";

    struct Case {
        const wchar_t* first;
        const wchar_t* second;
        bool accepted;
        const wchar_t* statusStart;
    };
    // The cases run in order against one loaded DLL: an empty first argument and a null second one
    // are both refused before the valid pair, so each status check sees the state left by the case
    // before it.
    const Case cases[] = {
        {L"", L"1", false, L"Inloggning nekad"},
        {L"1", nullptr, false, L"Inloggning nekad"},
        {L"1", L"1", true, L"Inloggad"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogIn(c.first, c.second), c.accepted) << c.statusStart;
        // rfind with position 0 checks only that the status starts with the expected text, so
        // anything the simulator appends after it is allowed.
        EXPECT_EQ(Status().rfind(c.statusStart, 0), 0u) << c.statusStart;
    }

    // reBegin_ succeeds only now, because the third case left an operator logged in.
    EXPECT_TRUE(reBegin_());
    EXPECT_EQ(Status().rfind(L"F\u00f6rs\u00e4ljning p\u00e5g\u00e5r", 0), 0u);
    logout_();
    EXPECT_EQ(Status(), L"Utloggad");
}

// CustomerDone polls Status until it starts with the paid-in prefix, so by then the customer
// thread has finished its deposits.
TEST_F(SimulatorTest, CustomerDepositsReachTheCallbackFromAnotherThread) {
    const std::int64_t before = TotalOre(Money());
    ASSERT_TRUE(LogIn());
    ASSERT_TRUE(CustomerDone());

    // Holding the lock stops RecordDeposit from adding entries while the texts and threads vectors
    // are read side by side.
    std::lock_guard hold(gDeposits.lock);
    ASSERT_GE(gDeposits.texts.size(), 5u);
    std::int64_t previous = 0;
    // Each text is a running total, e.g. "5,00" then "15,00" gives 500 then 1500 ore; OreFromText
    // returns -1 for any other form, which fails the non-decreasing check against the starting
    // previous of 0.
    for (std::size_t i = 0; i < gDeposits.texts.size(); ++i) {
        const std::int64_t ore = OreFromText(gDeposits.texts[i]);
        EXPECT_GE(ore, previous) << "running amount went down at " << i;
        EXPECT_NE(gDeposits.threads[i], GetCurrentThreadId());
        previous = ore;
    }
    EXPECT_GT(previous, 0);
    EXPECT_EQ(Status(), L"Inbetalt " + gDeposits.texts.back() + L" kr");
    // The report total must grow by exactly the last running amount, which ties the callback's
    // texts to the unit counts.
    EXPECT_EQ(TotalOre(Money()), before + previous) << "deposits did not reach the units";
}

TEST_F(SimulatorTest, PaymentKeepsThePriceAndChangeGoesOutOnce) {
    struct Case {
        std::int64_t priceOre;
        bool underpaid;
    };
    // The customer's deposit is at least 5 kr and far below 100 000 kr.
    const Case cases[] = {{100, false}, {10'000'000, true}, {0, false}};
    // The cases share one DLL: the first logs in, later ones start a new sale with reBegin_, and
    // before is taken afresh so each case measures only its own sale.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priceOre);
        const std::int64_t before = TotalOre(Money());
        ASSERT_TRUE(&c == cases ? LogIn() : reBegin_() != 0);
        ASSERT_TRUE(CustomerDone());
        const std::int64_t deposited = OreFromText(gDeposits.Last());

        // The price is passed multiplied by 100, so the first case passes 10000.
        finishPayment_(c.priceOre * 100, 0);
        const std::wstring paid = Status();
        EXPECT_EQ(paid.rfind(L"Betalt ", 0), 0u) << "status " << paid.size();
        EXPECT_EQ(paid.find(L"saknas") != std::wstring::npos, c.underpaid);

        finishChange_();
        // An underpaid sale keeps the whole deposit; otherwise only the price stays and the rest
        // goes out as change, so a price of 0 leaves the total where it began.
        const std::int64_t kept = c.underpaid ? deposited : c.priceOre;
        EXPECT_EQ(TotalOre(Money()), before + kept);
        finishChange_();
        EXPECT_EQ(TotalOre(Money()), before + kept) << "change paid twice";
    }
}

// With no settings the report has two sections, coins then notes, and a unit shows level E exactly
// when its count is 0.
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

    // Load reloads the DLL with a jam list that has a space and is out of order; both 2000 and 100
    // turn X, the 200 coin does not, and the jammed note keeps its count.
    Load({{L"MURROTOLVANE_JAM", L"2000, 100"}});
    const Report jammed = Money();
    ASSERT_EQ(jammed.size(), 2u);
    EXPECT_EQ(jammed[0][0].level, L'X');
    EXPECT_EQ(jammed[1][0].level, L'X');
    EXPECT_NE(jammed[0][1].level, L'X');
    EXPECT_EQ(jammed[1][0].count, report[1][0].count);
}

// RecordDeposit sleeps delayMs inside the callback, so Status and Money must return within 1000 ms
// while the first delivery is still in its 2000 ms sleep.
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
    // The callback is handed over again after the two early frees, before the login that starts
    // the customer.
    getCallBack_(&RecordDeposit);
    ASSERT_TRUE(LogIn());
    ASSERT_TRUE(WaitUntil([] { return gDeposits.count > 0; }, kCustomerTimeout));
    free_();
    // The count is read after the first free with the customer running; 1500 ms later it must not
    // have moved, and the DLL must then unload.
    const int seen = gDeposits.count;
    free_();
    Sleep(1500);
    EXPECT_EQ(gDeposits.count, seen) << "callback after PelvarFree";
    EXPECT_TRUE(dll_->Unload());
}

// Unload without free_ must fail while the customer and pipe threads run; the module stays mapped
// and answering until free_ lets a second load unload it.
TEST_F(SimulatorTest, UnloadWithoutFreeKeepsTheDllUntilFree) {
    ASSERT_TRUE(LogIn());
    ASSERT_TRUE(WaitUntil([] { return gDeposits.count > 0; }, kCustomerTimeout));
    // The customer and the control pipe hold the DLL: unmapping it under
    // them would crash the host.
    EXPECT_FALSE(dll_->Unload()) << "unmapped under the running threads";
    Sleep(4000);
    ASSERT_TRUE(dll_->Mapped());
    EXPECT_FALSE(Status().empty()) << "the DLL stopped working when it was let go";
    // The next host to load it finds the same simulator and can end it.
    Library again(dll_->Path());
    // Matching GetModuleHandleW shows the second load gets the module already in the process, not
    // a new copy.
    ASSERT_EQ(again.Get(), GetModuleHandleW(dll_->Path().c_str()));
    free_();
    EXPECT_TRUE(again.Unload()) << "still mapped after PelvarFree";
}

TEST_F(SimulatorTest, FaultSettingMakesTheNamedExportsFault) {
    struct Case {
        const wchar_t* setting;
        bool statusFaults;
        bool moneyFaults;
        bool paymentFaults;
    };
    // The setting is a comma list matched without regard to case or surrounding spaces, as the
    // second case shows; the third shows a name must match whole, so neither a longer name nor a
    // prefix faults anything.
    const Case cases[] = {
        {L"PelvarGetOverallStatus", true, false, false},
        {L" pelvarfinishpayment ,PelvarGetMoneyStatus", false, true, true},
        {L"PelvarGetOverallStatusX,Pelvar", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.setting, c.setting + wcslen(c.setting)));
        Load({{L"MURROTOLVANE_FAULT", c.setting}});
        const FaultReport status = RunCatchingFault([&] { Status(); });
        const FaultReport money = RunCatchingFault([&] {
            ReceivedBstr text;
            moneyStatus_(text.Out());
        });
        // This payment is made with no login in every case, so it never starts a sale.
        const FaultReport payment = RunCatchingFault([&] { finishPayment_(10000, 0); });
        EXPECT_EQ(status.faulted, c.statusFaults);
        EXPECT_EQ(money.faulted, c.moneyFaults);
        EXPECT_EQ(payment.faulted, c.paymentFaults);
        for (const FaultReport& r : {status, money, payment}) {
            // On a native access violation the fault must be a write to address 0.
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
    // A fault leaves no lock behind; the last payment, made while logged
    // out, says why it did nothing.
    EXPECT_EQ(Status(), L"Ingen \u00f6ppen f\u00f6rs\u00e4ljning, betalningen gjordes inte");
}

} // namespace
