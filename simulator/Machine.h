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
#include <vector>

#include "driver/Exports.h"
#include "helpers/OwnedHandle.h"
#include "simulator/Settings.h"
#include "simulator/scenario/CashUnit.h"
#include "simulator/scenario/Sale.h"
#include "simulator/scenario/Steps.h"

using sim::Phase;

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

// One of the host's calls as the panel lists it: a call that faulted is a
// call too, marked.
struct CallRecord {
    sim::Export exp;
    bool faulted;
};

struct Machine {
    SRWLOCK lock = SRWLOCK_INIT;
    // Woken at every change a wait may be waiting for: a customer dropped, a
    // piece handed in, an export that ended, PelvarFree.
    CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;

    Settings settings; // fixed after the first export call

    sim::Sale sale; // the phase, the amounts and offline
    pelvar::DepositCallback callback = nullptr;
    sim::MoneyStore money;
    sim::JamSet jammed{};

    bool manualCustomer = false;
    // Read first thing in an export, before any lock: a faulting export
    // must hold nothing.
    std::array<std::atomic<int>, kExports> faults{}; // sim::FaultMode
    std::array<std::atomic<unsigned>, kExports> delayMs{};
    // Calls that ended, by returning or by the fault they were told to
    // make; the faulted ones also on their own.
    std::array<std::uint64_t, kExports> ended{};
    std::array<std::uint64_t, kExports> faulted{};
    std::deque<CallRecord> lastCalls; // newest last

    // Shown instead of the status: a scenario file that could not be read.
    std::wstring scenarioError;
    // The troubles of the start-up: a misspelled setting, a state file that
    // cannot be used, a control pipe that could not be made. Each is said by
    // the first status query after it came, and always in the panel's view
    // and the result file.
    std::vector<std::wstring> notices;
    std::size_t noticesShown = 0;
    // The state file's lock, held while this simulator keeps the counts.
    OwnedHandle stateLock;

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
// The customer of the sale the caller just opened.
void StartCustomer(Machine& m);
// A notice for the status, the panel and the result file.
void AddNotice(Machine& m, std::wstring notice);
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
