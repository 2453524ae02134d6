#include "simulator/Machine.h"

#include "driver/DriverExports.h"
#include "helpers/Ansi.h"
#include "simulator/StateFile.h"
#include "simulator/scenario/UnitState.h"

using sim::Ore;

Machine gMachine;

namespace {

// The longest an await waits, whatever the speed: a host that never makes
// the call must fail the scenario, not hang it.
constexpr unsigned kAwaitLimitMs = 30'000;

std::wstring Kronor(Ore amount) {
    return sim::FormatKronor(amount) + L" kr";
}

std::string Amount(Ore amount) {
    return std::to_string(amount);
}

bool TakesPieces(Phase phase) {
    return phase == Phase::LoggedIn || phase == Phase::Selling || phase == Phase::Deposited;
}

std::size_t UnitIndex(Ore value) {
    std::size_t index = 0;
    sim::FindUnit(value, index);
    return index;
}

// The new total to the host's callback, as a real unit announces a piece.
// The lock is let go meanwhile: the callback may take its time or call an
// export, and the host's exports must not wait for it. The caller looks again
// at what may have changed (a PelvarFree, a new session) once it is back.
void AnnounceDeposit(Machine& m, Hold& hold) {
    const DriverString amount(sim::FormatKronor(m.deposited));
    const pelvar::DepositCallback callback = m.callback;
    hold.Release();
    if (callback) {
        callback(amount.Get());
    }
    hold.Acquire();
}

DWORD WINAPI WorkerMain(void* module) {
    try {
        PlayCustomers(gMachine);
    } catch (...) {
        // Out of memory in a status text: the customer stops, the host goes on.
        Hold hold(gMachine.lock);
        gMachine.workerRunning = false;
    }
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

StepOutcome Insert(Machine& m, const sim::Step& step, unsigned freeCount) {
    Hold hold(m.lock);
    std::int64_t taken = 0;
    std::int64_t handed = 0;
    for (std::int64_t n = 0; n < step.number; ++n) {
        if (m.offline) {
            return {true, "taken " + std::to_string(taken) + " of " + std::to_string(step.number) +
                              ": the unit is offline"};
        }
        if (!TakesPieces(m.phase)) {
            return {true, "taken " + std::to_string(taken) + " of " + std::to_string(step.number) +
                              ": no sale open"};
        }
        if (m.money.Accept(step.value, m.jammed)) {
            m.deposited += step.value;
            ++taken;
            SaveState(m);
        } else {
            ++handed;
        }
        AnnounceDeposit(m, hold);
        if (m.freeCount != freeCount) {
            return {false, "taken " + std::to_string(taken) + ", then PelvarFree"};
        }
    }
    std::string detail = "taken " + std::to_string(taken) + " of " + std::to_string(step.number);
    if (handed > 0) {
        detail += ", " + std::to_string(handed) + " handed back";
    }
    return {true, detail + ", inserted " + Amount(m.deposited)};
}

StepOutcome Await(Machine& m, const sim::Step& step, unsigned freeCount) {
    Hold hold(m.lock);
    const std::size_t i = static_cast<std::size_t>(step.exp);
    const std::uint64_t target =
        step.hasNumber ? static_cast<std::uint64_t>(step.number) : m.returns[i] + 1;
    WaitUnless(m, kAwaitLimitMs,
               [&] { return m.returns[i] >= target || m.freeCount != freeCount; });
    const std::string counts = std::string(sim::ExportName(step.exp)) + " returned " +
                               std::to_string(m.returns[i]) + " times";
    if (m.returns[i] >= target) {
        return {true, counts};
    }
    return {false, counts + " of " + std::to_string(target) +
                       (m.freeCount != freeCount ? " when PelvarFree came" : " within 30 s")};
}

StepOutcome Check(bool held, std::string found) {
    return {held, held ? std::string() : "found " + found};
}

} // namespace

bool StartDllThread(LPTHREAD_START_ROUTINE main, OwnedHandle& thread, DWORD* id) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&StartDllThread), &self)) {
        return false;
    }
    OwnedHandle started(CreateThread(nullptr, 0, main, self, 0, id));
    if (!started) {
        FreeLibrary(self);
        return false;
    }
    thread = std::move(started);
    return true;
}

std::wstring StatusText(const Machine& m) {
    if (!m.scenarioError.empty()) {
        return m.scenarioError;
    }
    if (!m.notice.empty()) {
        return m.notice;
    }
    if (m.offline) {
        return L"Ingen kontakt med enheten";
    }
    const std::wstring paidIn = m.deposited > 0 ? L", inbetalt " + Kronor(m.deposited) : L"";
    switch (m.phase) {
    case Phase::LoggedOut:
        return L"Utloggad";
    case Phase::LoginRefused:
        return L"Inloggning nekad";
    case Phase::LoggedIn:
        return L"Inloggad" + paidIn;
    case Phase::Selling:
        return L"F\u00f6rs\u00e4ljning p\u00e5g\u00e5r" + paidIn;
    case Phase::Deposited:
        return L"Inbetalt " + Kronor(m.deposited);
    case Phase::Paid:
        if (m.deposited < m.price) {
            return L"Betalt " + Kronor(m.price) + L", " + Kronor(m.price - m.deposited) +
                   L" saknas";
        }
        return L"Betalt " + Kronor(m.price) + L", v\u00e4xel " + Kronor(m.changeDue);
    case Phase::ChangePaid:
        if (m.changeDue == 0) {
            return L"Ingen v\u00e4xel";
        }
        if (m.changePaid < m.changeDue) {
            return L"V\u00e4xel " + Kronor(m.changePaid) + L" utbetald, " +
                   Kronor(m.changeDue - m.changePaid) + L" kunde inte betalas ut";
        }
        return L"V\u00e4xel " + Kronor(m.changePaid) + L" utbetald";
    case Phase::AmountRefused:
        return L"Belopp nekat: " + Kronor(m.refusedAmount);
    }
    return {};
}

void StopCustomer(Machine& m) {
    if (m.customerActive) {
        m.customerActive = false;
        if (m.phase == Phase::LoggedIn || m.phase == Phase::Selling) {
            m.phase = Phase::Deposited;
        }
    }
    ++m.session;
    WakeAllConditionVariable(&m.wake);
}

bool SaleOpen(Phase phase) {
    return phase != Phase::LoggedOut && phase != Phase::LoginRefused;
}

void StartCustomer(Machine& m, Phase phase) {
    m.phase = phase;
    m.deposited = 0;
    m.price = 0;
    m.changeDue = 0;
    m.changePaid = 0;
    ++m.sales;
    ++m.session;
    WakeAllConditionVariable(&m.wake);
    if (m.manualCustomer) {
        // No customer: pieces come only from insert steps.
        m.customerActive = false;
        return;
    }
    m.customerActive = true;
    if (m.workerRunning) {
        return;
    }
    DWORD id = 0;
    if (!StartDllThread(&WorkerMain, m.worker, &id)) {
        m.customerActive = false;
        return;
    }
    m.workerId = id;
    m.workerRunning = true;
}

void SaveState(Machine& m) {
    if (!m.settings.state.empty()) {
        SaveStateFile(m.settings.state, sim::FormatUnitState(m.money, m.jammed));
    }
}

void PlayCustomers(Machine& m) {
    Hold hold(m.lock);
    for (;;) {
        if (!m.customerActive) {
            m.workerRunning = false;
            return;
        }
        const unsigned session = m.session;
        const auto plan = m.settings.seed ? sim::CustomerPlan(m.sales, *m.settings.seed)
                                          : sim::CustomerPlan(m.sales);
        for (const sim::Piece& piece : plan) {
            if (!WaitUnless(m, Scaled(m.settings, piece.delayMs),
                            [&] { return m.session != session; })) {
                break;
            }
            // A unit that does not answer takes nothing and reports nothing.
            if (m.offline) {
                continue;
            }
            if (m.money.Accept(piece.value, m.jammed)) {
                m.deposited += piece.value;
                SaveState(m);
            }
            AnnounceDeposit(m, hold);
            if (m.session != session) {
                break;
            }
        }
        if (m.session == session) {
            StopCustomer(m);
        }
    }
}

StepOutcome RunStep(Machine& m, const sim::Step& step, unsigned freeCount) {
    const std::size_t exp = static_cast<std::size_t>(step.exp);
    switch (step.kind) {
    case sim::StepKind::Insert:
        return Insert(m, step, freeCount);
    case sim::StepKind::Await:
        return Await(m, step, freeCount);
    case sim::StepKind::Wait: {
        Hold hold(m.lock);
        if (!WaitUnless(m, Scaled(m.settings, static_cast<unsigned>(step.number)),
                        [&] { return m.freeCount != freeCount; })) {
            return {false, "cut short by PelvarFree"};
        }
        return {};
    }
    case sim::StepKind::Fault:
        m.faults[exp] = static_cast<int>(step.fault);
        return {};
    case sim::StepKind::Delay:
        m.delayMs[exp] = static_cast<unsigned>(step.number);
        return {};
    default:
        break;
    }
    Hold hold(m.lock);
    const std::size_t unit = UnitIndex(step.value);
    switch (step.kind) {
    case sim::StepKind::Jam:
    case sim::StepKind::Clear:
        m.jammed[unit] = step.kind == sim::StepKind::Jam;
        SaveState(m);
        return {};
    case sim::StepKind::Count:
        m.money.SetCount(unit, static_cast<int>(step.number));
        SaveState(m);
        return {};
    case sim::StepKind::Customer:
        m.manualCustomer = !step.on;
        if (m.manualCustomer && m.customerActive) {
            // The customer leaves; the sale stays open for insert steps.
            m.customerActive = false;
            ++m.session;
            WakeAllConditionVariable(&m.wake);
        }
        return {};
    case sim::StepKind::Offline:
        m.offline = step.on;
        return {};
    case sim::StepKind::ExpectStatus: {
        const std::string status = WideToUtf8(StatusText(m));
        return Check(status == step.text, "\"" + status + "\"");
    }
    case sim::StepKind::ExpectCount:
        return Check(m.money.Count(unit) == step.number, std::to_string(m.money.Count(unit)));
    case sim::StepKind::ExpectInserted:
        return Check(m.deposited == step.value, Amount(m.deposited));
    case sim::StepKind::ExpectPaid:
        return Check(m.lastPaid == step.value, Amount(m.lastPaid));
    case sim::StepKind::ExpectChange:
        return Check(m.lastChange == step.value, Amount(m.lastChange));
    default:
        return {};
    }
}

std::string Snapshot(Machine& m) {
    Hold hold(m.lock);
    std::string line = "units=" + WideToUtf8(m.money.Report(m.jammed)) + " faults=";
    for (std::size_t i = 0; i < kExports; ++i) {
        const int f = m.faults[i];
        line += f == static_cast<int>(sim::FaultMode::Once)     ? "once"
                : f == static_cast<int>(sim::FaultMode::Always) ? "always"
                                                                : "off";
        line += i + 1 < kExports ? "," : "";
    }
    line += " delays=";
    for (std::size_t i = 0; i < kExports; ++i) {
        line += std::to_string(m.delayMs[i].load()) + (i + 1 < kExports ? "," : "");
    }
    line += m.manualCustomer ? " customer=manual" : " customer=auto";
    line += m.offline ? " offline=on calls=" : " offline=off calls=";
    for (std::size_t i = 0; i < m.lastCalls.size(); ++i) {
        line +=
            std::string(sim::ExportName(m.lastCalls[i])) + (i + 1 < m.lastCalls.size() ? "," : "");
    }
    return line + " status=" + WideToUtf8(StatusText(m));
}
