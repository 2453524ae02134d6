// The rules of a sale, as the phase table in simulator/README.md gives them:
// every export in every phase, its result, the status text after it and the
// money it moved. Portable, run natively and under Wine.
#include <gtest/gtest.h>

#include <string>

#include "simulator/scenario/Sale.h"

namespace {

using sim::Ore;
using sim::Sale;

// The phases of the table, each reached as a host reaches it: 45 kr handed
// in where a sale is open, a payment of 30 kr where one was made.
enum class From {
    LoggedOut,
    LoginRefused,
    LoggedIn,
    Selling,
    Deposited,
    Paid,
    ChangePaid,
    // Reached by a payment of -1,00 kr once the customer is done, which the sale refuses with
    // "Belopp nekat".
    AmountRefused,
    // The Deposited phase with the unit's offline flag set.
    Offline,
};
// One act per export. LogInEmpty is a log-in that fails, Pay30 a payment of 30 kr, and Piece20 a
// 20 kr note handed in.
enum class Act { LogIn, LogInEmpty, LogOut, ReBegin, Pay30, Change, Piece20 };
// None stands for exports that return nothing, Change and LogOut among them.
enum class Result { Yes, No, None };

// Sum of value times count over all kUnitCount units, in hundredths. The table compares it before
// and after an act to get the money moved.
Ore Total(const sim::MoneyStore& money) {
    Ore total = 0;
    for (std::size_t i = 0; i < sim::kUnitCount; ++i) {
        total += money.At(i).value * money.Count(i);
    }
    return total;
}

// The state a host's unit holds: the sale, the money in its units and the set of jammed units,
// which starts empty through value-initialisation.
struct Unit {
    Sale sale;
    sim::MoneyStore money;
    sim::JamSet jammed{};

    // 2000 + 2000 + 500 = 4500 hundredths, the 45 kr every phase after log-in carries.
    void HandFortyFive() {
        Hand(2000);
        Hand(2000);
        Hand(500);
    }
    // The sale is asked first, and the || stops early, so a closed sale never touches the money
    // store; a piece the store refuses is not taken by the sale either.
    bool Hand(Ore value) {
        if (!sale.TakesPieces() || !money.Accept(value, jammed)) {
            return false;
        }
        sale.Take(value);
        return true;
    }
    // Builds each phase from a fresh logged-out unit. LoggedIn and Selling differ only in the
    // ReBegin before the 45 kr; both stop before CustomerDone, so pieces are still taken.
    void Reach(From from) {
        if (from == From::LoggedOut) {
            return;
        }
        if (from == From::LoginRefused) {
            sale.LogIn(false);
            return;
        }
        sale.LogIn(true);
        if (from == From::Selling) {
            sale.ReBegin();
        }
        HandFortyFive();
        if (from == From::LoggedIn || from == From::Selling) {
            return;
        }
        sale.CustomerDone();
        // Offline is set only after the customer is done, so that phase holds the Deposited sale
        // with contact lost.
        sale.offline = from == From::Offline;
        if (from == From::Paid || from == From::ChangePaid) {
            // The payment argument is 100 times the amount in hundredths: 30 kr is 3000 hundredths
            // and is passed as 300000.
            sale.FinishPayment(3000 * 100);
        }
        if (from == From::ChangePaid) {
            sale.FinishChange(money, jammed);
        }
        if (from == From::AmountRefused) {
            // -1,00 kr is -100 hundredths and is passed as -10000; the refusal shows in the status
            // as "Belopp nekat: -1,00 kr".
            sale.FinishPayment(-100 * 100);
        }
    }
    // Runs one act on the unit as it stands and turns a bool result into Yes or No.
    Result Do(Act act) {
        switch (act) {
        case Act::LogIn:
            return sale.LogIn(true) ? Result::Yes : Result::No;
        case Act::LogInEmpty:
            return sale.LogIn(false) ? Result::Yes : Result::No;
        case Act::LogOut:
            sale.LogOut();
            return Result::None;
        case Act::ReBegin:
            return sale.ReBegin() ? Result::Yes : Result::No;
        case Act::Pay30:
            // Whether the payment was taken in an open sale, which ends the
            // customer's feeding; the export itself returns nothing.
            return sale.FinishPayment(3000 * 100) ? Result::Yes : Result::No;
        case Act::Change:
            sale.FinishChange(money, jammed);
            return Result::None;
        case Act::Piece20:
            return Hand(2000) ? Result::Yes : Result::No;
        }
        // Reached only by a value outside the listed acts.
        return Result::None;
    }
};

// Each row gives the phase, the act, the result, the money moved into the units and the status
// text afterwards.
TEST(SaleRules, EveryExportInEveryPhase) {
    struct Case {
        From from;
        Act act;
        Result result;
        // Negative when money leaves: from Paid, Change pays out 45 - 30 = 15 kr, which is -1500.
        Ore moved; // into the units, hundredths
        const wchar_t* status;
    };
    const Case cases[] = {
        {From::LoggedOut, Act::LogIn, Result::Yes, 0, L"Inloggad"},
        {From::LoggedOut, Act::LogInEmpty, Result::No, 0, L"Inloggning nekad"},
        {From::LoggedOut, Act::LogOut, Result::None, 0, L"Utloggad"},
        {From::LoggedOut, Act::ReBegin, Result::No, 0, L"Utloggad"},
        {From::LoggedOut, Act::Pay30, Result::No, 0,
         L"Ingen \u00f6ppen f\u00f6rs\u00e4ljning, betalningen gjordes inte"},
        {From::LoggedOut, Act::Change, Result::None, 0,
         L"Ingen \u00f6ppen f\u00f6rs\u00e4ljning, ingen v\u00e4xel utbetald"},
        {From::LoggedOut, Act::Piece20, Result::No, 0, L"Utloggad"},
        {From::LoginRefused, Act::LogIn, Result::Yes, 0, L"Inloggad"},
        {From::LoginRefused, Act::LogInEmpty, Result::No, 0, L"Inloggning nekad"},
        {From::LoginRefused, Act::LogOut, Result::None, 0, L"Utloggad"},
        {From::LoginRefused, Act::ReBegin, Result::No, 0, L"Inloggning nekad"},
        {From::LoginRefused, Act::Pay30, Result::No, 0,
         L"Ingen \u00f6ppen f\u00f6rs\u00e4ljning, betalningen gjordes inte"},
        {From::LoginRefused, Act::Change, Result::None, 0,
         L"Ingen \u00f6ppen f\u00f6rs\u00e4ljning, ingen v\u00e4xel utbetald"},
        {From::LoginRefused, Act::Piece20, Result::No, 0, L"Inloggning nekad"},
        {From::LoggedIn, Act::LogIn, Result::Yes, 0, L"Inloggad"},
        {From::LoggedIn, Act::LogInEmpty, Result::No, 0, L"Inloggning nekad"},
        {From::LoggedIn, Act::LogOut, Result::None, 0, L"Utloggad"},
        {From::LoggedIn, Act::ReBegin, Result::Yes, 0, L"F\u00f6rs\u00e4ljning p\u00e5g\u00e5r"},
        {From::LoggedIn, Act::Pay30, Result::Yes, 0, L"Betalt 30,00 kr, v\u00e4xel 15,00 kr"},
        {From::LoggedIn, Act::Change, Result::None, 0,
         L"Ingen betalning gjord, ingen v\u00e4xel utbetald"},
        {From::LoggedIn, Act::Piece20, Result::Yes, 2000, L"Inloggad, inbetalt 65,00 kr"},
        {From::Selling, Act::LogIn, Result::Yes, 0, L"Inloggad"},
        {From::Selling, Act::LogInEmpty, Result::No, 0, L"Inloggning nekad"},
        {From::Selling, Act::LogOut, Result::None, 0, L"Utloggad"},
        {From::Selling, Act::ReBegin, Result::Yes, 0, L"F\u00f6rs\u00e4ljning p\u00e5g\u00e5r"},
        {From::Selling, Act::Pay30, Result::Yes, 0, L"Betalt 30,00 kr, v\u00e4xel 15,00 kr"},
        {From::Selling, Act::Change, Result::None, 0,
         L"Ingen betalning gjord, ingen v\u00e4xel utbetald"},
        {From::Selling, Act::Piece20, Result::Yes, 2000,
         L"F\u00f6rs\u00e4ljning p\u00e5g\u00e5r, inbetalt 65,00 kr"},
        {From::Deposited, Act::LogIn, Result::Yes, 0, L"Inloggad"},
        {From::Deposited, Act::LogInEmpty, Result::No, 0, L"Inloggning nekad"},
        {From::Deposited, Act::LogOut, Result::None, 0, L"Utloggad"},
        {From::Deposited, Act::ReBegin, Result::Yes, 0, L"F\u00f6rs\u00e4ljning p\u00e5g\u00e5r"},
        {From::Deposited, Act::Pay30, Result::Yes, 0, L"Betalt 30,00 kr, v\u00e4xel 15,00 kr"},
        {From::Deposited, Act::Change, Result::None, 0,
         L"Ingen betalning gjord, ingen v\u00e4xel utbetald"},
        {From::Deposited, Act::Piece20, Result::Yes, 2000, L"Inbetalt 65,00 kr"},
        {From::Paid, Act::LogIn, Result::Yes, 0, L"Inloggad"},
        {From::Paid, Act::LogInEmpty, Result::No, 0, L"Inloggning nekad"},
        {From::Paid, Act::LogOut, Result::None, 0, L"Utloggad"},
        {From::Paid, Act::ReBegin, Result::Yes, 0, L"F\u00f6rs\u00e4ljning p\u00e5g\u00e5r"},
        {From::Paid, Act::Pay30, Result::No, 0, L"Redan betalt 30,00 kr, betalningen gjordes inte"},
        {From::Paid, Act::Change, Result::None, -1500, L"V\u00e4xel 15,00 kr utbetald"},
        {From::Paid, Act::Piece20, Result::No, 0, L"Betalt 30,00 kr, v\u00e4xel 15,00 kr"},
        {From::ChangePaid, Act::LogIn, Result::Yes, 0, L"Inloggad"},
        {From::ChangePaid, Act::LogInEmpty, Result::No, 0, L"Inloggning nekad"},
        {From::ChangePaid, Act::LogOut, Result::None, 0, L"Utloggad"},
        {From::ChangePaid, Act::ReBegin, Result::Yes, 0, L"F\u00f6rs\u00e4ljning p\u00e5g\u00e5r"},
        {From::ChangePaid, Act::Pay30, Result::No, 0,
         L"F\u00f6rs\u00e4ljningen \u00e4r avslutad, betalningen gjordes inte"},
        {From::ChangePaid, Act::Change, Result::None, 0,
         L"V\u00e4xeln \u00e4r redan utbetald, ingen v\u00e4xel utbetald"},
        {From::ChangePaid, Act::Piece20, Result::No, 0, L"V\u00e4xel 15,00 kr utbetald"},
        {From::AmountRefused, Act::LogIn, Result::Yes, 0, L"Inloggad"},
        {From::AmountRefused, Act::LogInEmpty, Result::No, 0, L"Inloggning nekad"},
        {From::AmountRefused, Act::LogOut, Result::None, 0, L"Utloggad"},
        {From::AmountRefused, Act::ReBegin, Result::Yes, 0,
         L"F\u00f6rs\u00e4ljning p\u00e5g\u00e5r"},
        {From::AmountRefused, Act::Pay30, Result::Yes, 0, L"Betalt 30,00 kr, v\u00e4xel 15,00 kr"},
        {From::AmountRefused, Act::Change, Result::None, 0,
         L"Ingen betalning gjord, ingen v\u00e4xel utbetald"},
        {From::AmountRefused, Act::Piece20, Result::No, 0, L"Belopp nekat: -1,00 kr"},
        {From::Offline, Act::LogIn, Result::No, 0, L"Ingen kontakt med enheten"},
        {From::Offline, Act::LogInEmpty, Result::No, 0, L"Ingen kontakt med enheten"},
        {From::Offline, Act::LogOut, Result::None, 0, L"Ingen kontakt med enheten"},
        {From::Offline, Act::ReBegin, Result::No, 0, L"Ingen kontakt med enheten"},
        {From::Offline, Act::Pay30, Result::No, 0, L"Ingen kontakt med enheten"},
        {From::Offline, Act::Change, Result::None, 0, L"Ingen kontakt med enheten"},
        {From::Offline, Act::Piece20, Result::No, 0, L"Ingen kontakt med enheten"},
    };
    // Each row gets a new Unit, so no row sees money or sale state left by another.
    for (const Case& c : cases) {
        // The enum values are printed as numbers, which shows the failing row even though the
        // checks are made in a loop.
        SCOPED_TRACE(testing::Message() << "phase " << static_cast<int>(c.from) << ", action "
                                        << static_cast<int>(c.act));
        Unit unit;
        unit.Reach(c.from);
        const Ore before = Total(unit.money);
        EXPECT_EQ(unit.Do(c.act), c.result);
        EXPECT_EQ(Total(unit.money) - before, c.moved);
        EXPECT_EQ(unit.sale.Status(), c.status);
    }
}

// One 200 kr deposit, price 100, two rounds of payment and change: the
// change goes out once, and what the units gained is the price.
TEST(SaleRules, ChangeIsPaidOncePerSale) {
    Unit unit;
    // Logged in but without ReBegin; Hand works because a logged-in sale takes pieces.
    unit.sale.LogIn(true);
    const Ore start = Total(unit.money);
    // A 200 kr note, 20000 hundredths.
    ASSERT_TRUE(unit.Hand(20000));
    unit.sale.FinishPayment(10000 * 100);
    // Price 100 kr against 200 kr handed in, so the first change is 10000 hundredths.
    EXPECT_EQ(unit.sale.FinishChange(unit.money, unit.jammed), 10000);
    // With the change paid out the sale is closed, and a second payment is refused.
    EXPECT_FALSE(unit.sale.FinishPayment(10000 * 100));
    // The second change call pays nothing and resets lastChange to 0.
    EXPECT_EQ(unit.sale.FinishChange(unit.money, unit.jammed), 0);
    EXPECT_EQ(unit.sale.lastChange, 0);
    // The units gained 20000 in and lost 10000 out, a net gain equal to the price.
    EXPECT_EQ(Total(unit.money), start + 10000);
    // One 100 kr piece paid out leaves 19 in that unit; a second payout would leave 18.
    EXPECT_EQ(unit.money.Count(6), 19) << "the 100 kr unit paid out twice";
}

// Many sales in a row, some paid or changed twice: what the units hold is
// what they held, plus every piece taken, less the change paid out, and no
// sale paid out more than it was due.
TEST(SaleRules, MoneyAddsUpOverManySales) {
    // One unit serves all 200 sales, so counts and jams carry over from each sale to the next.
    Unit unit;
    const Ore start = Total(unit.money);
    Ore in = 0;
    Ore out = 0;
    unit.sale.LogIn(true);
    for (int sale = 0; sale < 200; ++sale) {
        // The first sale runs in the logged-in phase; each later one opens with ReBegin, which
        // must succeed after a change.
        if (sale > 0) {
            ASSERT_TRUE(unit.sale.ReBegin());
        }
        // 20 kr, 5 kr and then 2 kr or 10 kr by parity; only pieces the unit accepted are added to
        // in.
        for (Ore piece : {Ore{2000}, Ore{500}, sale % 2 ? Ore{200} : Ore{1000}}) {
            in += unit.Hand(piece) ? piece : 0;
        }
        // Prices run from 0 to 29 kr in steps of 1 kr, so a price of 0 occurs every 30 sales.
        const Ore price = 100 * (sale % 30);
        // One to three rounds of payment and change; only the first round may pay anything.
        for (int round = 0; round < 1 + sale % 3; ++round) {
            unit.sale.FinishPayment(price * 100);
            const Ore paid = unit.sale.FinishChange(unit.money, unit.jammed);
            // changeDue is read after the call, so it bounds what this sale had due; later rounds
            // must pay 0.
            EXPECT_LE(paid, round == 0 ? unit.sale.changeDue : 0) << "sale " << sale;
            out += paid;
        }
    }
    // Conservation over all 200 sales: the units hold the start plus every accepted piece less all
    // change paid out.
    EXPECT_EQ(Total(unit.money), start + in - out);
    EXPECT_GT(out, 0);
}

} // namespace
