#pragma once
// The one state of the simulated cash unit. Every way in (the host's exports,
// a scenario file, the control pipe) changes it under its lock and through
// the same steps, so what one of them does the others see, and the money
// report and status text show it as a real unit's would.
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "driver/Exports.h"
#include "helpers/OwnedHandle.h"
#include "simulator/Settings.h"
#include "simulator/scenario/CashUnit.h"
#include "simulator/scenario/Steps.h"

enum class Phase {
    LoggedOut,
    LoginRefused,
    LoggedIn,   // the customer started by the log-in may be feeding money
    Selling,    // the customer of a new sale may be feeding money
    Deposited,  // the customer is done
    Paid,       // the sale amount is known, change is due
    ChangePaid, // the sale is closed
    AmountRefused,
};

// Exclusive hold of an SRW lock that can be let go around a callback.
class Hold {
public:
    explicit Hold(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~Hold() {
        if (held_) {
            ReleaseSRWLockExclusive(&lock_);
        }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void Release() {
        ReleaseSRWLockExclusive(&lock_);
        held_ = false;
    }
    void Acquire() {
        AcquireSRWLockExclusive(&lock_);
        held_ = true;
    }

private:
    SRWLOCK& lock_;
    bool held_ = true;
};

inline constexpr std::size_t kExports = sim::kExportCount;
inline constexpr std::size_t kLastCalls = 8;

struct Machine {
    SRWLOCK lock = SRWLOCK_INIT;
    // Woken at every change a wait may be waiting for: a customer dropped, an
    // export returned, PelvarFree.
    CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;

    Settings settings; // fixed after the first export call

    Phase phase = Phase::LoggedOut;
    pelvar::DepositCallback callback = nullptr;
    sim::MoneyStore money;
    sim::JamSet jammed{};
    sim::Ore deposited = 0;
    sim::Ore price = 0;
    sim::Ore changeDue = 0;
    sim::Ore changePaid = 0;
    sim::Ore refusedAmount = 0;
    sim::Ore lastPaid = 0;   // the last PelvarFinishPayment's amount
    sim::Ore lastChange = 0; // what the last PelvarFinishChange paid out

    bool manualCustomer = false;
    bool offline = false;
    // Read first thing in an export, before any lock: a faulting export
    // must hold nothing.
    std::array<std::atomic<int>, kExports> faults{}; // sim::FaultMode
    std::array<std::atomic<unsigned>, kExports> delayMs{};
    std::array<std::uint64_t, kExports> returns{};
    std::deque<sim::Export> lastCalls; // newest last

    // Shown instead of the status: a scenario file that could not be read.
    std::wstring scenarioError;
    // Shown once, by the first status query: the state file was unreadable.
    std::wstring notice;

    // Every PelvarFree moves this on; the waits of a step end when it moves.
    unsigned freeCount = 0;

    // Every start or stop of a customer moves session on, which is what the
    // worker watches to drop the customer it is playing.
    unsigned session = 0;
    unsigned sales = 0;
    bool customerActive = false;
    bool workerRunning = false;
    DWORD workerId = 0;
    OwnedHandle worker;
};

extern Machine gMachine;

// All of these expect the lock held.
std::wstring StatusText(const Machine& m);
void StopCustomer(Machine& m);
void StartCustomer(Machine& m, Phase phase);
bool SaleOpen(Phase phase);
// Writes the counts and jams to the state file, if there is one.
void SaveState(Machine& m);
// The customer worker's body; takes the lock itself.
void PlayCustomers(Machine& m);
// Sleeps up to ms or until stop() holds; false when stopped.
template <class Stop> bool WaitUnless(Machine& m, unsigned ms, Stop stop) {
    const ULONGLONG deadline = GetTickCount64() + ms;
    while (!stop()) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            return true;
        }
        SleepConditionVariableSRW(&m.wake, &m.lock, static_cast<DWORD>(deadline - now), 0);
    }
    return false;
}

struct StepOutcome {
    bool ok = true;
    std::string detail; // what changed, or for a failed check what was found
};

// Carries out one step; takes the lock itself and lets it go around the
// callback and the waits. A check that does not hold is not ok, with what
// was found. Its waits end as soon as m.freeCount differs from freeCount,
// the count its caller started with: a PelvarFree that came before the step
// began must end it too.
StepOutcome RunStep(Machine& m, const sim::Step& step, unsigned freeCount);

// One line for the panel: "units=... faults=... delays=... customer=...
// offline=... calls=... status=...".
std::string Snapshot(Machine& m);

// Starts main(module) on a thread that holds its own reference to this DLL
// and must leave by FreeLibraryAndExitThread(module): a host that unloads
// without PelvarFree then leaves the DLL mapped until the thread is done,
// instead of pulling the code away from under it.
bool StartDllThread(LPTHREAD_START_ROUTINE main, OwnedHandle& thread, DWORD* id);
