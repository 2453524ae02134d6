/*
 * Implements the sale state machine that Sale declares. Each method checks offline first, then the
 * phase, and then either moves the phase and money fields or records a Refusal for Status to
 * report. Open resets the per-sale amounts for LogIn and ReBegin. FinishPayment fixes price and
 * changeDue from what was deposited, and FinishChange then pays that change through
 * MoneyStore::PayOut, so in each sale the payment must come before the change. Status reads the
 * same fields: offline wins over a refusal, and a refusal wins over the phase.
 */
#include "Sale.h"

namespace sim {

bool OpenForPieces(Phase phase) {
    // AmountRefused is left out: after a negative amount the sale waits for a payment but takes no
    // more pieces.
    return phase == Phase::LoggedIn || phase == Phase::Selling || phase == Phase::Deposited;
}

std::wstring KronorText(Ore amount) {
    return FormatKronor(amount) + L" kr";
}

// Clears the refusal and the sale's amounts but keeps lastPaid, lastChange and refusedAmount,
// which describe earlier calls.
void Sale::Open(Phase opened) {
    phase = opened;
    refusal = Refusal::None;
    deposited = 0;
    price = 0;
    changeDue = 0;
    changePaid = 0;
}

bool Sale::LogIn(bool argumentsGiven) {
    if (offline) {
        return false;
    }
    if (!argumentsGiven) {
        phase = Phase::LoginRefused;
        // Clearing the refusal lets Status show the refused log-in instead of an older refusal
        // text.
        refusal = Refusal::None;
        return false;
    }
    Open(Phase::LoggedIn);
    return true;
}

void Sale::LogOut() {
    phase = Phase::LoggedOut;
    refusal = Refusal::None;
}

bool Sale::ReBegin() {
    if (offline || phase == Phase::LoggedOut || phase == Phase::LoginRefused) {
        return false;
    }
    // What an unpaid sale took stays in the units, as a real unit keeps it.
    Open(Phase::Selling);
    return true;
}

void Sale::CustomerDone() {
    if (phase == Phase::LoggedIn || phase == Phase::Selling) {
        phase = Phase::Deposited;
    }
}

bool Sale::FinishPayment(std::int64_t tenThousandths) {
    if (offline) {
        return false;
    }
    switch (phase) {
    case Phase::LoggedOut:
    case Phase::LoginRefused:
        refusal = Refusal::PaymentNoSale;
        return false;
    case Phase::Paid:
        refusal = Refusal::PaymentPaid;
        return false;
    case Phase::ChangePaid:
        refusal = Refusal::PaymentClosed;
        return false;
    default:
        break;
    }
    // Every accepted payment clears a refusal left by an earlier call.
    refusal = Refusal::None;
    // Ten-thousandths of a krona to hundredths, half away from zero. Split
    // first: adding the half before dividing would overflow near the 64-bit
    // limits.
    const std::int64_t rest = tenThousandths % 100;
    // Example: 1234550 splits into 12345 and rest 50, giving 12346. -1234550 splits into -12345
    // and rest -50, giving -12346. 1234549 stays 12345.
    const Ore amount = tenThousandths / 100 + (rest >= 50) - (rest <= -50);
    if (amount < 0) {
        refusedAmount = amount;
        phase = Phase::AmountRefused;
        // true although nothing was paid. AmountRefused falls to the default case above, so a
        // later FinishPayment is still taken.
        return true;
    }
    price = amount;
    lastPaid = amount;
    // A deposit below the price leaves no change, and Status then shows what is missing. Example:
    // deposited 20000 and amount 15600 give changeDue 4400.
    changeDue = deposited > amount ? deposited - amount : 0;
    changePaid = 0;
    phase = Phase::Paid;
    return true;
}

Ore Sale::FinishChange(MoneyStore& money, const JamSet& jammed) {
    if (offline) {
        return 0;
    }
    if (phase != Phase::Paid) {
        // The refusal tells whether the change was already paid, no sale is open, or the sale has
        // no payment yet.
        refusal = phase == Phase::ChangePaid ? Refusal::ChangePaid
                  : phase == Phase::LoggedOut || phase == Phase::LoginRefused
                      ? Refusal::ChangeNoSale
                      : Refusal::ChangeUnpaid;
        lastChange = 0;
        return 0;
    }
    refusal = Refusal::None;
    // PayOut can return less than changeDue when units are empty or jammed; Status then reports
    // the part that could not be paid.
    changePaid = money.PayOut(changeDue, jammed);
    lastChange = changePaid;
    phase = Phase::ChangePaid;
    return changePaid;
}

std::wstring Sale::Status() const {
    if (offline) {
        return L"Ingen kontakt med enheten";
    }
    // A refusal shows until the next payment or change clears it, or until LogIn, LogOut or
    // ReBegin resets it.
    switch (refusal) {
    case Refusal::None:
        break;
    case Refusal::PaymentNoSale:
        return L"Ingen \u00f6ppen f\u00f6rs\u00e4ljning, betalningen gjordes inte";
    case Refusal::PaymentPaid:
        return L"Redan betalt " + KronorText(price) + L", betalningen gjordes inte";
    case Refusal::PaymentClosed:
        return L"F\u00f6rs\u00e4ljningen \u00e4r avslutad, betalningen gjordes inte";
    case Refusal::ChangeNoSale:
        return L"Ingen \u00f6ppen f\u00f6rs\u00e4ljning, ingen v\u00e4xel utbetald";
    case Refusal::ChangeUnpaid:
        return L"Ingen betalning gjord, ingen v\u00e4xel utbetald";
    case Refusal::ChangePaid:
        return L"V\u00e4xeln \u00e4r redan utbetald, ingen v\u00e4xel utbetald";
    }
    const std::wstring paidIn = deposited > 0 ? L", inbetalt " + KronorText(deposited) : L"";
    switch (phase) {
    case Phase::LoggedOut:
        return L"Utloggad";
    case Phase::LoginRefused:
        return L"Inloggning nekad";
    case Phase::LoggedIn:
        return L"Inloggad" + paidIn;
    case Phase::Selling:
        return L"F\u00f6rs\u00e4ljning p\u00e5g\u00e5r" + paidIn;
    case Phase::Deposited:
        return L"Inbetalt " + KronorText(deposited);
    case Phase::Paid:
        // A payment above the deposit leaves the sale short rather than refused.
        if (deposited < price) {
            return L"Betalt " + KronorText(price) + L", " + KronorText(price - deposited) +
                   L" saknas";
        }
        return L"Betalt " + KronorText(price) + L", v\u00e4xel " + KronorText(changeDue);
    case Phase::ChangePaid:
        if (changeDue == 0) {
            return L"Ingen v\u00e4xel";
        }
        if (changePaid < changeDue) {
            return L"V\u00e4xel " + KronorText(changePaid) + L" utbetald, " +
                   KronorText(changeDue - changePaid) + L" kunde inte betalas ut";
        }
        return L"V\u00e4xel " + KronorText(changePaid) + L" utbetald";
    case Phase::AmountRefused:
        return L"Belopp nekat: " + KronorText(refusedAmount);
    }
    // Reached only for a value outside the declared phases.
    return {};
}

} // namespace sim
