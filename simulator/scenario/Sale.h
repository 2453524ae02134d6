#pragma once
// The rules of a sale at the simulated unit: what each export does in each
// phase, what the status text says and what money moves. A sale is pieces
// in, one payment, one change; a payment or change outside an open sale pays
// nothing and the status says why. Portable, so that the rules are tested
// natively as the one table simulator/README.md shows; the simulator calls
// these under its lock and adds the customer's thread around them.
#include <cstdint>
#include <string>

#include "simulator/scenario/CashUnit.h"

namespace sim {

enum class Phase {
    LoggedOut,
    LoginRefused,
    LoggedIn,      // the log-in opened the first sale; the customer may be feeding money
    Selling,       // a new sale is open; the customer may be feeding money
    Deposited,     // the customer is done, the payment is due
    Paid,          // the sale amount is known, change is due
    ChangePaid,    // the sale is closed
    AmountRefused, // a negative amount was refused; the sale waits for a payment
};

// Why the last payment or change did nothing; shown until the next change.
enum class Refusal {
    None,
    PaymentNoSale, // logged out, or the log-in was refused
    PaymentPaid,   // the sale has had its payment
    PaymentClosed, // the sale's change was paid
    ChangeNoSale,
    ChangeUnpaid,
    ChangePaid,
};

// A sale open, waiting for its payment: pieces may come in.
bool OpenForPieces(Phase phase);

class Sale {
public:
    // true when the log-in was accepted: it opens a sale, whose customer the
    // caller starts. Empty arguments are refused; offline nothing changes.
    bool LogIn(bool argumentsGiven);
    void LogOut();
    // true when a new sale is open: after any log-in that was accepted.
    bool ReBegin();
    // The customer has stopped handing in.
    void CustomerDone();
    bool TakesPieces() const { return !offline && OpenForPieces(phase); }
    void Take(Ore value) { deposited += value; }
    // true when the payment was taken (or its negative amount refused) in an
    // open sale, which ends the customer's feeding.
    bool FinishPayment(std::int64_t tenThousandths);
    // Pays the change due out of money, once per sale; returns what moved.
    Ore FinishChange(MoneyStore& money, const JamSet& jammed);
    std::wstring Status() const;

    Phase phase = Phase::LoggedOut;
    bool offline = false;
    Refusal refusal = Refusal::None;
    Ore deposited = 0;
    Ore price = 0;
    Ore changeDue = 0;
    Ore changePaid = 0;
    Ore refusedAmount = 0;
    Ore lastPaid = 0;   // the last payment taken
    Ore lastChange = 0; // what the last PelvarFinishChange paid out, 0 when it paid nothing

private:
    void Open(Phase opened);
};

// "156,00 kr", as the status text and the panel show an amount.
std::wstring KronorText(Ore amount);

} // namespace sim
