/*
 * Carries out the simulated unit's work on the shared Machine: the scenario and control steps
 * through RunStep, the automatic customer on a worker thread, the status text and the panel's
 * snapshot line. Each step takes m.lock and waits on m.wake through WaitUnless, which every change
 * that a wait watches for signals. AnnounceDeposit lets the lock go around the host's callback, so
 * after each piece both Insert and PlayCustomers look again at freeCount or session. The worker is
 * started through StartDllThread and leaves through FreeLibraryAndExitThread.
 */
#include "simulator/Machine.h"

#include "driver/DriverExports.h"
#include "helpers/Ansi.h"
#include "simulator/StateFile.h"
#include "simulator/scenario/UnitState.h"

using sim::Ore;

// The one Machine that the exports, the worker thread and the scenario player all share.
Machine gMachine;

namespace {

// The longest an await waits, whatever the speed: a host that never makes
// the call must fail the scenario, not hang it.
constexpr unsigned kAwaitLimitMs = 30'000;

std::string Amount(Ore amount) {
    return sim::Kronor(amount);
}

// Returns whatever index FindUnit leaves, starting from 0. FindUnit's own return value is not
// looked at.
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
    // An await inserted may be waiting for this piece.
    WakeAllConditionVariable(&m.wake);
    // The amount text and the callback pointer are taken while the lock is still held, because
    // m.sale and m.callback may change as soon as it is let go.
    const DriverString amount(sim::FormatKronor(m.sale.deposited));
    const pelvar::DepositCallback callback = m.callback;
    hold.Release();
    if (callback) {
        callback(amount.Get());
    }
    hold.Acquire();
}

// module is the DLL reference that StartDllThread took. FreeLibraryAndExitThread drops it on both
// paths, the normal one and the one after an exception. On a normal return PlayCustomers has
// already cleared workerRunning.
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

// Offers step.number pieces of step.value one at a time. A piece that Accept takes goes into the
// sale and the state file. A refused piece counts as handed back, but the total is announced
// either way. The offline and open-sale checks run again for each piece, because the callback in
// between may change them. Example: number 3 with the second piece refused gives "<unit> taken 2
// of 3, 1 handed back, inserted <total>".
StepOutcome Insert(Machine& m, const sim::Step& step, unsigned freeCount) {
    Hold hold(m.lock);
    std::int64_t taken = 0;
    std::int64_t handed = 0;
    const std::string name = sim::UnitName(step.value);
    auto counted = [&] {
        return name + " taken " + std::to_string(taken) + " of " + std::to_string(step.number);
    };
    for (std::int64_t n = 0; n < step.number; ++n) {
        // A piece offered where nothing takes it is the test's mistake, not
        // the customer's: an error, so that a scenario does not pass by
        // inserting into nothing.
        if (m.sale.offline) {
            return {false, counted() + ": the unit is offline"};
        }
        if (!m.sale.TakesPieces()) {
            return {false, counted() + ": no sale open"};
        }
        if (m.money.Accept(step.value, m.jammed)) {
            m.sale.Take(step.value);
            ++taken;
            SaveState(m);
        } else {
            ++handed;
        }
        AnnounceDeposit(m, hold);
        // A PelvarFree made during the callback (or before the step began) ends the insert as a
        // failure, leaving the remaining pieces not offered.
        if (m.freeCount != freeCount) {
            return {false, counted() + ", then PelvarFree"};
        }
    }
    std::string detail = counted();
    if (handed > 0) {
        detail += ", " + std::to_string(handed) + " handed back";
    }
    return {true, detail + ", inserted " + Amount(m.sale.deposited)};
}

// ended counts faulted calls too, so the calls that returned are the difference. Example: ended 5
// and faulted 2 give "<export> returned 3 times and faulted 2 times".
std::string CallCount(const Machine& m, std::size_t i) {
    std::string text = std::string(sim::ExportName(static_cast<sim::Export>(i))) + " returned " +
                       std::to_string(m.ended[i] - m.faulted[i]) + " times";
    if (m.faulted[i] > 0) {
        text += " and faulted " + std::to_string(m.faulted[i]) + " times";
    }
    return text;
}

// With a count, the target is that absolute number of ended calls. Without one, it is the next
// call after those already ended: ended 4 gives a target of 5.
StepOutcome Await(Machine& m, const sim::Step& step, unsigned freeCount) {
    Hold hold(m.lock);
    const std::size_t i = static_cast<std::size_t>(step.exp);
    const std::uint64_t target =
        step.hasNumber ? static_cast<std::uint64_t>(step.number) : m.ended[i] + 1;
    // WaitUnless's result is not needed here: the conditions are tested again below to tell
    // success, PelvarFree and timeout apart.
    WaitUnless(m, kAwaitLimitMs, [&] { return m.ended[i] >= target || m.freeCount != freeCount; });
    const std::string counts = CallCount(m, i);
    if (m.ended[i] >= target) {
        return {true, counts};
    }
    return {false, counts + " of " + std::to_string(target) +
                       (m.freeCount != freeCount ? " when PelvarFree came" : " within 30 s")};
}

// Waits until the sale's deposited total reaches at least step.value, for at most kAwaitLimitMs,
// or until a PelvarFree comes.
StepOutcome AwaitInserted(Machine& m, const sim::Step& step, unsigned freeCount) {
    Hold hold(m.lock);
    WaitUnless(m, kAwaitLimitMs,
               [&] { return m.sale.deposited >= step.value || m.freeCount != freeCount; });
    const std::string inserted = "inserted " + Amount(m.sale.deposited);
    if (m.sale.deposited >= step.value) {
        return {true, inserted};
    }
    return {false, inserted + " of " + Amount(step.value) +
                       (m.freeCount != freeCount ? " when PelvarFree came" : " within 30 s")};
}

// A check that holds carries no detail. One that fails reports what was found instead.
StepOutcome Check(bool held, std::string found) {
    return {held, held ? std::string() : "found " + found};
}

} // namespace

// GetModuleHandleExW with only the FROM_ADDRESS flag adds a reference to this DLL. If CreateThread
// fails, that reference is dropped here; once the thread starts, the thread owns it.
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

// Order of precedence: a scenario error, then the notices not yet shown (joined with "; "), then
// the sale's own status. It takes m as const, so noticesShown is not advanced here.
std::wstring StatusText(const Machine& m) {
    if (!m.scenarioError.empty()) {
        return m.scenarioError;
    }
    if (m.noticesShown < m.notices.size()) {
        std::wstring text;
        for (std::size_t i = m.noticesShown; i < m.notices.size(); ++i) {
            text += (text.empty() ? L"" : L"; ") + m.notices[i];
        }
        return text;
    }
    return m.sale.Status();
}

void AddNotice(Machine& m, std::wstring notice) {
    m.notices.push_back(std::move(notice));
}

// The session is moved on even when no customer is active, so that any wait watching it still
// ends.
void StopCustomer(Machine& m) {
    if (m.customerActive) {
        m.customerActive = false;
        m.sale.CustomerDone();
    }
    ++m.session;
    WakeAllConditionVariable(&m.wake);
}

// sales feeds CustomerPlan, so each sale gets its own plan. The session bump ends the waits of the
// previous customer.
void StartCustomer(Machine& m) {
    ++m.sales;
    ++m.session;
    WakeAllConditionVariable(&m.wake);
    if (m.manualCustomer) {
        // No customer: pieces come only from insert steps.
        m.customerActive = false;
        return;
    }
    m.customerActive = true;
    // A worker that is still running picks up the new session in its loop, so no second thread is
    // started.
    if (m.workerRunning) {
        return;
    }
    DWORD id = 0;
    // Without a thread there is no customer, and the sale is left to insert steps.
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

// One pass of the outer loop plays one sale's plan. Each piece waits its scaled delay and stops if
// the session moves. A plan played to the end stops its own customer. The loop exits only when no
// customer is active, clearing workerRunning under the lock so that StartCustomer knows to start a
// new thread.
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
            // false here means the session moved while waiting: the customer was stopped or
            // replaced.
            if (!WaitUnless(m, Scaled(m.settings, piece.delayMs),
                            [&] { return m.session != session; })) {
                break;
            }
            // A unit that does not answer takes nothing and reports nothing.
            if (!m.sale.TakesPieces()) {
                continue;
            }
            if (m.money.Accept(piece.value, m.jammed)) {
                m.sale.Take(piece.value);
                SaveState(m);
            }
            // Announced even for a refused piece, as Insert does.
            AnnounceDeposit(m, hold);
            if (m.session != session) {
                break;
            }
        }
        // Only a customer that nobody else replaced or stopped ends itself here.
        if (m.session == session) {
            StopCustomer(m);
        }
    }
}

// The first switch handles steps that take the lock themselves or need none. Fault and Delay write
// atomics that the exports read before any lock. The remaining kinds run under the lock, with the
// unit found from step.value.
StepOutcome RunStep(Machine& m, const sim::Step& step, unsigned freeCount) {
    const std::size_t exp = static_cast<std::size_t>(step.exp);
    switch (step.kind) {
    case sim::StepKind::Insert:
        return Insert(m, step, freeCount);
    case sim::StepKind::Await:
        return Await(m, step, freeCount);
    case sim::StepKind::AwaitInserted:
        return AwaitInserted(m, step, freeCount);
    case sim::StepKind::Wait: {
        Hold hold(m.lock);
        // WaitUnless returns true when the full scaled time passed, and false when a PelvarFree
        // cut it short.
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
        // Jam sets the unit's flag and Clear resets it. Both persist to the state file.
        m.jammed[unit] = step.kind == sim::StepKind::Jam;
        SaveState(m);
        return {};
    case sim::StepKind::Count:
        m.money.SetCount(unit, static_cast<int>(step.number));
        SaveState(m);
        return {};
    case sim::StepKind::Customer:
        // A step with on false switches to manual, so that pieces then come only from insert
        // steps.
        m.manualCustomer = !step.on;
        if (m.manualCustomer && m.customerActive) {
            // The customer leaves; the sale stays open for insert steps.
            m.customerActive = false;
            ++m.session;
            WakeAllConditionVariable(&m.wake);
        }
        return {};
    case sim::StepKind::Offline:
        m.sale.offline = step.on;
        return {};
    case sim::StepKind::ExpectStatus: {
        // The status is compared as UTF-8 text, exactly as the host's next query would get it.
        const std::string status = WideToUtf8(StatusText(m));
        return Check(status == step.text, "\"" + status + "\"");
    }
    case sim::StepKind::ExpectCount:
        return Check(m.money.Count(unit) == step.number, std::to_string(m.money.Count(unit)));
    case sim::StepKind::ExpectInserted:
        return Check(m.sale.deposited == step.value, Amount(m.sale.deposited));
    case sim::StepKind::ExpectPaid:
        return Check(m.sale.lastPaid == step.value, Amount(m.sale.lastPaid));
    case sim::StepKind::ExpectChange:
        return Check(m.sale.lastChange == step.value, Amount(m.sale.lastChange));
    default:
        return {};
    }
}

// Builds the panel's line under the lock, in a fixed field order.
std::string Snapshot(Machine& m) {
    Hold hold(m.lock);
    std::string line = "units=" + WideToUtf8(m.money.Report(m.jammed)) + " faults=";
    for (std::size_t i = 0; i < kExports; ++i) {
        // Any fault value other than Once or Always is shown as "off".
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
    line += m.sale.offline ? " offline=on calls=" : " offline=off calls=";
    for (std::size_t i = 0; i < m.lastCalls.size(); ++i) {
        line += std::string(sim::ExportName(m.lastCalls[i].exp)) +
                (m.lastCalls[i].faulted ? ":faulted" : "") +
                (i + 1 < m.lastCalls.size() ? "," : "");
    }
    // The notices may hold spaces; they come last but for the status, and
    // the panel shows them as they are.
    std::wstring notices;
    // The notices are joined with " | ", which sets them apart from the "; " that StatusText uses.
    for (const std::wstring& n : m.notices) {
        notices += (notices.empty() ? L"" : L" | ") + n;
    }
    line += " notices=" + WideToUtf8(notices);
    // The status as the host's next query gets it, not counting a notice it
    // has yet to see: the notices are shown beside it.
    const std::wstring status = m.scenarioError.empty() ? m.sale.Status() : m.scenarioError;
    return line + " status=" + WideToUtf8(status);
}
